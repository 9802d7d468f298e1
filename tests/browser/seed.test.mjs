// The demo data in a real browser: `tallyroom seed` on a fresh data directory, then `serve` on it;
// each demo account signs in through the login form, and the pages the demo leads to (home,
// a published meeting, a meeting in review, the agenda) break no content-security policy and log
// no error.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumOrSkip, launch, seedDemo, startServer, watch } from './harness.mjs';

const PASSWORD = 'demonstração-2025';

const chromium = await chromiumOrSkip();

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyroom-seed-'));
const accounts = await seedDemo(dataDir, PASSWORD);
const server = await startServer({ TALLYROOM_DATA_DIR: dataDir, TALLYROOM_WORKER: '0' });
const browser = await launch(chromium);
const ZONE = 'America/Sao_Paulo';
after(async () => {
  await browser.close();
  await server.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

// A new context and page signed in through the login form as the account.
async function signIn(email) {
  const context = await browser.newContext({ timezoneId: ZONE });
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.url + '/login');
  await page.fill('input[name=email]', email);
  await page.fill('input[name=password]', PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/', 'signed in: ' + email);
  return { context, page, problems };
}

test('each demo account signs in with the seed password', async () => {
  for (const email of accounts) {
    const { context, page, problems } = await signIn(email);
    await page.waitForLoadState('load');
    assert.deepEqual(problems, [], email);
    await context.close();
  }
});

test('the first account walks its demo meetings without a policy violation', async () => {
  const { context, page, problems } = await signIn(accounts[0]);
  await page.waitForLoadState('load');

  // A published meeting, opened from the home page.
  await Promise.all([page.waitForNavigation(),
    page.getByRole('link', { name: /Atualização com investidores — setembro/ }).first().click()]);
  await page.waitForLoadState('load');
  assert.match(await page.locator('h1').first().innerText(), /Atualização com investidores — setembro/);

  // The meeting in review.
  await page.goto(server.url + '/');
  await Promise.all([page.waitForNavigation(),
    page.getByRole('link', { name: /Sincronização semanal de produto/ }).first().click()]);
  await page.waitForLoadState('load');
  assert.ok(await page.locator('form[action$="/publish"]').count() > 0, 'the review page offers publishing');

  // The agenda: the imported demo event opens its note, in every view.
  for (const view of ['day', 'week', 'month', 'list']) {
    const answer = await page.goto(`${server.url}/calendar?view=${view}`);
    assert.equal(answer.status(), 200, view);
    await page.waitForLoadState('load');
    assert.equal(await page.locator('[data-calendar]').count(), 1, view);
  }
  assert.ok(await page.locator('a', { hasText: 'Abrir nota' }).count() > 0, 'the imported event links its note');

  assert.deepEqual(problems, []);
  await context.close();
});
