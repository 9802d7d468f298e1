// Every page of the route table as people see it, on the demo data: signed out and signed in, a
// meeting in each status, the agenda's four views and an open event, at a desktop (1366×900) and
// a phone (390×844) size, in light and dark. On each page: no console error, no content-security
// violation, no horizontal scroll on the phone, no axe-core violation of impact serious or
// critical, the agenda's mini-month no wider than its column, and the parts that must fit (see
// fitFindings); over the whole walk, no request answered 404 but the not-found pages'.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, demoServerAndBrowser, formPoster, patient, watch } from './harness.mjs';

const PASSWORD = 'demonstração-2025';
const ZONE = 'America/Sao_Paulo';
// CTest runs the walk once per size (WALK_SIZE=desktop or phone), each on its own server; without
// WALK_SIZE one run walks both.
const SIZES = [{ name: 'desktop', width: 1366, height: 900 }, { name: 'phone', width: 390, height: 844 }]
  .filter((size) => !process.env.WALK_SIZE || size.name === process.env.WALK_SIZE);
if (SIZES.length === 0) throw new Error(`WALK_SIZE is neither desktop nor phone: ${process.env.WALK_SIZE}`);
const SCHEMES = ['light', 'dark'];

// The server logs each request it answers (with its status), for the look for answers of 404.
const { server, browser, signIn } = await demoServerAndBrowser(PASSWORD, { TALLYROOM_LOG: 'warn,tallyroom::http=info' });

// The demo data has no meeting in recording or in processing: one of each is made here through
// the forms and the chunk upload (the worker is off, so the stopped one stays in processing).
// Answers the paths of every page to walk.
async function preparePaths() {
  const context = await browser.newContext({ timezoneId: ZONE });
  const page = await context.newPage();
  await signIn(page);
  const csrf = await page.inputValue('input[name=csrf] >> nth=0');
  const post = await formPoster(context, page, server.url);
  const meeting = async (title) => new URL(await post('/meetings', { title }), server.url).pathname;
  const processing = await meeting('Reunião em processamento');
  await post(processing + '/capture/start', { consent: 'yes' });
  await page.goto(server.url + processing);
  const captureId = await page.getAttribute('[data-capture]', 'data-capture-id');
  const put = await context.request.put(`${server.url}${processing}/capture/${captureId}/chunks/0`, {
    data: Buffer.from('walk-audio-0'), headers: { 'content-type': 'audio/wav', 'x-csrf-token': csrf, 'x-offset-ms': '0' },
  });
  assert.ok(put.ok(), `chunk upload: ${put.status()} ${await put.text()}`);
  await post(processing + '/capture/stop', {});
  const live = await meeting('Reunião gravando agora');
  await post(live + '/capture/start', { consent: 'yes' });

  // The seeded meetings, by their titles on the home page and its archived view.
  const hrefOf = async (title) => {
    const link = page.locator('a.card-link', { hasText: title }).first();
    return new URL(await link.getAttribute('href'), server.url).pathname;
  };
  await page.goto(server.url + '/');
  const published = await hrefOf('Atualização com investidores — setembro');
  const review = await hrefOf('Sincronização semanal de produto');
  const failed = await hrefOf('Entrevista de cliente');
  const draft = await page.locator('.card', { hasText: 'do calendário' }).first().locator('a.card-link').getAttribute('href');
  await page.goto(server.url + '/?archived=1');
  const archived = await hrefOf('Kickoff com a agência');
  await page.goto(server.url + '/people');
  const person = await page.locator('a.card-link').first().getAttribute('href');
  await page.goto(server.url + '/calendar?view=list');
  const event = await page.locator('a.ltitle').first().getAttribute('href');
  const folder = await page.goto(server.url + '/').then(() => page.locator('nav.chips a[href^="/?folder="]').first()
    .getAttribute('href'));
  await context.close();

  return {
    draft,
    signedOut: ['/login', '/login?expired=1&next=%2Fsettings', '/signup', '/embed/start', '/nao-existe'],
    signedIn: [
      '/', '/?archived=1', folder,
      draft, live, processing, failed, review, published, published + '?q=piloto', archived,
      published + '/delete', review + '/delete',
      '/calendar?view=day', '/calendar?view=week', '/calendar?view=month', '/calendar?view=list', event,
      '/calendar/connections', '/actions', '/decisions', '/decisions?q=piloto', '/people', person,
      '/search', '/search?q=piloto', '/settings', '/diagnostics', '/nao-existe',
    ],
  };
}

// What a page must never show: the findings of one look, as texts.
async function look(page, size, scheme) {
  const found = [];
  const view = await page.evaluate(() => {
    const mini = document.querySelector('table.mini');
    const shown = mini && getComputedStyle(mini).display !== 'none';
    return {
      scrollWidth: document.documentElement.scrollWidth,
      width: document.documentElement.clientWidth,
      mini: shown ? mini.getBoundingClientRect().width : null,
      column: shown ? mini.parentElement.getBoundingClientRect().width : null,
    };
  });
  if (size.name === 'phone' && view.scrollWidth > view.width)
    found.push(`scrolls sideways: ${view.scrollWidth} px in ${view.width} px`);
  if (view.mini !== null && view.mini > view.column + 0.5)
    found.push(`mini-month ${view.mini} px in a column of ${view.column} px`);

  found.push(...await axeFindings(page, scheme));
  return found;
}

// ---- how the page's parts fit: tables, the banner, the published note's head, the review page ----

// The findings about the parts this page has: a table cell cut at the edge of its scroller (or a
// table that needs a sideways scroll), a recording banner over 60 px high, the published note's
// first section below 600 px on a phone, an opened agenda event without the focus, and, at the
// desktop size, a review page whose transcript leaves the side of the decisions when they are
// scrolled to (or whose heading the banner covers).
async function fitFindings(page, size) {
  return page.evaluate(async (phone) => {
    const found = [];
    const text = (el) => el.textContent.trim().replace(/\s+/g, ' ').slice(0, 40);
    for (const wrap of document.querySelectorAll('.table-wrap')) {
      if (wrap.scrollWidth > wrap.clientWidth + 1)
        found.push(`a table scrolls sideways: ${wrap.scrollWidth} px in ${wrap.clientWidth} px`);
      const edge = wrap.getBoundingClientRect();
      for (const el of wrap.querySelectorAll('tbody td, tbody td *')) {
        const r = el.getBoundingClientRect();
        if (r.width && (r.left < edge.left - 1 || r.right > edge.right + 1))
          found.push(`cut table cell "${text(el)}": ${Math.round(r.left)}–${Math.round(r.right)} px in ${Math.round(edge.left)}–${Math.round(edge.right)} px`);
      }
    }
    const banner = document.querySelector('.rec-banner');
    const below = () => (banner ? banner.getBoundingClientRect().bottom : 0);
    if (banner && banner.getBoundingClientRect().height > 60)
      found.push(`recording banner ${banner.getBoundingClientRect().height} px high`);
    const section = document.querySelector('article.note .note-section > h2, article.note .note-section > summary');
    if (phone && section && section.getBoundingClientRect().top + scrollY > 600)
      found.push(`the note's first section starts at ${Math.round(section.getBoundingClientRect().top + scrollY)} px`);
    const detail = document.querySelector('.cal-detail');
    if (detail && !detail.contains(document.activeElement))
      found.push(`an opened event without the focus (on ${document.activeElement.tagName})`);

    const transcript = document.querySelector('.review-transcript');
    const decisions = document.getElementById('dec-h');
    if (!phone && transcript && decisions) {
      decisions.scrollIntoView({ behavior: 'instant' });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const d = decisions.getBoundingClientRect();
      const t = transcript.getBoundingClientRect();
      const heading = document.getElementById('transcript-h').getBoundingClientRect();
      const note = document.querySelector('.review-note').getBoundingClientRect();
      const stuck = below();
      if (scrollY < 300) found.push(`the decisions are too near the top to scroll to (${scrollY} px)`);
      if (d.top < stuck - 1) found.push(`the decisions' heading under the banner (${d.top} px, banner to ${stuck} px)`);
      if (t.left < note.right - 1 || heading.top < stuck - 1 || t.top > innerHeight / 2 || t.bottom > innerHeight + 1)
        found.push(`the transcript is not beside the decisions: ${JSON.stringify({ top: t.top, bottom: t.bottom, left: t.left, heading: heading.top, banner: stuck, note: note.right })}`);
    }
    return found;
  }, size.name === 'phone');
}

// The paths that the server answered with 404 in its log, but the two pages that are meant to.
function answeredNotFound(logs) {
  const meant = new Set(['/nao-existe', '/embed/start']);
  const paths = new Set();
  for (const line of logs.split('\n')) {
    if (!line.includes('"status":404')) continue;
    const fields = JSON.parse(line).fields || {};
    if (fields.message === 'request' && !meant.has(fields.path)) paths.add(fields.path);
  }
  return [...paths];
}

// Walks the paths in one context of the given size and scheme; answers the findings.
async function walk(paths, size, scheme) {
  const context = await browser.newContext({
    viewport: { width: size.width, height: size.height }, colorScheme: scheme, timezoneId: ZONE,
  });
  const page = await context.newPage();
  const problems = watch(page);
  const findings = [];
  const visit = async (p) => {
    const before = problems.length;
    await page.goto(server.url + p, { waitUntil: 'load' });
    for (const f of await look(page, size, scheme)) findings.push(`${size.name} ${scheme} ${p}: ${f}`);
    for (const f of await fitFindings(page, size)) findings.push(`${size.name} ${scheme} ${p}: ${f}`);
    for (const f of problems.slice(before)) findings.push(`${size.name} ${scheme} ${p}: ${f}`);
  };
  for (const p of paths.signedOut) await visit(p);
  await signIn(page);
  for (const p of paths.signedIn) await visit(p);
  await context.close();
  return findings;
}

const paths = await preparePaths();

// The contexts (two schemes a size) walk at the same time, in one browser.
test(`every page at ${SIZES.map((size) => size.name).join(' and ')} size in both schemes: no error, no violation, no sideways scroll`, { timeout: patient(240000) },
  async () => {
    const runs = [];
    for (const size of SIZES) for (const scheme of SCHEMES) runs.push(walk(paths, size, scheme));
    const findings = (await Promise.all(runs)).flat();
    // A page without an icon in its head makes the browser ask for /favicon.ico.
    for (const p of answeredNotFound(server.logs())) findings.push(`answered 404: ${p}`);
    assert.deepEqual(findings, []);
  });

// The text of the focused element.
const focused = (page) => page.evaluate(() => document.activeElement.textContent.trim());

test('by keyboard: past the side column to the agenda, and back at the participants after adding one',
  { skip: !SIZES.some((size) => size.name === 'desktop') }, async () => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 900 }, timezoneId: ZONE });
  const page = await context.newPage();
  const problems = watch(page);
  await signIn(page);

  await page.goto(server.url + '/calendar?view=list');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'Pular para a agenda');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'Hoje', 'the agenda bar comes next, not the mini-month');

  await page.goto(server.url + paths.draft);
  await page.fill('form[action$="/attendees"] input[name=name]', 'Teclado Silva');
  await Promise.all([page.waitForNavigation(), page.press('form[action$="/attendees"] input[name=name]', 'Enter')]);
  assert.equal(new URL(page.url()).hash, '#att-h');
  const top = await page.evaluate(() => document.getElementById('att-h').getBoundingClientRect().top);
  assert.ok(top >= 0 && top < 900, `the participants' heading is in sight (top ${top})`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('section[aria-labelledby="att-h"]')), true,
    `the next Tab stays in the participants, not at the top (${await focused(page)})`);
  assert.deepEqual(problems, []);
  await context.close();
});
