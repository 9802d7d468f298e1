// A press records from the press: Chromium's fake microphone against the real server (2-second
// chunks, the worker off), on a link of 800 ms a request and 20 KB/s up (chunks queue behind the
// recording), at a desktop (1366×900, light) and a phone (390×844, dark) size. She records, pauses,
// resumes and stops. What the server counts of the recording is what was stored: the first chunk
// after "Retomar" begins where the server's count stood at the resume (its answer says where),
// with no second of it counted and left unrecorded, and the stored audio is as long as the
// recording the stopped capture counts, but for what the microphone had not handed over when the
// pause was pressed (up to a block of the audio graph, 256 ms, and the pause's way to the server).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, patient, recordingTab, serverAndBrowser, sharedAccount, startRecording, storedOf,
  until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const signedIn = sharedAccount(browser, server.url);
const { one, quoted, chunks } = storedOf(server);
// A block of the audio graph (4096 samples at 16 kHz), the most audio that the microphone may not
// have handed over when a pause is pressed, and the slack of what the test measures by it.
const BLOCK_MS = 256;

// The meeting's stored chunks in order: number, offset and length of audio.
const storedChunks = async (meeting) => (await server.sql(`SELECT seq, offset_ms, byte_len FROM audio_chunks
  WHERE meeting_id = ${quoted(meeting)} ORDER BY seq`)).map((c) => ({ seq: c.seq, at: c.offset_ms, ms: Math.round((c.byte_len - 44) / 32) }));
const heading = (page) => page.textContent('[data-rec-label]');
// The scenario's own length of recording, not a wait for something.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('a press records from the press', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`after "Retomar" on an 800 ms link the stored audio begins at the server's resume (${size})`, async (t) => {
      const context = await browser.newContext({ ...look, storageState: await signedIn() });
      const page = await recordingTab(context, { latency: 800, up: 20 * 1024 });
      const m = await startRecording(page, server.url, chunks, 'Retomar na hora');
      const capture = await page.getAttribute('[data-capture]', 'data-capture-id');
      await until(async () => /, ([2-9]|\d\d) aguardando\./.test(await page.textContent('[data-upload-state]')),
        async () => `chunks waiting (the line says "${await page.textContent('[data-upload-state]')}")`);

      await page.focus('[data-pause]');
      await page.keyboard.press('Enter');
      await until(async () => (await heading(page)) === 'Pausado', 'paused');
      await pause(3000);
      // The chunk numbered next is the first recorded after the resume; the resume's answer gives
      // the server's count of the recording at that moment.
      const first = await page.evaluate((c) => uploaders.get(c).next, capture);
      const answer = page.waitForResponse((r) => r.url().endsWith('/capture/resume'));
      await page.keyboard.press('Enter');
      const resumed = (await (await answer).json()).next_offset_ms;
      await until(async () => (await heading(page)) === 'Gravando', 'recording again');
      await pause(6000);
      assert.deepEqual(await axeFindings(page, look.colorScheme), []);
      // Stopped on a link that lets the queue drain.
      await page.setLink({ latency: 800 });
      await page.click('[data-stop]');
      await page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });

      const stored = await storedChunks(m.id);
      const after = stored.find((c) => c.seq === first);
      const row = await one(`SELECT started_at, stopped_at, paused_ms FROM captures WHERE id = ${quoted(capture)}`);
      const counted = Date.parse(row.stopped_at) - Date.parse(row.started_at) - row.paused_ms;
      const audio = stored.reduce((sum, c) => sum + c.ms, 0);
      t.diagnostic(`chunks stored ${stored.length} (numbered 0 to ${stored.length - 1}: ${stored.every((c, i) => c.seq === i)}); ` +
        `the server resumed at ${resumed} ms, the first chunk after it begins at ${after && after.at} ms; ` +
        `the capture counts ${counted} ms, the audio stored is ${audio} ms`);
      assert.deepEqual(stored.map((c) => c.seq), stored.map((_, i) => i), 'every chunk stored, none missing');
      assert.ok(after, `a chunk numbered ${first} stored`);
      assert.ok(after.at >= resumed && after.at - resumed <= BLOCK_MS,
        `the audio after the resume begins at ${after.at} ms, the server resumed at ${resumed} ms`);
      // Each chunk as long as the panel's chunk length, in whole blocks; the first, and the first
      // after the resume, with what was heard while the press was on its way.
      assert.ok(stored.every((c) => c.ms <= 2000 + 2 * BLOCK_MS || c.seq === 0 || c.seq === first),
        `chunks of the panel's length: ${JSON.stringify(stored)}`);
      assert.ok(counted >= audio && counted - audio <= 2 * BLOCK_MS,
        `the capture counts ${counted} ms, the audio stored is ${audio} ms`);
      assert.deepEqual(page.problems, []);
      await context.close();
    });
  }
});
