// An answer under another account proves nothing of hers: Chromium's fake microphone against the
// real server (2-second chunks, the worker off), on a slow link (800 ms a request, 20 KB/s up:
// chunks wait), at a desktop (1366×900, light) and a phone (390×844, dark) size. She records until
// chunks wait; her session ends while her tab stays open; another person signs in on the same
// browser in another tab, so that her tab's requests now carry his session. Her tab stops
// recording and keeps every chunk it recorded, says why, shows nothing of a deleted meeting or of
// lost audio, and sends none of it under his session; once he has signed out, at her next sign-in
// in that browser every chunk she recorded is stored.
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

describe('an answer under another account proves nothing', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`her audio waits for her through another person's sign-in on her browser (${size})`, async (t) => {
      const context = await browser.newContext(look);
      await keepUploadTexts(context);
      const hers = await recordingTab(context, { latency: 800, up: 20 * 1024 });
      const her = await signUp(hers, server.url, { name: 'Camila Dona' });
      const m = await startRecording(hers, server.url, chunks, 'Áudio da Camila');
      const capture = await hers.getAttribute('[data-capture]', 'data-capture-id');
      await until(async () => /, ([3-9]|\d\d) aguardando\./.test(await hers.textContent('[data-upload-state]')),
        async () => `chunks waiting (the line says "${await hers.textContent('[data-upload-state]')}")`);

      // Her session ends (as it does twelve hours after signing in); her tab stays open.
      await server.sql(`DELETE FROM auth_sessions WHERE user_id = (SELECT id FROM users WHERE email = ${quoted(her.email)})`);
      await until(async () => (await hers.evaluate(() => window.uploadTexts)).some((s) => /Entre/.test(s)),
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
      const back = await recordingTab(context);
      await back.goto(server.url + '/login');
      await back.fill('input[name=email]', her.email);
      await back.fill('input[name=password]', her.password);
      await Promise.all([back.waitForNavigation(), back.click('button[type=submit]')]);
      await until(async () => (await chunks(m.id)) >= recorded, async () => `her ${recorded} chunks stored (${await chunks(m.id)})`,
        { timeout: patient(240000) });
      const after = await storedSeqs(m.id);
      t.diagnostic(`after her next sign-in: chunks recorded ${recorded}, stored ${after.length}`);
      assert.deepEqual(after, upTo(recorded), 'recorded = stored');
      await until(async () => !(await keptSeqs(back, capture)).length, 'nothing of hers left in the browser');
      assert.deepEqual([...hers.problems, ...his.problems, ...back.problems].filter((p) => !/40[134]/.test(p)), []);
      await context.close();
    });
  }
});
