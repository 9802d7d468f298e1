// The pages of the app in a real browser: no content-security-policy violation anywhere, the
// forms without scripts, the time-zone prefill, the keyboard shortcuts, and the look of the
// style sheets in light, dark, print and reduced motion (read from computed styles).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, computed, until } from './harness.mjs';

const { server, browser } = await serverAndBrowser();

// Signed-in paths: the pages of the app, and a path that no route has.
const SIGNED_IN_PATHS = ['/', '/calendar', '/calendar/connections', '/actions', '/decisions', '/people', '/search',
  '/search?q=plano', '/settings', '/diagnostics', '/nao-existe'];

test('no page breaks the content-security policy or throws, signed out or in', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = watch(page);
  for (const path of ['/login', '/login?expired=1&next=%2Fsettings', '/signup', '/nao-existe'])
    await page.goto(server.url + path);
  // A refused login renders the page again with its error.
  await page.goto(server.url + '/login');
  await page.fill('input[name=email]', 'ninguem@example.com');
  await page.fill('input[name=password]', 'errada-errada');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(await page.locator('.flash.err').count(), 1);
  await signUp(page, server.url);
  await page.fill('.new-note input[name=title]', 'Página de reunião');
  await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
  const meeting = new URL(page.url()).pathname;
  for (const path of [...SIGNED_IN_PATHS, meeting, meeting + '/delete']) {
    await page.goto(server.url + path);
    await page.waitForLoadState('load');
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('the sign-up time zone is the browser\'s, and stays the server\'s default without scripts', async () => {
  for (const [javaScriptEnabled, expected] of [[true, 'Asia/Tokyo'], [false, 'America/Sao_Paulo']]) {
    const context = await browser.newContext({ timezoneId: 'Asia/Tokyo', javaScriptEnabled });
    const page = await context.newPage();
    await page.goto(server.url + '/signup');
    if (javaScriptEnabled) await until(() => page.inputValue('[data-timezone]').then((v) => v === expected), 'zone prefill');
    assert.equal(await page.inputValue('input[name=timezone]'), expected);
    await context.close();
  }
});

test('without scripts, sign-up, logout and login work as plain form posts', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  const { email, password } = await signUp(page, server.url);
  assert.equal(new URL(page.url()).pathname, '/');
  const cookies = await context.cookies();
  assert.ok(cookies.some((c) => c.name === 'tr_session'));
  await Promise.all([page.waitForNavigation(), page.click('form[action="/logout"] button')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.fill('input[name=email]', email);
  await page.fill('input[name=password]', 'nao-e-essa-senha');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(await page.locator('.flash.err').count(), 1);
  assert.equal(await page.inputValue('input[name=email]'), email);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.locator('form[action="/logout"]').count(), 1);
  // A new note from the home page's form.
  await page.fill('.new-note input[name=title]', 'Conversa sem script');
  await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
  assert.match(new URL(page.url()).pathname, /^\/meetings\/[^/]+$/);
  await page.goto(server.url + '/');
  assert.equal(await page.locator('.card-title', { hasText: 'Conversa sem script' }).count(), 1);
  await context.close();
});

const TOKENS = {
  '--bg': ['#f7f6f3', '#161614'], '--surface': ['#ffffff', '#1f1f1c'], '--ink': ['#1d1c1a', '#ecebe7'],
  '--muted': ['#625f59', '#a6a39b'], '--line': ['#e2dfd8', '#34332f'], '--accent': ['#2f5d50', '#7cc0a8'],
  '--accent-ink': ['#ffffff', '#0d1f19'], '--rec': ['#b42318', '#ff6b5e'], '--rec-soft': ['#fdecea', '#3a1714'],
  '--warn': ['#8a5a00', '#f0c060'], '--warn-soft': ['#fff4dc', '#33270f'], '--ok': ['#1f6f43', '#7fd1a0'],
  '--ok-soft': ['#e7f4ec', '#12291c'], '--focus': ['#2457c5', '#8fb4ff'], '--mark': ['#ffe58a', '#6b5a12'],
  '--radius': ['10px', '10px'], '--shadow': ['0 1px 2px rgba(0, 0, 0, .06)', 'none'],
};
const CALENDAR_COLOURS = [
  ['#1a73e8', '#8ab4f8'], ['#0b8043', '#6fcf97'], ['#8e24aa', '#d7a2ff'], ['#e8590c', '#ffa66b'], ['#d81b60', '#ff8ab4'],
  ['#00897b', '#5fd3c4'], ['#d50000', '#ff8a80'], ['#c99400', '#f5d06b'], ['#616161', '#bdbdbd'], ['#7986cb', '#aab4f0'],
];

// Adds elements with the given classes to `main`, for rules that no page of this build shows yet.
function addElements(page, classes) {
  return page.evaluate((list) => {
    for (const c of list) {
      const el = document.createElement('span');
      el.className = c;
      el.dataset.probe = c;
      document.querySelector('main').append(el);
    }
  }, classes);
}

test('light and dark switch every token and the ten calendar colours together', async () => {
  for (const [scheme, column, background] of [['light', 0, 'rgb(247, 246, 243)'], ['dark', 1, 'rgb(22, 22, 20)']]) {
    const context = await browser.newContext({ colorScheme: scheme });
    const page = await context.newPage();
    await page.goto(server.url + '/login');
    for (const [token, values] of Object.entries(TOKENS))
      assert.equal(await computed(page, ':root', token), values[column], `${scheme} ${token}`);
    assert.equal(await computed(page, 'body', 'background-color'), background, scheme);
    assert.equal(await computed(page, ':root', 'color-scheme'), 'light dark');
    await addElements(page, CALENDAR_COLOURS.map((_, k) => 'k' + k).concat(['allday k3']));
    for (const [k, values] of CALENDAR_COLOURS.entries())
      assert.equal(await computed(page, `[data-probe="k${k}"]`, '--k'), values[column], `${scheme} k${k}`);
    assert.equal(await computed(page, '[data-probe="allday k3"]', 'color'),
      scheme === 'dark' ? 'rgb(16, 16, 14)' : 'rgb(255, 255, 255)');
    await context.close();
  }
});

test('a hidden button stays hidden although buttons are laid out as flex boxes', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url + '/login');
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.className = 'btn small';
    b.hidden = true;
    b.dataset.probe = 'hidden';
    document.querySelector('main').append(b);
  });
  assert.equal(await computed(page, '[data-probe="hidden"]', 'display'), 'none');
  await page.evaluate(() => { document.querySelector('[data-probe="hidden"]').hidden = false; });
  assert.equal(await computed(page, '[data-probe="hidden"]', 'display'), 'inline-flex');
  await context.close();
});

test('print keeps the content only', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await signUp(page, server.url);
  await page.goto(server.url + '/login?expired=1');
  await page.goto(server.url + '/nao-existe');
  await page.emulateMedia({ media: 'print' });
  for (const sel of ['header.top', '.skip', '#announce', 'form[action="/logout"]', 'a.btn'])
    assert.equal(await computed(page, sel, 'display'), 'none', sel);
  assert.equal(await computed(page, 'h1', 'font-size'), '26.6667px');
  assert.equal(await computed(page, 'body', 'background-color'), 'rgb(255, 255, 255)');
  assert.equal(await computed(page, 'main', 'max-width'), 'none');
  await page.emulateMedia({ media: 'screen' });
  assert.notEqual(await computed(page, 'header.top', 'display'), 'none');
  await context.close();
});

test('reduced motion stops the recording dot and the spinner', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url + '/login');
  await addElements(page, ['rec-dot', 'spinner']);
  assert.equal(await computed(page, '[data-probe="rec-dot"]', 'animation-name'), 'pulse');
  assert.equal(await computed(page, '[data-probe="spinner"]', 'animation-name'), 'spin');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  assert.equal(await computed(page, '[data-probe="rec-dot"]', 'animation-name'), 'none');
  assert.equal(await computed(page, '[data-probe="spinner"]', 'animation-name'), 'none');
  await context.close();
});

test('keyboard shortcuts: "?" opens the dialog, "/" and "c" find or go to their fields, fields keep their keys', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = watch(page);
  await signUp(page, server.url);
  await page.goto(server.url + '/nao-existe');
  const open = () => page.evaluate(() => document.querySelector('#shortcuts').open);
  await page.keyboard.press('?');
  assert.equal(await open(), true);
  assert.equal(await computed(page, '#shortcuts', 'display'), 'block');
  await page.keyboard.press('Escape');
  assert.equal(await open(), false);

  // Typed into a field, or with a button focused, the keys stay where they are.
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.id = 'probe';
    document.querySelector('main').append(input);
  });
  await page.focus('#probe');
  await page.keyboard.type('?/c');
  assert.equal(await open(), false);
  assert.equal(await page.inputValue('#probe'), '?/c');
  await page.focus('form[action="/logout"] button');
  await page.keyboard.press('?');
  assert.equal(await open(), false);
  await page.focus('main');

  // "/" without a search field goes to the search page; on the home page it finds the field.
  await Promise.all([page.waitForURL(/\/search$/), page.keyboard.press('/')]);
  await page.goto(server.url + '/');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  assert.equal(await page.inputValue('#q'), '');
  // "c" without the new-note form goes home with #nova, where the title takes the focus.
  await page.goto(server.url + '/nao-existe');
  await Promise.all([page.waitForURL(/\/#nova$/), page.keyboard.press('c')]);
  await until(() => page.evaluate(() => document.activeElement.name === 'title'), 'title focused');
  assert.equal(await page.inputValue('.new-note input[name=title]'), '');
  assert.deepEqual(problems, []);
  await context.close();
});

test('signed out, the pages have no shortcuts dialog and "?" does nothing', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(server.url + '/login');
  await page.keyboard.press('?');
  assert.equal(await page.locator('#shortcuts').count(), 0);
  assert.equal(await page.evaluate(() => document.body.dataset.shortcuts), undefined);
  assert.deepEqual(problems, []);
  await context.close();
});
