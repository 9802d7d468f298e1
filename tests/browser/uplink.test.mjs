// Recorded audio and typed notes on a slow uplink, across reloads and a stop: Chromium's fake
// microphone against the real server (3-second chunks, the worker off so that the page after the
// stop stays as it is), at a desktop (1366×900, light) and a phone (390×844, dark) size. The link is
// Chromium's own emulation: 800 ms a request and 20 KB/s up, slower than the 32 KB/s of the audio,
// so the queue falls behind; once a case has pressed the stop, the test lifts the throttle (not the
// latency), so that the queue drains at once, unless the drain is what it checks. Each case checks
// what reached the database. The cases:
// - "Parar e transcrever" with more than 20 s of sending queued (made on a link of 4 KB/s, then
//   20 KB/s from the press): the stop waits while they still get through, longer than the 20 s it
//   gives a server that takes nothing, and every recorded chunk is stored;
// - a reload while a chunk is on its way, then 10 s more recording after "Reconectar microfone": no
//   number is refused as taken, and every chunk is stored, those of the first page without a gap;
// - a reload with chunks queued: the next page says they wait and sends them;
// - notes typed while the stop waits: the stop does not wait for the typing to end, no leave
//   prompt, and the page is left with everything typed stored;
// - chunks that do not get through (their requests fail) until the stop is posted: the next page
//   sends them, the stopped capture takes them (recorded before its stop), and the page says so
//   (the page's clock is Playwright's, run on by the test, so that the stop's 20 s without any chunk
//   getting through pass at once);
// - a browser that refuses to keep the chunks, reloaded with chunks queued: the page says how much
//   audio did not reach the server;
// - a double click on "Adicionar" while recording: one post, one participant.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { audioLength, axeFindings, keepUploadTexts, patient, serverAndBrowser, sharedAccount, slowLink, startRecording, storedOf,
  until, watch } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '3', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const SLOW = { latency: 800, up: 20 * 1024 };
// The link once the stop is pressed: each request as slow, but the queue drains as fast as the
// server takes it.
const LIFTED = { latency: 800 };
const LOST = /^Parte do áudio não chegou ao servidor \(((\d+) s|\d+ min( \d+ s)?)\) e fica fora da transcrição\./;

// One account for every case: of its fourteen recorders, twelve send at most 20 KB/s each, far
// under the 240 chunks a minute that the server takes from one person.
const signedIn = sharedAccount(browser, server.url);
const { quoted, one, chunks, notes: storedNotes } = storedOf(server);

// A signed-in page of its own context in the given look and on the slow link (which `setLink`
// sets again), watched for script errors, with every text of the upload line in
// `window.uploadTexts` and every dialog noted and answered by `answer` (a leave prompt: "leave" is
// accept).
async function open(look, { answer = 'dismiss', init = null, link = SLOW } = {}) {
  const context = await browser.newContext({ ...look, storageState: await signedIn() });
  await keepUploadTexts(context);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = watch(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d[answer](); });
  const setLink = await slowLink(page, link);
  return { context, page, problems, dialogs, setLink };
}

// A new meeting recording from its start panel, with a chunk stored.
const recording = (page, title) => startRecording(page, server.url, chunks, title);

// Waits until the upload line says at least `n` chunks wait.
const queued = (page, n) => until(async () => {
  const line = await page.textContent('[data-upload-state]');
  return Number(/, (\d+) aguardando\./.exec(line)?.[1] ?? 0) >= n;
}, async () => `${n} chunks waiting (the line says "${await page.textContent('[data-upload-state]')}")`);

// The numbers the page's uploader has given out so far. app.js keeps its uploaders in a top-level
// `const`, which the page's scripts share.
const given = (page) => page.evaluate(() => uploaders.get(document.querySelector('[data-capture]').dataset.captureId).next);

// Presses "Parar e transcrever" without moving the focus, and gives the number of chunks the page
// recorded (the last, cut by the stop, included).
const stopAndCount = (page) => page.evaluate(() => {
  const panel = document.querySelector('[data-capture]');
  panel.querySelector('[data-stop]').click();
  return uploaders.get(panel.dataset.captureId).next;
});

// The meeting's stored chunks in order of their numbers: number, offset and length of audio.
const storedChunks = async (m) => (await server.sql(`SELECT seq, offset_ms, byte_len FROM audio_chunks
  WHERE meeting_id = ${quoted(m.id)} ORDER BY seq`)).map((c) => ({ seq: c.seq, at: c.offset_ms, ms: Math.round((c.byte_len - 44) / 32) }));
const upTo = (n) => Array.from({ length: n }, (_, i) => i);

// Every recorded chunk stored, and those of the first `first` numbers (one recorder's) each
// starting where the one before ended.
function assertAllStored(stored, recorded, first = 0) {
  assert.deepEqual(stored.map((c) => c.seq), upTo(recorded), 'every recorded chunk stored');
  for (let i = 1; i < first; i++)
    assert.equal(stored[i].at, stored[i - 1].at + stored[i - 1].ms, `chunk ${i} follows chunk ${i - 1}`);
}

// The scenario's own length of recording, not a wait for something.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reloads the page (its leave prompt answered "leave") and reconnects the microphone.
async function reloadAndReconnect(page) {
  await page.reload();
  await page.click('[data-reconnect]');
  await until(() => page.locator('[data-capture].streaming').count(), 'streaming again');
}

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `a stop on a 20 KB/s uplink leaves every chunk stored (${size})`,
      async run(t) {
        const { context, page, problems, dialogs, setLink } = await open(look, { link: { latency: 800, up: 4 * 1024 } });
        const m = await recording(page, 'Uplink lento');
        // More than 20 s of sending at 20 KB/s waits when the stop is pressed.
        await queued(page, 7);
        const recorded = await stopAndCount(page);
        await setLink(SLOW);
        await page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });
        const stored = await storedChunks(m);
        t.diagnostic(`chunks recorded ${recorded}, stored ${stored.length}`);
        assertAllStored(stored, recorded, recorded);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `a reload with a chunk on its way, then 10 s more recording: no number refused, every chunk stored (${size})`,
      async run() {
        const { context, page, problems, dialogs, setLink } = await open(look, { answer: 'accept' });
        const m = await recording(page, 'Recarga no meio do envio');
        const refused = [];
        const sent = new Map();
        page.on('request', (r) => { if (r.method() === 'PUT') sent.set(r, Date.now()); });
        for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => sent.delete(r));
        page.on('response', (r) => { if (/\/chunks\//.test(r.url()) && r.status() === 409) refused.push(r.url()); });
        // A chunk whose upload has been under way for a second: part of it has left.
        await until(() => [...sent.values()].some((at) => Date.now() - at > 1000), 'a chunk on its way');
        const first = await given(page);
        await reloadAndReconnect(page);
        await pause(10000);
        const recorded = await stopAndCount(page);
        await setLink(LIFTED);
        await page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });
        assert.deepEqual(refused, []);
        assertAllStored(await storedChunks(m), recorded, first);
        assert.deepEqual(dialogs, ['beforeunload']);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `a reload with chunks queued sends them from the next page (${size})`,
      async run() {
        const { context, page, problems, dialogs, setLink } = await open(look, { answer: 'accept' });
        const m = await recording(page, 'Recarga com fila');
        await queued(page, 3);
        const first = await given(page);
        await page.reload();
        // Said and sent before the microphone comes back.
        await queued(page, 2);
        await page.click('[data-reconnect]');
        await until(() => page.locator('[data-capture].streaming').count(), 'streaming again');
        await pause(3000);
        const recorded = await stopAndCount(page);
        await setLink(LIFTED);
        await page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });
        assertAllStored(await storedChunks(m), recorded, first);
        assert.deepEqual(dialogs, ['beforeunload']);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `notes typed while the stop waits are stored, and the stop does not wait for the typing (${size})`,
      async run() {
        // What the notes field holds as the page is left.
        const { context, page, problems, dialogs, setLink } = await open(look, {
          answer: 'accept',
          init: () => addEventListener('pagehide', () => {
            const area = document.querySelector('[data-autosave]');
            if (area) sessionStorage.setItem('notesAtLeave', area.value);
          }),
        });
        const m = await recording(page, 'Notas durante a parada');
        await queued(page, 3);
        await page.focus('[data-autosave]');
        // No "c", "/" or "?": keys that reach the next page before the typing stops are shortcuts there.
        const before = 'Antes de parar: tudo bem.';
        await page.keyboard.type(before, { delay: 20 });
        await page.evaluate(() => document.querySelector('[data-stop]').click());
        await setLink(LIFTED);
        const end = Date.now() + patient(120000);
        // Until the stopped meeting's page (which polls its progress) has come.
        const stopped = () => page.locator('[data-poll]').count().catch(() => 0);
        while (!(await stopped()) && Date.now() < end) await page.keyboard.type(' muito bem', { delay: 20 });
        assert.ok(await stopped(), 'the stop went on while the notes were typed');
        const left = await page.evaluate(() => sessionStorage.getItem('notesAtLeave'));
        assert.ok(left.startsWith(before + ' muito bem'), left);
        assert.equal(await storedNotes(m.id), left.trim());
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `chunks that get through only once the stop is posted reach the stopped capture from the next page (${size})`,
      async run() {
        const { context, page, problems } = await open(look, { link: { latency: 400 } });
        // The page's time goes as the real one's, but for the runs on that the test asks for.
        await page.clock.install();
        const m = await recording(page, 'Trechos que não chegam');
        await page.route('**/chunks/*', (route) => route.abort());
        await queued(page, 2);
        // The link comes back as the stop is posted: the next page sends what waits.
        let posted = false;
        page.on('request', (r) => {
          if (!/\/capture\/stop$/.test(r.url())) return;
          posted = true;
          page.unroute('**/chunks/*');
        });
        const recorded = await stopAndCount(page);
        // Once the stop counts the chunks, the page's time runs on a second at each look, so that
        // the 20 s in which none goes pass at once.
        let label = '';
        await until(async () => posted || /^Enviando/.test(label = await page.textContent('[data-stop]')),
          () => `the stop counting the chunks (it says "${label}")`);
        await until(async () => {
          if (posted) return true;
          await page.clock.runFor(1000);
          return false;
        }, 'the stop posted');
        // Stopped with chunks still to come: the transcription waits for them, which the page says.
        await page.waitForURL(/\?ok=stopped-waiting$/, { timeout: patient(120000) });
        await until(async () => /Todo o áudio gravado antes da parada chegou ao servidor\./.test(
          await page.evaluate(() => document.querySelector('main [data-late]')?.textContent ?? '')), 'all of it told as arrived');
        assert.equal(await chunks(m.id), recorded, 'every recorded chunk stored');
        assert.equal(await page.locator('main [data-lost]').count(), 0, 'no loss told');
        assert.equal(await page.getAttribute('main [data-late]', 'role'), 'status');
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `chunks the browser refuses to keep, lost to a reload, are told on the next page (${size})`,
      async run() {
        const { context, page, problems, dialogs } = await open(look, {
          answer: 'accept',
          init: () => { IDBFactory.prototype.open = () => { throw new DOMException('refused', 'UnknownError'); }; },
        });
        await recording(page, 'Sem onde guardar');
        await queued(page, 2);
        await page.reload();
        await until(async () => LOST.test(await page.textContent('[data-upload-state]')),
          async () => `the loss in the panel (it says "${await page.textContent('[data-upload-state]')}")`);
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        assert.deepEqual(dialogs, ['beforeunload']);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `a double click on "Adicionar" while recording adds the person once (${size})`,
      async run() {
        const { context, page, problems, dialogs } = await open(look, { link: { latency: 400 } });
        const m = await recording(page, 'Clique duplo');
        const form = 'form[action$="/attendees"]';
        const posts = [];
        page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/attendees')) posts.push(r.url()); });
        await page.fill(`${form} input[name=name]`, 'Duda Reis');
        await page.check(`${form} input[name=consent]`);
        await page.dblclick(`${form} button[type=submit]`);
        await until(() => page.locator(`${form} + .flash.ok`).count(), 'the add told beside the form');
        assert.deepEqual(await server.sql(`SELECT name FROM attendees WHERE meeting_id = ${quoted(m.id)}`), [{ name: 'Duda Reis' }]);
        assert.equal(posts.length, 1);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
  ];
});

// The cases run side by side, each in its own context of the one browser and on its own meeting.
describe('recorded audio and notes on a slow uplink, across reloads and a stop', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(270000) }, c.run);
});
