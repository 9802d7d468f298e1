// What a person looks at is where she looks, on the demo data at a phone's size (390×844) and a
// desktop's (1366×900), in light and dark: the week opens at today in the first screen, with
// every title readable; a cited passage of the transcript leads back to the part that cites it in
// one step; the confirmation of a full-page post is in view and goes after a while; the rows of
// a list lay out their buttons and e-mails alike; steady typing is saved as it goes; the page of
// a body too large keeps the navigation. Each look ends with axe-core on the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, demoServerAndBrowser, formPoster, patient, until, watch } from './harness.mjs';

const PASSWORD = 'demonstração-2025';
const ZONE = 'America/Sao_Paulo';
const LOOKS = [
  { width: 390, height: 844, scheme: 'light' }, { width: 390, height: 844, scheme: 'dark' },
  { width: 1366, height: 900, scheme: 'light' }, { width: 1366, height: 900, scheme: 'dark' },
];
const named = (look) => `${look.width} px ${look.scheme}`;
const phone = (look) => look.width < 600;
const REVIEW = 'Sincronização semanal de produto';

// The local date in the account's zone, moved by `days`, as YYYY-MM-DD.
function localDate(days) {
  const today = new Intl.DateTimeFormat('en-CA', { timeZone: ZONE }).format(new Date());
  const d = new Date(today + 'T12:00:00Z');
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

const { server, browser, signIn } = await demoServerAndBrowser(PASSWORD);

// One sign-in for the file, its cookies handed to every look's context.
let signedIn = null;
async function storage() {
  signedIn ??= (async () => {
    const context = await browser.newContext({ timezoneId: ZONE });
    await signIn(await context.newPage());
    const state = await context.storageState();
    await context.close();
    return state;
  })();
  return signedIn;
}

// Runs `body` once for each look, the looks side by side, each in a signed-in context of its own
// (with `options`), closed after; once every look has ended, fails with the failure of each look
// that failed.
async function eachLook(options, body) {
  const ended = await Promise.allSettled(LOOKS.map(async (look) => {
    const context = await browser.newContext({
      viewport: { width: look.width, height: look.height }, colorScheme: look.scheme, timezoneId: ZONE,
      storageState: await storage(), ...options,
    });
    try {
      const page = await context.newPage();
      await body({ look, what: named(look), context, page, problems: watch(page) });
    } finally {
      await context.close();
    }
  }));
  const failures = ended.filter((e) => e.status === 'rejected').map((e) => e.reason);
  if (failures.length === 1) throw failures[0];
  if (failures.length) throw new AggregateError(failures, failures.map((e) => e.message).join('\n'));
}

// The address of a demo meeting, from the card that holds `text` on the home page (looked up once).
const paths = new Map();
async function meetingPath(page, text) {
  if (!paths.has(text)) {
    await page.goto(server.url + '/');
    const href = await page.locator('.card', { hasText: text }).first().locator('a.card-link').getAttribute('href');
    paths.set(text, new URL(href, server.url).pathname);
  }
  return paths.get(text);
}
const DRAFT = 'do calendário'; // the demo's draft made from a calendar event, with two participants

// Whether the element's box lies whole in the window, and is what a person sees at its centre
// (nothing stands over it, no scroller hides it).
function seen(page, selector) {
  return page.evaluate((sel) => {
    const el = typeof sel === 'string' ? document.querySelector(sel) : null;
    if (!el) return { found: false };
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + Math.min(r.height / 2, 10);
    const hit = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null;
    return {
      found: true, top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right),
      whole: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && r.height > 0,
      onTop: !!hit && (el.contains(hit) || hit.contains(el)),
    };
  }, selector);
}

// Waits for the element to be seen (a scroll may still glide there).
async function assertSeen(page, selector, what) {
  let last = null;
  await until(async () => {
    last = await seen(page, selector);
    return last.found && last.whole && last.onTop;
  }, () => `${what} in view (${JSON.stringify(last)})`, { timeout: patient(15000) });
}

async function assertClean(page, look, problems, what) {
  assert.deepEqual(await axeFindings(page, look.scheme), [], `${what}: axe-core`);
  assert.deepEqual(problems, [], `${what}: page errors`);
}

test('the week opens at today in the first screen, and a block shows its whole title', async () => {
  await eachLook({ hasTouch: true }, async ({ look, what, page, problems }) => {
    await page.goto(server.url + '/calendar?view=week', { waitUntil: 'load' });
    await assertSeen(page, '.dhead.today', `${what}: today's head`);
    // The grid's hours of today in the first screen: at least eight of them, unhidden.
    const shown = await page.evaluate(() => {
      const col = document.querySelector('.dcol.today').getBoundingClientRect();
      let top = Math.max(col.top, 0);
      let bottom = Math.min(col.bottom, innerHeight);
      for (let el = document.querySelector('.dcol.today').parentElement; el; el = el.parentElement) {
        const style = getComputedStyle(el);
        if (style.overflowY === 'visible' && style.overflowX === 'visible') continue;
        const box = el.getBoundingClientRect();
        top = Math.max(top, box.top);
        bottom = Math.min(bottom, box.bottom);
      }
      const head = document.querySelector('.tgrid .thead').getBoundingClientRect();
      top = Math.max(top, head.bottom);
      return { hours: (bottom - top) / (col.height / 24), left: col.left, right: col.right };
    });
    assert.ok(shown.hours >= 8, `${what}: ${shown.hours.toFixed(1)} hours of today in the first screen`);
    assert.ok(shown.left >= 0 && shown.right <= look.width, `${what}: today's column across the screen (${shown.left}–${shown.right})`);

    if (phone(look)) {
      // Today is the first day in view, unless the week ends within the days that fit; the day
      // before it is out of sight, and so are the days the screen has no room for.
      const days = await page.evaluate(() => {
        const gutter = document.querySelector('.thead .gutter').getBoundingClientRect();
        return [...document.querySelectorAll('.dhead')].map((d) => {
          const r = d.getBoundingClientRect();
          return { today: d.classList.contains('today'), inView: r.left >= gutter.right - 1 && r.right <= innerWidth - 15 };
        });
      });
      const today = days.findIndex((d) => d.today);
      const inView = days.map((d, i) => (d.inView ? i : -1)).filter((i) => i >= 0);
      assert.ok(inView.includes(today), `${what}: today in view (${JSON.stringify(inView)})`);
      assert.ok(inView[0] === today || inView[inView.length - 1] === 6, `${what}: the days in view start at today (${JSON.stringify(inView)}, today ${today})`);

      // The first block still to come in the days in view is in the grid's sight.
      const first = await page.evaluate(() => {
        const grid = document.querySelector('.tgrid').getBoundingClientRect();
        const gutter = document.querySelector('.thead .gutter').getBoundingClientRect();
        const head = document.querySelector('.thead').getBoundingClientRect();
        const now = document.querySelector('[data-now]');
        const line = now ? now.getBoundingClientRect().top : -Infinity;
        let best = null;
        for (const col of document.querySelectorAll('.dcol')) {
          const c = col.getBoundingClientRect();
          if (c.left < gutter.right - 1 || c.right > grid.right + 1) continue;
          for (const ev of col.querySelectorAll('.ev')) {
            const r = ev.getBoundingClientRect();
            if (col.contains(now) && r.bottom <= line) continue;
            if (!best || r.top < best.top) best = { top: r.top, bottom: r.bottom, title: ev.textContent };
          }
        }
        return best && { ...best, from: head.bottom, to: Math.min(grid.bottom, innerHeight) };
      });
      if (first) assert.ok(first.top >= first.from - 1 && first.top < first.to, `${what}: the first event to come in sight: ${JSON.stringify(first)}`);

      // A block too small for its title: the first tap shows the title whole, the next opens it.
      // Tomorrow's week holds a demo event of tomorrow in view, whatever today's weekday.
      await page.goto(`${server.url}/calendar?view=week&date=${localDate(1)}`, { waitUntil: 'load' });
      const cut = await page.evaluate(() => {
        const blocks = [...document.querySelectorAll('.ev')];
        const i = blocks.findIndex((b) => {
          const r = b.getBoundingClientRect();
          const t = b.querySelector('.ev-t');
          return r.top >= 0 && r.bottom <= innerHeight && (t.scrollHeight > t.clientHeight + 1 || b.scrollHeight > b.clientHeight + 1);
        });
        if (i >= 0) blocks[i].id = 'cut-block';
        return i >= 0 ? blocks[i].querySelector('a').getAttribute('aria-label') : null;
      });
      assert.ok(cut, `${what}: a block in view whose title is cut (the demo's long titles)`);
      // Tapped at the foot of the grid's sight, where the title grown whole reaches past the
      // grid's edge unless the grid makes room for it: so at any hour (the grid opens at the
      // hour of the day it is, and the demo's blocks are placed around it).
      await page.evaluate(() => document.getElementById('cut-block').scrollIntoView({ block: 'end', inline: 'center', behavior: 'instant' }));
      const before = page.url();
      await page.tap('#cut-block a');
      const title = await until(() => page.evaluate(() => {
        const b = document.getElementById('cut-block');
        const t = b.querySelector('.ev-t');
        const r = t.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
        const whole = t.scrollHeight <= t.clientHeight + 1 && r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && b.contains(hit);
        return whole && t.textContent;
      }), `${what}: the tapped block's title whole in view`);
      assert.ok(cut.startsWith(title), `${what}: the title shown is the block's own ("${title}" of "${cut}")`);
      assert.equal(page.url(), before, `${what}: the first tap stays in the week`);
      await assertClean(page, look, problems, what);
      await Promise.all([page.waitForURL(/event=/), page.tap('#cut-block a')]);
      assert.equal(await page.locator('#evd-h').textContent(), title);
    } else {
      await assertClean(page, look, problems, what);
    }
  });
});

test('a cited passage is a step from its section and the section a step back; the draft line says where the transcript is', async () => {
  await eachLook({}, async ({ look, what, page, problems }) => {
    await page.goto(server.url + await meetingPath(page, REVIEW), { waitUntil: 'load' });

    // The line above says where the transcript is, and it is there.
    const layout = await page.evaluate(() => {
      const note = document.querySelector('.review-note').getBoundingClientRect();
      const transcript = document.querySelector('.review-transcript').getBoundingClientRect();
      return { line: document.querySelector('.draft-note p').innerText, beside: transcript.left >= note.right - 1, below: transcript.top >= note.bottom - 1 };
    });
    if (layout.beside) assert.match(layout.line, /transcrição ao lado\./, what);
    else assert.doesNotMatch(layout.line, /ao lado/, what);
    if (layout.below) assert.match(layout.line, /transcrição, abaixo da nota/, what);
    assert.equal(layout.beside, !phone(look), `${what}: the transcript beside the note only on a wide screen`);

    // From the section's "Fonte" to the passage, and back, one step each: by a tap, then by keys.
    const source = page.locator('.section-edit a.source').first();
    const section = await source.evaluate((a) => a.closest('.section-edit').id);
    const passage = (await source.getAttribute('href')).slice(1);
    for (const how of ['click', 'keys']) {
      await page.evaluate(() => window.scrollTo(0, 0));
      if (how === 'click') await source.click();
      else {
        await source.focus();
        await page.keyboard.press('Enter');
      }
      await until(() => page.evaluate((id) => location.hash === '#' + id, passage), `${what} ${how}: at the passage`);
      await assertSeen(page, `#${passage} p`, `${what} ${how}: the cited passage`);
      const back = `#${passage} .cited a[href="#${section}"]`;
      await assertSeen(page, back, `${what} ${how}: the way back`);
      if (how === 'click') await page.click(back);
      else {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), back), true,
          `${what}: the way back is the next stop of Tab`);
        await page.keyboard.press('Enter');
      }
      await until(() => page.evaluate((id) => location.hash === '#' + id, section), `${what} ${how}: back at the section`);
      await assertSeen(page, `#${section} label`, `${what} ${how}: the section's first field`);
    }
    await assertClean(page, look, problems, what);
  });
});

// Each full-page post, from the form a person uses: the button pressed, and the form's panel.
const POSTS = [
  { name: 'consent', meeting: DRAFT, button: 'li.attendee form[action$="/consent"] button', text: 'Consentimento atualizado.' },
  { name: "a section's save", meeting: REVIEW, button: '.section-edit form.stack button[type=submit]', text: 'Salvo.' },
  { name: 'a postponement', path: '/actions', button: '.snooze button[value=semana]', text: 'Prazo adiado.' },
];

test('after a full-page post its confirmation is in view, then goes', async () => {
  await eachLook({}, async ({ look, page, problems }) => {
    await page.clock.install();
    for (const post of POSTS) {
      const what = `${named(look)}, ${post.name}`;
      await page.goto(server.url + (post.meeting ? await meetingPath(page, post.meeting) : post.path), { waitUntil: 'load' });
      await page.locator(post.button).first().scrollIntoViewIfNeeded();
      await Promise.all([page.waitForURL(/[?&]ok=/), page.locator(post.button).first().click()]);
      await page.waitForLoadState('load');
      assert.equal((await page.locator('.flash.ok').innerText()).trim(), '✓ ' + post.text, what);
      await assertSeen(page, '.flash.ok', `${what}: the confirmation`);
      // The confirmation first, on its own, while it is shown: it fades 10 s after it landed, by
      // the page's time, which runs on while the scan of the whole page does (and a loaded machine
      // may take those 10 s to get here: what fades while a scan runs is not measured).
      if (await page.locator('.flash.ok:not(.fading)').count()) {
        assert.deepEqual(await axeFindings(page, look.scheme, { include: [['.flash.ok']] }), [], `${what}: axe-core, the confirmation`);
      }
      assert.deepEqual(await axeFindings(page, look.scheme, { exclude: [['.flash.ok']] }), [], `${what}: axe-core`);
      assert.deepEqual(problems, [], `${what}: page errors`);
      await page.clock.runFor(11000);
      await until(async () => (await page.locator('.flash.ok').count()) === 0, `${what}: the confirmation gone after a while`);
    }
  });
});

test('the rows of a list lay out their buttons and e-mails alike; a field stands apart from its answer', async () => {
  let recording = null;
  await eachLook({}, async ({ look, what, context, page, problems }) => {
    const draft = await meetingPath(page, DRAFT);
    // A recording with two participants who agreed (its add form asks for their consent), made by
    // the first look to come here.
    recording ??= (async () => {
      await page.goto(server.url + '/');
      const post = await formPoster(context, page, server.url);
      const path = new URL(await post('/meetings', { title: 'Gravando com convidados' }), server.url).pathname;
      await post(path + '/capture/start', { consent: 'yes' });
      await post(path + '/attendees', { name: 'Lucas Prado', email: 'lucas@time-tallyroom.example', consent: '1' });
      await post(path + '/attendees', { name: 'Marina Duarte', email: 'marina@horizontecapital.example', consent: '1' });
      return path;
    })();
    const live = await recording;

    // Each row's buttons on one line, starting at the same place in every row; an e-mail breaks
    // at its "@" only, or not at all, and carries the whole address.
    const rows = (selector, buttons) => page.evaluate(([rowSel, buttonSel]) => [...document.querySelectorAll(rowSel)]
      .map((row) => {
        const r = row.getBoundingClientRect();
        const b = [...row.querySelectorAll(buttonSel)].map((el) => el.getBoundingClientRect());
        // On one line: every button meets every other across one horizontal band.
        const oneLine = Math.max(...b.map((x) => x.top)) < Math.min(...b.map((x) => x.bottom));
        return { oneLine, lefts: b.map((x) => Math.round(x.left - r.left)), rights: b.map((x) => Math.round(r.right - x.right)) };
      }), [selector, buttons]);
    for (const path of [draft, live]) {
      await page.goto(server.url + path, { waitUntil: 'load' });
      if (path === draft) {
        const attendees = await rows('li.attendee', '.btn');
        assert.ok(attendees.length >= 2, `${what}: two participants`);
        for (const row of attendees) assert.ok(row.oneLine && Math.min(...row.rights) >= 0, `${what}: a row's buttons on one line, within it: ${JSON.stringify(attendees)}`);
        assert.equal(new Set(attendees.map((row) => row.lefts[0])).size, 1, `${what}: rows start their buttons alike: ${JSON.stringify(attendees)}`);
      }
      const lines = await page.evaluate(() => [...document.querySelectorAll('li.attendee')].map((li) => {
        const text = li.querySelector('strong').nextElementSibling;
        const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
        const byLine = new Map();
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (let i = 0; i < n.length; i++) {
            const range = document.createRange();
            range.setStart(n, i);
            range.setEnd(n, i + 1);
            const top = Math.round(range.getBoundingClientRect().top);
            byLine.set(top, (byLine.get(top) || '') + n.data[i]);
          }
        }
        return { lines: [...byLine.values()], title: text.querySelector('[title]')?.getAttribute('title') ?? null };
      }));
      for (const e of lines) {
        assert.ok(e.lines.slice(1).every((l) => l.startsWith('@')), `${what}: an e-mail breaks at its "@" only: ${JSON.stringify(e.lines)}`);
        assert.equal(e.title, e.lines.join(''), `${what}: the whole address in the title`);
      }
      if (path === live) {
        // The consent sentence of a new participant on its own line, above the button.
        const add = await page.evaluate(() => {
          const form = document.querySelector('form[action$="/attendees"]');
          const sentence = form.querySelector('.check span').getBoundingClientRect();
          const button = form.querySelector('button').getBoundingClientRect();
          return { lines: Math.round(sentence.height / parseFloat(getComputedStyle(form.querySelector('.check span')).lineHeight)), buttonTop: button.top, sentenceBottom: sentence.bottom };
        });
        assert.ok(add.lines <= 2 && add.buttonTop >= add.sentenceBottom, `${what}: the consent sentence not squeezed beside "Adicionar": ${JSON.stringify(add)}`);
      }
      await assertClean(page, look, problems, `${what} ${path}`);
    }

    // Tasks: the postpone buttons end at the same place in every row, on one line.
    await page.goto(server.url + '/actions', { waitUntil: 'load' });
    const tasks = await rows('li.task:has(.snooze)', '.snooze .btn');
    assert.ok(tasks.length >= 2, `${what}: tasks to postpone`);
    for (const row of tasks) assert.ok(row.oneLine && Math.min(...row.rights) >= 0, `${what}: a task's buttons on one line, within it: ${JSON.stringify(tasks)}`);
    assert.equal(new Set(tasks.map((row) => row.rights[row.rights.length - 1])).size, 1, `${what}: "+1 semana" at one place in every row: ${JSON.stringify(tasks)}`);
    await assertClean(page, look, problems, `${what} /actions`);

    // A field and the line that answers it stand apart: the search's count, the login's "Primeira vez?".
    const gap = (field, answer) => page.evaluate(([f, a]) => document.querySelector(a).getBoundingClientRect().top - document.querySelector(f).getBoundingClientRect().bottom, [field, answer]);
    await page.goto(server.url + '/search?q=piloto', { waitUntil: 'load' });
    assert.ok(await gap('#q2', 'main p[role=status]') >= 12, `${what}: the result count apart from the search field (${await gap('#q2', 'main p[role=status]')} px)`);
    await context.clearCookies();
    await page.goto(server.url + '/login', { waitUntil: 'load' });
    assert.ok(await gap('form.stack button', '.narrow > form + p') >= 12, `${what}: "Primeira vez?" apart from "Entrar" (${await gap('form.stack button', '.narrow > form + p')} px)`);
    await assertClean(page, look, problems, `${what} /login`);
  });
});

test('steady typing in the notes is saved at least every ten seconds, not only after a pause', async () => {
  await eachLook({}, async ({ look, what, context, page, problems }) => {
    await page.goto(server.url + '/');
    const post = await formPoster(context, page, server.url);
    const path = new URL(await post('/meetings', { title: `Digitando sem parar (${what})` }), server.url).pathname;
    const saves = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith(path + '/notes')) saves.push(r.postData());
    });
    await page.clock.install();
    await page.goto(server.url + path, { waitUntil: 'load' });
    await page.click('[data-autosave]');
    // The page's time stands still but for the steps below: the keys come exactly 90 ms apart.
    await page.clock.pauseAt(Date.now() + 5000);
    // A key every 90 ms for 20 s: saves come while the keys go on, the first within 10 s.
    const keys = Math.ceil(20000 / 90);
    const firstWithin = Math.ceil(10000 / 90) + 5; // the request is seen a few keys after it leaves
    let typed = '';
    let firstAt = null;
    for (let i = 0; i < keys; i++) {
      const key = String.fromCharCode(97 + (i % 26));
      await page.keyboard.type(key);
      typed += key;
      await page.clock.runFor(90);
      if (firstAt === null && saves.length > 0) firstAt = i;
    }
    assert.ok(firstAt !== null && firstAt <= firstWithin, `${what}: the first save after ${firstAt} keys (at most ${firstWithin})`);
    const first = new URLSearchParams(saves[0]).get('rough_notes');
    assert.ok(first.length >= firstWithin - 10 && typed.startsWith(first), `${what}: the first save holds what was typed by then: ${first}`);
    // And once the keys stop, the rest.
    await page.clock.runFor(2000);
    await until(() => page.evaluate(() => /^Salvo às/.test(document.querySelector('[data-save-state]').textContent)), `${what}: saved at the end`);
    assert.equal(new URLSearchParams(saves[saves.length - 1]).get('rough_notes'), typed, what);
    await page.clock.resume(); // axe-core waits on the page's timers
    await assertClean(page, look, problems, what);
  });
});

test('the page of a post too large keeps the navigation', async () => {
  await eachLook({}, async ({ look, what, page, problems }) => {
    await page.goto(server.url + await meetingPath(page, REVIEW), { waitUntil: 'load' });
    // A section's text far past what its form may carry, sent as a plain post.
    await page.evaluate(() => {
      const form = document.querySelector('form[action$="/sections"]');
      form.closest('details').open = true;
      const body = form.querySelector('textarea[name=body]');
      body.removeAttribute('maxlength');
      body.value = 'x'.repeat(400000);
    });
    const [answer] = await Promise.all([page.waitForNavigation(), page.click('form[action$="/sections"] button[type=submit]')]);
    assert.equal(answer.status(), 413, what);
    assert.match(await page.locator('main h1 + p').innerText(), /O envio passou do tamanho máximo e não foi salvo\./);
    await assertSeen(page, 'nav[aria-label="Principal"] a[href="/calendar"]', `${what}: the navigation's Agenda`);
    assert.equal(await page.locator('nav[aria-label="Principal"] li a').count(), 7, what);
    await assertClean(page, look, problems, what);
  });
});
