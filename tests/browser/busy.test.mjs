// What a person types on a meeting page being recorded survives a slow link and a busy server:
// Chromium's fake microphone against the real server (3-second chunks), at a desktop (1366×900,
// light) and a phone (390×844, dark) size. The link is slowed by Chromium's own network emulation
// (400 ms a request); a busy spell is the server's own busy answer (503, Retry-After and its JSON
// sentence) given to the chosen requests by the test, until the test ends the spell. The cases:
// - notes typed right after a participant is added in place: every key stays in the notes, on
//   screen and stored, and the focus with them;
// - notes refused while the server is busy: tried again, and "Parar e transcrever", then
//   "Publicar nota", wait for them (saying so) and send them first;
// - a stop refused while the server is busy: the panel no longer says this tab records, and the
//   microphone is offered again, from where the recording goes on;
// - a participant refused by the busy server and details too large to send: the server's words
//   beside the form until the next try, spoken, and what was typed kept; the refusal of a repeated
//   participant spoken without its glyph; details saved in place rename the page;
// - notes past their limit: the refusal in view, above a phone's recording controls.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, draftMeeting, keepSpoken, keepUploadTexts, patient, serverAndBrowser, sharedAccount, slowLink, storedOf, until,
  watch } from './harness.mjs';

const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '3' });
const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const BUSY = 'O servidor está ocupado agora. Tente de novo em alguns segundos.';

// One account for every case. Its ten recorders run at once, and the server takes at most 240
// chunks a minute from one person (the rest are refused and tried again later): chunks of 3 s
// keep the ten at no more than 200 a minute, so none waits for another's turn.
const signedIn = sharedAccount(browser, server.url);
const { quoted, one, chunks, notes: storedNotes } = storedOf(server);

// A signed-in page of its own context in the given look, watched for script errors, with every
// text spoken through the live region noted in `window.spoken` and every text of the upload line
// in `window.uploadTexts`.
async function open(look) {
  const context = await browser.newContext({ ...look, storageState: await signedIn() });
  await keepUploadTexts(context);
  await keepSpoken(context);
  const page = await context.newPage();
  // The requests sent and not yet answered, for the failure messages.
  page.unanswered = new Map();
  page.on('request', (r) => page.unanswered.set(r, Date.now()));
  for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => page.unanswered.delete(r));
  const problems = watch(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
  return { context, page, problems, dialogs };
}

// A new meeting from the home page's form, recording from its start panel (the consent box
// ticked) with at least one chunk stored: its id, address and path.
async function recording(page, title) {
  const m = await draftMeeting(page, server.url, title);
  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  await until(() => page.locator('[data-capture].streaming').count(), 'the recording panel attached');
  await moreChunks(m.id, 0, 1, page);
  return m;
}

// With `page`, a wait that fails says what the page's recorder and upload line show.
const moreChunks = (meeting, from, n, page) =>
  until(async () => (await chunks(meeting)) >= from + n,
    async () => `${n} chunks more than ${from} (stored: ${await chunks(meeting)}${page ? `; page: ${await recorderSeen(page)}` : ''})`);

async function recorderSeen(page) {
  const unanswered = [...page.unanswered].map(([r, at]) =>
    `${r.method()} ${new URL(r.url()).pathname} for ${Math.round((Date.now() - at) / 1000)} s`);
  return `unanswered: ${JSON.stringify(unanswered)}; ` + await page.evaluate(() => {
    // app.js keeps its recorder in a top-level `let`, which the page's scripts share.
    const r = typeof recorder === 'undefined' ? undefined : recorder;
    const u = r && r.uploader;
    const head = u && u.queue[0];
    return JSON.stringify({
      recorder: r && { active: r.active, audio: r.ctx.state, collected: r.collected },
      uploader: u && { next: u.next, queued: u.queue.length, uploading: u.uploading, headSeq: head && head.seq,
        headTries: head && head.tries, received: u.received },
      panel: document.querySelector('[data-capture]')?.dataset,
      lastTexts: (window.uploadTexts || []).slice(-4),
    });
  }).catch((e) => `unreadable: ${e.message}`);
}

// Answers the requests of `page` that `matches` picks with the server's busy answer while
// `spell.busy` holds, noting each answer given; the others reach the server.
async function busySpell(page, glob, matches) {
  const spell = { busy: true, refused: 0 };
  await page.route(glob, async (route) => {
    if (!spell.busy || !matches(route.request())) return route.continue();
    spell.refused += 1;
    await route.fulfill({
      status: 503, headers: { 'Retry-After': '1', 'Cache-Control': 'no-store' }, contentType: 'application/json',
      body: JSON.stringify({ error: BUSY }),
    });
  });
  return spell;
}
const posted = (request) => request.method() === 'POST';
const asksJson = (request) => posted(request) && /application\/json/.test(request.headers().accept || '');

const spoken = (page) => page.evaluate(() => window.spoken);
const saveState = (page) => page.textContent('[data-save-state]');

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

// The requests for notes saves and the stop, in the order they were answered: "notes 200", "stop 503"...
function answered(page) {
  const seen = [];
  page.on('response', (r) => {
    const what = /\/notes$/.test(r.url()) ? 'notes' : /\/capture\/stop$/.test(r.url()) ? 'stop' : /\/publish$/.test(r.url()) ? 'publish' : null;
    if (what && r.request().method() === 'POST') seen.push(`${what} ${r.status()}`);
  });
  return seen;
}

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `notes typed right after a participant is added in place keep every key over a slow link (${size})`,
      async run() {
        const { context, page, problems, dialogs } = await open(look);
        const m = await recording(page, 'Link lento');
        await slowLink(page, { latency: 400 });

        // The add is held until the typing has begun, so that its answer comes while keys are typed.
        let release = null;
        const held = new Promise((r) => { release = r; });
        await page.route('**/attendees', async (route) => {
          await held;
          await route.continue();
        });
        const form = 'form[action$="/attendees"]';
        await page.fill(`${form} input[name=name]`, 'Lia Souza');
        await page.fill(`${form} input[name=email]`, 'lia@example.com');
        await page.check(`${form} input[name=consent]`);
        await page.click(`${form} button[type=submit]`);
        // Straight into the notes, typing on while the add is on its way and after its answer.
        await page.click('[data-autosave]');
        let typed = '';
        const type = async (text) => { await page.keyboard.type(text, { delay: 20 }); typed += text; };
        await type('Decidimos');
        release();
        // On until the add is told: spoken, which stays in the list, where the confirmation beside
        // the form fades after a while and a slow look may miss it.
        const added = async () => (await spoken(page)).includes('Participante adicionado.');
        const end = Date.now() + patient(60000);
        while (!(await added())) {
          if (Date.now() > end) throw new Error(`the add not told within ${patient(60000) / 1000} s of typing`);
          await type(' mesmo');
        }
        await type(' adiar o lançamento para março.');

        assert.equal(await page.inputValue('[data-autosave]'), typed, 'every key on screen');
        assert.equal(await page.evaluate(() => document.activeElement.matches('[data-autosave]')), true);
        assert.ok((await one(`SELECT consent_confirmed_at AS c FROM attendees WHERE meeting_id = ${quoted(m.id)}`)).c);
        await until(async () => /^Salvo às/.test(await saveState(page)) && (await storedNotes(m.id)) === typed,
          async () => `the notes stored (page: "${typed}", stored: "${await storedNotes(m.id)}")`);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems, []);
        await context.close();
      },
    },
    {
      name: `notes refused while the server is busy are tried again, and stop and publish wait for them (${size})`,
      async run() {
        const { context, page, problems, dialogs } = await open(look);
        const m = await recording(page, 'Servidor ocupado');
        const order = answered(page);
        let spell = await busySpell(page, '**/notes', asksJson);
        await page.focus('[data-autosave]');
        await page.keyboard.type('Última frase antes de parar.');
        // Refused, said so, and tried again as the server asks.
        await until(async () => (await saveState(page)).startsWith(BUSY), 'the busy answer shown');
        await until(() => spell.refused >= 2, 'the save tried again during the spell');

        await page.click('[data-stop]');
        let label = '';
        await until(async () => (label = await page.textContent('[data-stop]')) === 'Salvando as notas…',
          () => `the stop waiting for the notes, saying so (it says "${label}")`);
        assert.deepEqual(order.filter((r) => r.startsWith('stop')), [], 'no stop sent before the notes');
        spell.busy = false; // the server recovers
        await page.waitForURL(/\?ok=stopped$/);
        assert.equal(await storedNotes(m.id), 'Última frase antes de parar.');
        assert.deepEqual(order.slice(-2), ['notes 200', 'stop 200']);

        // In review (the worker writes the draft and the page reloads), "Publicar nota" waits too.
        await until(() => page.locator('form[action$="/publish"]').count(), 'the review page');
        await page.unroute('**/notes');
        spell = await busySpell(page, '**/notes', asksJson);
        await page.focus('[data-autosave]');
        await page.keyboard.press('End');
        await page.keyboard.type(' E antes de publicar.');
        await until(() => spell.refused >= 1, 'the save refused');
        await page.fill('form[action$="/publish"] input[name=new_folder]', 'Ocupadas');
        await page.click('form[action$="/publish"] button[type=submit]');
        await until(async () => (label = await page.textContent('form[action$="/publish"] button')) === 'Salvando as notas…',
          () => `the publish waiting for the notes, saying so (it says "${label}")`);
        await until(async () => (await spoken(page)).includes('Salvando as notas…'), 'the wait spoken');
        assert.deepEqual(order.filter((r) => r.startsWith('publish')), [], 'no publish sent before the notes');
        spell.busy = false;
        await page.waitForURL(/\?ok=published$/);
        assert.deepEqual(await one(`SELECT rough_notes, status FROM notes WHERE meeting_id = ${quoted(m.id)}`),
          { rough_notes: 'Última frase antes de parar. E antes de publicar.', status: 'published' });
        assert.deepEqual(order.slice(-2), ['notes 200', 'publish 303']);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
        await context.close();
      },
    },
    {
      name: `a stop refused while the server is busy leaves the panel saying this tab does not record, and the way back to recording (${size})`,
      async run() {
        const { context, page, problems, dialogs } = await open(look);
        const m = await recording(page, 'Parada recusada');
        const spell = await busySpell(page, '**/capture/stop', posted);
        await page.click('[data-stop]');
        // Shown, whatever the line says by the time the test looks: on a loaded machine the server's
        // own busy answer to a chunk may follow it with a retry.
        await until(async () => (await page.evaluate(() => window.uploadTexts)).some((t) => t.startsWith(BUSY)),
          'the refusal in the panel');
        spell.busy = false;
        const panel = await page.evaluate(() => {
          const p = document.querySelector('[data-capture]');
          const shown = (sel) => { const el = p.querySelector(sel); return !!el && !el.hidden && el.offsetParent !== null; };
          return {
            streaming: p.classList.contains('streaming'), note: shown('[data-reconnect-note]'), reconnect: shown('[data-reconnect]'),
            stop: [p.querySelector('[data-stop]').disabled, p.querySelector('[data-stop]').textContent],
            level: p.querySelector('[data-level]').value,
          };
        });
        assert.deepEqual(panel, { streaming: false, note: true, reconnect: true, stop: [false, '■ Parar e transcrever'], level: 0 });
        // The live region is filled a moment after the line (so readers hear it as new): waited for.
        await until(async () => (await spoken(page)).includes(BUSY),
          async () => `the refusal spoken (spoken: ${JSON.stringify(await spoken(page))})`);
        await until(async () => (await inView(page, '[data-upload-state]')) && inView(page, '[data-reconnect-note]'),
          'the refusal and the note in view');
        assert.equal(await page.evaluate(() => document.activeElement.matches('[data-stop]')), true, 'the focus back on stop');
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);

        // The microphone again, on the same capture: chunks numbered on from where they stopped.
        const from = await chunks(m.id);
        await page.click('[data-reconnect]');
        await until(() => page.locator('[data-capture].streaming').count(), 'streaming again');
        await moreChunks(m.id, from, 2, page);
        // None lost: a chunk the server was too busy for is tried again ("Envio falhou. Tentando de
        // novo"), one refused or dropped is gone.
        const refusedChunks = (await page.evaluate(() => window.uploadTexts)).filter((t) => /recusado|descartado/i.test(t));
        assert.deepEqual(refusedChunks, []);
        await Promise.all([page.waitForURL(/\?ok=stopped$/), page.click('[data-stop]')]);
        assert.equal((await one(`SELECT count(DISTINCT capture_id) AS n FROM audio_chunks WHERE meeting_id = ${quoted(m.id)}`)).n, 1);
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
        await context.close();
      },
    },
    {
      name: `forms refused in place say the server's words beside them, keep what was typed and rename the page once saved (${size})`,
      async run() {
        const { context, page, problems, dialogs } = await open(look);
        const m = await recording(page, 'Formulários recusados');
        const form = 'form[action$="/attendees"]';
        const spell = await busySpell(page, '**/attendees', posted);
        await page.fill(`${form} input[name=name]`, 'Rui Alves');
        await page.fill(`${form} input[name=email]`, 'rui@example.com');
        await page.check(`${form} input[name=consent]`);
        await page.click(`${form} button[type=submit]`);
        await until(() => page.locator(`${form} .field-error`).count(), 'the refusal beside the form');
        assert.equal(await page.textContent(`${form} .field-error`), `! ${BUSY}`);
        assert.deepEqual([await page.inputValue(`${form} input[name=name]`), await page.inputValue(`${form} input[name=email]`),
          await page.isChecked(`${form} input[name=consent]`)], ['Rui Alves', 'rui@example.com', true]);
        await until(async () => (await spoken(page)).includes(BUSY), 'the refusal spoken');
        await until(() => inView(page, `${form} .field-error`), 'the refusal in view');
        assert.equal((await page.evaluate(() => window.uploadTexts)).some((t) => t.includes(BUSY)), false);
        assert.deepEqual(await axeFindings(page, look.colorScheme), []);

        // The next try, once the server recovers: the refusal goes, the participant is added.
        spell.busy = false;
        await page.click(`${form} button[type=submit]`);
        await until(() => page.locator(`${form} + .flash.ok`).count(), 'the add told beside the form');
        assert.equal(await page.locator(`${form} .field-error`).count(), 0);
        assert.ok((await one(`SELECT consent_confirmed_at AS c FROM attendees WHERE meeting_id = ${quoted(m.id)}`)).c);

        // A repeated participant: the reason is spoken without its glyph.
        await page.fill(`${form} input[name=name]`, 'Rui de novo');
        await page.fill(`${form} input[name=email]`, 'rui@example.com');
        await page.check(`${form} input[name=consent]`);
        await page.click(`${form} button[type=submit]`);
        await until(() => page.locator(`${form} #form-error`).count(), 'the repeated participant refused');
        await until(async () => (await spoken(page)).includes('Essa pessoa já está na lista.'),
          async () => `the reason spoken (spoken: ${JSON.stringify(await spoken(page))})`);
        assert.equal((await spoken(page)).some((t) => t.includes('!')), false);

        // Details too large to send: the server's sentence beside them, the text kept.
        const details = 'form[action$="/details"]';
        await page.click('details.panel > summary');
        const agenda = 'Pauta longa. '.repeat(6000);
        await page.evaluate(([sel, text]) => { document.querySelector(`${sel} textarea[name=agenda]`).value = text; },
          [details, agenda]);
        await page.click(`${details} button[type=submit]`);
        await until(() => page.locator(`${details} .field-error`).count(), 'the details refused beside their form');
        assert.equal(await page.textContent(`${details} .field-error`), '! O envio passou do tamanho máximo e não foi salvo.');
        assert.equal(await page.inputValue(`${details} textarea[name=agenda]`), agenda);

        // Saved in place, the new title names the page.
        await page.fill(`${details} textarea[name=agenda]`, 'Pauta curta.');
        await page.fill(`${details} input[name=title]`, 'Formulários aceitos');
        await page.click(`${details} button[type=submit]`);
        await until(() => page.locator(`${details} + .flash.ok`).count(), 'the details saved');
        assert.equal(await page.locator(`${details} .field-error`).count(), 0);
        assert.equal(await page.title(), 'Formulários aceitos · Tallyroom');
        assert.deepEqual(dialogs, []);
        assert.deepEqual(problems.filter((p) => !/503|413/.test(p)), []);
        await context.close();
      },
    },
    {
      name: `notes past their limit are refused in view of the person typing them (${size})`,
      async run() {
        const { context, page, problems } = await open(look);
        const m = await recording(page, 'Notas longas demais');
        // Paused, so that the panel's upload line above the notes stays as it is; then pasted past
        // the field's own limit (a text the page did not cut).
        await page.click('[data-pause]');
        await until(() => page.locator('[data-capture].paused').count(), 'paused');
        await page.focus('[data-autosave]');
        await page.evaluate(() => document.querySelector('[data-autosave]').removeAttribute('maxlength'));
        await page.keyboard.insertText('a'.repeat(20001));
        await until(async () => (await saveState(page)) === 'O texto das notas passa de 20000 caracteres.', 'the refusal shown');
        // The page scrolls smoothly: wait for it to come to rest.
        await until(() => inView(page, '[data-save-state]'), 'the refusal above the recording controls');
        assert.equal(await storedNotes(m.id), '');
        assert.deepEqual(problems.filter((p) => !/422/.test(p)), []);
        await context.close();
      },
    },
  ];
});

// The cases run side by side, each in its own context of the one browser and on its own meeting.
describe('what is typed survives a slow link and a busy server', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(250000) }, c.run);
});
