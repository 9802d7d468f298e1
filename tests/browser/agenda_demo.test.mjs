// The agenda on the demo data as people see it, in its own run beside the walk of every page
// (which already takes most of its time limit): the current-time line with the browser in another
// zone than the account's.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumOrSkip, launch, seedDemo, startServer, watch } from './harness.mjs';

const PASSWORD = 'demonstração-2025';
const ZONE = 'America/Sao_Paulo'; // the demo accounts' zone

const chromium = await chromiumOrSkip();
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyroom-agenda-demo-'));
const [first] = await seedDemo(dataDir, PASSWORD);
const server = await startServer({ TALLYROOM_DATA_DIR: dataDir, TALLYROOM_WORKER: '0' });
const browser = await launch(chromium);
after(async () => {
  await browser.close();
  await server.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});

async function signIn(page) {
  await page.goto(server.url + '/login');
  await page.fill('input[name=email]', first);
  await page.fill('input[name=password]', PASSWORD);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/', 'signed in');
}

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
