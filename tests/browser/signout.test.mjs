// Audio kept in the browser has an owner and an end: Chromium's fake microphone against the real
// server (3-second chunks, the worker off), at a desktop (1366×900, light) and a phone (390×844,
// dark) size, each case with accounts of its own. The cases:
// - "Sair" with chunks waiting on a slow link: the sign-out waits, saying so, until every chunk is
//   stored (the link's throttle lifted once it has said so, so that the queue drains at once), and
//   leaves nothing of hers in the browser;
// - "Sair" with chunks that cannot reach the server: after 20 s without any getting through it says
//   how much audio waits; "Continuar conectado" keeps it, "Sair e apagar o áudio" drops it (the
//   page's clock is Playwright's, run on by the test, so that the 20 s pass at once);
// - her tab closed with chunks waiting and her session ended, and another person signing in on that
//   browser and opening her meeting's address: nothing of hers is sent, counted or deleted under his session; past its
//   day nothing of hers is left in the browser, and she is told at her next visit, once.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { DROP_QUESTION, audioLength, axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, signUp,
  startRecording, storedOf, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '3', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const { chunks } = storedOf(server);
const LOST = /^Parte do áudio não chegou ao servidor \((\d+ s|\d+ min( \d+ s)?)\) e fica fora da transcrição\./;
const SAIR = 'form[action="/logout"] button';

// A browser of its own (a context) in the look, with the upload line's texts noted.
async function browserOf(look) {
  const context = await browser.newContext(look);
  await keepUploadTexts(context);
  return context;
}

// Every chunk record the browser keeps, whoever's: [account, capture, seq, ms], and the notes of
// audio that went (no audio in them): [account, meeting, ms].
const inStorage = (page) => page.evaluate(() => new Promise((done) => {
  const req = indexedDB.open('tallyroom-audio');
  req.onsuccess = () => {
    const db = req.result;
    const names = Array.from(db.objectStoreNames);
    if (!names.includes('chunks')) return done({ chunks: [], gone: [] });
    const tx = db.transaction(names);
    const chunks = tx.objectStore('chunks').getAll();
    const gone = names.includes('gone') ? tx.objectStore('gone').getAll() : null;
    tx.oncomplete = () => done({
      chunks: chunks.result.map((c) => [c.account ?? null, c.capture, c.seq, c.ms]),
      gone: gone ? gone.result.map((g) => [g.account, g.meeting, g.ms]) : [],
    });
  };
}));
const accountOf = (page) => page.evaluate(() => document.querySelector('meta[name=account]')?.content ?? null);
const given = (page) => page.evaluate(() => uploaders.get(document.querySelector('[data-capture]').dataset.captureId).next);
const queued = (page, n) => until(async () => Number(/, (\d+) aguardando\./.exec(await page.textContent('[data-upload-state]'))?.[1] ?? 0) >= n,
  async () => `${n} chunks waiting (the line says "${await page.textContent('[data-upload-state]')}")`);
const onLogin = (page) => until(() => new URL(page.url()).pathname === '/login', () => `the login page (at ${page.url()})`,
  { timeout: patient(120000) });

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `"Sair" with chunks waiting sends them first, saying so (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const page = await recordingTab(context, { latency: 800, up: 20 * 1024 });
        await signUp(page, server.url);
        const m = await startRecording(page, server.url, chunks, 'Sair com fila');
        await queued(page, 3);
        await page.click(SAIR);
        let label = '';
        await until(async () => /^Enviando \d+ trechos? antes de sair…$/.test(label = await page.textContent(SAIR)),
          () => `"Sair" saying that it sends first (it says "${label}")`);
        const recorded = await given(page);
        assert.match(await page.textContent('[data-upload-state]'), /^Saindo da conta: o microfone desta aba foi fechado\./);
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        await page.setLink({ latency: 0 });
        await onLogin(page);
        const stored = await chunks(m.id);
        t.diagnostic(`chunks recorded ${recorded}, stored ${stored}`);
        assert.equal(stored, recorded, 'every recorded chunk stored before signing out');
        assert.deepEqual((await inStorage(page)).chunks, []);
        assert.deepEqual(page.dialogs, [], 'no leave prompt');
        assert.deepEqual(page.problems, []);
        await context.close();
      },
    },
    {
      name: `"Sair" with chunks that cannot go says how much audio waits, and drops it only when told to (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const page = await recordingTab(context, { latency: 400 });
        // The page's time goes as the real one's, but for the runs on that the test asks for.
        await page.clock.install();
        await signUp(page, server.url);
        const m = await startRecording(page, server.url, chunks, 'Sair sem rede');
        const me = await accountOf(page);
        await page.route('**/chunks/*', (route) => route.abort());
        await queued(page, 2);
        // Once "Sair" says that it sends first, the page's time runs on a second at each look, so
        // that the 20 s in which none goes pass at once: no request of a chunk gets through.
        const ask = async () => {
          await page.click(SAIR);
          let label = '';
          await until(async () => /^Enviando \d+ trechos? antes de sair…$/.test(label = await page.textContent(SAIR)),
            () => `"Sair" saying that it sends first (it says "${label}")`);
          await until(async () => {
            if (await page.locator('dialog[open]').count()) return true;
            await page.clock.runFor(1000);
            return false;
          }, 'the question');
          return page.textContent('dialog[open] p');
        };
        const question = await ask();
        const waiting = (await inStorage(page)).chunks.filter(([who]) => who === me);
        const ms = waiting.reduce((sum, c) => sum + c[3], 0);
        assert.equal(question, `Ainda há ${audioLength(ms)} de áudio gravado que não chegou ao servidor e está só neste navegador. ` +
          'Se você sair agora, esse áudio será apagado.');
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Continuar conectado');
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);
        await page.keyboard.press('Enter');
        await until(async () => !(await page.locator(DROP_QUESTION).count()), 'the question answered');
        assert.equal(new URL(page.url()).pathname, m.path, 'still signed in, on the meeting');
        assert.equal((await inStorage(page)).chunks.length, waiting.length, 'the audio still kept');

        assert.match(await ask(), /^Ainda há /);
        await page.click('dialog[open] button:text("Sair e apagar o áudio")');
        await onLogin(page);
        const recorded = waiting.length + (await chunks(m.id));
        t.diagnostic(`chunks recorded at least ${recorded}, stored ${await chunks(m.id)}, dropped on the person's word ${waiting.length}+`);
        assert.deepEqual((await inStorage(page)).chunks, [], 'nothing of hers left');
        assert.deepEqual(page.dialogs, [], 'no leave prompt');
        assert.deepEqual(page.problems, []);
        await context.close();
      },
    },
    {
      name: `another person's visit neither sends nor deletes her kept audio, which goes after a day, told to her (${size})`,
      async run(t) {
        const context = await browserOf(look);
        const hers = await recordingTab(context, { latency: 400 });
        const ana = await signUp(hers, server.url, { name: 'Ana Dona' });
        const m = await startRecording(hers, server.url, chunks, 'Áudio da Ana');
        const anaId = await accountOf(hers);
        await hers.route('**/chunks/*', (route) => route.abort());
        await queued(hers, 3);
        await hers.close({ runBeforeUnload: true });
        await until(() => hers.isClosed(), 'her tab closed');
        // Her session ends (as it does twelve hours after signing in), and the browser is left to
        // the next person.
        await server.sql(`DELETE FROM auth_sessions WHERE user_id = (SELECT id FROM users WHERE email = '${ana.email}')`);
        // The server reads a session again once its last read is a second old (a write from outside
        // it goes unseen until then): the case goes on once her cookie signs nobody in, or his tab
        // would open as hers and rightly send her audio.
        const cookie = (await context.cookies(server.url)).map((c) => `${c.name}=${c.value}`).join('; ');
        await until(async () => (await fetch(server.url + '/', { headers: { cookie }, redirect: 'manual' })).status !== 200,
          'her session ended on the server');
        // He signs in on the same browser and opens her meeting's address.
        const his = await recordingTab(context);
        await his.goto(server.url + '/login');
        const left = (await inStorage(his)).chunks;
        const kept = left.filter(([who]) => who === anaId);
        assert.ok(kept.length >= 3, `${kept.length} chunks of hers kept`);
        const storedBefore = await chunks(m.id);
        await signUp(his, server.url, { name: 'Beto Outro' });
        const res = await his.goto(m.url);
        assert.equal(res.status(), 404);
        // On her meeting's address, and then on his own page, each until the page has done what it
        // does with the audio kept in the browser (its requests over).
        await his.waitForLoadState('networkidle');
        await his.goto(server.url + '/');
        await his.waitForLoadState('networkidle');
        // Each upload seen is told with the page it left from and its answer, to say whose it was.
        const sent = await Promise.all(his.puts.map(async (p) => `${p.r.url()} from ${p.r.headers().referer}: ` +
          JSON.stringify(await p.answer)));
        assert.deepEqual(sent, [], 'nothing sent under his session');
        assert.deepEqual((await inStorage(his)).chunks, left, 'her chunks neither deleted nor changed');
        assert.equal(await his.locator('main [data-lost], main [data-gone]').count(), 0, 'he is told nothing of hers');
        assert.notEqual(await accountOf(his), anaId);

        // A day and more later, his visit: nothing of her audio is left; a note of how much went.
        await his.clock.setFixedTime(Date.now() + 25 * 3600 * 1000);
        await his.goto(server.url + '/');
        await until(async () => !(await inStorage(his)).chunks.length, 'her chunks gone past their day');
        const ms = kept.reduce((sum, c) => sum + c[3], 0);
        assert.deepEqual((await inStorage(his)).gone, [[anaId, m.id, ms]]);
        assert.equal(await his.locator('main [data-gone]').count(), 0);
        assert.deepEqual(his.puts, []);

        // He signs out, and her next visit tells her, once.
        await his.click(SAIR);
        await onLogin(his);
        assert.deepEqual((await inStorage(his)).gone, [[anaId, m.id, ms]], 'his sign-out leaves her note');
        const back = await recordingTab(context);
        await back.goto(server.url + '/login');
        await back.fill('input[name=email]', ana.email);
        await back.fill('input[name=password]', ana.password);
        await Promise.all([back.waitForNavigation(), back.click('button[type=submit]')]);
        await until(() => back.locator('main [data-gone]').count(), 'her loss told');
        const told = await back.textContent('main [data-gone]');
        assert.equal(told, `! ${LOST.exec(told.slice(2))?.[0]} Ele ficou neste navegador por mais de um dia e foi apagado. Ver a reunião`);
        assert.ok(told.includes(`(${audioLength(ms)})`), `${told} (${ms} ms kept)`);
        assert.equal(await back.getAttribute('main [data-gone] a', 'href'), m.path);
        assert.deepEqual(await axeFindings(back, look.colorScheme), []);
        await back.reload();
        assert.equal(await back.locator('main [data-gone]').count(), 0, 'told once');
        t.diagnostic(`chunks recorded ${storedBefore + kept.length}, stored ${storedBefore}, kept ${kept.length} and gone after its day`);
        assert.deepEqual([...his.problems, ...back.problems].filter((p) => !/404/.test(p)), []);
        await context.close();
      },
    },
  ];
});

describe('audio kept in the browser has an owner and an end', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(270000) }, c.run);
});
