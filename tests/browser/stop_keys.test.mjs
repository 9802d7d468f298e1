// A stop under way cannot be left by accident: Chromium's fake microphone against the real server
// (2-second chunks, the worker off), on a slow link (800 ms a request, 20 KB/s up: chunks wait), at
// a phone (390×844, dark) and a desktop (1366×900, light) size. "Parar e transcrever" is pressed by
// keyboard while chunks wait, and the person types on at once, "c" first (the new-note shortcut):
// the pressed button keeps the focus (aria-disabled), no shortcut leaves the page, every key typed
// after the press lands in the notes, leaving asks, and the stop is posted once the chunks are
// stored: the capture stops, the meeting waits for its transcription, and nothing recorded is lost.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, sharedAccount, startRecording,
  storedOf, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
];
const signedIn = sharedAccount(browser, server.url);
const { one, quoted, chunks, notes } = storedOf(server);
const waiting = async (page) => Number(/, (\d+) aguardando\./.exec(await page.textContent('[data-upload-state]'))?.[1] ?? 0);

describe('a stop under way cannot be left by accident', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`"c" typed at once after "Parar e transcrever" goes to the notes, and the stop is posted (${size})`, async (t) => {
      const context = await browser.newContext({ ...look, storageState: await signedIn() });
      await keepUploadTexts(context);
      const page = await recordingTab(context, { latency: 800, up: 20 * 1024 });
      // The leave prompt is declined here: a page that asks stays.
      page.removeAllListeners('dialog');
      page.on('dialog', (d) => { page.dialogs.push(d.type()); d.dismiss(); });
      const m = await startRecording(page, server.url, chunks, 'Parada pelo teclado');
      const before = 'Notas antes da parada. ';
      await page.focus('[data-autosave]');
      await page.keyboard.type(before);
      await until(async () => (await waiting(page)) >= 2, async () => `chunks waiting (the line says "${await page.textContent('[data-upload-state]')}")`);

      // By keyboard: from the notes to the stop button, pressed; then the keys at once.
      await page.focus('[data-stop]');
      await page.keyboard.press('Enter');
      const after = 'continuo escrevendo';
      await page.keyboard.type(after);
      // The numbers given out so far: the recorder halted at the press.
      const recorded = await page.evaluate(() => uploaders.get(document.querySelector('[data-capture]').dataset.captureId).next);
      const during = await page.evaluate(() => ({
        path: location.pathname,
        stopAria: document.querySelector('[data-stop]').getAttribute('aria-disabled'),
        heading: document.querySelector('[data-rec-label]').textContent,
        focus: document.activeElement.matches('[data-autosave]') ? 'notes' : document.activeElement.tagName,
      }));
      assert.deepEqual(during, { path: m.path, stopAria: 'true', heading: 'Parando…', focus: 'notes' });
      assert.deepEqual(await axeFindings(page, look.colorScheme), []);

      // Leaving asks while the stop is under way; declined, the page stays and the stop goes on.
      await page.evaluate(() => { location.href = '/'; });
      await until(() => page.dialogs.includes('beforeunload'), 'the leave prompt');
      assert.equal(new URL(page.url()).pathname, m.path);

      await until(() => page.locator('[data-poll]').count(), 'the stopped meeting\'s page', { timeout: patient(240000) });
      const stored = await chunks(m.id);
      const capture = await one(`SELECT state FROM captures WHERE meeting_id = ${quoted(m.id)}`);
      const meeting = await one(`SELECT status FROM meetings WHERE id = ${quoted(m.id)}`);
      const saved = await notes(m.id);
      t.diagnostic(`chunks recorded ${recorded}, stored ${stored}; notes "${saved}"`);
      assert.equal(capture.state, 'stopped', 'the stop was posted');
      assert.equal(meeting.status, 'processing');
      assert.equal(stored, recorded, 'every recorded chunk stored');
      assert.equal(saved, before + after, 'no key typed after the press lost');
      assert.deepEqual(page.problems, []);
      await context.close();
    });
  }
});
