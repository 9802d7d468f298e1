// The agenda's behaviour and look on a page with the agenda's markup (the time grid of the week
// view, its bar and an open detail panel), served from the server's own origin under its
// content-security policy: the opening scroll, the current-time line, the agenda keys, and the
// generated position classes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, computed } from './harness.mjs';

const { server, browser } = await serverAndBrowser();

const link = (view, date, event) => `/calendar?view=${view}&amp;date=${date}${event ? '&amp;event=' + event : ''}`;
const LINKS = {
  today: '/calendar?view=week&date=2026-03-05', prev: '/calendar?view=week&date=2026-02-26',
  next: '/calendar?view=week&date=2026-03-12', day: '/calendar?view=day&date=2026-03-05',
  month: '/calendar?view=month&date=2026-03-05', list: '/calendar?view=list&date=2026-03-05',
  close: '/calendar?view=week&date=2026-03-05',
};

// The week of 2026-03-01 with today on Thursday the 5th; `minute` places the current-time line.
function agendaPage(minute) {
  const hours = Array.from({ length: 24 }, (_, h) => `<span class="hr r${4 * h + 1}">${String(h).padStart(2, '0')}:00</span>`).join('');
  const days = Array.from({ length: 7 }, (_, d) => {
    const today = d === 4;
    const events = d === 2 ? `<li class="ev k3 r37 s4 c7 w6 sel"><a href="${link('week', '2026-03-05', 'e1')}" aria-label="Plano"><span class="ev-t">Plano</span><span class="ev-h">09:00 – 10:00</span></a></li>` : '';
    const now = today && minute !== null ? `<li class="now r${Math.floor(minute / 15) + 1}" aria-hidden="true" data-now data-minute="${minute}"></li>` : '';
    return `<ol class="dcol${today ? ' today' : ''}" aria-label="dia ${d + 1}">${events}${now}</ol>`;
  }).join('');
  const body = `<div class="cal-page has-detail" data-calendar>
<aside class="cal-side" aria-label="Calendários"><form method="get" action="/search"><input type="search" name="q" id="side-q"></form></aside>
<section class="cal-main" aria-labelledby="cal-h"><div class="cal-bar"><a class="btn small" href="${LINKS.today}">Hoje</a><a class="btn small icon" data-key-prev aria-label="Semana anterior" href="${link('week', '2026-02-26')}">‹</a><a class="btn small icon" data-key-next aria-label="Próxima semana" href="${link('week', '2026-03-12')}">›</a><h1 class="cal-title" id="cal-h">1 – 7 de março de 2026</h1><nav class="seg" aria-label="Visualização"><a href="${link('day', '2026-03-05')}">Dia</a><a class="on" aria-current="page" href="${link('week', '2026-03-05')}">Semana</a><a href="${link('month', '2026-03-05')}">Mês</a><a href="${link('list', '2026-03-05')}">Lista</a></nav></div>
<div class="tgrid d7"><div class="thead"><span class="gutter"></span></div><div class="tscroll" data-cal-scroll tabindex="0" aria-label="Horários"><div class="tbody"><div class="hours" aria-hidden="true">${hours}</div>${days}</div></div></div></section>
<aside class="cal-detail" aria-labelledby="evd-h"><a class="close" aria-label="Fechar" href="${link('week', '2026-03-05')}">×</a><h2 id="evd-h">Plano</h2></aside></div>`;
  return `<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Agenda · Tallyroom</title>
<link rel="stylesheet" href="/assets/app.css"><link rel="stylesheet" href="/assets/calendar.css">
<script src="/assets/app.js" defer></script></head><body><header class="top"></header>
<main id="main" tabindex="-1">${body}</main>
<div id="announce" class="sr-only" role="status" aria-live="polite"></div>
<dialog id="shortcuts" class="shortcuts" aria-labelledby="shortcuts-h"><h2 id="shortcuts-h">Atalhos de teclado</h2><form method="dialog"><button class="btn" type="submit">Fechar</button></form></dialog>
</body></html>`;
}

// A page at /agenda-fixture on the server's origin, with the server's own security headers.
async function openAgenda({ minute = 600, viewport = { width: 1280, height: 720 }, time = '2026-03-05T10:37:00',
  timezoneId = 'America/Sao_Paulo' } = {}) {
  const context = await browser.newContext({ viewport, timezoneId });
  const page = await context.newPage();
  const problems = watch(page);
  const csp = (await fetch(server.url + '/health')).headers.get('content-security-policy');
  await page.route('**/agenda-fixture', (route) => route.fulfill({
    status: 200, headers: { 'content-type': 'text/html; charset=utf-8', 'content-security-policy': csp }, body: agendaPage(minute),
  }));
  // Every agenda link is answered with an empty page: the test only reads where a key went.
  await page.route('**/calendar?**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>ok</p>' }));
  await page.clock.install({ time: new Date(time + '-03:00') });
  await page.goto(server.url + '/agenda-fixture');
  return { context, page, problems };
}

const scrollTop = (page) => page.evaluate(() => document.querySelector('[data-cal-scroll]').scrollTop);
const hourPx = (page) => page.evaluate(() => document.querySelector('[data-cal-scroll]').scrollHeight / 24);

test('the grid opens one hour before the current-time line, or at 07:00 without one', async () => {
  // At 21:30 the grid (480 px high of 1152) cannot scroll to 20:00: it stops at the last whole
  // hour it can show at its top, 14:00, rather than at an hour cut in half.
  for (const [minute, hour] of [[600, 9], [null, 7], [30, 0], [1290, 14]]) {
    const { context, page, problems } = await openAgenda({ minute });
    assert.equal(await page.evaluate(() => document.querySelector('[data-cal-scroll]').scrollHeight), 96 * 12);
    assert.equal(await page.evaluate(() => document.querySelector('[data-cal-scroll]').clientHeight), 480);
    assert.equal(await scrollTop(page), Math.max(0, hour * (await hourPx(page))), `minute ${minute}`);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test('the current-time line stays at the server\'s minute whatever the browser\'s zone, then moves with the time elapsed', async () => {
  // The page was drawn at 10:37 in the account's zone; the browser's clock and zone say otherwise.
  for (const timezoneId of ['America/Sao_Paulo', 'UTC', 'Asia/Tokyo']) {
    const { context, page, problems } = await openAgenda({ minute: 637, time: '2026-03-05T04:02:30', timezoneId });
    const shift = () => page.evaluate(() => new DOMMatrixReadOnly(getComputedStyle(document.querySelector('[data-now]')).transform).m42);
    // Minute 637 in its row of 630: 7 / 15 of a quarter hour of 12px.
    assert.ok(Math.abs((await shift()) - (7 / 15) * 12) < 0.01, `${timezoneId}: ${await shift()}`);
    await page.clock.runFor(60000);
    assert.ok(Math.abs((await shift()) - (8 / 15) * 12) < 0.01, `${timezoneId} a minute on: ${await shift()}`);
    await page.clock.runFor(60 * 60000);
    assert.ok(Math.abs((await shift()) - (68 / 15) * 12) < 0.01, `${timezoneId} an hour on: ${await shift()}`);
    assert.equal(await page.isVisible('[data-now]'), true);
    assert.deepEqual(problems, []);
    await context.close();
  }
  const { context, page } = await openAgenda({ minute: 600 });
  assert.equal(await computed(page, '[data-now]', 'background-color'), 'rgb(180, 35, 24)');
  assert.equal(await computed(page, '[data-now]', 'grid-column-start'), '1');
  await context.close();
});

test('past midnight the current-time line leaves the day it was drawn on', async () => {
  const { context, page, problems } = await openAgenda({ minute: 1438 });
  assert.equal(await page.isVisible('[data-now]'), true);
  await page.clock.runFor(60000);
  assert.equal(await page.isVisible('[data-now]'), true, 'still 23:59');
  await page.clock.runFor(60000);
  assert.equal(await page.isVisible('[data-now]'), false, 'midnight');
  assert.deepEqual(problems, []);
  await context.close();
});

test('agenda keys follow the bar, the view switch and the detail\'s close link', async () => {
  const keys = [
    ['t', LINKS.today], ['j', LINKS.next], ['n', LINKS.next], ['ArrowRight', LINKS.next], ['k', LINKS.prev],
    ['p', LINKS.prev], ['ArrowLeft', LINKS.prev], ['d', LINKS.day], ['w', LINKS.today], ['m', LINKS.month],
    ['a', LINKS.list], ['Escape', LINKS.close],
  ];
  const { context, page, problems } = await openAgenda();
  for (const [key, target] of keys) {
    await page.goto(server.url + '/agenda-fixture');
    await Promise.all([page.waitForURL(server.url + target), page.keyboard.press(key)]);
  }
  // With a button focused the agenda keys still act.
  await page.goto(server.url + '/agenda-fixture');
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probe';
    b.type = 'button';
    document.querySelector('.cal-bar').append(b);
  });
  await page.focus('#probe');
  await Promise.all([page.waitForURL(server.url + LINKS.next), page.keyboard.press('j')]);
  assert.deepEqual(problems, []);
  await context.close();
});

test('agenda keys leave fields, modified keys and the open shortcuts dialog alone', async () => {
  const { context, page, problems } = await openAgenda();
  const url = page.url();
  await page.focus('#side-q');
  await page.keyboard.type('jkt');
  assert.equal(await page.inputValue('#side-q'), 'jkt');
  // Every navigation the page starts, from here on: a key's handler starts one as it runs.
  await page.evaluate(() => {
    window.started = [];
    navigation.addEventListener('navigate', (e) => window.started.push(e.destination.url));
  });
  await page.focus('[data-cal-scroll]');
  for (const key of ['Control+j', 'Alt+k', 'Meta+t']) await page.keyboard.press(key);
  await page.keyboard.press('?');
  assert.equal(await page.evaluate(() => document.querySelector('#shortcuts').open), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelector('#shortcuts').open), false);
  assert.deepEqual(await page.evaluate(() => window.started), []);
  assert.equal(page.url(), url);
  assert.deepEqual(problems, []);
  await context.close();
});

test('generated classes place an event by quarter hours and lanes', async () => {
  const { context, page } = await openAgenda();
  const ev = '.ev.k3';
  assert.equal(await computed(page, ev, 'grid-row-start'), '37');
  assert.equal(await computed(page, ev, 'grid-row-end'), 'span 4');
  assert.equal(await computed(page, ev, 'grid-column-start'), '7');
  assert.equal(await computed(page, ev, 'grid-column-end'), 'span 6');
  const box = await page.evaluate(() => {
    const ev = document.querySelector('.ev.k3').getBoundingClientRect();
    const col = ev && document.querySelector('.ev.k3').parentElement.getBoundingClientRect();
    return { top: ev.top - col.top, left: (ev.left - col.left) / col.width };
  });
  assert.equal(box.top, 36 * 12);
  assert.ok(box.left > 0.49 && box.left < 0.52, 'right half of the day');
  assert.equal(await computed(page, ev, 'outline-style'), 'solid'); // selected
  assert.equal(await computed(page, 'main', 'max-width'), 'none');
  await context.close();
});

test('the detail panel sits beside the grid on wide screens and over it on narrow ones', async () => {
  for (const [width, position, mini] of [[1280, 'sticky', 'table'], [1000, 'fixed', 'table'], [700, 'fixed', 'none']]) {
    const { context, page } = await openAgenda({ viewport: { width, height: 720 } });
    await page.evaluate(() => {
      const t = document.createElement('table');
      t.className = 'mini';
      document.querySelector('.cal-side').append(t);
    });
    assert.equal(await computed(page, '.cal-detail', 'position'), position, `${width}px`);
    assert.equal(await computed(page, '.mini', 'display'), mini, `${width}px`);
    await context.close();
  }
});

test('printing the agenda leaves out the side column, the view switch and the close link', async () => {
  const { context, page } = await openAgenda();
  await page.emulateMedia({ media: 'print' });
  for (const sel of ['.cal-side', 'nav.seg', '.cal-detail .close'])
    assert.equal(await computed(page, sel, 'display'), 'none', sel);
  assert.equal(await computed(page, '.cal-page', 'display'), 'block');
  assert.equal(await computed(page, '.tscroll', 'overflow-y'), 'visible');
  await context.close();
});
