// Audio recorded before a stop is kept, wherever the stop was pressed: Chromium's fake microphone
// against the real server (2-second chunks, the worker on with the offline fake providers), at a
// desktop (1366×900, light) and a phone (390×844, dark) size. One browser records on a slow link
// (800 ms a request, 12 KB/s up) until 20 s of audio waits in it; another browser of the same
// account (a session of its own) presses "Parar e transcrever". The page that stopped says that
// audio is still arriving; the recording browser closes its microphone, sends what it recorded
// before the stop, and says when all of it has gone; every chunk recorded before the stop is
// stored, none after it, and the transcript is made of all of them. The page that stopped says
// the same thing everywhere while the audio arrives (its confirmation does not say that the
// transcription is queued, its counts count what arrived), and speaks each change once: no count
// of chunks arrived, none twice.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, signUp, startRecording, storedOf,
  until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const { one, quoted, chunks } = storedOf(server);
const ARRIVING = 'Ainda está chegando o áudio gravado em outra aba ou aparelho; a transcrição começa quando ele chegar.';
const waiting = async (page) => Number(/, (\d+) aguardando\./.exec(await page.textContent('[data-upload-state]'))?.[1] ?? 0);

// Every text of the line that tells what a page still sends after the stop, in order, kept in the
// tab's session storage (the page reloads once the meeting is in review).
const keepLateTexts = (context) => context.addInitScript(() => {
  const texts = () => JSON.parse(sessionStorage.getItem('lateTexts') || '[]');
  new MutationObserver(() => {
    const el = document.querySelector('main [data-late]');
    const all = texts();
    if (el && el.textContent !== all[all.length - 1]) sessionStorage.setItem('lateTexts', JSON.stringify([...all, el.textContent]));
  }).observe(document, { subtree: true, childList: true, characterData: true });
});
const lateTexts = (page) => page.evaluate(() => JSON.parse(sessionStorage.getItem('lateTexts') || '[]'));

// Every text spoken through the live region of a tab, in order, kept in its session storage (the
// page that stopped reloads once the meeting is in review).
const keepSpokenHere = (context) => context.addInitScript(() => {
  const texts = () => JSON.parse(sessionStorage.getItem('spokenTexts') || '[]');
  let last = '';
  new MutationObserver(() => {
    const live = document.getElementById('announce');
    const text = live ? live.textContent : '';
    if (text !== last && (last = text)) sessionStorage.setItem('spokenTexts', JSON.stringify([...texts(), text]));
  }).observe(document, { subtree: true, childList: true, characterData: true });
});
// Read once the page has moved on from the meeting's progress (its reload in review): a read cut
// short by the reload is made again on the page it loaded.
async function spokenHere(page) {
  await until(async () => !(await page.locator('[data-poll]').count().catch(() => 1)), 'the page that stopped in review',
    { timeout: patient(60000) });
  for (let tries = 0; ; tries++) {
    try {
      return await page.evaluate(() => JSON.parse(sessionStorage.getItem('spokenTexts') || '[]'));
    } catch (e) {
      if (tries === 2 || !/context was destroyed/.test(e.message)) throw e;
      await page.waitForLoadState('load');
    }
  }
}

// The axe-core findings of a page that reloads on its own once the meeting moves on (its status
// poll): a check cut short by the reload is made again on the page it loaded.
async function axeOf(page, scheme) {
  for (let tries = 0; ; tries++) {
    try {
      return await axeFindings(page, scheme);
    } catch (e) {
      if (tries === 2 || !/context was destroyed/.test(e.message)) throw e;
      await page.waitForLoadState('load');
    }
  }
}

describe('audio recorded before a stop is kept, wherever the stop was pressed', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`a stop from another browser with 20 s waiting keeps every chunk recorded before it (${size})`, async (t) => {
      const recording = await browser.newContext(look);
      await keepUploadTexts(recording);
      await keepLateTexts(recording);
      const page = await recordingTab(recording, { latency: 800, up: 12 * 1024 });
      const me = await signUp(page, server.url);
      const m = await startRecording(page, server.url, chunks, 'Parada em outro navegador');
      await until(async () => (await waiting(page)) >= 10, async () => `20 s of audio waiting (the line says "${await page.textContent('[data-upload-state]')}")`,
        { timeout: patient(120000) });

      // Another browser of the same account, signed in on its own, stops the recording.
      const other = await browser.newContext(look);
      await keepSpokenHere(other);
      const stopper = await recordingTab(other);
      await stopper.goto(server.url + '/login');
      await stopper.fill('input[name=email]', me.email);
      await stopper.fill('input[name=password]', me.password);
      await Promise.all([stopper.waitForNavigation(), stopper.click('button[type=submit]')]);
      await stopper.goto(m.url);
      await stopper.click('[data-stop]');
      await until(() => stopper.locator('[data-poll]').count(), 'the other browser on the stopped meeting');
      const said = await stopper.evaluate(() => document.querySelector('[data-poll]').textContent);
      assert.ok(said.includes(ARRIVING), `the page that stopped says that audio is still arriving (it says "${said}")`);
      assert.equal((await stopper.textContent('main .flash.ok')).trim(), '✓ Gravação encerrada.',
        'its confirmation does not say that the transcription is queued');
      // While the audio arrives, the counts say how much has arrived, and change as it does.
      const counts = () => stopper.evaluate(() => document.querySelector('[data-counts]')?.textContent ?? '');
      const arrived = /^(\d+) trechos? recebidos? até agora\.$/;
      const firstCount = await counts();
      assert.match(firstCount, arrived);
      await until(async () => {
        const now = arrived.exec(await counts());
        return now && Number(now[1]) > Number(arrived.exec(firstCount)[1]);
      }, async () => `the count of chunks arrived growing from "${firstCount}" (it says "${await counts()}")`);
      assert.deepEqual(await axeOf(stopper, look.colorScheme), []);

      // The recording browser sends what it recorded before the stop, and says when it is all there.
      const ALL = '✓ Todo o áudio gravado antes da parada chegou ao servidor.';
      await until(async () => (await lateTexts(page)).includes(ALL), async () => `all sent (it said ${JSON.stringify(await lateTexts(page))})`,
        { timeout: patient(200000) });
      assert.match((await lateTexts(page))[0], /^✓ Enviando \d+ trechos? gravados? antes da parada da gravação…$/);
      await until(async () => (await one(`SELECT status FROM meetings WHERE id = ${quoted(m.id)}`)).status === 'review',
        'the meeting in review', { timeout: patient(120000) });
      assert.equal(await page.locator('[data-capture]').count(), 0, 'no recording panel any more');
      assert.deepEqual(await axeOf(page, look.colorScheme), []);

      const capture = await one(`SELECT started_at, stopped_at, paused_ms FROM captures WHERE meeting_id = ${quoted(m.id)}`);
      const stopMs = Date.parse(capture.stopped_at) - Date.parse(capture.started_at) - capture.paused_ms;
      // Every chunk the recording browser made, by its number and where it begins.
      const made = new Map(page.puts.map((p) => [p.seq, Number(p.r.headers()['x-offset-ms'])]));
      const before = [...made].filter(([, offset]) => offset < stopMs).map(([seq]) => seq).sort((a, b) => a - b);
      const stored = (await server.sql(`SELECT seq, transcribed_at FROM audio_chunks WHERE meeting_id = ${quoted(m.id)} ORDER BY seq`));
      const transcribed = await one(`SELECT count(DISTINCT chunk_id) AS n FROM transcript_segments WHERE meeting_id = ${quoted(m.id)}`);
      t.diagnostic(`chunks made ${made.size}, recorded before the stop (${stopMs} ms) ${before.length}, stored ${stored.length}, ` +
        `with a transcript ${transcribed.n}`);
      assert.deepEqual(stored.map((c) => c.seq), before, 'recorded before the stop = stored');
      const spoken = await spokenHere(stopper);
      t.diagnostic(`the page that stopped spoke: ${JSON.stringify(spoken)}`);
      assert.deepEqual(spoken.filter((s, i) => spoken.indexOf(s) !== i), [], 'each change spoken once');
      assert.deepEqual(spoken.filter((s) => /^Transcrito 0 de|recebidos? até agora/.test(s)), [], 'no count of chunks arrived spoken');
      assert.ok(stored.every((c) => c.transcribed_at), 'every stored chunk transcribed');
      assert.equal(transcribed.n, stored.length, 'the transcript is made of every chunk');
      assert.deepEqual([...page.problems, ...stopper.problems].filter((p) => !/410/.test(p)), []);
      await other.close();
      await recording.close();
    });
  }
});
