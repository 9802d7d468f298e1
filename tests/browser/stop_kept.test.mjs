// A pressed stop is kept with the audio: Chromium's fake microphone against the real server
// (2-second chunks, the worker off, so that the transcription stays queued), on a slow link (800 ms
// a request, 20 KB/s up: chunks wait), at a desktop (1366×900, light) and a phone (390×844, dark)
// size. She records until chunks wait, presses "Parar e transcrever" and, while it says that it
// sends them, closes the tab, accepting the browser's leave prompt: the stop has not reached the
// server, and the meeting still records there. Her next page in that browser, the home page (1366)
// or the meeting's (390), sends every chunk kept, then the stop, and says so: the meeting is no
// longer "Gravando", its transcription is queued and due, every chunk recorded is stored, the
// recording ends where the stop was pressed, and nothing of it is left in the browser. And on a
// desktop, a stop whose post gets no answer (the link lost in the middle of it): the panel says
// that the stop is kept, gives the controls back, and the tab itself posts the stop once the link
// is back and its chunks are sent (the page's clock is Playwright's, run on by the test).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, signUp, startRecording, storedOf,
  until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light', next: 'home' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark', next: 'meeting' },
];
const { one, quoted } = storedOf(server);
const TAKEN = 'A parada que você pediu chegou ao servidor, depois de todo o áudio guardado neste navegador. ' +
  'A transcrição está na fila.';
const GOES_ON = 'A parada que você pediu antes continua: primeiro vai o áudio guardado neste navegador.';

// What the browser keeps of the recording: the chunks' numbers and the stops pressed.
const inBrowser = (page) => page.evaluate(() => new Promise((done) => {
  const req = indexedDB.open('tallyroom-audio');
  req.onsuccess = () => {
    const names = Array.from(req.result.objectStoreNames).filter((n) => n === 'chunks' || n === 'stops');
    const tx = req.result.transaction(names);
    const all = Object.fromEntries(names.map((n) => [n, tx.objectStore(n).getAll()]));
    tx.oncomplete = () => done({ chunks: (all.chunks?.result ?? []).map((c) => c.seq), stops: all.stops?.result ?? [] });
  };
}));
const storedSeqs = async (meeting) => (await server.sql(`SELECT seq FROM audio_chunks WHERE meeting_id = ${quoted(meeting)}
  ORDER BY seq`)).map((c) => c.seq);
const upTo = (n) => Array.from({ length: n }, (_, i) => i);

describe('a pressed stop is kept with the audio', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`a tab closed in the middle of its stop leaves the stop to her next page, the ${look.next} (${size})`, async (t) => {
      const context = await browser.newContext({ viewport: look.viewport, colorScheme: look.colorScheme });
      const texts = await keepUploadTexts(context);
      const page = await recordingTab(context, { latency: 800, up: 20 * 1024 });
      await signUp(page, server.url);
      const m = await startRecording(page, server.url, async (id) => (await storedSeqs(id)).length, 'Parada guardada');
      const capture = await page.getAttribute('[data-capture]', 'data-capture-id');
      await until(async () => /, ([3-9]|\d\d) aguardando\./.test(await page.textContent('[data-upload-state]')),
        async () => `chunks waiting (the line says "${await page.textContent('[data-upload-state]')}")`);

      await page.click('[data-stop]');
      let label = '';
      await until(async () => /^Enviando \d+ trechos?…$/.test(label = await page.textContent('[data-stop]')),
        () => `the stop sending the chunks (it says "${label}")`);
      const recorded = await page.evaluate((c) => uploaders.get(c).next, capture);
      const pressed = (await inBrowser(page)).stops;
      assert.equal(pressed.length, 1, 'the press kept in the browser');
      await page.close({ runBeforeUnload: true });
      await until(() => page.isClosed(), 'the tab closed');
      assert.deepEqual(page.dialogs, ['beforeunload'], 'the leave prompt, accepted');
      const left = await one(`SELECT c.state, m.status FROM captures c JOIN meetings m ON m.id = c.meeting_id
        WHERE c.id = ${quoted(capture)}`);
      assert.deepEqual(left, { state: 'recording', status: 'live' }, 'the stop did not reach the server');

      // Her next page, on a link that works.
      const next = await recordingTab(context);
      const stopped = () => one(`SELECT c.state, m.status, m.status_detail AS detail,
        (SELECT count(*) FROM jobs j WHERE j.idempotency_key = 'transcribe:' || c.id
          AND j.run_after <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) AS due
        FROM captures c JOIN meetings m ON m.id = c.meeting_id WHERE c.id = ${quoted(capture)}`);
      if (look.next === 'home') {
        await next.goto(server.url + '/');
        await until(() => next.locator('main [data-stopped]').count(), 'the page saying that the stop went',
          { timeout: patient(120000) });
        assert.equal(await next.textContent('main [data-stopped]'), `✓ ${TAKEN} Ver a reunião`);
        assert.equal(await next.getAttribute('main [data-stopped] a', 'href'), m.path);
        assert.equal(await next.getAttribute('main [data-stopped]', 'role'), 'status');
      } else {
        await next.goto(m.url);
        await next.waitForURL(/\?ok=stopped$/, { timeout: patient(120000) });
        assert.equal((await next.textContent('main .flash.ok')).trim(), '✓ Gravação encerrada. A transcrição está na fila.');
        assert.equal(await next.locator('[data-capture]').count(), 0, 'no recording panel');
        assert.ok(texts.some((s) => s.startsWith(GOES_ON)), `the panel said that the stop went on: ${texts.join(' | ')}`);
      }
      assert.deepEqual(await stopped(), { state: 'stopped', status: 'processing', detail: 'Na fila para transcrever.', due: 1 });
      const stored = await storedSeqs(m.id);
      const row = await one(`SELECT started_at, stopped_at, paused_ms FROM captures WHERE id = ${quoted(capture)}`);
      const length = Date.parse(row.stopped_at) - Date.parse(row.started_at) - row.paused_ms;
      t.diagnostic(`chunks recorded ${recorded}, stored ${stored.length}; the recording ends at ${length} ms, ` +
        `the press kept ${pressed[0].at} ms`);
      assert.deepEqual(stored, upTo(recorded), 'recorded = stored');
      assert.ok(Math.abs(length - pressed[0].at) <= 1, `the recording ends at the press: ${length} ms, pressed at ${pressed[0].at} ms`);
      assert.deepEqual(await inBrowser(next), { chunks: [], stops: [] }, 'nothing left in the browser');
      assert.deepEqual(await axeFindings(next, look.colorScheme), []);
      assert.deepEqual([...page.problems, ...next.problems], []);
      await context.close();
    });
  }
});

describe('a stop that gets no answer is kept', () => {
  it('the tab posts it once the link is back (1366 px, light)', async (t) => {
    const context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
    const page = await recordingTab(context, { latency: 400 });
    await page.clock.install();
    await signUp(page, server.url);
    const m = await startRecording(page, server.url, async (id) => (await storedSeqs(id)).length, 'Parada sem resposta');
    const capture = await page.getAttribute('[data-capture]', 'data-capture-id');
    // The link goes: neither the chunks nor the stop get through.
    const lost = (route) => route.abort();
    await page.route('**/chunks/*', lost);
    await page.route('**/capture/stop', lost);
    let tried = false;
    page.on('request', (r) => { if (r.url().endsWith('/capture/stop')) tried = true; });
    await until(async () => /aguardando/.test(await page.textContent('[data-upload-state]')), 'a chunk waiting');
    await page.click('[data-stop]');
    const line = () => page.textContent('[data-upload-state]');
    await until(async () => {
      if (tried && (await line()).includes('A parada fica guardada neste navegador')) return true;
      await page.clock.runFor(1000);
      return false;
    }, async () => `the stop tried and kept (the line says "${await line()}")`);
    const recorded = await page.evaluate((c) => uploaders.get(c).next, capture);
    assert.equal(await page.textContent('[data-stop]'), '■ Parar e transcrever', 'the controls given back');
    assert.equal((await one(`SELECT state FROM captures WHERE id = ${quoted(capture)}`)).state, 'recording');
    assert.equal((await inBrowser(page)).stops.length, 1, 'the stop kept');
    assert.deepEqual(await axeFindings(page, 'light'), []);

    // The link is back: the chunks go, then the stop, and the page goes where it leads.
    await page.unroute('**/chunks/*', lost);
    await page.unroute('**/capture/stop', lost);
    // The page's script takes the flash's key off the address once it has loaded: the navigation
    // itself is waited for.
    let there = false;
    const stopped = page.waitForURL(/\?ok=stopped$/).then(() => { there = true; });
    await until(async () => {
      if (there) return true;
      await page.clock.runFor(1000);
      return false;
    }, () => `the stopped meeting's page (at ${page.url()})`);
    await stopped;
    const stored = await storedSeqs(m.id);
    t.diagnostic(`chunks recorded ${recorded}, stored ${stored.length}`);
    assert.deepEqual(stored, upTo(recorded), 'recorded = stored');
    assert.deepEqual(await one(`SELECT c.state, m.status FROM captures c JOIN meetings m ON m.id = c.meeting_id
      WHERE c.id = ${quoted(capture)}`), { state: 'stopped', status: 'processing' });
    assert.deepEqual(await inBrowser(page), { chunks: [], stops: [] }, 'nothing left in the browser');
    assert.deepEqual(page.problems, []);
    await context.close();
  });
});
