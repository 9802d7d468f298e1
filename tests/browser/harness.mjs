// Shared pieces of the browser tests: a started `tallyroom serve` on a fresh data directory, and
// Debian's Chromium driven by playwright-core (never a downloaded browser).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The headless shell of Chromium (Debian's chromium-headless-shell): the same engine without the
// full browser around it, which draws and lays out a page as Chromium does for about half the
// processor time; the browser files run side by side, so that time is what the suite waits for.
export const CHROMIUM = '/usr/bin/chromium-headless-shell';

// The server binary: the first argument, else TALLYROOM_BIN.
export const BIN = process.argv[2] || process.env.TALLYROOM_BIN;

// playwright-core and Chromium come from `make test` (scripts/install-deps --test and
// scripts/install-test-peers). Without them the suite is skipped (exit 77) on a developer's
// machine, and fails under CI, where their absence is a broken set-up.
export async function chromiumOrSkip() {
  let chromium = null;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (e) {
    // reported below
  }
  const missing = [];
  if (!chromium) missing.push('playwright-core (scripts/install-test-peers)');
  if (!fs.existsSync(CHROMIUM)) missing.push(CHROMIUM + ' (scripts/install-deps --test)');
  if (!BIN || !fs.existsSync(BIN)) missing.push('the tallyroom binary (argument or TALLYROOM_BIN)');
  if (missing.length) {
    console.log('browser tests need: ' + missing.join(', '));
    process.exit(process.env.CI ? 1 : 77);
  }
  return chromium;
}

// How many times longer than on a quiet machine the tests may take: ctest sets it once per run
// from what slows the run (cmake/patience.cmake), or a person sets it; 1 without it.
export const PATIENCE = (() => {
  const value = Number(process.env.TALLYROOM_TEST_PATIENCE);
  return Number.isFinite(value) && value >= 1 ? value : 1;
})();

// `ms` stretched by the patience: for a bound that only catches a hang (a wait, a test's own
// time-out), never for what a test measures.
export function patient(ms) {
  return Math.round(ms * PATIENCE);
}

// How long a test waits at most for the server, the browser or a page's state: a start-up on a
// heavily loaded machine takes tens of seconds. Every context of a launched browser has it as
// Playwright's own time-out too (navigations, actions, waits for a page's state or an event,
// requests through the context), in place of Playwright's fixed 30 s.
export const WAIT_LIMIT_MS = patient(60000);

// Shortly before the file's time limit (TALLYROOM_TEST_TIME_LIMIT, which ctest gives each test),
// says which test still runs: the test reporter names a test only once it has ended.
const running = [];
beforeEach((t) => { running.push(t.name); });
afterEach((t) => { running.splice(running.lastIndexOf(t.name), 1); });
const timeLimit = Number(process.env.TALLYROOM_TEST_TIME_LIMIT);
if (Number.isInteger(timeLimit) && timeLimit > 0) {
  const warnAfter = Math.max(timeLimit - Math.max(5, timeLimit / 10), timeLimit / 2);
  setTimeout(() => {
    const what = running.length ? running.join(' > ') : 'no test (between tests, or setting up)';
    process.stderr.write(`\nwatchdog: ${Math.round(process.uptime())} s of this run's ${timeLimit} s time limit have passed; still running: ${what}\n`);
  }, warnAfter * 1000).unref();
}

// Launches headless Chromium with a fake microphone that is granted without asking. Playwright
// gives every launch a fresh, temporary --user-data-dir of its own; its home, where it keeps crash
// reports and the desktop settings' cache, is a temporary directory too, removed with the browser.
// Every context made on it (browser.newContext, browser.newPage) waits up to WAIT_LIMIT_MS by
// default: Playwright tells of a new context before newContext resolves.
//
// With `still`, every context asks for reduced motion unless it says otherwise: the pages hold
// still (app.css stops the recording dot's pulse, the spinners and smooth scrolling), where the
// pulse of every recording tab had the browser draw a frame sixty times a second, a quarter of its
// work for a file of recording tabs. For the files whose subject is neither motion nor where a
// page scrolls to.
export async function launch(chromium, { still = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyroom-chromium-'));
  const forget = () => fs.rmSync(home, { recursive: true, force: true });
  try {
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: WAIT_LIMIT_MS,
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      ],
    });
    browser.on('disconnected', forget);
    if (still) {
      // browser.newPage makes its context through this browser's newContext.
      const newContext = browser.newContext.bind(browser);
      browser.newContext = (options = {}) => newContext({ reducedMotion: 'reduce', ...options });
    }
    browser.on('context', (context) => {
      context.setDefaultTimeout(WAIT_LIMIT_MS);
      context.setDefaultNavigationTimeout(WAIT_LIMIT_MS);
    });
    return browser;
  } catch (e) {
    forget();
    throw e;
  }
}

// Waits for a condition, looking again every `every` ms; throws, naming what it waited for (a
// text, or a function that gives it at that moment) and the last value it saw, when the
// condition does not hold within `timeout` ms.
export async function until(check, message, { timeout = WAIT_LIMIT_MS, every = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) {
      const what = typeof message === 'function' ? await message() : message;
      throw new Error(`timed out after ${timeout / 1000} s waiting for ${what}; last saw ${JSON.stringify(value)}`);
    }
    await new Promise((r) => setTimeout(r, every));
  }
}

// The limit of open files under which `tallyroom serve` with `extraEnv` keeps about `connections`
// connections. The server sets how many it keeps from its limit, less a share and less what it
// holds at start (its database's descriptors, its threads' event loops), and logs them: a first
// server under a guess tells how far off the guess is, and the limit moves by that much (the
// share is the same for limits from 128 to 256), until one keeps as many, give or take three: what
// is held at start changes by a few descriptors from one start to the next.
async function descriptorsKeeping(extraEnv, connections) {
  let descriptors = connections + 128;
  const seen = [];
  for (let tries = 0; tries < 4; tries += 1) {
    const first = await startServer({ ...extraEnv, TALLYROOM_LOG: 'info' }, { descriptors });
    const caps = await until(() => /"message":"connection caps"[^}]*"connections":(\d+)/.exec(first.logs()),
      'the "connection caps" line');
    await first.stop();
    const kept = Number(caps[1]);
    seen.push(`${kept} at ${descriptors}`);
    if (Math.abs(kept - connections) <= 3) return descriptors + connections - kept;
    descriptors += connections - kept;
  }
  throw new Error(`no limit of open files found at which the server keeps ${connections} connections: ${seen.join(', ')}`);
}

// Starts `tallyroom serve` on a free loopback port with a fresh data directory and the default
// fake providers; with `connections`, under the limit of open files (prlimit) at which the server
// keeps that many connections (it may keep a few more or fewer: what it holds at start may change
// by as much from one start to the next). Resolves once the server has printed its address.
export async function startServer(extraEnv = {}, { connections, descriptors } = {}) {
  if (connections) descriptors = await descriptorsKeeping(extraEnv, connections);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyroom-browser-'));
  const env = { PATH: process.env.PATH, HOME: dataDir, TALLYROOM_BIND: '127.0.0.1:0', TALLYROOM_DATA_DIR: dataDir,
    TALLYROOM_LOG: 'warn', ...extraEnv };
  const command = descriptors ? ['/usr/bin/prlimit', `--nofile=${descriptors}:${descriptors}`, '--', BIN] : [BIN];
  const child = spawn(command[0], [...command.slice(1), 'serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const url = await until(() => {
    if (exited) throw new Error('server exited early: ' + JSON.stringify(exited) + '\n' + out + err);
    const m = /Tallyroom em (http:\/\/\S+)/.exec(out);
    return m && m[1];
  }, () => 'the server\'s "Tallyroom em http://..." line (it wrote: ' + out + err + ')');
  return {
    url,
    dataDir,
    logs: () => out + err,
    // The rows of a query on the server's database (what was stored, not what a page shows),
    // read with the sqlite3 shell, as objects keyed by column. The shell runs beside this process,
    // never in its way: Playwright answers every request that a page's route intercepts from
    // here, so a read that held this process would hold the requests of every page of the file.
    sql(query) {
      const args = ['-json', '-cmd', `.timeout ${patient(5000)}`, path.join(env.TALLYROOM_DATA_DIR, 'tallyroom.sqlite'), query];
      return new Promise((resolve, reject) => {
        execFile('sqlite3', args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 }, (error, stdout, stderr) => {
          if (error) reject(new Error(`sqlite3: ${error.code} ${stderr}`));
          else resolve(JSON.parse(stdout || '[]'));
        });
      });
    },
    // Runs `tallyroom jobs` once on the server's data (for a server started with the worker off)
    // and resolves with what it printed.
    runJobs() {
      return new Promise((resolve, reject) => {
        const jobs = spawn(BIN, ['jobs'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
        let printed = '';
        jobs.stdout.on('data', (d) => { printed += d; });
        jobs.stderr.on('data', (d) => { printed += d; });
        jobs.on('error', reject);
        jobs.on('exit', (code) => (code === 0 ? resolve(printed) : reject(new Error(`tallyroom jobs: ${code}\n${printed}`))));
      });
    },
    async stop() {
      if (!exited) {
        child.kill('SIGINT');
        try {
          await until(() => exited, 'server exit', { timeout: patient(10000) });
        } catch (e) {
          child.kill('SIGKILL');
        }
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// The set-up of a file of browser tests: a started server (with `extraEnv` added to its
// environment) and headless Chromium, both stopped after the file's tests. Skips the file as
// chromiumOrSkip does. `still` is launch's.
//
//   const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '1' });
export async function serverAndBrowser(extraEnv = {}, { still = false } = {}) {
  const chromium = await chromiumOrSkip();
  const server = await startServer(extraEnv);
  let browser;
  try {
    browser = await launch(chromium, { still });
  } catch (e) {
    await server.stop();
    throw e;
  }
  after(async () => {
    await browser.close();
    await server.stop();
  });
  return { server, browser };
}

// Slows the page's link with Chromium's own network emulation: `latency` ms a request and, with
// `up`, that many bytes a second from the page to the server. Resolves with a function that sets
// the page's link again, given the same fields: a test that slowed the link to make a queue of
// chunks lifts its throttle once the queue is made, so that the queue drains without a long wait.
export async function slowLink(page, { latency, up = -1 }) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const set = (link) => cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: link.latency, downloadThroughput: -1, uploadThroughput: link.up ?? -1 });
  await set({ latency, up });
  return set;
}

// Watches a page for what must never happen on any page of the app: a content-security-policy
// violation, an uncaught script error, or an error on the console.
export function watch(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => {
    // A page answered with an error status is logged as a failed load; that is not a fault.
    if (/^Failed to load resource/.test(m.text())) return;
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) problems.push('console: ' + m.text());
  });
  page.on('response', (r) => {
    const type = r.request().resourceType();
    if ((type === 'script' || type === 'stylesheet') && r.status() !== 200) problems.push(`${type} ${r.status()} ${r.url()}`);
  });
  page.exposeBinding('__reportViolation', (_source, text) => problems.push('csp: ' + text));
  page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportViolation(e.violatedDirective + ' ' + e.blockedURI + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
    });
  });
  return problems;
}

// A new tab of the context, watched for script errors (`problems`), its dialogs noted (`dialogs`)
// and accepted (a leave prompt: leave), and every chunk upload it starts noted (`puts`: the
// chunk's number, when, the request, and `answer`, which resolves with its answer's status and
// the `result` its body gives, or null when none came); with `link`, on that slow link, which
// `setLink` sets again. The answer's body is read as soon as it has come: once the tab has moved
// to another page, the browser may no longer have it.
export async function recordingTab(context, link) {
  const page = await context.newPage();
  page.problems = watch(page);
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.type()); d.accept(); });
  page.puts = [];
  page.on('request', (r) => {
    if (r.method() !== 'PUT' || !/\/chunks\/\d+$/.test(r.url())) return;
    const answer = r.response().then(async (res) => res &&
      { status: res.status(), result: (await res.json().catch(() => ({}))).result }).catch(() => null);
    page.puts.push({ seq: Number(r.url().split('/').pop()), at: Date.now(), r, answer });
  });
  if (link) page.setLink = await slowLink(page, link);
  return page;
}

// The question whether to sign out and drop the audio not sent (app.js, askToDrop). Closed, it is
// no longer open at once, but is answered (and taken off the page) only at the browser's next
// frame: a test that looks at what the answer did waits for it to be gone.
export const DROP_QUESTION = 'dialog[aria-labelledby="bye-h"]';

// What the upload line adds once some audio is lost (app.js, lostText).
export const LOSS_TOLD = /Parte do áudio não chegou ao servidor/;

// Keeps every text that a recording panel's upload line shows, in order, in `window.uploadTexts`
// of each page of the context (the line changes faster than a test can look). Resolves with the
// texts of every page of the context together, in the order each page showed them, which outlive
// the pages: a page that moved on (a stop's next page, which reloads itself once the meeting is
// processed) has lost its own.
export async function keepUploadTexts(context) {
  const all = [];
  await context.exposeBinding('keptUploadText', (_, text) => { all.push(text); });
  await context.addInitScript(() => {
    window.uploadTexts = [];
    new MutationObserver(() => {
      const el = document.querySelector('[data-upload-state]');
      const last = window.uploadTexts[window.uploadTexts.length - 1];
      if (el && el.textContent !== last) {
        window.uploadTexts.push(el.textContent);
        window.keptUploadText(el.textContent);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  return all;
}

// Every text spoken through the live region of each page of the context, in order, in
// `window.spoken`; with `withPanel`, each as [text, whether a recording panel was on the page].
export function keepSpoken(context, { withPanel = false } = {}) {
  return context.addInitScript((panel) => {
    window.spoken = [];
    let last = '';
    new MutationObserver(() => {
      const live = document.getElementById('announce');
      const text = live ? live.textContent : '';
      if (text !== last && (last = text)) window.spoken.push(panel ? [text, !!document.querySelector('[data-capture]')] : text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }, withPanel);
}

// A new meeting in draft from the home page's form: its id, path and address.
export async function draftMeeting(page, base, title) {
  await page.goto(base + '/');
  await page.fill('.new-note input[name=title]', title);
  await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
  const path = new URL(page.url()).pathname;
  return { id: path.split('/').pop(), path, url: base + path };
}

// A new meeting from the home page's form, recording from its start panel (the consent box
// ticked) once a chunk of it is stored (`chunks(id)` counts them): its id, address and path.
export async function startRecording(page, base, chunks, title) {
  const m = await draftMeeting(page, base, title);
  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  await until(() => page.locator('[data-capture].streaming').count(), 'the recording panel attached');
  await until(async () => (await chunks(m.id)) >= 1, 'a chunk stored');
  return m;
}

// A length of audio as the pages write it ("12 s", "1 min 5 s", "1 h 2 min"), from milliseconds.
export function audioLength(ms) {
  const s = Math.max(1, Math.ceil(ms / 1000));
  const [h, m] = [Math.floor(s / 3600), Math.floor((s % 3600) / 60)];
  if (h) return `${h} h${m ? ` ${m} min` : ''}`;
  return m ? `${m} min${s % 60 ? ` ${s % 60} s` : ''}` : `${s} s`;
}

// What the server stored of a meeting, read from its database.
export function storedOf(server) {
  const quoted = (text) => `'${String(text).replace(/'/g, "''")}'`;
  const one = async (query) => (await server.sql(query))[0] || {};
  return {
    quoted,
    one,
    chunks: async (meeting) => (await one(`SELECT count(*) AS n FROM audio_chunks WHERE meeting_id = ${quoted(meeting)}`)).n,
    notes: async (meeting) => (await one(`SELECT rough_notes FROM notes WHERE meeting_id = ${quoted(meeting)}`)).rough_notes,
  };
}

// Runs `step` (a sign-up or a sign-in on the server at `base`) once the file's earlier ones on
// that server have ended, and resolves with what it resolved with. A server hashes one client's
// passwords one after another, and every page of a file is the same client: side by side, each
// form posted would wait for the others' hashes as well as its own, so a test's set-up would wait
// on work it does not test. Another server hashes on its own: its turns are its own.
const passwordTurns = new Map();
function inPasswordTurn(base, step) {
  const done = (passwordTurns.get(base) ?? Promise.resolve()).then(step);
  passwordTurns.set(base, done.catch(() => {}));
  return done;
}

let accounts = 0;

// Signs up a new account through the sign-up form and leaves the page signed in; sign-ups and
// sign-ins of the file on one server take turns.
export function signUp(page, base, { name = 'Ana Teste', password = 'senha-bem-longa-123' } = {}) {
  accounts += 1;
  const email = `pessoa${accounts}.${process.pid}@example.com`;
  return inPasswordTurn(base, async () => {
    await page.goto(base + '/signup');
    await page.fill('input[name=name]', name);
    await page.fill('input[name=email]', email);
    await page.fill('input[name=password]', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    if (new URL(page.url()).pathname !== '/') {
      const said = await page.evaluate(() => (document.querySelector('main') ?? document.body).innerText);
      throw new Error(`not signed up: ${page.url()} says "${said.replace(/\s+/g, ' ').trim()}"`);
    }
    return { email, password };
  });
}

// One account signed up once for a whole file (sign-ups are limited per client): a function
// giving its storage state, for the contexts of every case.
export function sharedAccount(browser, base) {
  let account = null;
  return () =>
    (account ??= (async () => {
      const context = await browser.newContext();
      await signUp(await context.newPage(), base);
      const state = await context.storageState();
      await context.close();
      return state;
    })());
}

// A form poster for a signed-in page: posts `form` with the page's CSRF token through the
// context's cookies, expects the 303 of a successful form and answers its Location.
export async function formPoster(context, page, base) {
  const csrf = await page.inputValue('input[name=csrf] >> nth=0');
  return async (path, form) => {
    const res = await context.request.post(base + path, { form: { csrf, ...form }, maxRedirects: 0 });
    if (res.status() !== 303) throw new Error(`${path}: ${res.status()} ${await res.text()}`);
    return res.headers().location;
  };
}

// The computed value of a custom property or a property of the first element matching `sel`.
export function computed(page, sel, prop) {
  return page.evaluate(([s, p]) => {
    const el = document.querySelector(s);
    if (!el) return null;
    return getComputedStyle(el).getPropertyValue(p).trim();
  }, [sel, prop]);
}

// Runs `tallyroom seed` on the data directory with the password and resolves with the three demo
// accounts' addresses from its ready line.
export function seedDemo(dataDir, password) {
  return new Promise((resolve, reject) => {
    const env = { PATH: process.env.PATH, HOME: dataDir, TALLYROOM_DATA_DIR: dataDir, TALLYROOM_LOG: 'warn',
      TALLYROOM_SEED_PASSWORD: password };
    const child = spawn(BIN, ['seed'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => {
      const m = /^Seed pronto\. Entre como (\S+), (\S+) ou (\S+) com a senha de TALLYROOM_SEED_PASSWORD\.$/m.exec(out);
      if (code !== 0 || !m) reject(new Error(`tallyroom seed: ${code}\n${out}`));
      else resolve(m.slice(1));
    });
  });
}

// The set-up of a file of browser tests on the demo data: `tallyroom seed` on a fresh data
// directory, the server on it with the worker off and headless Chromium, all stopped and removed
// after the file's tests; `signIn(page)` signs a page in as the first demo account through the
// login form, in turn with the file's other sign-ins. Skips the file as chromiumOrSkip does.
export async function demoServerAndBrowser(password, env = {}) {
  const chromium = await chromiumOrSkip();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyroom-demo-'));
  const [first] = await seedDemo(dataDir, password);
  const server = await startServer({ TALLYROOM_DATA_DIR: dataDir, TALLYROOM_WORKER: '0', ...env });
  const browser = await launch(chromium);
  after(async () => {
    await browser.close();
    await server.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const signIn = (page) => inPasswordTurn(server.url, async () => {
    await page.goto(server.url + '/login');
    await page.fill('input[name=email]', first);
    await page.fill('input[name=password]', password);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    if (new URL(page.url()).pathname !== '/') throw new Error('not signed in: ' + page.url());
  });
  return { server, browser, signIn };
}

// The axe-core violations of impact serious or critical on the page, one line each (where, and
// the failure's summary). axe-core runs through page.evaluate: the pages' policy blocks inline
// scripts, so a script tag of it would not run (nor should the policy be bypassed, since the
// pages are watched for violations); an evaluation from the driver is outside the page's policy.
// Its rule that a control's name holds its visible text is off by default; the pages keep to it,
// so it is on. In dark only the colour rules run: the scheme changes colours, not the document or
// its layout, and the same page in light has had every rule.
let axeSource = null;
// `context` is axe-core's: the whole document, or { include, exclude } of selectors.
export async function axeFindings(page, scheme, context = null) {
  axeSource ??= fs.readFileSync(createRequire(path.join(SOURCE_DIR, 'tests/package.json')).resolve('axe-core/axe.min.js'),
    'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  // A confirmation fades out 10 s after it is shown (and is then removed): one that began to fade,
  // or went, while the scan ran was measured mid-fade, its contrast that of text on its way out.
  // What `context` includes may have gone before the scan began: nothing of it to measure.
  const results = await page.evaluate(async ([dark, context]) => {
    let found;
    try {
      found = await window.axe.run(context ?? document, dark
        ? { resultTypes: ['violations'], runOnly: ['color-contrast', 'link-in-text-block'] }
        : { resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } });
    } catch (e) {
      if (context?.include && /No elements found for include/.test(String(e))) return { violations: [] };
      throw e;
    }
    const fading = (n) => {
      if (n.target.length !== 1) return false;
      const el = document.querySelector(n.target[0]);
      return !el || el.closest('.fading') !== null;
    };
    for (const v of found.violations) {
      if (v.id === 'color-contrast') v.nodes = v.nodes.filter((n) => !fading(n));
    }
    found.violations = found.violations.filter((v) => v.nodes.length > 0);
    return found;
  }, [scheme === 'dark', context]);
  const found = [];
  for (const v of results.violations) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    const where = v.nodes.slice(0, 3)
      .map((n) => n.target.join(' ') + (n.failureSummary ? ` (${n.failureSummary.replace(/\s+/g, ' ')})` : ''));
    found.push(`axe ${v.id} [${v.impact}]: ${where.join('; ')}`);
  }
  return found;
}
