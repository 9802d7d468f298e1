// The task page in a real browser: no content-security-policy violation with data on it, its
// forms without scripts (complete, snooze, reopen) and the person filter of its chips.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, formPoster } from './harness.mjs';

// The worker stays off so that no generated item joins the ones made here.
const { server, browser } = await serverAndBrowser({ TALLYROOM_WORKER: '0' });

// A signed-up person with one meeting in review holding three items: "Enviar o deck" for Bruno
// due 2020-01-02, and "Ligar para a Acme" and "Revisar contrato" without anyone.
async function personWithTasks(context) {
  const page = await context.newPage();
  await signUp(page, server.url);
  const post = await formPoster(context, page, server.url);
  const created = await post('/meetings', { title: 'Planejamento' });
  const meeting = created.split('?')[0];
  await post(meeting + '/attendees', { name: 'Bruno', email: '' });
  await post(meeting + '/finish', {});
  await page.goto(server.url + meeting);
  const bruno = await page.locator('details.add select[name=assignee_id] option', { hasText: 'Bruno' }).getAttribute('value');
  await post(meeting + '/actions', { body: 'Enviar o deck', assignee_id: bruno, due: '2020-01-02' });
  await post(meeting + '/actions', { body: 'Ligar para a Acme', assignee_id: '', due: '' });
  await post(meeting + '/actions', { body: 'Revisar contrato', assignee_id: '', due: '' });
  return page;
}

const row = (page, text) => page.locator('li.task', { hasText: text });

test('the task page with data breaks no content-security policy', async () => {
  const context = await browser.newContext();
  const page = await personWithTasks(context);
  const problems = watch(page);
  await page.goto(server.url + '/actions');
  await page.waitForLoadState('load');
  assert.equal(await page.locator('li.task').count(), 3);
  assert.equal(await page.locator('#tasks-overdue').count(), 1);
  await page.goto(server.url + '/actions?pessoa=Bruno');
  await page.waitForLoadState('load');
  assert.deepEqual(problems, []);
  await context.close();
});

test('without scripts the forms complete, snooze and reopen and come back with the flash', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await personWithTasks(context);
  await page.goto(server.url + '/actions');

  const back = async (click, key, text) => {
    await Promise.all([page.waitForNavigation(), click()]);
    const url = new URL(page.url());
    assert.equal(url.pathname + url.search, '/actions?ok=' + key);
    assert.equal((await page.locator('.flash.ok').innerText()).trim(), '✓ ' + text);
  };
  await back(() => row(page, 'Ligar para a Acme').getByRole('button', { name: 'Concluir: Ligar para a Acme' }).click(),
    'task-done', 'Tarefa concluída. Foi engano? Reabra em Concluídas nos últimos 7 dias.');
  assert.equal(await page.locator('#done s', { hasText: 'Ligar para a Acme' }).count(), 1);
  assert.equal(await page.locator('li.task', { hasText: 'Ligar para a Acme' }).locator('form[action$="/done"]').count(), 0);

  await back(() => row(page, 'Enviar o deck').getByRole('button', { name: 'Amanhã (adiar): Enviar o deck' }).click(),
    'task-snoozed', 'Prazo adiado.');
  assert.equal(await page.locator('#tasks-overdue').count(), 0, 'no longer overdue');
  assert.equal(await page.locator('section[aria-labelledby=tasks-week] li.task', { hasText: 'Enviar o deck' }).count(), 1);
  assert.equal(await row(page, 'Enviar o deck').getByRole('button', { name: /^Amanhã/ }).count(), 0,
    'due tomorrow now: "Amanhã" would not postpone it');

  await back(() => row(page, 'Enviar o deck').getByRole('button', { name: '+1 semana (adiar): Enviar o deck' }).click(),
    'task-snoozed', 'Prazo adiado.');
  assert.equal(await page.locator('section[aria-labelledby=tasks-later] li.task', { hasText: 'Enviar o deck' }).count(), 1);

  await page.locator('#done summary').click();
  await back(() => page.getByRole('button', { name: 'Reabrir: Ligar para a Acme' }).click(),
    'task-reopened', 'Tarefa reaberta.');
  assert.equal(await page.locator('section[aria-labelledby=tasks-undated] li.task', { hasText: 'Ligar para a Acme' }).count(), 1);
  assert.equal(await page.locator('#done').count(), 0);
  await context.close();
});

test('the unassigned chip lists only the tasks without anyone', async () => {
  const context = await browser.newContext();
  const page = await personWithTasks(context);
  await page.goto(server.url + '/actions?pessoa=Sem+respons%C3%A1vel');
  const texts = (await page.locator('li.task > span:not(.muted)').allInnerTexts()).sort();
  assert.deepEqual(texts, ['Ligar para a Acme', 'Revisar contrato']);
  const on = page.locator('nav.chips a.chip.on');
  assert.equal(await on.count(), 1);
  assert.equal((await on.innerText()).trim(), 'Sem responsável (2)');
  assert.equal(await on.getAttribute('aria-current'), 'page');
  assert.equal(await page.locator('nav.chips a[href="/actions"]').getAttribute('aria-current'), null);
  assert.equal(await page.locator('nav.chips a[href="/actions"]').getAttribute('class'), 'chip');
  await context.close();
});
