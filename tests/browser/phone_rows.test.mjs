// What a phone shows of the busiest pages on the demo data (390×844, light and dark), and where
// the participants' buttons stand at 1366 px too. The cases:
// - the agenda's week and day: the floating "+ Nova nota" covers no hour and no current-time line
//   (the grid ends above it, wherever the grid is scrolled);
// - a draft's participants: each row's "Tirar" stands where the others' do;
// - the tasks: a task's meeting line stands under its text without a leading "·";
// - the review: from any part of the note, the transcript is one tap away, and what it leads to
//   comes out under the bar that holds it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, demoServerAndBrowser, watch } from './harness.mjs';

const { server, browser, signIn } = await demoServerAndBrowser('demonstração-telefone');
const PHONE = { width: 390, height: 844 };

// A signed-in page of its own context in the size and scheme.
async function open(viewport, colorScheme) {
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  page.problems = watch(page);
  await signIn(page);
  return page;
}

// The page of the demo meeting of that title.
async function meeting(page, title) {
  await page.goto(server.url + '/');
  const href = await page.$$eval('main a[href^="/meetings/"]', (as, t) => as.find((a) => a.textContent.trim() === t)?.getAttribute('href'), title);
  assert.ok(href, `the demo meeting "${title}"`);
  await page.goto(server.url + href);
}

describe('rows and floating parts on a phone', { concurrency: true }, () => {
  for (const scheme of ['light', 'dark']) {
    it(`"+ Nova nota" covers no part of the week's or the day's time grid (${scheme})`, async () => {
      const page = await open(PHONE, scheme);
      for (const view of ['week', 'day']) {
        await page.goto(server.url + '/calendar?view=' + view);
        const seen = await page.evaluate(() => {
          const button = document.querySelector('.newnote .btn').getBoundingClientRect();
          const grid = (document.querySelector('.tgrid.d7') || document.querySelector('[data-cal-scroll]')).getBoundingClientRect();
          return { buttonTop: Math.round(button.top), gridBottom: Math.round(grid.bottom) };
        });
        assert.ok(seen.gridBottom <= seen.buttonTop, `${view}: the grid ends at ${seen.gridBottom}, the button begins at ${seen.buttonTop}`);
        assert.deepEqual(await axeFindings(page, scheme), []);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });

    it(`a task's meeting line stands under its text, without a leading dot (${scheme})`, async () => {
      const page = await open(PHONE, scheme);
      await page.goto(server.url + '/actions');
      const lines = await page.$$eval('.task > .muted', (els) => els.map((el) => el.innerText.trim()));
      assert.ok(lines.length > 0, 'the demo has open tasks');
      assert.deepEqual(lines.filter((l) => l.startsWith('·')), []);
      assert.deepEqual(await axeFindings(page, scheme), []);
      await page.context().close();
    });

    it(`the review keeps the transcript one tap away from every part of the note (${scheme})`, async () => {
      const page = await open(PHONE, scheme);
      await meeting(page, 'Sincronização semanal de produto');
      const tab = page.locator('nav.tabs a[href="#transcript-h"]');
      for (const part of ['#sum-h', '#dec-h', '#act-h', '#notes-h']) {
        await page.locator(part).scrollIntoViewIfNeeded();
        const box = await tab.boundingBox();
        assert.ok(box && box.y >= 0 && box.y + box.height <= PHONE.height, `at ${part} the transcript's tab is in view (${JSON.stringify(box)})`);
      }
      await tab.focus();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#transcript-h');
      const placed = await page.evaluate(() => ({
        heading: document.getElementById('transcript-h').getBoundingClientRect().top,
        bar: document.querySelector('nav.tabs').getBoundingClientRect().bottom,
      }));
      assert.ok(placed.heading >= placed.bar, `the transcript's heading (${placed.heading}) under the bar (${placed.bar})`);
      assert.deepEqual(await axeFindings(page, scheme), []);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  for (const viewport of [PHONE, { width: 1366, height: 900 }]) {
    it(`a draft's participants have their "Tirar" where the others' are (${viewport.width} px)`, async () => {
      const page = await open(viewport, 'light');
      await meeting(page, 'Atualização com investidores — Horizonte Capital');
      // A participant of a short name beside the demo's longer ones: consent buttons of other widths.
      await page.fill('form[action$="/attendees"] input[name=name]', 'Bo');
      await Promise.all([page.waitForNavigation(), page.click('form[action$="/attendees"] button[type=submit]')]);
      const lefts = await page.$$eval('.attendee .row-actions > form:last-child button', (bs) => bs.map((b) => Math.round(b.getBoundingClientRect().left)));
      assert.ok(lefts.length >= 3, `${lefts.length} participants`);
      assert.equal(new Set(lefts).size, 1, `"Tirar" begins at ${lefts.join(', ')} px`);
      await page.context().close();
    });
  }
});
