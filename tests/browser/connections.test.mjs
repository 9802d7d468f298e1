// The connections page in a real browser: no content-security-policy violation with every card
// open, the colour swatch and the cards drawn by the style sheet, and the edit form as a plain
// form post.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, computed } from './harness.mjs';

const { server, browser } = await serverAndBrowser({
  TALLYROOM_CALENDAR_PROVIDER: 'fake',
  TALLYROOM_GOOGLE_CLIENT_ID: 'id-de-teste', TALLYROOM_GOOGLE_CLIENT_SECRET: 'segredo-de-teste',
  TALLYROOM_MICROSOFT_CLIENT_ID: 'id-de-teste',
});

test('the connections page keeps the content-security policy with every card open', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = watch(page);
  await signUp(page, server.url);
  await page.goto(server.url + '/calendar/connections');
  assert.equal(await page.locator('.conn').count(), 1);
  assert.equal(await page.locator('details.prov').count(), 9);
  for (const summary of await page.locator('details.prov > summary').all()) await summary.click();
  assert.equal(await page.locator('details.prov[open]').count(), 9);
  assert.equal(await page.locator('form[action="/calendar/connections/oauth/google"] button').isVisible(), true);
  // The style sheets draw the swatch in the connection's colour and the card logos.
  assert.notEqual(await computed(page, '.conn .sw.big', 'background-color'), 'rgba(0, 0, 0, 0)');
  assert.equal(await computed(page, '.conn .sw.big', 'width'), '20px');
  assert.equal(await computed(page, '.logo.lg-google', 'width'), '36px');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the edit form saves without scripts and the page shows the flash', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await signUp(page, server.url);
  await page.goto(server.url + '/calendar/connections');
  await page.fill('.conn-form input[name=label]', 'Demonstração <minha>');
  await page.selectOption('.conn-form select[name=color]', '4');
  await page.uncheck('.conn-form input[name=visible]');
  await Promise.all([page.waitForNavigation(), page.click('.conn-form button[type=submit]')]);
  assert.equal(new URL(page.url()).search, '?ok=calendar-saved');
  assert.match(await page.locator('.flash.ok').innerText(), /Calendário atualizado\./);
  assert.equal(await page.inputValue('.conn-form input[name=label]'), 'Demonstração <minha>');
  assert.equal(await page.inputValue('.conn-form select[name=color]'), '4');
  assert.equal(await page.isChecked('.conn-form input[name=visible]'), false);
  assert.equal(await page.locator('.conn .sw.big.k4').count(), 1);
  await context.close();
});
