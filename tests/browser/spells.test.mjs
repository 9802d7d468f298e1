// Recorded audio through a busy server's spells: Chromium's fake microphone against a real server
// that keeps 64 connections (its limit of open files is 128). During a spell the routes the server
// runs at once (three quarters of its connections) are agenda requests that wait for a calendar
// feed which does not answer, the other connections hold requests whose header has begun and does
// not end, and newcomers of the same kinds keep coming, so that a connection of the page is let go
// as soon as it idles: the page's requests get the server's own busy answer (503, Retry-After: 5). Chunks of 3 s, at a desktop (1366×900,
// light) and a phone (390×844, dark) size; each scenario has a server of its own, as a spell takes
// a whole server. The cases:
// - three spells on a slow link (800 ms a request, 20 KB/s up: the queue falls behind), then
//   "Parar e transcrever": every chunk refused is tried again after the wait the server asked for,
//   the stop waits while chunks still get through (the link's throttle lifted once it is pressed,
//   so that the queue drains at once), and every recorded chunk is stored;
// - a stop pressed during a 30 s spell, right after "Salvar notas" was refused: the stop waits for
//   the notes and for the chunks through the spell (it does not give up while the server answers
//   busy, longer than the 20 s it gives a server that takes nothing), says how many chunks are on
//   their way, and every recorded chunk is stored (the throttle lifted once the stop is pressed);
//   the busy state is announced once, not at each retry;
// - a stop posted during a spell: "Pausar" is disabled while the stop waits, the stop is refused,
//   its reason stays, and the heading, the badge and the clock say this tab does not record; by
//   keyboard the microphone comes back, and after the spell every recorded chunk is stored.
import http from 'node:http';
import net from 'node:net';
import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { axeFindings, chromiumOrSkip, formPoster, keepSpoken, keepUploadTexts, launch, LOSS_TOLD, patient, sharedAccount,
  signUp, slowLink, startRecording, startServer, storedOf, until, watch } from './harness.mjs';

const LOOKS = [
  { viewport: { width: 1366, height: 900 }, colorScheme: 'light' },
  { viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
];
const BUSY = 'O servidor está ocupado agora. Tente de novo em alguns segundos.';
// The connections the server keeps (src/web/crowd.cpp).
const CONNECTIONS = 64;
// How often a spell sends a newcomer, which takes the place of a connection left idle.
const SQUEEZE_MS = 250;
// The routes the server runs at once: three quarters of its connections, the rest kept for
// requests still coming and newcomers (src/web/server.cpp).
const UNDER_WAY = CONNECTIONS - CONNECTIONS / 4;
// The routes of one account the server runs at once (all its sessions together); the next is
// answered 429 at once. A spell's held requests come from as many accounts as fill the routes
// under way, and one more.
const PER_ACCOUNT = 16;
const ACCOUNTS = Math.ceil(UNDER_WAY / PER_ACCOUNT) + 1;

const browser = await launch(await chromiumOrSkip(), { still: true });
after(() => browser.close());

// A calendar feed that answers at once, or, while it holds, not until it is released.
async function heldFeed() {
  const body = 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tallyroom tests//EN\r\nEND:VCALENDAR\r\n';
  let held = null;
  const server = http.createServer((req, res) => {
    const answer = () => {
      res.writeHead(200, { 'Content-Type': 'text/calendar' });
      res.end(body);
    };
    if (held) held.push(answer);
    else answer();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  after(() => {
    server.closeAllConnections();
    server.close();
  });
  return {
    url: `http://127.0.0.1:${server.address().port}/parada.ics`,
    hold() { held ||= []; },
    release() {
      const waiting = held || [];
      held = null;
      waiting.forEach((answer) => answer());
    },
  };
}

// A server with room for CONNECTIONS connections, an account that records, accounts whose agendas
// read a held feed, and its spells.
async function busyServer() {
  const feed = await heldFeed();
  const server = await startServer({ TALLYROOM_CHUNK_SECONDS: '3', TALLYROOM_CALENDAR_ALLOW_PRIVATE: '1',
    TALLYROOM_CALENDAR_TIMEOUT_MS: '120000' }, { connections: CONNECTIONS });
  after(() => server.stop());
  const port = Number(new URL(server.url).port);
  // One account for the cases, signed up once.
  const signedIn = sharedAccount(browser, server.url);
  const cookieOf = (state) => state.cookies.map((c) => `${c.name}=${c.value}`).join('; ');
  // The cookies of ACCOUNTS accounts besides the one that records, each with the feed among its
  // calendars.
  const cookies = (async () => {
    const all = [];
    while (all.length < ACCOUNTS) {
      const context = await browser.newContext();
      const page = await context.newPage();
      await signUp(page, server.url);
      await page.goto(server.url + '/calendar/connections');
      const post = await formPoster(context, page, server.url);
      await post('/calendar/connections', { kind: 'ics', label: 'Agenda parada', address: feed.url });
      all.push(cookieOf(await context.storageState()));
      await context.close();
    }
    return all;
  })();
  let day = 0;
  // A connection whose request stays under way: the agenda of a day not asked for before (so no
  // read is shared or cached), waiting for the held feed. One refused goes at once, leaving the
  // server's few places for refusals being answered to the page.
  const take = (cookie) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.once('data', (d) => { if (String(d).startsWith('HTTP/1.1 503')) socket.destroy(); });
    const date = new Date(Date.UTC(2031, 0, 1) + 86400000 * day++).toISOString().slice(0, 10);
    socket.write(`GET /calendar?view=day&date=${date} HTTP/1.1\r\nHost: x\r\nCookie: ${cookie}\r\n\r\n`);
    return socket;
  };
  // A connection whose request never comes whole: its header begun, never ended. It keeps its
  // place against newcomers of its own address (only an idle one gives way to them) until the
  // header's time is up.
  const begun = () => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.once('data', (d) => { if (String(d).startsWith('HTTP/1.1 503')) socket.destroy(); });
    socket.write('GET /health HTTP/1.1\r\nHost: x\r\n');
    return socket;
  };
  // Whether a newcomer gets the busy answer now.
  const busyNow = () => new Promise((resolve) => {
    let got = '';
    const socket = net.connect(port, '127.0.0.1', () => socket.write('GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    socket.on('data', (d) => { got += d; });
    socket.on('close', () => resolve(got.startsWith('HTTP/1.1 503')));
    socket.on('error', () => resolve(false));
  });
  return {
    server,
    signedIn,
    stored: storedOf(server),
    // Resolves once the accounts that the spells' requests come from are signed up: a case begins
    // to record only then, so that its spell begins as soon as it records.
    ready: cookies.then(() => {}),
    // Begins a spell; resolves, once a newcomer gets the busy answer, with `end`, which ends it,
    // and `newcomers(n)`, which resolves once the spell has sent n more newcomers (or ended).
    async spell() {
      const all = await cookies;
      let next = 0;
      const taken = () => take(all[next++ % all.length]);
      feed.hold();
      const sockets = Array.from({ length: CONNECTIONS }, (_, i) => (i < UNDER_WAY ? taken() : begun()));
      let waits = [];  // { at: the count of sockets awaited, resolve }; null once ended
      let squeezed = 0;
      const squeeze = setInterval(() => {
        sockets.push(squeezed++ % 4 === 0 ? taken() : begun());
        waits.filter((w) => sockets.length >= w.at).forEach((w) => w.resolve());
        waits = waits.filter((w) => sockets.length < w.at);
      }, SQUEEZE_MS);
      const end = () => {
        clearInterval(squeeze);
        feed.release();
        sockets.forEach((s) => s.destroy());
        waits.forEach((w) => w.resolve());
        waits = null;
      };
      const newcomers = (n) => new Promise((resolve) => waits ? waits.push({ at: sockets.length + n, resolve }) : resolve());
      // A spell that never makes the server busy ends at once, so the file fails instead of
      // squeezing until its time limit.
      await until(busyNow, 'the server busy').catch((e) => {
        end();
        throw e;
      });
      return { end, newcomers };
    },
  };
}

// A point that `n` cases meet: each arrives once (also when it fails before), and `all` resolves
// once the last has.
function meeting(n) {
  let open;
  const all = new Promise((resolve) => { open = resolve; });
  let count = 0;
  return {
    all,
    arrive() {
      if (++count === n) open();
      return all;
    },
  };
}

// The link once its throttle is lifted: the queue it made drains as fast as the server takes it.
const FAST = { latency: 0 };

// The spell lengths and gaps are the scenario itself, not waits for something.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A signed-in page of its own context in the given look and on the given link (which `setLink`
// sets again), watched for script errors, with every text of the upload line in
// `window.uploadTexts`; once the busy server is ready for its spells.
async function open(busy, look, link) {
  await busy.ready;
  const context = await browser.newContext({ ...look, storageState: await busy.signedIn() });
  const texts = await keepUploadTexts(context);
  await keepSpoken(context);
  // Every text of the notes' save state, in order.
  await context.addInitScript(() => {
    window.saveTexts = [];
    new MutationObserver(() => {
      const el = document.querySelector('[data-save-state]');
      if (el && el.textContent !== window.saveTexts[window.saveTexts.length - 1]) window.saveTexts.push(el.textContent);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const page = await context.newPage();
  const problems = watch(page);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
  const setLink = await slowLink(page, link);
  return { context, page, problems, dialogs, setLink, texts };
}

// A new meeting recording from its start panel, with a chunk stored.
const recording = (busy, page, title) => startRecording(page, busy.server.url, busy.stored.chunks, title);

// Presses "Parar e transcrever" and gives the number of chunks the page recorded: the numbers it
// has given out, the last (cut by the stop) included. app.js keeps its uploaders in a top-level
// `const`, which the page's scripts share.
const stopAndCount = (page) => page.evaluate(() => {
  const panel = document.querySelector('[data-capture]');
  panel.querySelector('[data-stop]').click();
  return uploaders.get(panel.dataset.captureId).next;
});

// How long each chunk answered busy waited before it was sent again, in ms, from the browser's own
// times of the requests (the test process may hear of them late).
async function retriesAfterBusy(uploads) {
  const last = new Map();
  const waited = [];
  for (const r of uploads) {
    const seq = r.url().split('/').pop();
    const before = last.get(seq);
    if (before && (await before.response())?.status() === 503) {
      const t = before.timing();
      // From the busy answer's head, which the page may read while a slow link still carries the
      // rest of the exchange.
      waited.push(Math.round(r.timing().startTime - (t.startTime + t.responseStart)));
    }
    last.set(seq, r);
  }
  return waited;
}

const storedNumbers = async (busy, m) =>
  (await busy.stored.one(`SELECT group_concat(seq) AS seqs FROM (SELECT seq FROM audio_chunks
    WHERE meeting_id = ${busy.stored.quoted(m.id)} ORDER BY seq)`)).seqs?.split(',').map(Number) ?? [];
const upTo = (n) => Array.from({ length: n }, (_, i) => i);

const threeSpells = await busyServer();
const afterThree = meeting(LOOKS.length);
// Three spells of 6 s, 4 s apart, once both cases record.
const threeDone = afterThree.all.then(async () => {
  for (let i = 0; i < 3; i++) {
    if (i) await pause(4000);
    const { end } = await threeSpells.spell();
    await pause(6000);
    end();
  }
});

const notesFirst = await busyServer();
const notesReady = meeting(LOOKS.length);
const notesSeen = meeting(LOOKS.length);
// One spell of 30 s at least, once both cases record, until both have seen what it made them say.
const notesSpell = notesReady.all.then(() => notesFirst.spell());
const notesBegun = notesSpell.then(() => Date.now());
const notesDone = notesSpell.then(async ({ end }) => {
  await Promise.all([pause(30000), notesSeen.all]);
  end();
});

const refusedStop = await busyServer();
const refusedHeld = meeting(LOOKS.length);
const refusedSeen = meeting(LOOKS.length);
// One spell, from when both cases' stops are ready to be posted until both have seen them refused.
const refusedSpell = refusedHeld.all.then(() => refusedStop.spell());
const refusedDone = Promise.all([refusedSpell, refusedSeen.all]).then(([{ end }]) => end());

const cases = LOOKS.flatMap((look) => {
  const size = `${look.viewport.width} px, ${look.colorScheme}`;
  return [
    {
      name: `three busy spells and a stop leave every recorded chunk stored (${size})`,
      async run(t) {
        let arrived = false;
        try {
          const { context, page, problems, dialogs, setLink } = await open(threeSpells, look, { latency: 800, up: 20 * 1024 });
          const uploads = [];
          page.on('request', (r) => { if (/\/chunks\/\d+$/.test(r.url())) uploads.push(r); });
          const m = await recording(threeSpells, page, 'Três picos');
          arrived = true;
          afterThree.arrive();
          await threeDone;

          const recorded = await stopAndCount(page);
          await setLink(FAST);
          await page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });
          const stored = await storedNumbers(threeSpells, m);
          const waited = await retriesAfterBusy(uploads);
          t.diagnostic(`chunks recorded ${recorded}, stored ${stored.length}; waits after a busy answer (ms): ${waited.join(', ')}`);
          assert.deepEqual(stored, upTo(recorded), 'every recorded chunk stored');
          assert.ok(waited.length > 0, 'some chunk met a spell');
          assert.ok(waited.every((ms) => ms >= 4500), `each busy chunk waited the 5 s asked for: ${waited.join(', ')}`);
          assert.deepEqual(dialogs, []);
          assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
          await context.close();
        } finally {
          if (!arrived) afterThree.arrive();
        }
      },
    },
    {
      name: `a stop during a spell, right after the notes were refused, waits for them and for every chunk (${size})`,
      async run(t) {
        let [ready, seen] = [false, false];
        try {
          const { context, page, problems, dialogs, setLink, texts } = await open(notesFirst, look, { latency: 800, up: 20 * 1024 });
          const m = await recording(notesFirst, page, 'Notas e trechos no pico');
          ready = true;
          notesReady.arrive();
          await notesSpell;
          // What is said and spoken from the spell's start on.
          const spokenFrom = (await page.evaluate(() => window.spoken)).length;
          // The notes are refused once the spell has taken the page's idle connections too: until
          // then a save may still get through on one of them, and then a few more words are typed
          // and saved, the save states counted from the save that is refused.
          const saveTexts = () => page.evaluate(() => window.saveTexts);
          let sentence = 'Última frase, escrita no pico.';
          let savesFrom = (await saveTexts()).length;
          await page.focus('[data-autosave]');
          await page.keyboard.type(sentence);
          await until(async () => {
            await page.click('[data-autosave-form] button[type=submit]');
            const outcome = await until(async () => (await saveTexts()).slice(savesFrom).find((s) => s.startsWith(BUSY) || s.startsWith('Salvo às')),
              'the notes refused or saved');
            if (outcome.startsWith(BUSY)) return true;
            savesFrom = (await saveTexts()).length;
            await page.keyboard.type(' Mais.');
            sentence += ' Mais.';
            return false;
          }, 'the notes refused as busy', { every: 0 });

          const recorded = await stopAndCount(page);
          await setLink(FAST);
          const stopped = page.waitForURL(/\?ok=stopped$/, { timeout: patient(240000) });
          const shown = await page.evaluate(() => [document.querySelector('[data-stop]').textContent,
            document.querySelector('[data-rec-label]').textContent, document.querySelector('.page-head .badge').textContent.trim(),
            document.querySelector('[data-capture] [data-elapsed]').dataset.state, document.querySelector('[data-pause]').disabled]);
          const clockAt = await page.textContent('[data-capture] [data-elapsed]');
          await page.waitForTimeout(2500);
          const clockLater = await page.textContent('[data-capture] [data-elapsed]');
          // 25 s into the spell: what the page said and spoke so far.
          await pause(Math.max(0, (await notesBegun) + 25000 - Date.now()));
          const spoken = (await page.evaluate(() => window.spoken)).slice(spokenFrom);
          const saves = (await page.evaluate(() => window.saveTexts)).slice(savesFrom);
          seen = true;
          notesSeen.arrive();
          await stopped;
          // Nothing of the page after the stop is read: it reloads itself once the meeting is
          // processed. What its upload line showed, and the recording page's before it, is kept.
          const stored = await storedNumbers(notesFirst, m);
          t.diagnostic(`chunks recorded ${recorded}, stored ${stored.length}; spoken in the spell: ${JSON.stringify(spoken)}; ` +
            `save states: ${JSON.stringify(saves)}`);
          assert.deepEqual(stored, upTo(recorded), 'every recorded chunk stored');
          assert.equal(await notesFirst.stored.notes(m.id), sentence);
          assert.match(shown[0], /^(Enviando \d+ trechos?|Salvando as notas)…$/);
          assert.deepEqual(shown.slice(1), ['Parando…', '■ Parando…', 'stopping', true]);
          assert.equal(clockLater, clockAt, 'the clock stands at the press');
          assert.ok(texts.length > 0, 'the upload line\'s texts kept');
          assert.ok(!texts.some((s) => LOSS_TOLD.test(s)), `no loss told, none was: ${texts.join(' | ')}`);
          assert.ok(spoken.filter((s) => /^Envio falhou/.test(s)).length <= 1, `the retries spoken once: ${JSON.stringify(spoken)}`);
          assert.ok(saves.filter((s) => s === 'Salvando…').length <= 1,
            `the busy notes' state stands through their retries: ${JSON.stringify(saves)}`);
          assert.deepEqual(dialogs, []);
          assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
          await context.close();
        } finally {
          if (!ready) notesReady.arrive();
          if (!seen) notesSeen.arrive();
        }
      },
    },
    {
      name: `a stop posted during a spell is refused, keeps its reason and says everywhere that this tab does not record; nothing is lost (${size})`,
      async run() {
        let [held, seen] = [false, false];
        try {
          const { context, page, problems, dialogs, texts: shownTexts } = await open(refusedStop, look, { latency: 400 });
          const m = await recording(refusedStop, page, 'Parada recusada');
          // The page's requests under way. A connection whose request was under way as the spell
          // began keeps its place, and once answered it is idle until the spell's next newcomer
          // takes that place: a stop sent on it meanwhile would be served.
          const underway = new Set();
          page.on('request', (r) => underway.add(r));
          page.on('requestfinished', (r) => underway.delete(r));
          page.on('requestfailed', (r) => underway.delete(r));
          // The stop's post is held in the browser until the spell has begun and the page's other
          // requests have been answered, and a newcomer has come since: it meets the spell.
          await page.route('**/capture/stop', async (route) => {
            held = true;
            refusedHeld.arrive();
            const { newcomers } = await refusedSpell;
            const others = () => [...underway].filter((r) => !r.url().endsWith('/capture/stop'));
            await until(() => others().length === 0,
              () => `the page's other requests answered (under way: ${others().map((r) => `${r.method()} ${r.url()}`).join(', ')})`);
            await newcomers(2);
            await route.continue();
          });
          await page.click('[data-stop]');
          assert.deepEqual(await page.evaluate(() => [document.querySelector('[data-stop]').getAttribute('aria-disabled'),
            document.querySelector('[data-pause]').disabled, document.querySelector('[data-rec-label]').textContent]),
          ['true', true, 'Parando…'], 'the stop waits, "Pausar" disabled');
          // A stop that got through moves the page on: said at once, not waited out.
          await until(() => {
            if (/\?ok=stopped$/.test(page.url())) {
              // What the server answered of the stops and of the spell's agendas, for what let it through.
              const lines = refusedStop.server.logs().split('\n').filter((l) => /capture\/stop|"path":"\/calendar","status":[^5]/.test(l));
              assert.fail(`the stop was taken during the spell: ${shownTexts.join(' | ')}\n${lines.join('\n')}`);
            }
            return shownTexts.some((s) => s.startsWith(BUSY));
          }, 'the stop refused', { timeout: patient(120000) });
          seen = true;
          refusedSeen.arrive();
          const texts = await page.evaluate(() => window.uploadTexts);
          assert.ok(!texts.some((s) => LOSS_TOLD.test(s)), texts.join(' | '));
          const shown = () => page.evaluate(() => {
            const panel = document.querySelector('[data-capture]');
            const visible = (el) => !!el && !el.hidden && el.offsetParent !== null;
            return {
              heading: document.getElementById('rec-h').textContent.trim(),
              badge: document.querySelector('.page-head .badge').textContent.trim(),
              clock: panel.querySelector('[data-elapsed]').textContent,
              pause: panel.querySelector('[data-pause]').disabled,
              stop: [panel.querySelector('[data-stop]').disabled, panel.querySelector('[data-stop]').textContent],
              reconnect: visible(panel.querySelector('[data-reconnect]')),
              note: visible(panel.querySelector('[data-reconnect-note]')),
              focus: document.activeElement.matches('[data-stop]'),
              reason: panel.querySelector('[data-upload-state]').textContent.startsWith('O servidor está ocupado'),
            };
          });
          const refused = await shown();
          assert.deepEqual({ ...refused, clock: null }, {
            heading: 'Sem áudio nesta aba', badge: '○ Sem áudio nesta aba', clock: null, pause: false,
            stop: [false, '■ Parar e transcrever'], reconnect: true, note: true, focus: true, reason: true,
          });
          // The clock stands still over more than one of its ticks, and the reason stays.
          await page.waitForTimeout(2500);
          const later = await shown();
          assert.equal(later.clock, refused.clock, 'the clock stands still');
          assert.equal(later.reason, true, 'the reason stays');
          assert.deepEqual(await axeFindings(page, look.colorScheme), []);

          // By keyboard, from the stop back to "Reconectar microfone", once the spell is over.
          await page.unroute('**/capture/stop');
          await page.keyboard.press('Shift+Tab');
          await page.keyboard.press('Shift+Tab');
          assert.equal(await page.evaluate(() => document.activeElement.matches('[data-reconnect]')), true);
          await refusedDone;
          const from = await refusedStop.stored.chunks(m.id);
          await page.keyboard.press('Enter');
          await until(() => page.locator('[data-capture].streaming').count(), 'streaming again');
          const back = await shown();
          assert.deepEqual([back.heading, back.badge, back.reconnect, back.note], ['Gravando', '● Gravando', false, false]);
          assert.equal(await page.evaluate(() => document.activeElement.id), 'rec-h', 'the focus on the panel heading');
          assert.deepEqual(await axeFindings(page, look.colorScheme), []);
          await until(async () => (await refusedStop.stored.chunks(m.id)) >= from + 2, 'chunks after the reconnection');

          const recorded = await stopAndCount(page);
          await page.waitForURL(/\?ok=stopped$/);
          assert.deepEqual(await storedNumbers(refusedStop, m), upTo(recorded), 'every recorded chunk stored');
          assert.deepEqual(dialogs, []);
          assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
          await context.close();
        } finally {
          if (!held) refusedHeld.arrive();
          if (!seen) refusedSeen.arrive();
        }
      },
    },
  ];
});

describe('recorded audio through a busy server\'s spells', { concurrency: true }, () => {
  for (const c of cases) it(c.name, { timeout: patient(270000) }, c.run);
});
