// The edges of the recording panel on the meeting page: the start errors, a pause that sends the
// partial chunk at once (with a chunk length far longer than the test), notes typed while the
// page is fetched again, a stop whose uploads and post both fail, and the forms without scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, until, keepUploadTexts, computed, LOSS_TOLD } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '60' }, { still: true });

// A signed-in page on a new draft meeting, or null when the meeting page has no start panel yet.
async function draftMeeting(options = {}, init = null) {
  const context = await browser.newContext(options);
  await keepUploadTexts(context);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const problems = options.javaScriptEnabled === false ? [] : watch(page);
  await signUp(page, server.url);
  await page.fill('.new-note input[name=title]', 'Reunião de borda');
  await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
  const address = server.url + new URL(page.url()).pathname;
  await page.goto(address);
  if (!(await page.locator('[data-start-form]').count())) {
    await context.close();
    return null;
  }
  return { context, page, problems, address };
}

const micError = (page) => page.textContent('[data-mic-error]');

test('start errors: the consent box, a refused microphone, a browser without audio capture', async (t) => {
  const m = await draftMeeting();
  if (!m) assert.fail('the meeting page has no recording panel');
  const { context, page, problems } = m;
  assert.equal(await page.isVisible('[data-mic-error]'), false);
  await page.click('[data-start]');
  assert.equal(await micError(page), 'Confirme a frase de consentimento antes de gravar.');
  assert.equal(await page.isVisible('[data-mic-error]'), true);
  assert.equal(await page.evaluate(() => document.activeElement.matches('[data-consent-box]')), true);
  await context.close();
  assert.deepEqual(problems, []);

  const refused = await draftMeeting({}, () => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('no', 'NotAllowedError'));
  });
  await refused.page.check('[data-consent-box]');
  await refused.page.click('[data-start]');
  await until(async () => (await micError(refused.page)) !== '', 'refusal shown');
  assert.equal(await micError(refused.page),
    'O navegador não liberou o microfone. Libere o acesso nas configurações do site e tente de novo. Nada foi gravado.');
  assert.equal(await refused.page.isEnabled('[data-start]'), true);
  assert.equal(await refused.page.locator('[data-capture]').count(), 0, 'nothing started');
  await refused.context.close();

  const without = await draftMeeting({}, () => { delete window.AudioContext; delete window.webkitAudioContext; });
  await without.page.check('[data-consent-box]');
  await without.page.click('[data-start]');
  assert.equal(await micError(without.page),
    'Este navegador não grava áudio. Use uma versão recente do Orlim Quorla, Chrome, Firefox ou Safari.');
  await without.context.close();
});

test('pausing sends the partial chunk at once, and notes typed during the refetch stay', async (t) => {
  const m = await draftMeeting();
  if (!m) assert.fail('the meeting page has no recording panel');
  const { context, page, problems, address } = m;
  const uploads = [];
  page.on('request', (r) => { if (r.method() === 'PUT') uploads.push(r.url()); });
  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  await until(() => page.locator('[data-capture].streaming').count(), 'recording');
  await until(() => page.evaluate(() => document.querySelector('[data-level]').value > 0), 'level meter moves');

  // Hold the page refetch of the pause until the notes have been typed into.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(address, async (route) => { await held; await route.continue(); });
  const saved = page.waitForResponse((r) => r.url().endsWith('/notes'));
  await page.fill('[data-autosave]', 'Antes da pausa.');
  await saved;
  await page.click('[data-pause]');
  await until(() => uploads.length === 1, 'the partial chunk of the pause');
  assert.match(uploads[0], /\/chunks\/0$/);
  await page.type('[data-autosave]', ' Durante a busca.');
  release();
  await until(() => page.locator('[data-capture][data-state="paused"]').count(), 'paused page');
  assert.equal(await page.inputValue('[data-autosave]'), 'Antes da pausa. Durante a busca.');
  assert.equal(await page.evaluate(() => document.querySelector('[data-level]').value), 0);
  await page.unroute(address);
  // The new form saves what was typed, with the revision of the fetched page.
  await until(async () => /^Salvo às/.test(await page.textContent('[data-save-state]')), 'saved after the refetch');
  await page.reload();
  assert.equal(await page.inputValue('[data-autosave]'), 'Antes da pausa. Durante a busca.');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a stop whose uploads and post fail waits for the drain, then gives the button back', async (t) => {
  const m = await draftMeeting();
  if (!m) assert.fail('the meeting page has no recording panel');
  const { context, page } = m;
  await page.clock.install();
  await page.reload();
  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  await until(() => page.locator('[data-capture].streaming').count(), 'recording');
  await page.route('**/chunks/*', (route) => route.abort());
  await page.route('**/capture/stop', (route) => route.abort());
  await until(() => page.evaluate(() => document.querySelector('[data-level]').value > 0), 'audio flowing');
  await page.click('[data-stop]');
  // The button says what it sends once the tab holds the capture (a lock and the browser's store
  // later), and says it until the drain ends, 20 s on: nothing moves.
  let label = '';
  await until(async () => (label = await page.textContent('[data-stop]')) === 'Enviando 1 trecho…',
    () => `the button to say what it sends (it says "${label}")`);
  assert.equal(await page.isDisabled('[data-stop]'), true);
  await until(async () => /^Envio falhou/.test(await page.textContent('[data-upload-state]')), 'retrying');
  await page.clock.runFor(21000);
  await until(async () => (await page.textContent('[data-stop]')) === '■ Parar e transcrever', 'button back, as drawn');
  assert.equal(await page.isEnabled('[data-stop]'), true);
  // Nothing was dropped (the chunk waits, kept): no loss is told, and the refusal is.
  const texts = await page.evaluate(() => window.uploadTexts);
  assert.ok(!texts.some((s) => LOSS_TOLD.test(s)), texts.join(' | '));
  assert.match(await page.textContent('[data-upload-state]'), /^Sem conexão com o servidor\. /);
  assert.equal(new URL(page.url()).search, '');
  page.on('dialog', (d) => d.accept());
  await context.close();
});

test('without scripts the recording starts and stops as plain form posts', async (t) => {
  const m = await draftMeeting({ javaScriptEnabled: false });
  if (!m) assert.fail('the meeting page has no recording panel');
  const { context, page, address } = m;
  await page.check('[data-consent-box]');
  await Promise.all([page.waitForNavigation(), page.click('[data-start]')]);
  assert.equal(await page.locator('[data-capture][data-state="recording"]').count(), 1);
  assert.equal(await page.isVisible('[data-reconnect]'), false);
  assert.equal(await page.isVisible('[data-reconnect-note]'), true);
  // Below 960px the controls stick to the bottom edge of the screen.
  for (const [width, position] of [[800, 'fixed'], [1280, 'static']]) {
    await page.setViewportSize({ width, height: 700 });
    assert.equal(await computed(page, '.recording .controls', 'position'), position, `${width}px`);
  }
  await Promise.all([page.waitForNavigation(), page.click('[data-stop]')]);
  assert.equal(new URL(page.url()).pathname, new URL(address).pathname);
  assert.equal(await page.locator('[data-capture]').count(), 0);
  await context.close();
});
