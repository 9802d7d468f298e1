// What a person records or types on a meeting page is kept, on the ordinary paths that used to
// lose it: Chromium's fake microphone against the real server (3-second chunks, the worker off so
// that the test says when the draft is written), each case checking what reached the database
// (chunks, attendees, stored notes) and what the page shows. The cases:
// - a refused participant, then a recording: the page's own address, chunks to the right capture;
// - participants and details changed while recording (on a phone): the recorder keeps sending, and
//   each success is spoken and stands beside its form, the focus kept in its panel;
// - "Parar e transcrever" and "Publicar nota" right after typing: the last words are stored;
// - the draft written while the notes are being typed: the text and the keys stay in the field;
// - a save refused because another tab saved first: both texts side by side, the reason in view,
//   the keys typed while it is drawn in the person's own text;
// - notes typed on a phone while recording: the field and its state above the controls.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, draftMeeting, keepSpoken, patient, serverAndBrowser, sharedAccount, storedOf, until, watch } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '3', TALLYROOM_WORKER: '0' });
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1366, height: 900 };

// One account for every case. Its seven recorders run at once, and the server takes at most 240
// chunks a minute from one person (the rest are refused and tried again later): chunks of 3 s
// keep the seven at no more than 140 a minute, so none waits for another's turn.
const signedIn = sharedAccount(browser, server.url);
const { quoted, one, chunks, notes: storedNotes } = storedOf(server);

// A signed-in page of its own context, watched for script errors, with every dialog it opens
// (a leave prompt) noted and answered by `answer`, and every text spoken through the live region
// noted with whether a recording panel was on the page at that moment.
async function open({ viewport = DESKTOP, colorScheme = 'light', answer = 'dismiss' } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, storageState: await signedIn() });
  await keepSpoken(context, { withPanel: true });
  const page = await context.newPage();
  const problems = watch(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d[answer](); });
  return { context, page, problems, dialogs };
}

const draft = (page, title) => draftMeeting(page, server.url, title);

// Starts a recording from the start panel, the consent box ticked.
async function record(page) {
  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  let said = '';
  await until(async () => {
    said = await page.evaluate(() => document.querySelector('[data-mic-error]')?.textContent ?? '');
    return page.locator('[data-capture].streaming').count();
  }, () => `the recording panel attached (the start panel says "${said}")`);
}

// Waits until the meeting has `n` more chunks stored than `from`.
const moreChunks = (meeting, from, n = 2) =>
  until(async () => (await chunks(meeting)) >= from + n, async () => `${n} chunks more than ${from} (stored: ${await chunks(meeting)})`);

// Adds a participant through the page's form, the way a person does.
async function addParticipant(page, name, email, { consent = false, navigates = true } = {}) {
  const form = 'form[action$="/attendees"]';
  await page.fill(`${form} input[name=name]`, name);
  await page.fill(`${form} input[name=email]`, email);
  if (consent) await page.check(`${form} input[name=consent]`);
  const submit = page.click(`${form} button[type=submit]`);
  await (navigates ? Promise.all([page.waitForNavigation(), submit]) : submit);
}

// Types into the notes and, in the same turn of the page, submits `selector`'s form: well before
// the pause after which the notes save themselves.
const typeThenSubmit = (page, text, selector) => page.evaluate(([t, sel]) => {
  const area = document.querySelector('[data-autosave]');
  area.value = t;
  area.dispatchEvent(new Event('input', { bubbles: true }));
  document.querySelector(sel).click();
}, [text, selector]);

// Whether the element stands wholly in the viewport, above a phone's fixed recording controls.
function inView(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    const controls = document.querySelector('[data-capture] .controls');
    const fixed = controls && getComputedStyle(controls).position === 'fixed';
    const bottom = fixed ? controls.getBoundingClientRect().top : window.innerHeight;
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= bottom;
  }, selector);
}

// Runs `steps` once no other case's do: a run of the jobs takes every meeting's that are due, so a
// case that stops a recording and runs the jobs keeps the others' meetings where they are.
let jobsTurn = Promise.resolve();
function alone(steps) {
  const run = jobsTurn.then(steps);
  jobsTurn = run.catch(() => {});
  return run;
}

// Runs the queued jobs until the meeting's status is `status` (each run may queue the next step).
async function jobsUntil(page, address, status) {
  let last = null;
  for (let run = 0; run < 5 && (!last || last.status !== status); run++) {
    await server.runJobs();
    last = await (await page.request.get(address + '/status.json', { headers: { accept: 'application/json' } })).json();
  }
  assert.equal(last.status, status, JSON.stringify(last));
}

const cases = [
  {
    name: 'a refused participant, then a recording that sends its chunks to its capture',
    async run() {
      const { context, page, problems, dialogs } = await open();
      const m = await draft(page, 'Recusa e gravação');
      const requests = [];
      page.on('request', (r) => { if (!/\/assets\//.test(r.url())) requests.push(`${r.method()} ${new URL(r.url()).pathname}`); });
      await addParticipant(page, 'Bia Lima', 'bia@example.com');
      await Promise.all([page.waitForNavigation(), page.click('button:has-text("Marcar que Bia concordou")')]);
      await addParticipant(page, 'Bia de novo', 'bia@example.com');
      assert.equal(await page.textContent('#form-error'), '! Essa pessoa já está na lista.');
      // The refused page stands at the meeting's own address: it reloads as the meeting page.
      assert.equal(new URL(page.url()).pathname, m.path);
      const again = await page.reload();
      assert.deepEqual([again.request().method(), again.status()], ['GET', 200]);
      assert.equal(await page.locator('[data-start-form]').count(), 1);

      await addParticipant(page, 'Bia outra vez', 'bia@example.com');
      assert.equal(await page.locator('#form-error').count(), 1);
      await record(page);
      const capture = await page.getAttribute('[data-capture]', 'data-capture-id');
      await moreChunks(m.id, 0, 3);
      const spoken = await page.evaluate(() => window.spoken);
      assert.deepEqual(spoken.filter(([text]) => text === 'Gravando.'), [['Gravando.', true]], JSON.stringify(spoken));
      const puts = requests.filter((r) => r.startsWith('PUT '));
      assert.ok(puts.length >= 3 && puts.every((r) => r.startsWith(`PUT ${m.path}/capture/${capture}/chunks/`)), puts.join(', '));
      assert.deepEqual(requests.filter((r) => /^GET .*\/attendees$/.test(r)), []);
      assert.equal((await one(`SELECT count(DISTINCT capture_id) AS n FROM audio_chunks WHERE meeting_id = ${quoted(m.id)}`)).n, 1);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(problems, []);
      await context.close();
    },
  },
  {
    name: 'participants and details changed on a phone while recording keep the recorder sending and are told there',
    async run() {
      const { context, page, problems, dialogs } = await open({ viewport: PHONE });
      const m = await draft(page, 'Gravando e mexendo');
      await record(page);
      await moreChunks(m.id, 0, 1);
      const attendee = (email) => one(`SELECT name, consent_confirmed_at AS consent FROM attendees
        WHERE meeting_id = ${quoted(m.id)} AND email = ${quoted(email)}`);
      const said = () => page.evaluate(() => document.getElementById('announce').textContent);

      // Each form is posted by the script and the page's content fetched again: no leave prompt, no
      // new document, and the chunks go on. A refusal first: the live region then says its reason.
      await page.evaluate(() => { window.sameDocument = true; });
      await addParticipant(page, 'Caio Prado', 'caio@exemplo', { consent: true, navigates: false });
      await until(async () => (await said()).includes('Use um e-mail válido.'), 'the refusal spoken');

      // A success is spoken in its place, its text stands after the form it confirms, in view above
      // the recording controls, and the focus is where the page's own post lands: the panel's
      // heading, or the first field of the details, which stay open.
      const steps = [
        ['add a participant who agreed', () => addParticipant(page, 'Caio Prado', 'caio@example.com', { consent: true, navigates: false }),
          async () => (await attendee('caio@example.com')).consent, 'Participante adicionado.', 'form[action$="/attendees"]',
          () => page.evaluate(() => document.activeElement.id === 'att-h')],
        ['rename the meeting', async () => {
          await page.click('details.panel > summary');
          await page.fill('form[action$="/details"] input[name=title]', 'Gravando, renomeada');
          await page.click('form[action$="/details"] button[type=submit]');
        }, async () => (await one(`SELECT title FROM meetings WHERE id = ${quoted(m.id)}`)).title === 'Gravando, renomeada', 'Salvo.',
        'form[action$="/details"]',
        () => page.evaluate(() => document.activeElement.matches('details[open] form[action$="/details"] input[name=title]'))],
      ];
      for (const [name, act, stored, flash, form, focused] of steps) {
        const from = await chunks(m.id);
        await act();
        await until(stored, `${name}: stored`);
        let saying = '';
        await until(async () => (saying = await said()) === flash, () => `${name}: "${flash}" spoken (it says "${saying}")`);
        await until(() => page.locator(`${form} + .flash.ok`).count(), `${name}: "${flash}" after its form`);
        assert.equal(await page.textContent(`${form} + .flash.ok`), `✓ ${flash}`);
        assert.equal(await page.locator('main .flash').count(), 1, `${name}: the one flash is beside the form`);
        await until(() => inView(page, `${form} + .flash.ok`), `${name}: its text above the controls`);
        assert.equal(await focused(), true, `${name}: the focus in its panel`);
        await moreChunks(m.id, from);
      }
      assert.equal(await page.evaluate(() => window.sameDocument), true);
      assert.deepEqual(await axeFindings(page, 'light'), []);

      // A refusal while recording is drawn beside its field, the whole form above the controls.
      const from = await chunks(m.id);
      await addParticipant(page, 'Caio de novo', 'caio@example.com', { consent: true, navigates: false });
      await until(() => page.locator('form[action$="/attendees"] #form-error').count(), 'the refusal in its form');
      await until(() => inView(page, 'form[action$="/attendees"]'), 'the refused form above the controls');
      assert.equal(await page.evaluate(() => document.activeElement.name), 'email');
      await moreChunks(m.id, from);
      assert.equal(await page.evaluate(() => window.sameDocument), true);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(problems, []);
      await context.close();
    },
  },
  {
    name: 'notes typed right before "Parar e transcrever" and "Publicar nota" are stored',
    async run() {
      const { context, page, problems, dialogs } = await open();
      const m = await draft(page, 'Últimas palavras');
      await record(page);
      await moreChunks(m.id, 0, 1);
      await alone(async () => {
        await Promise.all([page.waitForURL(/\?ok=stopped$/),
          typeThenSubmit(page, 'Antes de parar: orçamento aprovado.', '[data-stop]')]);
        assert.equal(await storedNotes(m.id), 'Antes de parar: orçamento aprovado.');
        assert.equal(await page.inputValue('[data-autosave]'), 'Antes de parar: orçamento aprovado.');
        await jobsUntil(page, m.url, 'review');
      });
      await until(() => page.locator('form[action$="/publish"]').count(), 'the page reloaded for review on its own');
      await page.fill('form[action$="/publish"] input[name=new_folder]', 'Guardadas');
      await Promise.all([page.waitForURL(/\?ok=published$/),
        typeThenSubmit(page, 'Antes de publicar: prazo em março.', 'form[action$="/publish"] button[type=submit]')]);
      assert.deepEqual(await one(`SELECT rough_notes, status FROM notes WHERE meeting_id = ${quoted(m.id)}`),
        { rough_notes: 'Antes de publicar: prazo em março.', status: 'published' });
      assert.deepEqual(dialogs, []);
      assert.deepEqual(problems, []);
      await context.close();
    },
  },
  {
    name: 'the draft written while the notes are typed keeps the text, the focus and the keys in the field',
    async run() {
      const { context, page, problems, dialogs } = await open();
      const m = await draft(page, 'Rascunho chegando');
      await record(page);
      await moreChunks(m.id, 0, 1);
      // Keys that are shortcuts elsewhere ("c", "/", "?") are typed in the notes, before, while and
      // after the draft arrives.
      let typed = '';
      const type = async (text) => { await page.keyboard.type(text, { delay: 20 }); typed += text; };
      await alone(async () => {
        await Promise.all([page.waitForURL(/\?ok=stopped$/), page.click('[data-stop]')]);
        assert.equal(await page.locator('[data-poll]').count(), 1, 'the processing page polls');
        await page.evaluate(() => { window.sameDocument = true; });
        await page.focus('[data-autosave]');
        await type('Antes: custo?');
        let written = false;
        const jobs = jobsUntil(page, m.url, 'review').finally(() => { written = true; });
        const end = Date.now() + patient(60000);
        while (!written && Date.now() < end) await type(' c/');
        await jobs;
      });
      // The page finds the draft and swaps its content under the field, typed in or not just then
      // (the text saved as it stands, with no space at its end for the server to trim): the next
      // keys go on where the caret was.
      await until(() => page.locator('.draft-note').count(), 'the review content');
      await type(' depois: cliente.');
      assert.equal(await page.inputValue('[data-autosave]'), typed);
      assert.equal(await page.evaluate(() => document.activeElement.matches('[data-autosave]')), true);
      assert.equal(await page.evaluate(() => [window.sameDocument, location.pathname, location.search].join(' ')),
        `true ${m.path} `);
      await until(async () => /^Salvo às/.test(await page.textContent('[data-save-state]')) && (await storedNotes(m.id)) === typed,
        async () => `the notes stored (page: "${typed}", stored: "${await storedNotes(m.id)}")`);
      assert.equal(await page.locator('.notes-compare').count(), 0);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(problems, []);
      await context.close();
    },
  },
  ...[{ viewport: DESKTOP, colorScheme: 'light' }, { viewport: PHONE, colorScheme: 'dark' }].map((look) => ({
    name: `a save refused because another tab saved first shows both texts, keeps the keys typed across it and asks before leaving (${look.viewport.width} px, ${look.colorScheme})`,
    async run() {
      const first = await open(look);
      const m = await draft(first.page, 'Duas abas');
      const second = await open(look);
      await second.page.goto(m.url);
      await first.page.fill('[data-autosave]', 'Da primeira aba.');
      await until(async () => (await storedNotes(m.id)) === 'Da primeira aba.', 'the first tab saved');

      const { page, problems, dialogs } = second;
      // The refused save's page, which the script fetches to draw the conflict, is held until keys
      // have been typed while it was on its way; the typing then goes on across the swap.
      let release = null;
      const held = new Promise((r) => { release = r; });
      let refetched = false;
      await page.route('**/notes', async (route) => {
        if (/text\/html/.test(route.request().headers().accept || '')) {
          refetched = true;
          await held;
        }
        await route.continue();
      });
      let typed = '';
      const type = async (text) => { await page.keyboard.type(text, { delay: 20 }); typed += text; };
      await page.focus('[data-autosave]');
      await type('Da segunda aba.');
      await until(() => refetched, 'the refused save drawn again');
      await type(' Durante a troca');
      release();
      const end = Date.now() + patient(60000);
      while (!(await page.locator('.notes-compare').count())) {
        if (Date.now() > end) throw new Error(`no conflict drawn within ${patient(60000) / 1000} s of typing`);
        await type(' e');
      }
      await type(' e depois.');
      await page.unroute('**/notes');

      await until(() => page.locator('.notes-compare #form-error').count(), 'the conflict beside the notes');
      assert.equal(await page.textContent('#form-error'), '! Estas notas mudaram em outra aba. Copie seu texto e recarregue.');
      assert.equal(await page.inputValue('[data-autosave]'), 'Da primeira aba.');
      assert.equal(await page.inputValue('.notes-compare [data-copy-source]'), typed, 'every key is in the unsaved text');
      assert.deepEqual(await page.evaluate(() => {
        const el = document.activeElement;
        return [el.matches('.notes-compare [data-copy-source]'), el.readOnly, el.getAttribute('aria-describedby'),
          el.selectionStart === el.value.length];
      }), [true, false, 'form-error', true]);
      await until(() => inView(page, '#form-error'), 'the reason in view');
      await until(async () => (await page.evaluate(() => window.spoken)).some(([t]) => t.includes('Estas notas mudaram')),
        'the reason spoken');
      assert.deepEqual(await axeFindings(page, look.colorScheme), []);
      assert.equal(await storedNotes(m.id), 'Da primeira aba.', 'the unsaved text is never saved');

      // Leaving asks while the person's text is not in the notes, also once the notes are saved
      // again; staying keeps both texts.
      const leave = async (asks) => {
        const before = dialogs.length;
        const gone = asks ? null : page.waitForURL(server.url + '/');
        await page.evaluate(() => document.querySelector('a[href="/"]').click());
        if (asks) await until(() => dialogs.length === before + 1, 'the leave prompt');
        else await gone;
      };
      await leave(true);
      assert.equal(await page.inputValue('.notes-compare [data-copy-source]'), typed);
      await page.focus('[data-autosave]');
      await page.keyboard.press('End');
      await page.keyboard.type(' E da segunda.');
      await until(async () => (await storedNotes(m.id)) === 'Da primeira aba. E da segunda.', 'the notes stored');
      await until(async () => /^Salvo às/.test(await page.textContent('[data-save-state]')), 'saved');
      await leave(true);
      // The person's text copied into the notes and saved: nothing is left to lose.
      const merged = 'Da primeira aba. E da segunda.\n' + typed;
      await page.fill('[data-autosave]', merged);
      await until(async () => (await storedNotes(m.id)) === merged, 'the merged notes stored');
      await until(async () => /^Salvo às/.test(await page.textContent('[data-save-state]')), 'saved');
      await leave(false);
      assert.deepEqual(dialogs, ['beforeunload', 'beforeunload']);
      assert.deepEqual([...first.problems, ...problems], []);
      await first.context.close();
      await second.context.close();
    },
  })),
  {
    name: 'notes typed on a phone while recording stay, with their state, above the recording controls',
    async run() {
      const { context, page, problems } = await open({ viewport: PHONE });
      const m = await draft(page, 'Notas no celular');
      await record(page);
      await page.focus('[data-autosave]');
      for (const line of ['Primeira linha.', 'Segunda linha.', 'Terceira linha.']) {
        await page.keyboard.type(line);
        await page.keyboard.press('Enter');
        // The page scrolls smoothly: wait for it to come to rest above the bar.
        await until(() => inView(page, '[data-autosave]'), `the field above the controls after "${line}"`);
        await until(() => inView(page, '[data-save-state]'), `its state above the controls after "${line}"`);
      }
      await until(async () => (await storedNotes(m.id)) === 'Primeira linha.\nSegunda linha.\nTerceira linha.', 'the notes stored');
      await until(() => inView(page, '[data-save-state]'), '"Salvo às…" above the controls');
      assert.deepEqual(problems, []);
      await context.close();
    },
  },
];

// The cases run side by side, each in its own context of the one browser and on its own meeting.
describe('what is recorded or typed on a meeting page is kept', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(250000) }, c.run);
});
