// The people, person, decisions and search pages in a real browser, with data on them: no
// content-security-policy violation, and "/" puts the cursor in the page's search field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp } from './harness.mjs';

// The worker stays off so that nothing generated joins what is made here.
const { server, browser } = await serverAndBrowser({ TALLYROOM_WORKER: '0' });

// A signed-up person with one meeting in review: Ana (with e-mail) and Bruno attended, one
// decision and one task for Ana.
async function personWithNotes(context) {
  const page = await context.newPage();
  await signUp(page, server.url);
  const csrf = await page.inputValue('input[name=csrf] >> nth=0');
  const post = async (path, form) => {
    const res = await context.request.post(server.url + path, { form: { csrf, ...form }, maxRedirects: 0 });
    assert.equal(res.status(), 303, path + ': ' + (await res.text()));
    return res.headers().location;
  };
  const meeting = (await post('/meetings', { title: 'Planejamento do piloto' })).split('?')[0];
  await post(meeting + '/attendees', { name: 'Ana Souza', email: 'ana@acme.com' });
  await post(meeting + '/attendees', { name: 'Bruno', email: '' });
  await post(meeting + '/finish', {});
  await post(meeting + '/sections', { kind: 'decision', heading: '', body: 'Adotar o plano beta' });
  await page.goto(server.url + meeting);
  const ana = await page.locator('details.add select[name=assignee_id] option', { hasText: 'Ana Souza' }).getAttribute('value');
  await post(meeting + '/actions', { body: 'Enviar o deck', assignee_id: ana, due: '2030-01-02' });
  return page;
}

// The four pages, each with what shows that its data is there, and the id of its search field
// (none on the person page: "/" then leads to the search page).
const PAGES = [
  { path: '/people', data: 'li.card', field: 'people-q' },
  { path: '/people/view?key=e%3Aana%40acme.com', data: '#open-h ~ ul li', field: null },
  { path: '/decisions', data: 'li.card', field: 'decisions-q' },
  { path: '/search?q=piloto', data: 'li.card', field: 'q2' },
];

test('the pages with data break no content-security policy and "/" focuses their search field', async () => {
  const context = await browser.newContext();
  const page = await personWithNotes(context);
  const problems = watch(page);
  for (const { path, data, field } of PAGES) {
    await page.goto(server.url + path);
    await page.waitForLoadState('load');
    assert.ok((await page.locator(data).count()) > 0, path + ' shows its data');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    if (field) {
      await page.keyboard.press('/');
      assert.equal(await page.evaluate(() => document.activeElement.id), field, path);
      assert.equal(await page.evaluate(() => document.activeElement.type), 'search', path);
    } else {
      await Promise.all([page.waitForURL(/\/search$/), page.keyboard.press('/')]);
    }
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('the person is reached from the directory and the search finds the decision', async () => {
  const context = await browser.newContext();
  const page = await personWithNotes(context);
  await page.goto(server.url + '/people');
  await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'Ana Souza' }).click()]);
  assert.equal(new URL(page.url()).search, '?key=e%3Aana%40acme.com');
  assert.equal((await page.locator('h1').innerText()).trim(), 'Ana Souza');
  assert.match(await page.locator('section[aria-labelledby=decided-h]').innerText(), /Adotar o plano beta/);

  await page.goto(server.url + '/decisions');
  await page.fill('#decisions-q', 'PLANO beta');
  await Promise.all([page.waitForNavigation(), page.keyboard.press('Enter')]);
  assert.equal((await page.locator('p[role=status]').innerText()).split(' Baixar')[0], '1 decisão.');
  await context.close();
});
