// Autosave of the rough notes on a meeting page: saves after a pause in typing, a second tab with
// an older revision gets the server's conflict text beside the notes, its own text kept beside the
// stored one, the longest notes save whatever script they are written in, and the form still
// saves as a plain post without scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser();

// Creates a meeting from the home page's form and returns its page's address.
async function newMeeting(page, title) {
  await page.goto(server.url + '/');
  await page.fill('.new-note input[name=title]', title);
  await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
  return server.url + new URL(page.url()).pathname;
}

const state = (page) => page.textContent('[data-save-state]');

test('autosave saves after typing stops, and a stale tab shows the conflict without losing its text', async (t) => {
  const context = await browser.newContext();
  const first = await context.newPage();
  const problems = watch(first);
  await signUp(first, server.url);
  const address = await newMeeting(first, 'Notas em duas abas');
  await first.goto(address);
  if (!(await first.locator('[data-autosave-form]').count())) assert.fail('the meeting page has no notes panel');
  const second = await context.newPage();
  problems.push(...watch(second));
  await second.goto(address); // opened before the first tab saves: its revision goes stale

  const revision = Number(await first.inputValue('[data-revision]'));
  const typed = await first.evaluate(() => {
    const area = document.querySelector('[data-autosave]');
    area.value = 'Primeira aba: decidimos o piloto.';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    return document.querySelector('[data-save-state]').textContent;
  });
  assert.equal(typed, 'Alterações não salvas');
  await until(async () => /^Salvo às \d\d:\d\d$/.test(await state(first)), 'first tab saved');
  assert.equal(Number(await first.inputValue('[data-revision]')), revision + 1);

  // The submit button saves at once and stays on the page.
  // Typing and the click in one turn of the page, so a slow machine cannot let the typing
  // pause elapse in between and save twice.
  const saved = first.waitForResponse((r) => r.url().endsWith('/notes') && r.request().method() === 'POST');
  await first.evaluate(() => {
    const area = document.querySelector('[data-autosave]');
    area.value = 'Primeira aba: decidimos o piloto. E o preço.';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('[data-autosave-form] button[type=submit]').click();
  });
  assert.equal((await saved).status(), 200);
  await until(async () => /^Salvo às/.test(await state(first)), 'saved by the button');
  assert.equal(first.url(), address);
  assert.equal(Number(await first.inputValue('[data-revision]')), revision + 2);

  const refused = second.waitForResponse((r) => r.url().endsWith('/notes') && r.request().method() === 'POST');
  await second.fill('[data-autosave]', 'Segunda aba, texto antigo.');
  const answer = await refused;
  assert.equal(answer.status(), 409);
  const conflict = (await answer.json()).error;
  assert.equal(conflict, 'Estas notas mudaram em outra aba. Copie seu texto e recarregue.');
  await until(async () => (await second.textContent('#form-error').catch(() => '')) === '! ' + conflict,
    'conflict shown beside the notes');
  assert.equal(await second.inputValue('.notes-compare [data-copy-source]'), 'Segunda aba, texto antigo.');
  assert.equal(await second.inputValue('[data-autosave]'), 'Primeira aba: decidimos o piloto. E o preço.');

  // The server kept the first tab's text (leaving the unsaved one asks first).
  second.on('dialog', (d) => d.accept());
  await second.reload();
  assert.equal(await second.inputValue('[data-autosave]'), 'Primeira aba: decidimos o piloto. E o preço.');
  assert.deepEqual(problems.filter((p) => !/409/.test(p)), []);
  await context.close();
});

// The notes' limit is in characters: 20,000 characters of three bytes each are saved; a text far
// past it is refused before it is read, and the autosave says so in Portuguese.
test('the longest notes save in any script, and the autosave says why a text too long is refused', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = watch(page);
  await signUp(page, server.url);
  const address = await newMeeting(page, 'Notas longas');
  const id = new URL(address).pathname.split('/').pop();
  const stored = async () => (await server.sql(`SELECT rough_notes FROM notes WHERE meeting_id = '${id}'`))[0].rough_notes;
  const write = (text) => page.evaluate((t) => {
    const area = document.querySelector('[data-autosave]');
    area.value = t;
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);

  const longest = '会'.repeat(20000);
  await write(longest);
  await until(async () => /^Salvo às/.test(await state(page)), () => 'the longest notes saved');
  assert.equal(await stored(), longest);

  await write('😀'.repeat(30000));
  let said = '';
  await until(async () => (said = await state(page)) === 'O envio passou do tamanho máximo e não foi salvo.',
    () => `the refusal shown (it says "${said}")`);
  assert.equal(await stored(), longest);
  assert.deepEqual(problems.filter((p) => !/413/.test(p)), []);
  await context.close();
});

test('without scripts the notes form saves as a plain post', async (t) => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await signUp(page, server.url);
  const address = await newMeeting(page, 'Notas sem script');
  await page.goto(address);
  if (!(await page.locator('[data-autosave-form]').count())) assert.fail('the meeting page has no notes panel');
  await page.fill('[data-autosave]', 'Escrito sem JavaScript.');
  await Promise.all([page.waitForNavigation(), page.click('[data-autosave-form] button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, new URL(address).pathname);
  assert.equal(await page.locator('.flash.ok').count(), 1);
  assert.equal(await page.inputValue('[data-autosave]'), 'Escrito sem JavaScript.');
  await context.close();
});
