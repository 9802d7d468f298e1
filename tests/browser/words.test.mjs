// What the recording panel says, and where the focus stays: Chromium's fake microphone against the
// real server (3-second chunks, the worker off), at a desktop (1366×900, light) and a phone
// (390×844, dark) size. The cases:
// - the stop on a slow link: its button counts the chunks still on their way, the heading says
//   "Parando…" and the clock stands at the press, and every chunk is stored (the throttle lifted
//   once the clock is seen to stand, each chunk's request still slow enough to be counted);
// - a refused stop (the server busy, the chunks not getting through): its reason stays in the panel
//   through the retries that follow, until the next press (the page's clock is Playwright's, so
//   that the 20 s of the drain pass at once);
// - "Pausar" and "Retomar" by keyboard: the focus stays on the button, and the badge says
//   "Pausado";
// - a flash (the creation's) is shown once: a reload does not show it again;
// - a browser that keeps nothing says so while recording.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, draftMeeting, keepSpoken, keepUploadTexts, patient, serverAndBrowser, sharedAccount, slowLink,
  startRecording, storedOf, until, watch } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '3', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const BUSY = 'O servidor está ocupado agora. Tente de novo em alguns segundos.';

const signedIn = sharedAccount(browser, server.url);
const { quoted, chunks } = storedOf(server);

// A signed-in page of its own context in the look, watched for script errors, with the upload
// line's texts and the spoken ones noted; `init` runs in the page before its scripts.
async function open(look, init) {
  const context = await browser.newContext({ ...look, storageState: await signedIn() });
  await keepUploadTexts(context);
  await keepSpoken(context);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = watch(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
  return { context, page, problems, dialogs };
}

const recording = (page, title) => startRecording(page, server.url, chunks, title);
const line = (page) => page.textContent('[data-upload-state]');
const heading = (page) => page.evaluate(() => [document.querySelector('[data-rec-label]').textContent,
  document.querySelector('.page-head .badge').textContent.trim()]);

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `the stop on a slow link counts the chunks on their way, says "Parando…" and stills the clock (${size})`,
      async run(t) {
        // Every text of the stop's button, with the number of chunks its capture's uploader still
        // held as it was written (app.js's top-level `uploaders`; the observer runs before any
        // answer of a chunk can change it), kept in the tab's session storage across the page the
        // stop goes to.
        const { context, page, problems, dialogs } = await open(look, () => {
          new MutationObserver(() => {
            const el = document.querySelector('[data-stop]');
            const texts = JSON.parse(sessionStorage.getItem('stopTexts') || '[]');
            if (el && el.textContent !== texts[texts.length - 1]?.[0]) {
              const capture = el.closest('[data-capture]')?.dataset.captureId;
              const u = typeof uploaders === 'undefined' ? undefined : uploaders.get(capture);
              texts.push([el.textContent, u ? u.queue.length : null]);
              sessionStorage.setItem('stopTexts', JSON.stringify(texts));
            }
          }).observe(document, { subtree: true, childList: true, characterData: true });
        });
        const setLink = await slowLink(page, { latency: 800, up: 20 * 1024 });
        const m = await recording(page, 'Palavras da parada');
        await until(async () => /, [3-9] aguardando\./.test(await line(page)), async () => `chunks queued ("${await line(page)}")`);
        const [recorded, waiting] = await page.evaluate(() => {
          const panel = document.querySelector('[data-capture]');
          panel.querySelector('[data-stop]').click();
          const u = uploaders.get(panel.dataset.captureId);
          return [u.next, u.queue.length];
        });
        const stopped = page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });
        let said = '';
        await until(async () => /^Enviando/.test(said = await page.textContent('[data-stop]')),
          () => `the stop counting the chunks (it says "${said}")`);
        assert.deepEqual(await heading(page), ['Parando…', '■ Parando…']);
        const clock = await page.textContent('[data-capture] [data-elapsed]');
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        await page.waitForTimeout(2500);
        assert.equal(await page.textContent('[data-capture] [data-elapsed]'), clock, 'the clock stands at the press');
        await setLink({ latency: 800 });
        await stopped;
        const stored = await chunks(m.id);
        const texts = await page.evaluate(() => JSON.parse(sessionStorage.getItem('stopTexts')));
        t.diagnostic(`chunks recorded ${recorded}, stored ${stored}; the stop said ${JSON.stringify(texts)}`);
        assert.equal(stored, recorded);
        // Each count is the number of chunks still on their way as it was written (a chunk may have
        // arrived between the press and the first count), and it goes down as the chunks arrive.
        const counted = texts.filter(([s]) => /^Enviando/.test(s));
        for (const [s, n] of counted) assert.equal(s, `Enviando ${n} ${n === 1 ? 'trecho' : 'trechos'}…`, JSON.stringify(texts));
        const counts = counted.map(([, n]) => n);
        assert.ok(counts[0] <= waiting, `a first count of ${counts[0]}, with ${waiting} waiting at the press`);
        assert.ok(counts.length >= 2 && counts.every((n, i) => !i || n < counts[i - 1]), JSON.stringify(texts));
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `a refused stop's reason stays through the retries until the next press (${size})`,
      async run() {
        const { context, page, problems } = await open(look);
        const m = await draftMeeting(page, server.url, 'Motivo que fica');
        await page.clock.install();
        await page.reload();
        await page.check('[data-consent-box]');
        await page.click('[data-start]');
        await until(() => page.locator('[data-capture].streaming').count(), 'recording');
        await until(() => page.evaluate(() => document.querySelector('[data-level]').value > 0), 'audio flowing');
        await page.route('**/chunks/*', (route) => route.abort());
        await page.route('**/capture/stop', (route) => route.fulfill({
          status: 503, headers: { 'Retry-After': '5' }, contentType: 'application/json', body: JSON.stringify({ error: BUSY }),
        }));
        await page.click('[data-stop]');
        await until(async () => /^Envio falhou/.test(await line(page)), 'the chunk retrying');
        await page.clock.runFor(21000);
        await until(async () => (await line(page)).startsWith(BUSY), async () => `the refusal in the panel ("${await line(page)}")`);
        assert.equal(await page.textContent('[data-stop]'), '■ Parar e transcrever');
        // The chunk is tried again, and the line written again: the reason stays first.
        await page.clock.runFor(40000);
        await until(async () => (await line(page)).includes('Envio falhou'), async () => `a retry told ("${await line(page)}")`);
        assert.ok((await line(page)).startsWith(BUSY + ' Envio falhou. Tentando de novo'), await line(page));
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        // The next press begins afresh.
        await page.click('[data-stop]');
        await until(async () => !(await line(page)).startsWith(BUSY), async () => `the reason gone ("${await line(page)}")`);
        assert.match(await page.textContent('[data-stop]'), /^Enviando \d+ trechos?…$/);
        assert.equal(new URL(page.url()).pathname, m.path);
        assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
        await context.close();
      },
    },
    {
      name: `"Pausar" and "Retomar" by keyboard keep the focus on the button, and the badge says "Pausado" (${size})`,
      async run() {
        const { context, page, problems } = await open(look);
        await recording(page, 'Pausa pelo teclado');
        await page.focus('[data-pause]');
        await page.keyboard.press('Enter');
        await until(() => page.locator('[data-capture][data-state="paused"]').count(), 'paused');
        await until(() => page.evaluate(() => document.activeElement.matches('[data-pause]')),
          async () => `the focus on the button (it is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 60))})`);
        assert.equal(await page.textContent('[data-pause]'), 'Retomar');
        assert.deepEqual(await heading(page), ['Pausado', '‖ Pausado']);
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        await page.keyboard.press('Enter');
        await until(() => page.locator('[data-capture][data-state="recording"]').count(), 'recording again');
        await until(() => page.evaluate(() => document.activeElement.matches('[data-pause]')), 'the focus on the button again');
        assert.equal(await page.textContent('[data-pause]'), 'Pausar');
        assert.deepEqual(await heading(page), ['Gravando', '● Gravando']);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `a flash is shown once: a reload does not show it again (${size})`,
      async run() {
        const { context, page, problems } = await open(look);
        const m = await draftMeeting(page, server.url, 'Aviso uma vez');
        assert.match(await page.textContent('main .flash.ok'), /Nota criada\./);
        await page.reload();
        assert.equal(await page.locator('main .flash').count(), 0);
        assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, m.path, 'the address keeps no flash');
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `a browser that keeps nothing says so while recording (${size})`,
      async run() {
        const keeps = 'Este navegador não guarda o áudio: não recarregue a página.';
        const { context, page, problems } = await open(look, () => {
          IDBFactory.prototype.open = () => { throw new DOMException('refused', 'UnknownError'); };
        });
        const m = await recording(page, 'Nada guardado');
        await until(async () => (await line(page)).includes(keeps), async () => `the warning ("${await line(page)}")`);
        await until(async () => (await page.evaluate(() => window.spoken)).some((s) => s.includes(keeps)), 'the warning spoken');
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        await until(async () => (await chunks(m.id)) >= 3, 'more chunks stored');
        assert.equal((await page.evaluate(() => window.spoken)).filter((s) => s.includes(keeps)).length, 1, 'spoken once');
        assert.ok((await line(page)).includes(keeps), 'still said');
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
  ];
});

describe('what the recording panel says', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(250000) }, c.run);
});
