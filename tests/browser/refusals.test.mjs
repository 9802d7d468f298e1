// Refused forms as people see them, on the demo data, at a desktop (1366×900) and a phone
// (390×844) size, in light and dark: a task, a section, a template and a participant (before and
// while recording) are refused, and each page drawn again must hold the reason inside the refused
// form, in view once the page has loaded, as the description of the focused field, whose look
// differs from a valid field's; and, as on every page, no console error, no content-security
// violation, no sideways scroll on the phone and no axe-core violation of impact serious or
// critical (in dark only the colour rules, as the walk does). A refused login, sign-up and calendar
// connection, whose pages answer a post to their own address, reload as the page: a GET, the form
// never sent again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, demoServerAndBrowser, formPoster, patient, until, watch } from './harness.mjs';

const PASSWORD = 'demonstração-2025';
const ZONE = 'America/Sao_Paulo';
const SIZES = [{ name: 'desktop', width: 1366, height: 900 }, { name: 'phone', width: 390, height: 844 }];
const SCHEMES = ['light', 'dark'];

const { server, browser, signIn } = await demoServerAndBrowser(PASSWORD);

// One sign-in for every look (the login form allows eight tries of an account in ten minutes), a
// meeting being recorded, and the paths of the pages with the forms.
async function prepare() {
  const context = await browser.newContext({ timezoneId: ZONE });
  const page = await context.newPage();
  await signIn(page);
  const poster = await formPoster(context, page, server.url);
  const post = async (url, form) => new URL(await poster(url, form), server.url).pathname;
  const live = await post('/meetings', { title: 'Reunião gravando agora' });
  await post(live + '/capture/start', { consent: 'yes' });
  await page.goto(server.url + '/');
  const href = (card) => page.locator('.card', { hasText: card }).first().locator('a.card-link').getAttribute('href');
  const paths = { live, review: await href('Sincronização semanal de produto'), draft: await href('do calendário') };
  const storageState = await context.storageState();
  await context.close();
  return { paths, storageState };
}

// What the page drawn again after a refusal shows of it, once it has scrolled: the reason inside
// the refused form and in view (between the recording banner and the recording controls that a
// phone keeps at the bottom), the field that it describes, and that field's look beside a valid
// field drawn by the same rules. The page is drawn by the server: what is missing after the load
// stays missing.
async function refusalOnPage(page, formSelector) {
  let last = null;
  const read = () => page.evaluate((sel) => {
    const form = document.querySelector(sel);
    const reason = document.getElementById('form-error');
    const field = document.querySelector('[aria-invalid="true"]');
    if (!form || !reason || !field) return { missing: { form: !!form, reason: !!reason, field: !!field } };
    const banner = document.querySelector('[data-rec-banner]');
    const top = banner ? banner.getBoundingClientRect().bottom : 0;
    const controls = document.querySelector('[data-capture] .controls');
    const fixed = controls && getComputedStyle(controls).position === 'fixed';
    const bottom = fixed ? controls.getBoundingClientRect().top : window.innerHeight;
    const rect = reason.getBoundingClientRect();
    const style = (el) => { const s = getComputedStyle(el); return `${s.borderTopColor} ${s.boxShadow}`; };
    const isBox = (el) => el.type === 'checkbox' || el.type === 'radio';
    const valid = Array.from(document.querySelectorAll(field.tagName)).find((el) => el !== field &&
      isBox(el) === isBox(field) && el.type !== 'hidden' && !el.hasAttribute('aria-invalid') && el.offsetParent !== null);
    return {
      inForm: form.contains(reason) && form.contains(field),
      inView: rect.top >= top && rect.bottom <= bottom,
      described: (field.getAttribute('aria-describedby') || '').split(' ').includes('form-error'),
      focused: document.activeElement === field,
      marked: style(field),
      valid: valid ? style(valid) : null,
      text: reason.textContent.trim(),
    };
  }, formSelector);
  return until(async () => {
    last = await read();
    return (last.missing || last.inView) && last;
  }, () => `the reason of ${formSelector} in view (saw ${JSON.stringify(last)})`);
}

// The axe-core violations of impact serious or critical, and a sideways scroll on the phone.
async function pageFindings(page, size, scheme) {
  const found = [];
  const wide = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  if (size.name === 'phone' && wide[0] > wide[1]) found.push(`scrolls sideways: ${wide[0]} px in ${wide[1]} px`);
  found.push(...await axeFindings(page, scheme));
  return found;
}

// Refuses each form in one context of the given size and scheme; answers the findings.
async function refuse({ paths, storageState }, size, scheme) {
  const context = await browser.newContext({
    viewport: { width: size.width, height: size.height }, colorScheme: scheme, timezoneId: ZONE, storageState,
  });
  const page = await context.newPage();
  const problems = watch(page);
  const findings = [];
  const where = `${size.name} ${scheme}`;
  const submit = (form) => Promise.all([page.waitForNavigation(), page.click(`${form} button[type=submit]`)]);
  const check = async (name, form, text) => {
    const seen = await refusalOnPage(page, form);
    if (seen.missing) return findings.push(`${where} ${name}: missing ${JSON.stringify(seen.missing)}`);
    if (!seen.inForm) findings.push(`${where} ${name}: the reason is outside the form`);
    if (!seen.described || !seen.focused) findings.push(`${where} ${name}: the field is not the focused, described one`);
    if (seen.valid === null || seen.marked === seen.valid)
      findings.push(`${where} ${name}: the marked field looks like a valid one (${seen.marked})`);
    if (seen.text !== '! ' + text) findings.push(`${where} ${name}: the reason reads "${seen.text}"`);
    for (const f of await pageFindings(page, size, scheme)) findings.push(`${where} ${name}: ${f}`);
  };

  // A task of only spaces on the review page.
  await page.goto(server.url + paths.review);
  const task = 'form.action-form[action$="/actions"]';
  await page.click(`details.add:has(${task}) > summary`);
  await page.fill(`${task} input[name=body]`, '   ');
  await submit(task);
  await check('task', task, 'Preencha a tarefa.');

  // The first section emptied: its field stands near the top, half in view, where the autofocus
  // alone does not scroll.
  await page.goto(server.url + paths.review);
  const section = 'article.section-edit >> nth=0 >> form';
  const action = await page.getAttribute(section, 'action');
  await page.fill(`${section} >> textarea[name=body]`, '  ');
  await submit(section);
  await check('section', `form[action="${action}"]`, 'O texto não pode ficar vazio. Para tirar a seção, use Remover.');

  // A new template with the name of one that exists.
  await page.goto(server.url + '/settings');
  const name = await page.inputValue('form[action^="/settings/templates/"] input[name=name] >> nth=0');
  const template = 'form[action="/settings/templates"]';
  await page.click(`details.add:has(${template}) > summary`);
  await page.fill(`${template} input[name=name]`, name);
  await page.fill(`${template} textarea[name=sections]`, 'Contexto');
  await submit(template);
  await check('template', template, 'Já existe um modelo com esse nome.');

  // The same address twice in the participants, before and while recording.
  const attendee = 'form[action$="/attendees"]';
  for (const meeting of [paths.draft, paths.live]) {
    for (const who of ['Recusa Silva', 'Recusa de novo']) {
      await page.goto(server.url + meeting);
      await page.fill(`${attendee} input[name=name]`, who);
      await page.fill(`${attendee} input[name=email]`, `recusa.${size.name}.${scheme}@example.com`);
      if (meeting === paths.live) await page.check(`${attendee} input[name=consent]`);
      await submit(attendee);
    }
    await check(meeting === paths.live ? 'participant while recording' : 'participant', attendee,
      'Essa pessoa já está na lista.');
  }

  for (const p of problems) findings.push(`${where}: ${p}`);
  await context.close();
  return findings;
}

const prepared = await prepare();

// The four contexts refuse at the same time, in one browser.
test('a refused form says why beside the field it marks, in view, at both sizes and in both schemes', { timeout: patient(240000) },
  async () => {
    const runs = [];
    for (const size of SIZES) for (const scheme of SCHEMES) runs.push(refuse(prepared, size, scheme));
    assert.deepEqual((await Promise.all(runs)).flat(), []);
  });

// Each page drawn around a refused post stands at its own address in the history, also where the
// form posted to that very path: a reload asks for the page, without the browser's "resend?" and
// without posting the form (for the login, its password) again.
test('a refused login, sign-up and calendar connection reload as their page, never posting again', { timeout: patient(240000) },
  async () => {
    const findings = [];
    const context = await browser.newContext({ timezoneId: ZONE });
    const page = await context.newPage();
    const problems = watch(page);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
    const submit = (form) => Promise.all([page.waitForNavigation(), page.click(`${form} button[type=submit]`)]);
    const refusedThenReloaded = async (name, path, reason) => {
      const text = (await page.textContent('#form-error').catch(() => '')).trim();
      if (text !== '! ' + reason) findings.push(`${name}: the refusal reads "${text}"`);
      const sent = posts.length;
      const again = await page.reload();
      const seen = [again.request().method(), again.status(), new URL(page.url()).pathname + new URL(page.url()).search];
      if (JSON.stringify(seen) !== JSON.stringify(['GET', 200, path])) findings.push(`${name}: the reload was ${JSON.stringify(seen)}`);
      if (posts.length !== sent) findings.push(`${name}: the reload posted ${posts.slice(sent).join(', ')}`);
      if (await page.locator('#form-error').count()) findings.push(`${name}: the reloaded page still shows the refusal`);
    };

    await page.goto(server.url + '/login?next=%2Fsettings');
    await page.fill('input[name=email]', 'ninguem@example.com');
    await page.fill('input[name=password]', 'uma-senha-errada-qualquer');
    await submit('form[action="/login"]');
    await refusedThenReloaded('login', '/login?next=%2Fsettings', 'E-mail ou senha não conferem.');
    if ((await page.inputValue('input[name=next]')) !== '/settings') findings.push('login: the next page is lost');

    await page.goto(server.url + '/signup');
    await page.fill('input[name=name]', 'Pessoa Local');
    await page.fill('input[name=email]', 'pessoa@casa.local');
    await page.fill('input[name=password]', 'uma-senha-bem-longa');
    await submit('form[action="/signup"]');
    await refusedThenReloaded('sign-up', '/signup', 'Use um e-mail válido.');

    await signIn(page);
    await page.goto(server.url + '/calendar/connections');
    const feed = 'details.prov >> nth=-1 >> form';
    await page.click('details.prov >> nth=-1 >> summary');
    await page.fill(`${feed} input[name=address]`, 'ftp://exemplo.com/agenda.ics');
    await submit(feed);
    await refusedThenReloaded('connection', '/calendar/connections', 'Não consegui ler esse link: Use um endereço https.');

    assert.deepEqual(dialogs, []);
    assert.deepEqual([...findings, ...problems], []);
    await context.close();
  });
