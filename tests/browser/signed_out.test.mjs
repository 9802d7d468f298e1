// Signed out in the middle of a recording, the panel says so until she is back: Chromium's fake
// microphone against the real server (2-second chunks, the worker off), on a link of 400 ms a
// request, at a desktop (1366×900, light) and a phone (390×844, dark) size. Her session ends while
// she records. The panel's line says so, with a link to sign in again, and goes on saying so while
// chunks keep coming and wait (the counts change beside it; the link keeps the focus of someone on
// it); it is spoken once, and no count is. She follows the link, signs in, is back on the meeting,
// and every chunk she recorded is stored.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, keepSpoken, keepUploadTexts, patient, recordingTab, serverAndBrowser, signUp, startRecording, storedOf,
  until } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '2', TALLYROOM_WORKER: '0' }, { still: true });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const { quoted, chunks } = storedOf(server);
const SIGNED_OUT = 'Sua sessão terminou. O áudio gravado fica guardado neste navegador e vai para o servidor quando você ' +
  'entrar de novo.';
const waiting = (line) => Number(/, (\d+) aguardando\./.exec(line)?.[1] ?? 0);

describe('signed out while recording', { concurrency: true }, () => {
  for (const look of LOOKS) {
    const size = `${look.viewport.width} px, ${look.colorScheme}`;
    it(`the reason stands, with the way to sign in, until she is back; nothing is lost (${size})`, async (t) => {
      const context = await browser.newContext(look);
      const texts = await keepUploadTexts(context);
      await keepSpoken(context);
      // The numbers the recording page gave out, as it is left.
      await context.addInitScript(() => addEventListener('pagehide', () => {
        const u = typeof uploaders === 'object' && Array.from(uploaders.values())[0];
        if (u) sessionStorage.setItem('recorded', String(u.next));
      }));
      const page = await recordingTab(context, { latency: 400 });
      const her = await signUp(page, server.url);
      const m = await startRecording(page, server.url, chunks, 'Sessão que termina');
      await until(async () => (await chunks(m.id)) >= 2, 'two chunks stored');

      // Her session ends (as it does twelve hours after signing in); she goes on recording.
      await server.sql(`DELETE FROM auth_sessions WHERE user_id = (SELECT id FROM users WHERE email = ${quoted(her.email)})`);
      const line = () => page.textContent('[data-upload-state]');
      await until(async () => (await line()).startsWith(SIGNED_OUT), async () => `the reason in the panel (it says "${await line()}")`);
      const from = texts.length - 1;
      const link = page.locator('[data-upload-state] a');
      assert.equal(await link.textContent(), 'entrar de novo');
      assert.equal(await link.getAttribute('href'), '/login?next=' + encodeURIComponent(m.path));
      await link.focus();
      // Three more chunks wait, each told beside the reason.
      const then = waiting(await line());
      await until(async () => waiting(await line()) >= then + 3, async () => `three more chunks waiting (it says "${await line()}")`,
        { timeout: patient(60000) });
      const shown = texts.slice(from);
      const spoken = await page.evaluate(() => window.spoken);
      t.diagnostic(`the line, from the sign-out on: ${JSON.stringify(shown)}; spoken: ${JSON.stringify(spoken)}`);
      assert.ok(shown.length >= 4, 'the line written again as chunks came');
      for (const s of shown) assert.ok(s.startsWith(SIGNED_OUT + ' '), `the reason first: "${s}"`);
      assert.equal(spoken.filter((s) => s.includes(SIGNED_OUT)).length, 1, 'the reason spoken once');
      assert.deepEqual(spoken.filter((s) => /aguardando|enviados? nesta aba/.test(s)), [], 'no count spoken');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'entrar de novo', 'the link kept the focus');
      assert.deepEqual(await axeFindings(page, look.colorScheme), []);

      // She follows the link (the browser asks before leaving a recording: she leaves), signs in,
      // and is back on the meeting, whose page sends what was kept.
      await page.keyboard.press('Enter');
      await page.waitForURL((u) => u.pathname === '/login');
      const recorded = Number(await page.evaluate(() => sessionStorage.getItem('recorded')));
      await page.fill('input[name=email]', her.email);
      await page.fill('input[name=password]', her.password);
      await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      assert.equal(new URL(page.url()).pathname, m.path, 'back on the meeting');
      await until(async () => (await chunks(m.id)) >= recorded, async () => `her ${recorded} chunks stored (${await chunks(m.id)})`,
        { timeout: patient(120000) });
      t.diagnostic(`chunks recorded ${recorded}, stored ${await chunks(m.id)}`);
      assert.equal(await chunks(m.id), recorded, 'recorded = stored');
      assert.deepEqual(page.dialogs, ['beforeunload']);
      assert.deepEqual(page.problems.filter((p) => !/401/.test(p)), []);
      await context.close();
    });
  }
});
