// One recording, one tab: Chromium's fake microphone against the real server (3-second chunks, the
// worker off so that a stopped meeting stays as it is), at a desktop (1366×900, light) and a phone
// (390×844, dark) size. Every microphone a page opens is noted (`window.mics`), so that a test sees
// which are still open. The cases:
// - a second tab of the same meeting, on a slow link while the first tab's chunks queue: it sends
//   none of them; its "Reconectar microfone" takes the recording over, the first tab closes its
//   microphone and says so, and the chunks stored follow each other without overlapping (the
//   second tab's throttle lifted once its stop is pressed, so that the queue drains at once);
// - the recording stopped elsewhere (another tab of the browser, another browser, another browser
//   that then deletes the meeting): the recording tab closes its microphone within one chunk, sends
//   what it recorded before the stop (none once the meeting is deleted), keeps no chunk of the
//   capture, and shows the meeting as it is now, or that it was deleted.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, formPoster, keepUploadTexts, patient, recordingTab, serverAndBrowser, sharedAccount, startRecording,
  storedOf, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '3', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const SLOW = { latency: 800, up: 20 * 1024 };

const signedIn = sharedAccount(browser, server.url);
const { quoted, chunks } = storedOf(server);

// A context of its own (a browser, as far as its storage, its tabs and its locks go), signed in.
async function browserOf(look) {
  const context = await browser.newContext({ ...look, storageState: await signedIn() });
  await keepUploadTexts(context);
  await context.addInitScript(() => {
    window.mics = [];
    const ask = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = (c) => ask(c).then((s) => { window.mics.push(s); return s; });
  });
  return context;
}

// How many microphones the tab holds open.
const openMics = (page) => page.evaluate(() => window.mics.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length);
// The numbers the tab's uploader has given out for the capture (app.js's top-level `uploaders`).
const given = (page, capture) => page.evaluate((c) => uploaders.get(c)?.next ?? 0, capture);
// The chunks the browser keeps for the capture, read from its storage.
const keptOf = (page, capture) => page.evaluate((c) => new Promise((done) => {
  const req = indexedDB.open('tallyroom-audio');
  req.onsuccess = () => {
    const db = req.result;
    if (!db.objectStoreNames.contains('chunks')) return done(0);
    const all = db.transaction('chunks').objectStore('chunks').getAll();
    all.onsuccess = () => done(all.result.filter((k) => k.capture === c).length);
  };
  req.onerror = () => done(-1);
}), capture);

const storedChunks = async (m) => (await server.sql(`SELECT seq, offset_ms, byte_len FROM audio_chunks
  WHERE meeting_id = ${quoted(m.id)} ORDER BY seq`)).map((c) => ({ seq: c.seq, at: c.offset_ms, ms: Math.round((c.byte_len - 44) / 32) }));
const upTo = (n) => Array.from({ length: n }, (_, i) => i);

// The scenario's own length of recording, not a wait for something.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the recording tab shows once its recording ended elsewhere, and what it keeps.
async function afterTheEnd(page, capture, look) {
  return {
    mics: await openMics(page),
    panel: await page.locator('[data-capture]').count(),
    kept: await keptOf(page, capture),
    axe: await axeFindings(page, look.colorScheme),
  };
}

// The recording stopped from a page of another browser, which it leaves on the stopped meeting.
async function stopElsewhere(m, look) {
  const other = await recordingTab(await browserOf(look));
  await other.goto(m.url);
  await other.click('[data-stop]');
  await until(() => other.locator('[data-poll]').count(), 'the other browser on the stopped meeting');
  return other;
}

// Ways of stopping the recording elsewhere: each gives the page that did it and what the
// recording tab shows then (a selector).
const ELSEWHERE = [
  {
    where: 'another tab of this browser',
    async stop(context, m) {
      const other = await recordingTab(context);
      await other.goto(m.url);
      await other.click('[data-stop]');
      await until(() => other.locator('[data-poll]').count(), 'the other tab on the stopped meeting');
      return other;
    },
    shows: '[data-poll]',
    // The other tab takes the capture first and sends what this one kept: nothing is lost.
    lossless: true,
  },
  {
    where: 'another browser',
    stop: (context, m, look) => stopElsewhere(m, look),
    shows: '[data-poll]',
  },
  {
    where: 'another browser, which then deletes the meeting',
    async stop(context, m, look) {
      const other = await stopElsewhere(m, look);
      const post = await formPoster(other.context(), other, server.url);
      assert.equal(await post(`${m.path}/delete`, { confirm_title: m.title }), '/?ok=deleted');
      return other;
    },
    shows: 'main h1:text("Esta reunião foi apagada.")',
  },
];

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `a second tab's reconnection takes the recording over: one microphone, no chunk sent twice or overlapping (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const first = await recordingTab(context, SLOW);
        const m = await startRecording(first, server.url, chunks, 'Duas abas gravando');
        const capture = await first.getAttribute('[data-capture]', 'data-capture-id');
        await until(async () => /, ([2-9]|\d\d) aguardando\./.test(await first.textContent('[data-upload-state]')),
          async () => `chunks queued in the first tab (it says "${await first.textContent('[data-upload-state]')}")`);

        // The second tab shows the recording and sends none of the first tab's queue.
        const second = await recordingTab(context, SLOW);
        await second.goto(m.url);
        await until(() => second.locator('[data-reconnect]:visible').count(), 'the reconnect button');
        await pause(4000);
        assert.deepEqual(second.puts.map((p) => p.seq), [], 'the second tab sends nothing of the first tab\'s queue');

        const sentByFirst = first.puts.length;
        await second.click('[data-reconnect]');
        await until(() => second.locator('[data-capture].streaming').count(), 'the second tab recording');
        await until(async () => (await openMics(first)) === 0, 'the first tab\'s microphone closed');
        const told = await first.textContent('[data-upload-state]');
        assert.match(told, /^A gravação continua em outra aba\. O microfone desta aba foi fechado\./);
        assert.equal(await first.textContent('#rec-h'), ' Sem áudio nesta aba');
        assert.equal(await first.isVisible('[data-reconnect]'), true);
        assert.deepEqual(await axeFindings(first, look.colorScheme), []);
        await pause(6000);
        const firstAfter = first.puts.slice(sentByFirst).filter((p) => p.at > Date.now() - 5000);
        assert.deepEqual(firstAfter.map((p) => p.seq), [], 'the first tab sends nothing once taken over');

        const recorded = await second.evaluate(() => {
          const panel = document.querySelector('[data-capture]');
          panel.querySelector('[data-stop]').click();
          return uploaders.get(panel.dataset.captureId).next;
        });
        await second.setLink({ latency: 0 });
        await second.waitForURL((u) => u.pathname === m.path, { timeout: patient(240000) });
        await until(() => second.locator('[data-poll]').count(), 'the stopped meeting', { timeout: patient(240000) });
        const stored = await storedChunks(m);
        t.diagnostic(`chunks recorded ${recorded}, stored ${stored.length}; sent by the first tab ${first.puts.length}, ` +
          `by the second ${second.puts.length}`);
        assert.deepEqual(stored.map((c) => c.seq), upTo(recorded), 'every recorded chunk stored');
        for (let i = 1; i < stored.length; i++)
          assert.ok(stored[i].at >= stored[i - 1].at + stored[i - 1].ms - 1,
            `chunk ${i} (at ${stored[i].at} ms) overlaps chunk ${i - 1} (${stored[i - 1].at} + ${stored[i - 1].ms} ms)`);
        // A chunk answered to both tabs was sent twice. Only the first tab's last, on its way as
        // the second tab took over, may have been, and only if the first tab's page never heard
        // its answer (the takeover cut its request after the server had stored it): such a chunk
        // goes again, for the server to answer that it has it already ("Duplicate"; the body of a
        // cut answer may be gone). The page counts the answers it heard (`received`).
        const answers = async (page) => new Map((await Promise.all(page.puts.map(async (p) => {
          const answer = await p.answer;
          return answer?.status === 201 ? [p.seq, answer.result] : null;
        }))).filter(Boolean));
        const [a, b] = [await answers(first), await answers(second)];
        const twice = [...a.keys()].filter((s) => b.has(s)).map((s) => [s, b.get(s)]);
        const cut = first.puts[first.puts.length - 1]?.seq;
        const heard = await first.evaluate((c) => uploaders.get(c).received, capture);
        assert.ok(twice.length <= a.size - heard && twice.every(([s, result]) => s === cut && result === 'Duplicate'),
          `chunks answered to both tabs: ${JSON.stringify(twice)} (the first tab's last sent: ${cut}; ` +
          `answers to the first tab ${a.size}, heard by its page ${heard})`);
        assert.equal(await keptOf(second, capture), 0);
        assert.deepEqual([...first.problems, ...second.problems].filter((p) => !/409/.test(p)), []);
        await context.close();
      },
    },
    ...ELSEWHERE.map((way) => ({
      name: `a recording stopped in ${way.where} closes this tab's microphone within one chunk (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const page = await recordingTab(context);
        const m = await startRecording(page, server.url, chunks, 'Parada em outro lugar');
        m.title = 'Parada em outro lugar';
        const capture = await page.getAttribute('[data-capture]', 'data-capture-id');
        await until(async () => (await chunks(m.id)) >= 2, 'two chunks stored');
        const other = await way.stop(context, m, look);
        const stoppedAt = Date.now();
        await until(async () => (await openMics(page)) === 0, 'the microphone closed', { timeout: patient(30000) });
        await until(() => page.locator(way.shows).count(), `the tab showing "${way.shows}"`);
        await until(async () => (await keptOf(page, capture)) === 0, 'nothing of the capture left in the browser');
        const putsAfter = page.puts.filter((p) => p.at > stoppedAt).length;
        const seen = await afterTheEnd(page, capture, look);
        const recorded = await given(page, capture);
        const seqs = (await storedChunks(m)).map((c) => c.seq);
        const stored = seqs.length;
        const lost = page.locator('main [data-lost]');
        const told = (await lost.count()) ? await lost.textContent() : '';
        // The chunks this tab made (it sent each itself, another browser stopping it), by where
        // each begins: before the stop, or after it.
        const capturedRow = (await server.sql(`SELECT started_at, stopped_at, paused_ms FROM captures WHERE id = ${quoted(capture)}`))[0];
        const stopMs = capturedRow ? Date.parse(capturedRow.stopped_at) - Date.parse(capturedRow.started_at) - capturedRow.paused_ms : 0;
        const made = [...new Map(page.puts.map((p) => [p.seq, Number(p.r.headers()['x-offset-ms'])]))];
        const before = made.filter(([, offset]) => offset < stopMs).map(([seq]) => seq).sort((a, b) => a - b);
        t.diagnostic(`chunks recorded ${recorded}, ${before.length} of those it sent begin before the stop, stored ${stored} ` +
          `(missing ${upTo(recorded).filter((s) => !seqs.includes(s))}); sent after the stop ${putsAfter}; told "${told}"`);
        assert.deepEqual(seen, { mics: 0, panel: 0, kept: 0, axe: [] });
        if (way.lossless) assert.equal(stored, recorded, 'every recorded chunk stored');
        else if (!way.shows.includes('apagada')) {
          // At most the chunk being recorded when the stop came, and its rest, cut when the tab heard of it.
          assert.ok(made.length - before.length <= 2, `${made.length - before.length} chunks begin after the stop`);
          assert.deepEqual(seqs, before, 'every chunk recorded before the stop stored, none after it');
          assert.equal(told, '', 'nothing recorded before the stop is lost');
        }
        // Nothing moves any more: no microphone comes back, nothing is sent.
        await pause(4000);
        assert.equal(await openMics(page), 0);
        assert.equal(page.puts.filter((p) => p.at > stoppedAt).length, putsAfter);
        assert.deepEqual([...page.problems, ...other.problems].filter((p) => !/409|404/.test(p)), []);
        if (other.context() !== context) await other.context().close();
        await context.close();
      },
    })),
  ];
});

describe('one recording, one tab', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(270000) }, c.run);
});
