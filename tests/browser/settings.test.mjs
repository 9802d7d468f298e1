// The settings page in a real browser: no content-security-policy violation with data on it and
// after a refused form, and every form of the page working with scripts off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, formPoster } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_WORKER: '0' });

// Submits by clicking and resolves with the answer of the navigation it starts.
async function submit(page, click) {
  const [response] = await Promise.all([page.waitForNavigation(), click()]);
  return response;
}

async function expectSaved(page, response) {
  assert.equal(response.status(), 200);
  const url = new URL(response.url());
  assert.equal(url.pathname + url.search, '/settings?ok=settings');
  assert.equal((await page.locator('.flash.ok').innerText()).trim(), '✓ Ajustes salvos.');
}

test('the settings page with data breaks no content-security policy', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await signUp(page, server.url);
  const post = await formPoster(context, page, server.url);
  await post('/meetings', { title: 'Planejamento <trimestral>' });
  await post('/settings/folders', { name: 'Clientes & parceiros' });
  await post('/settings/templates', { name: 'Retro', sections: 'Bom\nRuim\nAções' });

  const problems = watch(page);
  await page.goto(server.url + '/settings');
  await page.waitForLoadState('load');
  assert.equal(await page.locator('ul.data-list li').count(), 1);
  assert.equal(await page.locator('li.folder-row').count(), 2);
  await page.locator('details.add summary').click();
  await page.getByRole('link', { name: 'Provedores' }).click();

  // A refused form draws the page again, with its error.
  await page.locator('input[name=retention_days]').fill('1.5');
  const refused = await submit(page, () => page.getByRole('button', { name: 'Salvar', exact: true }).click());
  assert.equal(refused.status(), 422);
  assert.equal((await page.locator('.flash.err').innerText()).trim(), '! Retenção precisa ser um número de dias.');
  await page.waitForLoadState('load');
  assert.deepEqual(problems, []);
  await context.close();
});

test('without scripts every form of the page works', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await signUp(page, server.url);
  await page.goto(server.url + '/settings');

  // Preferences.
  await page.getByLabel('Fuso horário').fill(' America/Recife ');
  await page.getByLabel('Apagar o áudio bruto assim que cada trecho for transcrito (recomendado)').uncheck();
  await page.locator('input[name=retention_days]').fill('30');
  await expectSaved(page, await submit(page, () => page.getByRole('button', { name: 'Salvar', exact: true }).click()));
  assert.equal(await page.getByLabel('Fuso horário').inputValue(), 'America/Recife');
  assert.equal(await page.locator('input[name=retention_days]').inputValue(), '30');
  assert.equal(await page.locator('input[name=delete_audio]').isChecked(), false);

  // A refusal answers the page with the error and what was typed, the focus on the refused field;
  // nothing of it is stored.
  await page.getByLabel('Fuso horário').fill('america/recife');
  const refused = await submit(page, () => page.getByRole('button', { name: 'Salvar', exact: true }).click());
  assert.equal(refused.status(), 422);
  assert.equal((await page.locator('.flash.err').innerText()).trim(),
    '! Fuso horário desconhecido. Use um nome como America/Sao_Paulo.');
  assert.equal(await page.getByLabel('Fuso horário').inputValue(), 'america/recife');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'timezone');
  await page.goto(server.url + '/settings');
  assert.equal(await page.getByLabel('Fuso horário').inputValue(), 'America/Recife');

  // Folders: create, rename, archive, unarchive.
  await page.getByLabel('Nova pasta').fill('Clientes');
  await expectSaved(page, await submit(page, () => page.getByRole('button', { name: 'Criar', exact: true }).click()));
  const row = () => page.locator('li.folder-row').filter({ has: page.locator('input[name=name][value^="Clientes"]') });
  await row().locator('input[name=name]').fill('Clientes 2025');
  await expectSaved(page, await submit(page, () => row().getByRole('button', { name: 'Renomear' }).click()));
  assert.equal(await row().locator('input[name=name]').inputValue(), 'Clientes 2025');
  await expectSaved(page, await submit(page, () => row().getByRole('button', { name: 'Arquivar' }).click()));
  assert.match(await row().locator('.muted').innerText(), /0 notas · arquivada/);
  assert.equal(await page.locator('li.folder-row').last().locator('input[name=name]').inputValue(), 'Clientes 2025',
    'archived folders come last');
  await expectSaved(page, await submit(page, () => row().getByRole('button', { name: 'Desarquivar' }).click()));
  assert.equal(await row().getByRole('button', { name: 'Arquivar' }).count(), 1);

  // Templates: create, edit, delete.
  await page.locator('details.add summary').click();
  const add = page.locator('details.add form');
  await add.getByLabel('Nome').fill('Retro');
  await add.getByLabel('Seções').fill('Bom\n\n  Ruim  \nAções');
  await expectSaved(page, await submit(page, () => page.getByRole('button', { name: 'Criar modelo' }).click()));
  const retro = page.locator('li.template').filter({ has: page.locator('input[name=name][value="Retro"]') });
  assert.equal(await retro.locator('textarea').inputValue(), 'Bom\nRuim\nAções');
  await retro.locator('textarea').fill('Bom\nRuim');
  await expectSaved(page, await submit(page, () => retro.getByRole('button', { name: 'Salvar modelo' }).click()));
  assert.equal(await retro.locator('textarea').inputValue(), 'Bom\nRuim');
  await expectSaved(page, await submit(page, () => retro.getByRole('button', { name: 'Apagar modelo' }).click()));
  assert.equal(await retro.count(), 0);
  await context.close();
});
