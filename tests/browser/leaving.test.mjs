// Signing out while recording, and the words said on the way: Chromium's fake microphone against
// the real server (2-second chunks, the worker off), at a desktop (1366×900, light) and a phone
// (390×844, dark) size, each case with an account of its own. The cases:
// - "Sair" with chunks that cannot reach the server, declined ("Continuar conectado"): the panel no
//   longer says that the account signs out, the capture still records on the server, and what was
//   spoken on the way stood long enough to be read (no text cleared within a second);
// - "Sair" on a link that works: every chunk recorded is stored, the capture is stopped on the
//   server and its transcription is due at once;
// - the notes saved while the server refuses every request before reading it (its busy answer in
//   plain text): the save says the server's sentence, never "Falhou (HTTP 503)".
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DROP_QUESTION, axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, signUp, startRecording,
  storedOf, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const BUSY = 'O servidor está ocupado agora. Tente de novo em alguns segundos.';
const SAIR = 'form[action="/logout"] button';
const { one, quoted, chunks } = storedOf(server);

// A browser of its own in the look, its upload lines and its spoken texts (with when each was
// set, in the page's clock) noted.
async function browserOf(look) {
  const context = await browser.newContext(look);
  await keepUploadTexts(context);
  await context.addInitScript(() => {
    window.spokenAt = [];
    new MutationObserver(() => {
      const live = document.getElementById('announce');
      const last = window.spokenAt[window.spokenAt.length - 1];
      if (live && (!last || last[0] !== live.textContent)) window.spokenAt.push([live.textContent, performance.now()]);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return context;
}

// What the page shows of the way out, for a failure to say: where it is, what "Sair" and the upload
// line say, and what was spoken.
const seen = (page) => page.evaluate((sair) => JSON.stringify({
  at: location.pathname,
  sair: document.querySelector(sair)?.textContent,
  line: document.querySelector('[data-upload-state]')?.textContent,
  uploads: window.uploadTexts,
  spoken: window.spokenAt.map(([s, at]) => [s, Math.round(at)]),
}), SAIR).catch((e) => `nothing: ${e.message}`);

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `a sign-out declined leaves the recording as it was, and says nothing more of leaving (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const page = await recordingTab(context, { latency: 200 });
        await signUp(page, server.url);
        const m = await startRecording(page, server.url, chunks, 'Sair e ficar');
        await page.route('**/chunks/*', (route) => route.abort());
        await until(async () => /aguardando/.test(await page.textContent('[data-upload-state]')), 'a chunk waiting');
        await page.click(SAIR);
        await until(() => page.locator('dialog[open]').count(), () => `the question (${seen(page)})`,
          { timeout: patient(90000) });
        await page.click('dialog[open] button:text("Continuar conectado")');
        await until(async () => !(await page.locator(DROP_QUESTION).count()), 'the question gone');
        const line = await page.textContent('[data-upload-state]');
        const spoken = await page.evaluate(() => window.spokenAt);
        t.diagnostic(`the line: "${line}"; spoken: ${JSON.stringify(spoken.map(([s, at]) => [s, Math.round(at)]))}`);
        assert.doesNotMatch(line, /Saindo da conta/);
        assert.equal((await one(`SELECT state FROM captures WHERE meeting_id = ${quoted(m.id)}`)).state, 'recording');
        // Every text spoken (cleared and set again, or replaced) stood a second at least.
        const said = spoken.filter(([s]) => s);
        assert.ok(said.some(([s]) => /^Saindo da conta/.test(s)), JSON.stringify(said));
        for (let i = 0; i + 1 < said.length; i++)
          assert.ok(said[i + 1][1] - said[i][1] >= 950, `"${said[i][0]}" replaced after ${Math.round(said[i + 1][1] - said[i][1])} ms`);
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        assert.deepEqual(page.problems, []);
        await context.close();
      },
    },
    {
      name: `"Sair" stores every chunk and stops the capture on the server (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const page = await recordingTab(context, { latency: 200 });
        await signUp(page, server.url);
        const m = await startRecording(page, server.url, chunks, 'Sair encerra');
        await until(async () => (await chunks(m.id)) >= 2, 'two chunks stored');
        const capture = await page.getAttribute('[data-capture]', 'data-capture-id');
        await page.click(SAIR);
        await until(() => new URL(page.url()).pathname === '/login', () => `the login page (at ${page.url()})`,
          { timeout: patient(120000) });
        const row = await one(`SELECT c.state, m.status, j.run_after <= strftime('%Y-%m-%dT%H:%M:%fZ', 'now') AS due,
          (SELECT count(*) FROM audio_chunks a WHERE a.capture_id = c.id) AS stored,
          (SELECT max(seq) + 1 FROM audio_chunks a WHERE a.capture_id = c.id) AS numbered
          FROM captures c JOIN meetings m ON m.id = c.meeting_id LEFT JOIN jobs j ON j.idempotency_key = 'transcribe:' || c.id
          WHERE c.id = ${quoted(capture)}`);
        const left = await page.evaluate(() => new Promise((done) => {
          const req = indexedDB.open('tallyroom-audio');
          req.onsuccess = () => {
            const all = req.result.transaction('chunks').objectStore('chunks').getAll();
            all.onsuccess = () => done(all.result.length);
          };
        }));
        t.diagnostic(`${JSON.stringify(row)}; chunks left in the browser ${left}`);
        // Every chunk recorded is stored: none is missing among those numbered, none is left here.
        assert.deepEqual(row, { state: 'stopped', status: 'processing', due: 1, stored: row.numbered, numbered: row.numbered });
        assert.equal(left, 0);
        assert.deepEqual(page.problems, []);
        await context.close();
      },
    },
    {
      name: `the notes saved while the server refuses before reading say its sentence (${size})`,
      async run() {
        const context = await browserOf(look);
        const page = await recordingTab(context);
        await signUp(page, server.url);
        await page.goto(server.url + '/');
        await page.fill('.new-note input[name=title]', 'Notas no pico');
        await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
        // The server's busy answer to a request it did not read: plain text, Retry-After 5.
        await page.route('**/notes', (route) => route.fulfill({
          status: 503, headers: { 'Retry-After': '5' }, contentType: 'text/plain; charset=utf-8', body: BUSY,
        }));
        await page.focus('[data-autosave]');
        await page.keyboard.type('Uma frase no pico.');
        await page.click('[data-autosave-form] button[type=submit]');
        await until(async () => (await page.textContent('[data-save-state]')).startsWith(BUSY),
          async () => `the busy sentence (it says "${await page.textContent('[data-save-state]')}")`);
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        await context.close();
      },
    },
  ];
});

describe('signing out while recording, and the words on the way', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(270000) }, c.run);
});
