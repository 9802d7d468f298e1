// The agenda page as the server draws it, with the demo calendar: a block opens its detail,
// the agenda keys move through periods and views, "Preparar notas" makes the meeting, and no
// view breaks the content-security policy or logs an error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp } from './harness.mjs';

const { server, browser } = await serverAndBrowser();
const ZONE = 'America/Sao_Paulo';

// The local date in the zone, moved by `days`, as YYYY-MM-DD.
function localDate(days = 0) {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE }).format(new Date());
  const d = new Date(today + 'T12:00:00Z');
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

async function signedIn() {
  const context = await browser.newContext({ timezoneId: ZONE });
  const page = await context.newPage();
  const problems = watch(page);
  await signUp(page, server.url);
  return { context, page, problems };
}

const query = (page) => Object.fromEntries(new URL(page.url()).searchParams);

test('a block opens its detail, Escape closes it, and the keys move through periods and views', async () => {
  const { context, page, problems } = await signedIn();
  const day = localDate(1); // the investors' meeting of the demo calendar
  await page.goto(`${server.url}/calendar?view=week&date=${day}`);
  const block = page.locator('.ev a', { hasText: 'Atualização com investidores' });
  await Promise.all([page.waitForURL(/event=/), block.click()]);
  const detail = page.locator('.cal-detail');
  assert.equal(await detail.locator('#evd-h').textContent(), 'Atualização com investidores — Horizonte Capital');
  assert.equal(await detail.locator('a.join').textContent(), 'Entrar no Teams');
  assert.equal(await detail.locator('button', { hasText: 'Preparar notas' }).count(), 1);
  assert.equal(await page.locator('.ev.sel').count(), 1);

  await Promise.all([page.waitForURL((u) => !u.searchParams.has('event')), page.keyboard.press('Escape')]);
  assert.equal(await page.locator('.cal-detail').count(), 0);
  assert.deepEqual(query(page), { view: 'week', date: day });

  const steps = [
    ['j', { view: 'week', date: localDate(8) }],
    ['d', { view: 'day', date: localDate(8) }],
    ['k', { view: 'day', date: localDate(7) }],
    ['m', { view: 'month', date: localDate(7) }],
    ['t', { view: 'month', date: localDate(0) }],
    ['a', { view: 'list', date: localDate(0) }],
    ['w', { view: 'week', date: localDate(0) }],
  ];
  for (const [key, expected] of steps) {
    const before = page.url();
    await Promise.all([page.waitForURL((u) => u.href !== before), page.keyboard.press(key)]);
    assert.deepEqual(query(page), expected, `key ${key}`);
    assert.equal(await page.locator('[data-calendar]').count(), 1, `key ${key}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('"Preparar notas" lands on the new meeting with its flash text', async () => {
  const { context, page, problems } = await signedIn();
  await page.goto(`${server.url}/calendar?view=list&date=${localDate(0)}`);
  const row = page.locator('.lrow', { hasText: 'Sincronização semanal de produto' });
  await Promise.all([page.waitForURL(/\/meetings\/[0-9a-f-]{36}\?ok=imported$/), row.locator('button', { hasText: 'Preparar notas' }).click()]);
  assert.match(await page.locator('.flash.ok').textContent(), /Evento importado\. Confirme o consentimento de cada pessoa antes de gravar\./);
  assert.match(await page.locator('main').textContent(), /Sincronização semanal de produto/);
  const meeting = new URL(page.url()).pathname;
  // Back on the agenda the event opens its note instead.
  await page.goto(`${server.url}/calendar?view=list&date=${localDate(0)}`);
  assert.equal(await row.locator(`a[href="${meeting}"]`).textContent(), 'Abrir nota');
  assert.deepEqual(problems, []);
  await context.close();
});

test('no view breaks the content-security policy or logs an error', async () => {
  const { context, page, problems } = await signedIn();
  const first = localDate(1);
  await page.goto(`${server.url}/calendar?view=list&date=${localDate(0)}`);
  const id = new URL(await page.locator('.ltitle').first().getAttribute('href'), server.url).searchParams.get('event');
  for (const view of ['day', 'week', 'month', 'list']) {
    for (const event of [null, id]) {
      const path = `/calendar?view=${view}&date=${first}` + (event ? '&event=' + encodeURIComponent(event) : '');
      const answer = await page.goto(server.url + path);
      assert.equal(answer.status(), 200, path);
      await page.waitForLoadState('load');
      assert.equal(await page.locator('[data-calendar]').count(), 1, path);
    }
  }
  assert.deepEqual(problems, []);
  await context.close();
});
