// An answer under another account proves nothing of hers: Chromium's fake microphone against the
// real server (2-second chunks, the worker off), on a slow link (800 ms a request, 20 KB/s up:
// chunks wait), at a desktop (1366×900, light) and a phone (390×844, dark) size. The cases:
// - she records until chunks wait; her session ends while her tab stays open; another person signs
//   in on the same browser in another tab, so that her tab's requests now carry his session. Her
//   tab stops recording and keeps every chunk it recorded, says why, shows nothing of a deleted
//   meeting or of lost audio, and sends none of it under his session; once he has signed out, at
//   her next sign-in in that browser every chunk she recorded is stored;
// - another person signs in on her browser while she records (no page of his opens, so her tab
//   learns it from the server's answers), and "Parar e transcrever" is pressed in her tab, at once
//   (1366) or once the tab says that another account came in (390): the tab acts for nobody. It
//   offers no pause, stop or microphone, its reason stands, nothing is stopped, and it lets the
//   recording go: at her next sign-in every chunk she recorded is stored, without a stop.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, keepUploadTexts, patient, recordingTab, serverAndBrowser, signUp, startRecording, storedOf,
  until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const { one, quoted, chunks } = storedOf(server);
const ANOTHER = /^Outra conta entrou neste navegador\. O microfone desta aba foi fechado; o áudio gravado fica guardado aqui e vai para o servidor quando você entrar de novo neste navegador\./;

// The sequence numbers of her capture's chunks that the browser keeps (IndexedDB).
const keptSeqs = (page, capture) => page.evaluate((c) => new Promise((done) => {
  const req = indexedDB.open('tallyroom-audio');
  req.onsuccess = () => {
    const all = req.result.transaction('chunks').objectStore('chunks').getAll();
    all.onsuccess = () => done(all.result.filter((k) => k.capture === c).map((k) => k.seq).sort((a, b) => a - b));
  };
}), capture);
const storedSeqs = async (meeting) => ((await one(`SELECT group_concat(seq) AS seqs FROM (SELECT seq FROM audio_chunks
  WHERE meeting_id = ${quoted(meeting)} ORDER BY seq)`)).seqs ?? '').split(',').filter(Boolean).map(Number);
const upTo = (n) => Array.from({ length: n }, (_, i) => i);

// She signs up and records in a tab of her own on the slow link until chunks wait to be sent.
const recordsUntilChunksWait = async (context, name, title) => {
  await keepUploadTexts(context);
  const hers = await recordingTab(context, { latency: 800, up: 20 * 1024 });
  const her = await signUp(hers, server.url, { name });
  const m = await startRecording(hers, server.url, chunks, title);
  const capture = await hers.getAttribute('[data-capture]', 'data-capture-id');
  await until(async () => /, ([3-9]|\d\d) aguardando\./.test(await hers.textContent('[data-upload-state]')),
    async () => `chunks waiting (the line says "${await hers.textContent('[data-upload-state]')}")`);
  return { hers, her, m, capture };
};

// Her next sign-in in that browser, in a new tab, sends what her tab kept: every chunk she recorded
// is stored, and nothing of hers is left in the browser. The new tab.
const signsBackIn = async (t, context, { her, m, capture }, recorded) => {
  const back = await recordingTab(context);
  await back.goto(server.url + '/login');
  await back.fill('input[name=email]', her.email);
  await back.fill('input[name=password]', her.password);
  await Promise.all([back.waitForNavigation(), back.click('button[type=submit]')]);
  await until(async () => (await chunks(m.id)) >= recorded, async () => `her ${recorded} chunks stored (${await chunks(m.id)})`,
    { timeout: patient(240000) });
  const stored = await storedSeqs(m.id);
  t.diagnostic(`after her next sign-in: chunks recorded ${recorded}, stored ${stored.length}`);
  assert.deepEqual(stored, upTo(recorded), 'recorded = stored');
  await until(async () => !(await keptSeqs(back, capture)).length, 'nothing of hers left in the browser');
  return back;
};

describe('an answer under another account proves nothing', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`her audio waits for her through another person's sign-in on her browser (${size})`, async (t) => {
      const context = await browser.newContext(look);
      const { hers, her, m, capture } = await recordsUntilChunksWait(context, 'Camila Dona', 'Áudio da Camila');

      // Her session ends (as it does twelve hours after signing in); her tab stays open.
      await server.sql(`DELETE FROM auth_sessions WHERE user_id = (SELECT id FROM users WHERE email = ${quoted(her.email)})`);
      await until(async () => (await hers.evaluate(() => window.uploadTexts)).some((s) => /^Sua sessão terminou\./.test(s)),
        'her tab signed out');
      // He signs in on the same browser, in another tab.
      const his = await recordingTab(context);
      await signUp(his, server.url, { name: 'Rafael Outro' });
      // What her tab says: its recording panel's line, or else the heading of what it shows.
      const herLine = () => hers.evaluate(() => (document.querySelector('[data-upload-state]') ?? document.querySelector('main h1'))?.textContent);
      await until(async () => ANOTHER.test(await herLine()),
        async () => `her tab saying that another account signed in (it says "${await herLine()}")`);

      const recorded = await hers.evaluate((c) => uploaders.get(c).next, capture);
      const stored = await storedSeqs(m.id);
      const kept = await keptSeqs(hers, capture);
      const shown = await hers.evaluate(() => ({
        heading: document.getElementById('rec-h').textContent.trim(),
        gone: !!document.querySelector('main h1') && document.querySelector('main h1').textContent === 'Esta reunião foi apagada.',
        lost: !!document.querySelector('main [data-lost]') || /Parte do áudio/.test(document.querySelector('[data-upload-state]').textContent),
      }));
      t.diagnostic(`chunks recorded ${recorded}: stored ${stored.length}, kept in the browser ${kept.length}`);
      assert.deepEqual([...stored, ...kept].sort((a, b) => a - b), upTo(recorded), 'every chunk stored or kept, none twice');
      assert.ok(kept.length >= 3, `${kept.length} chunks kept`);
      assert.deepEqual(shown, { heading: 'Sem áudio nesta aba', gone: false, lost: false });
      assert.deepEqual(await axeFindings(hers, look.colorScheme), []);
      assert.equal((await one(`SELECT state FROM captures WHERE id = ${quoted(capture)}`)).state, 'recording');

      // He signs out; her next sign-in in that browser sends what it kept: every chunk she
      // recorded is stored.
      await his.goto(server.url + '/');
      await Promise.all([his.waitForURL((u) => u.pathname === '/login'), his.click('form[action="/logout"] button')]);
      const back = await signsBackIn(t, context, { her, m, capture }, recorded);
      assert.deepEqual([...hers.problems, ...his.problems, ...back.problems].filter((p) => !/40[134]/.test(p)), []);
      await context.close();
    });
  }
});

// What her tab offers and says: each control as a person sees it (shown, in the page's layout).
const offered = (page) => page.evaluate(() => {
  const panel = document.querySelector('[data-capture]');
  const shown = (sel) => {
    const el = panel.querySelector(sel);
    return !!el && !el.hidden && el.getClientRects().length > 0;
  };
  return {
    pause: shown('[data-pause]'), stop: shown('[data-stop]'), reconnect: shown('[data-reconnect]'),
    note: shown('[data-reconnect-note]'), line: panel.querySelector('[data-upload-state]').textContent,
    focusLost: document.activeElement === document.body || !document.activeElement.getClientRects().length,
  };
});

describe('a tab left to another account acts for nobody', { concurrency: true }, () => {
  for (const [i, look] of LOOKS.entries()) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    const when = i === 0 ? 'at once' : 'once the tab has said so';
    it(`"Parar e transcrever" pressed ${when} after another account signed in offers nothing and stops nothing (${size})`, async (t) => {
      const context = await browser.newContext(look);
      const { hers, her, m, capture } = await recordsUntilChunksWait(context, 'Marta Dona', 'Áudio da Marta');

      // He signs up in a browser of his own, then signs in on hers through its cookies alone: no
      // page of his opens there, so her tab learns it from the answers to its own requests.
      const his = await browser.newContext(look);
      const him = await signUp(await his.newPage(), server.url, { name: 'Otávio Outro' });
      await his.close();
      const login = await context.request.post(server.url + '/login', {
        form: { email: him.email, password: him.password }, headers: { Origin: server.url }, maxRedirects: 0,
      });
      assert.equal(login.status(), 303, await login.text());
      const posted = [];
      hers.on('request', (r) => { if (r.method() === 'POST') posted.push(r.url()); });
      if (i === 1) {
        await until(async () => ANOTHER.test((await offered(hers)).line),
          async () => `her tab saying that another account signed in (it says "${(await offered(hers)).line}")`);
      }
      const pressed = await hers.evaluate(() => {
        const stop = document.querySelector('[data-stop]');
        const visible = stop.getClientRects().length > 0;
        stop.focus();
        stop.click();
        return visible;
      });
      await until(async () => ANOTHER.test((await offered(hers)).line),
        async () => `her tab saying that another account signed in (it says "${(await offered(hers)).line}")`);
      // What a refused stop would lead to has had its time: the drain of the stop gives up after 20 s.
      await until(async () => !(await hers.evaluate(() => stopping)), 'no stop under way', { timeout: patient(60000) });
      const shown = await offered(hers);
      t.diagnostic(`the stop was ${pressed ? 'shown' : 'gone'} when pressed; her tab says "${shown.line}"; posted: ${JSON.stringify(posted)}`);
      assert.deepEqual({ ...shown, line: null }, { pause: false, stop: false, reconnect: false, note: false, line: null, focusLost: false });
      assert.deepEqual(await axeFindings(hers, look.colorScheme), []);
      const recorded = await hers.evaluate((c) => uploaders.get(c).next, capture);

      // His session ends (the browser is left as it was); her next sign-in there sends what her
      // tab kept, every chunk she recorded, and nothing stops the recording.
      await context.clearCookies();
      const back = await signsBackIn(t, context, { her, m, capture }, recorded);
      assert.equal((await one(`SELECT state FROM captures WHERE id = ${quoted(capture)}`)).state, 'recording', 'nothing stopped it');
      assert.equal((await offered(hers)).reconnect, false, 'still no microphone offered in the tab left to him');
      assert.deepEqual([...hers.problems, ...back.problems].filter((p) => !/40[134]/.test(p)), []);
      await context.close();
    });
  }
});
