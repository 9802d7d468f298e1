// The three embedded assets as the server answers them: bytes, headers, size budgets, and the
// generated position classes of the agenda sheet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { SOURCE_DIR, BIN, startServer } from './harness.mjs';

if (!BIN || !fs.existsSync(BIN)) {
  console.log('assets test needs the tallyroom binary (argument or TALLYROOM_BIN)');
  process.exit(process.env.CI ? 1 : 77);
}

// Each file stays within its budget (the general sheet and the script grew with the layout of the
// settings, home and agenda pages, the agenda sheet with the month view for phones, then with the
// tables as cards, the toolbar's menu, the one-line banner of a phone and the reason of a refused
// form beside its field, the script with the now-line from the server's minute and the reason, then
// with keeping what is recorded and typed: the forms of a recording page posted in place, the
// notes saved before leaving and a stale save drawn beside the stored notes; then with telling a
// save made in place beside its form, the keys typed across a stale save kept and every refused
// page's own address in the history; then with what is typed surviving a slow link and a busy
// server: refused notes saves tried again and waited for, a refused stop told, a failed post told
// beside its form; then with recorded audio never lost at the edges: the chunks kept in the
// browser's storage and sent after a reload, numbered so that none collides, retried when the
// server asks, drained while they get through, the audio that did not reach the server told, and a
// tab that sends no audio saying so; then with the busiest pages at home on a phone: the week from
// today in a grid that scrolls both ways, a block's whole title at a tap, the way back from a cited
// passage, a confirmation set where the post came back and fading, rows laid out alike, and notes
// saved while the typing goes on; then with a recording having one tab and one account: the kept
// chunks under their account and for a day, one tab sending a capture and taking it over from
// another, a recording ended elsewhere closing the microphone, the sign-out that sends the audio
// first or asks, and the stop waiting for the queue through a busy server and counting it; then
// with audio kept through every hand: another account's answer proving nothing, a refused pause
// recording on, a stop that no key leaves, the audio recorded before a stop elsewhere sent on and
// told, spoken texts taking turns, and on a phone the review's tabs staying in reach; then with
// the microphone recorded from the press of a start or resume; then with every press kept: a stop
// kept in the browser until a later page posts it, a tab left to another account acting for
// nobody, and a state that stands in the recording panel with its way out).
const ASSETS = [
  { name: 'app.css', type: 'text/css; charset=utf-8', budget: 23552 },
  { name: 'app.js', type: 'text/javascript; charset=utf-8', budget: 98304 },
  { name: 'calendar.css', type: 'text/css; charset=utf-8', budget: 24576 },
];

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

test('each asset is served byte for byte with its type and public caching, without a session', async () => {
  for (const a of ASSETS) {
    const res = await fetch(server.url + '/assets/' + a.name);
    const body = Buffer.from(await res.arrayBuffer());
    const file = fs.readFileSync(path.join(SOURCE_DIR, 'assets', a.name));
    assert.equal(res.status, 200, a.name);
    assert.ok(body.equals(file), a.name + ' differs from the file');
    assert.equal(res.headers.get('content-type'), a.type, a.name);
    assert.equal(res.headers.get('cache-control'), 'public, max-age=300', a.name);
    assert.equal(res.headers.get('etag'), null, a.name);
    assert.equal(res.headers.get('last-modified'), null, a.name);
    assert.equal(res.headers.get('content-encoding'), null, a.name);
    assert.match(res.headers.get('content-security-policy') || '', /script-src 'self'/, a.name);
    assert.ok(file.length <= a.budget, `${a.name} is ${file.length} bytes, over its ${a.budget}`);
  }
});

test('HEAD of an asset answers the headers without the body', async () => {
  const res = await fetch(server.url + '/assets/app.js', { method: 'HEAD' });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('cache-control'), 'public, max-age=300');
  assert.equal((await res.arrayBuffer()).byteLength, 0);
});

test('an unknown asset is the not-found page', async () => {
  const res = await fetch(server.url + '/assets/nope.js');
  assert.equal(res.status, 404);
  assert.equal(res.headers.get('cache-control'), 'no-store');
});

test('the script is one strict-mode file that parses', () => {
  const file = path.join(SOURCE_DIR, 'assets', 'app.js');
  execFileSync(process.execPath, ['--check', file]);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /^(\/\/[^\n]*\n)*'use strict';/);
  assert.doesNotMatch(text, /\bimport\b|\brequire\(|innerHTML|setAttribute\(['"]style/);
});

test('the agenda sheet closes with the four generated position families', () => {
  const lines = fs.readFileSync(path.join(SOURCE_DIR, 'assets', 'calendar.css'), 'utf8').trimEnd().split('\n');
  const family = (n, rule) => Array.from({ length: n }, (_, i) => rule(i + 1)).join(' ');
  assert.deepEqual(lines.slice(-4), [
    family(96, (n) => `.r${n}{grid-row-start:${n}}`),
    family(96, (n) => `.s${n}{grid-row-end:span ${n}}`),
    family(12, (n) => `.c${n}{grid-column-start:${n}}`),
    family(12, (n) => `.w${n}{grid-column-end:span ${n}}`),
  ]);
});
