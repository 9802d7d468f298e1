// A recording from Chromium's fake microphone against the real server (1-second chunks): ordered
// uploads of 16 kHz WAV chunks, a 500 retried after the back-off, a 409 (its number taken by other
// bytes) sent again under the next free number, pause and resume, a reload and reconnect, the stop
// with its drain, the page that reaches review on its own, and the published note's print and copy
// buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, watch, signUp, until, computed, keepUploadTexts } from './harness.mjs';

// The worker is off: the test runs the jobs itself, so a page can be seen waiting for them.
const { server, browser } = await serverAndBrowser({ TALLYROOM_CHUNK_SECONDS: '1', TALLYROOM_WORKER: '0' });

// Runs the queued jobs until the meeting's status.json satisfies `done` (each run may queue the
// next step).
async function jobsUntil(page, address, done) {
  let last = null;
  for (let run = 0; run < 5; run++) {
    await server.runJobs();
    last = await (await page.request.get(address + '/status.json', { headers: { accept: 'application/json' } })).json();
    if (done(last)) return last;
  }
  throw new Error(`still ${JSON.stringify(last)} after five runs of the jobs`);
}

// What the first test leaves for the second: the signed-in context and the meeting in review.
let reviewed = null;

// The WAV header of a chunk, field by field.
function wavHeader(b) {
  return {
    riff: b.toString('latin1', 0, 4), size: b.readUInt32LE(4), wave: b.toString('latin1', 8, 12),
    fmt: b.toString('latin1', 12, 16), fmtSize: b.readUInt32LE(16), pcm: b.readUInt16LE(20), channels: b.readUInt16LE(22),
    rate: b.readUInt32LE(24), byteRate: b.readUInt32LE(28), align: b.readUInt16LE(32), bits: b.readUInt16LE(34),
    data: b.toString('latin1', 36, 40), dataSize: b.readUInt32LE(40),
  };
}

test('a recording uploads ordered WAV chunks, survives a 500 and a 409, stops and reaches review', async (t) => {
  const context = await browser.newContext();
  await keepUploadTexts(context);
  const page = await context.newPage();
  const problems = watch(page);
  await signUp(page, server.url);
  await page.fill('.new-note input[name=title]', 'Gravação de teste');
  await Promise.all([page.waitForNavigation(), page.click('.new-note button[type=submit]')]);
  const address = server.url + new URL(page.url()).pathname;
  await page.goto(address);
  if (!(await page.locator('[data-start-form]').count())) assert.fail('the meeting page has no recording panel');

  const uploads = [];
  let failed = false;
  let clashed = false;
  await page.route('**/capture/*/chunks/*', async (route) => {
    const req = route.request();
    const entry = { path: new URL(req.url()).pathname, seq: Number(req.url().split('/').pop()), at: Date.now(), headers: req.headers(), body: req.postDataBuffer() };
    uploads.push(entry);
    if (entry.seq === 1 && !failed) {
      failed = true;
      entry.status = 500;
      return route.fulfill({ status: 500, contentType: 'text/plain', body: 'falha simulada' });
    }
    if (entry.seq === 2 && !clashed) {
      // Other bytes under the same number first, so that the server itself refuses this chunk.
      clashed = true;
      const other = Buffer.from(entry.body);
      other[other.length - 1] ^= 0xff;
      const put = await page.request.put(req.url(), {
        data: other,
        headers: { 'content-type': 'audio/wav', 'x-csrf-token': entry.headers['x-csrf-token'], 'x-offset-ms': entry.headers['x-offset-ms'] },
      });
      assert.equal(put.status(), 201);
    }
    const res = await route.fetch();
    entry.status = res.status();
    entry.answer = await res.text();
    return route.fulfill({ response: res });
  });

  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  await until(() => page.locator('[data-capture].streaming').count(), 'recording panel attached');
  const csrf = await page.getAttribute('[data-capture]', 'data-csrf');
  const captureId = await page.getAttribute('[data-capture]', 'data-capture-id');
  assert.equal(await computed(page, '[data-reconnect-note]', 'display'), 'none');
  await until(() => uploads.filter((u) => u.status === 201).length >= 5, 'five chunks stored');
  const texts = await page.evaluate(() => window.uploadTexts);

  // Strictly in order: the failed chunk is sent again before any later one, and the chunk whose
  // number holds other bytes goes again at once, the same audio at the same time, under the next
  // number that no chunk holds (a later chunk may be queued with the one after the server's).
  assert.deepEqual(uploads.slice(0, 4).map((u) => [u.seq, u.status]), [[0, 201], [1, 500], [1, 201], [2, 409]]);
  const retry = uploads[2].at - uploads[1].at;
  assert.ok(retry >= 1900, `retried after ${retry} ms`);
  assert.equal(JSON.parse(uploads[3].answer).error, 'Esse trecho já chegou com outro conteúdo.');
  assert.equal(uploads[4].status, 201);
  assert.ok(uploads[4].seq > 2 && uploads[4].body.equals(uploads[3].body), `the refused chunk sent again as ${uploads[4].seq}`);
  assert.equal(uploads[4].headers['x-offset-ms'], uploads[3].headers['x-offset-ms']);
  assert.ok(texts.some((s) => s.startsWith('Envio falhou. Tentando de novo (')), texts.join(' | '));
  assert.equal(texts.some((s) => /recusado|não chegou/.test(s)), false, texts.join(' | '));
  // Every number once, none skipped, 2 being the refused one's: on a loaded machine more chunks
  // may wait behind the refused one than the one after it, and some may still be on their way.
  const numbers = () => [...uploads.filter((u) => u.status === 201).map((u) => u.seq), 2].sort((a, b) => a - b);
  await until(() => numbers().every((n, i) => n === i), () => `every number once, none skipped: ${numbers().join(', ')}`);

  for (const u of uploads) {
    assert.match(u.headers['content-type'], /^audio\/wav/);
    assert.equal(u.headers['x-csrf-token'], csrf);
    assert.match(u.headers['x-offset-ms'], /^\d+$/);
    assert.equal(u.path, `${new URL(address).pathname}/capture/${captureId}/chunks/${u.seq}`);
    const h = wavHeader(u.body);
    const n = h.dataSize / 2;
    assert.deepEqual(h, {
      riff: 'RIFF', size: 36 + 2 * n, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, pcm: 1, channels: 1, rate: 16000,
      byteRate: 32000, align: 2, bits: 16, data: 'data', dataSize: 2 * n,
    }, `chunk ${u.seq}`);
    assert.ok(n > 0 && u.body.length === 44 + 2 * n, `chunk ${u.seq} length`);
  }
  // Each chunk starts where the previous one ended.
  const first = uploads.filter((u) => u.status === 201).slice(0, 4);
  for (let i = 1; i < first.length; i++) {
    const prev = first[i - 1];
    assert.equal(Number(first[i].headers['x-offset-ms']),
      Number(prev.headers['x-offset-ms']) + Math.round((prev.body.length - 44) / 2 / 16), `offset of chunk ${first[i].seq}`);
  }

  // Pause flushes the partial chunk and turns the panel to the paused colours; resume goes on.
  await page.click('[data-pause]');
  await until(() => page.locator('[data-capture][data-state="paused"]').count(), 'paused');
  assert.equal(await page.textContent('[data-pause]'), 'Retomar');
  assert.equal(await computed(page, '.recording.paused', 'border-top-color'), await computed(page, ':root', '--warn')
    .then((hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`));
  const beforeResume = Math.max(...uploads.map((u) => u.seq));
  await page.click('[data-pause]');
  await until(() => page.locator('[data-capture][data-state="recording"]').count(), 'resumed');
  await until(() => uploads.some((u) => u.seq > beforeResume && u.status === 201), 'a chunk after resuming');

  // A reload loses the recorder: the leave-page guard asks first, then the panel offers to reconnect.
  const asked = [];
  page.on('dialog', (d) => { asked.push(d.type()); d.accept(); });
  await page.reload();
  assert.deepEqual(asked, ['beforeunload']);
  assert.equal(await page.isVisible('[data-reconnect]'), true);
  assert.notEqual(await computed(page, '[data-reconnect-note]', 'display'), 'none');
  const beforeReconnect = Math.max(...uploads.map((u) => u.seq));
  await page.click('[data-reconnect]');
  await until(() => page.locator('[data-capture].streaming').count(), 'reconnected');
  assert.equal(await page.isVisible('[data-reconnect]'), false);
  await until(() => uploads.some((u) => u.seq > beforeReconnect && u.status === 201), 'a chunk after reconnecting');
  const afterReconnect = uploads.filter((u) => u.seq > beforeReconnect);
  assert.equal(afterReconnect[0].seq, beforeReconnect + 1, 'numbering goes on from the server\'s count');

  // Stop drains the queue, posts, and follows the answer to the meeting page.
  await Promise.all([page.waitForURL(/\?ok=stopped$/), page.click('[data-stop]')]);
  const stored = new Set(uploads.filter((u) => u.status === 201).map((u) => u.seq));
  stored.add(2);
  const status = await (await page.request.get(address + '/status.json', { headers: { accept: 'application/json' } })).json();
  assert.equal(status.total, stored.size);

  // The page polls and reloads itself once the jobs have made the draft.
  assert.equal(await page.locator('[data-poll]').count(), 1, 'the processing page polls');
  await page.evaluate(() => { window.sameDocument = true; });
  await jobsUntil(page, address, (s) => s.status === 'review');
  await until(() => page.locator('.draft-note').count(), 'review page', { every: 250 });
  assert.equal(await page.evaluate(() => window.sameDocument), undefined);
  assert.equal(new URL(page.url()).search, '', 'the reload leaves the stop\'s flash behind');
  assert.equal(await page.locator('.flash.ok').count(), 0);
  assert.deepEqual(problems, []);
  reviewed = { context, address };
});

test('a review page waiting for a regenerated section reloads itself when it is done', async (t) => {
  if (!reviewed) return t.skip('no meeting reached review');
  const page = await reviewed.context.newPage();
  const problems = watch(page);
  await page.goto(reviewed.address);
  const form = page.locator('form[action$="/regenerate"]').first();
  if (!(await form.count())) assert.fail('the review page has no section to regenerate');
  await Promise.all([page.waitForNavigation(), form.locator('button').click()]);
  assert.equal(await page.locator('[data-poll][data-regen="1"]').count(), 1, 'the page waits for the section');
  await page.evaluate(() => { window.sameDocument = true; });
  await jobsUntil(page, reviewed.address, (s) => s.status === 'review' && s.regenerating === 0);
  await until(async () => (await page.locator('[data-regen="1"]').count()) === 0, 'regeneration done');
  assert.equal(await page.evaluate(() => window.sameDocument), undefined);
  assert.equal(await page.locator('.draft-note').count(), 1);
  assert.deepEqual(problems, []);
  await page.close();
});

test('without scripts the review page\'s forms still post and come back', async (t) => {
  if (!reviewed) return t.skip('no meeting reached review');
  const context = await browser.newContext({ javaScriptEnabled: false });
  await context.addCookies(await reviewed.context.cookies());
  const page = await context.newPage();
  await page.goto(reviewed.address);
  const editor = page.locator('.section-edit form[action*="/sections/"]').first();
  if (!(await editor.count())) assert.fail('the review page has no section editor');
  await editor.locator('textarea[name=body]').fill('Texto revisado sem JavaScript.');
  await Promise.all([page.waitForNavigation(), editor.locator('button[type=submit]').click()]);
  assert.equal(new URL(page.url()).pathname, new URL(reviewed.address).pathname);
  assert.equal(await page.locator('.section-edit textarea[name=body]', { hasText: 'Texto revisado sem JavaScript.' }).count(), 1);
  await context.close();
});

test('the published note prints and copies', async (t) => {
  if (!reviewed) return t.skip('no meeting reached review');
  const { context, address } = reviewed;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(address);
  if (!(await page.locator('form[action$="/publish"]').count())) assert.fail('the review page has no publish form');
  await page.fill('form[action$="/publish"] input[name=new_folder]', 'Testes');
  await Promise.all([page.waitForNavigation(), page.click('form[action$="/publish"] button[type=submit]')]);
  if (!(await page.locator('[data-print]').count())) assert.fail('the published page is not built');

  await page.evaluate(() => { window.print = () => { window.printed = true; }; });
  assert.equal(await page.isVisible('[data-print]'), false, 'printing waits behind "Mais…"');
  await page.click('.toolbar .actions-more summary');
  assert.equal(await page.isVisible('[data-print]'), true);
  await page.click('[data-print]');
  assert.equal(await page.evaluate(() => window.printed), true);

  const copy = page.locator('.copy-note [data-copy]');
  await page.click('.copy-note summary');
  await copy.click();
  await until(async () => (await copy.textContent()) === 'Copiado', 'copied label');
  const markdown = await page.inputValue('.copy-note [data-copy-source]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), markdown);
  await until(async () => (await copy.textContent()) === 'Copiar a nota', 'label back');

  await page.emulateMedia({ media: 'print' });
  for (const sel of ['header.top', '.toolbar', 'form', '.copy-note', '#announce'])
    assert.equal(await computed(page, sel, 'display'), 'none', sel);
  assert.notEqual(await computed(page, 'article.note', 'display'), 'none');
  assert.deepEqual(problems, []);
});
