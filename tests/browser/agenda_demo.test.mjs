// The agenda on the demo data as people see it, in its own run beside the walk of every page
// (which already takes most of its time limit): the month view on a phone, where each title can
// be read whole under the grid while the desktop keeps its chips, and the current-time line with
// the browser in another zone than the account's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { demoServerAndBrowser, watch } from './harness.mjs';

const PASSWORD = 'demonstração-2025';
const ZONE = 'America/Sao_Paulo'; // the demo accounts' zone
const SCHEMES = ['light', 'dark'];

const { server, browser, signIn } = await demoServerAndBrowser(PASSWORD);

// Where each month item can be read: at 390 px the cells show marks and the list under the grid
// shows every item whole; at 1366 px the cells show their chips and the list is not drawn.
async function monthTitles(page) {
  return page.evaluate(() => {
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const width = document.documentElement.clientWidth;
    const cells = [...document.querySelectorAll('.mday')].map((cell) => ({
      items: Number(/, (\d+) eventos?$/.exec(cell.querySelector('.mnum').getAttribute('aria-label'))[1]),
      marks: [...cell.querySelectorAll('.mmarks .sw')].filter(shown).length,
      chips: [...cell.querySelectorAll('.mchip')].filter(shown).length,
    }));
    // A title is cut when its box hides part of it (a clamp, an ellipsis, an overflow) or when it
    // runs past the screen's edge.
    const cut = [...document.querySelectorAll('.mlist .mchip')].filter(shown).flatMap((a) => {
      const range = document.createRange();
      range.selectNodeContents(a.querySelector('.ev-t'));
      const box = a.getBoundingClientRect();
      const inside = [...range.getClientRects()].every((r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5
        && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.left >= 0 && r.right <= width);
      const whole = a.scrollHeight <= a.clientHeight + 1 && a.scrollWidth <= a.clientWidth + 1;
      return inside && whole ? [] : [a.textContent];
    });
    return {
      cells,
      listed: [...document.querySelectorAll('.mlist .mchip')].filter(shown).length,
      cut,
      scrolls: document.documentElement.scrollWidth > width,
    };
  });
}

test('month view: every title whole under the grid on a phone, the chips unchanged at 1366', async () => {
  for (const scheme of SCHEMES) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: scheme, timezoneId: ZONE });
    const page = await context.newPage();
    const problems = watch(page);
    await signIn(page);
    await page.goto(server.url + '/calendar?view=month');
    const phone = await monthTitles(page);
    const items = phone.cells.reduce((n, c) => n + c.items, 0);
    assert.ok(items > 0, 'the demo month has items');
    assert.deepEqual(phone.cells.filter((c) => c.marks !== c.items || c.chips !== 0), [], 'a mark per item, no chip');
    assert.equal(phone.listed, items, 'every item of the grid listed under it');
    assert.deepEqual(phone.cut, [], `${scheme}: titles cut`);
    assert.equal(phone.scrolls, false);
    assert.deepEqual(problems, []);
    await context.close();
  }
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, timezoneId: ZONE });
  const page = await context.newPage();
  await signIn(page);
  await page.goto(server.url + '/calendar?view=month');
  const desktop = await monthTitles(page);
  assert.deepEqual(desktop.cells.filter((c) => c.marks !== 0 || c.chips !== Math.min(c.items, 3)), [],
    'up to three chips a cell, no mark');
  assert.equal(desktop.listed, 0);
  await context.close();
});

// The minute of the day in the zone at the instant.
const minuteIn = (zone, instant) => {
  const [h, m] = new Intl.DateTimeFormat('en-GB', { timeZone: zone, hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    .format(instant).split(':').map(Number);
  return h * 60 + m;
};
// How far apart two minutes of the day are, across midnight too.
const apart = (a, b) => Math.min(Math.abs(a - b), 1440 - Math.abs(a - b));

test('the current-time line stands at the account\'s time with the browser in another zone', async () => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, timezoneId: 'UTC' });
  const page = await context.newPage();
  const problems = watch(page);
  await signIn(page);
  for (const view of ['day', 'week']) {
    const before = new Date();
    await page.goto(server.url + '/calendar?view=' + view);
    // Where the line stands in its day column, as a minute of the day.
    const line = await page.evaluate(() => {
      const now = document.querySelector('[data-now]');
      const col = now.parentElement.getBoundingClientRect();
      return (now.getBoundingClientRect().top - col.top) / (col.height / 1440);
    });
    const after = new Date();
    const low = minuteIn(ZONE, before);
    const span = apart(low, minuteIn(ZONE, after));
    assert.ok(apart(line, low) <= span + 1.5,
      `${view}: the line at minute ${line.toFixed(1)}, the account's clock (${ZONE}) read ${low} to ${low + span}`);
    assert.ok(apart(line, minuteIn('UTC', before)) > 120, `${view}: not at the browser's clock`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});
