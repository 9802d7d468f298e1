// A refused "Pausar" keeps recording, and says so truthfully: Chromium's fake microphone against the
// real server (2-second chunks, the worker off), on a link of 200 ms a request, at a desktop
// (1366×900, light) and a phone (390×844, dark) size. The pause's post gets the busy server's
// answer (503, Retry-After 5, its sentence): chunks keep coming, the panel and the badge still say
// "Gravando", the focus stays on "Pausar", and the refusal stays in the panel until the next press,
// which pauses. After a resume and the stop, the audio stored is as long as the capture the server
// counts (its recorded time less its pauses).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, sharedAccount, startRecording,
  storedOf, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const BUSY = 'O servidor está ocupado agora. Tente de novo em alguns segundos.';
const signedIn = sharedAccount(browser, server.url);
const { one, quoted, chunks } = storedOf(server);

// What the panel and the page head say, and where the focus is.
const shown = (page) => page.evaluate(() => ({
  heading: document.querySelector('[data-rec-label]').textContent,
  badge: document.querySelector('.page-head .badge').textContent.trim(),
  pause: document.querySelector('[data-pause]').textContent.trim(),
  focus: document.activeElement.matches('[data-pause]'),
  reason: document.querySelector('[data-upload-state]').textContent.startsWith('O servidor está ocupado agora.'),
}));
const moreChunks = (meeting, from, n) =>
  until(async () => (await chunks(meeting)) >= from + n, async () => `${n} chunks more than ${from} (stored: ${await chunks(meeting)})`);

describe('a refused pause keeps recording', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`"Pausar" answered busy: the recording goes on, truthfully shown, and nothing goes unrecorded (${size})`, async (t) => {
      const context = await browser.newContext({ ...look, storageState: await signedIn() });
      await keepUploadTexts(context);
      const page = await recordingTab(context, { latency: 200 });
      const m = await startRecording(page, server.url, chunks, 'Pausa recusada');
      await page.route('**/capture/pause', (route) => route.fulfill({
        status: 503, headers: { 'Retry-After': '5' }, contentType: 'application/json', body: JSON.stringify({ error: BUSY }),
      }));
      await page.focus('[data-pause]');
      await page.keyboard.press('Enter');
      await until(async () => (await shown(page)).reason, 'the refusal in the panel');
      const refused = await shown(page);
      assert.deepEqual(refused, { heading: 'Gravando', badge: '● Gravando', pause: 'Pausar', focus: true, reason: true });
      assert.deepEqual(await axeFindings(page, look.colorScheme), []);
      // The recorder goes on: chunks keep coming, and the refusal stays through them.
      await moreChunks(m.id, await chunks(m.id), 3);
      assert.deepEqual(await shown(page), refused);

      // The next press, once the server takes it, pauses; then the recording resumes.
      await page.unroute('**/capture/pause');
      // How long each press took to be shown done, on this machine now: the server counts a pause
      // and a resume as its post arrives, the recorder halts and begins as the answer comes.
      let at = Date.now();
      await page.keyboard.press('Enter');
      await until(async () => (await shown(page)).heading === 'Pausado', 'paused');
      let lag = Date.now() - at;
      assert.equal((await shown(page)).reason, false, 'the refusal gone with the next press');
      at = Date.now();
      await page.keyboard.press('Enter');
      await until(async () => (await shown(page)).heading === 'Gravando', 'recording again');
      lag += Date.now() - at;
      await moreChunks(m.id, await chunks(m.id), 2);
      const pressed = Date.now();
      await page.click('[data-stop]');
      await until(() => page.locator('[data-poll]').count(), 'the stopped meeting\'s page', { timeout: patient(120000) });

      const capture = await one(`SELECT started_at, stopped_at, paused_ms FROM captures WHERE meeting_id = ${quoted(m.id)}`);
      const counted = Date.parse(capture.stopped_at) - Date.parse(capture.started_at) - capture.paused_ms;
      const audio = await one(`SELECT sum((byte_len - 44) / 32) AS ms FROM audio_chunks WHERE meeting_id = ${quoted(m.id)}`);
      // The stop is posted a moment after the press (its chunks and notes first), and each pause
      // takes effect a request's time after the server counts it: a second or two apart, and what
      // the presses took here on top.
      lag += Math.max(0, Date.parse(capture.stopped_at) - pressed);
      t.diagnostic(`the capture counts ${counted} ms recorded, ${capture.paused_ms} ms paused; the audio stored is ${audio.ms} ms; the presses took ${lag} ms`);
      assert.ok(Math.abs(counted - audio.ms) <= 2500 + lag, `${counted} ms counted, ${audio.ms} ms stored, the presses took ${lag} ms`);
      assert.deepEqual(page.problems.filter((p) => !/503/.test(p)), []);
      await context.close();
    });
  }
});
