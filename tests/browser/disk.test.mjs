// What a person sees of a disk in trouble, in a real browser: the settings and diagnostics pages
// saying that the automatic copies fail (the worker's copy finds its directory taken by a file),
// at a desktop and a phone size, light and dark, laid out within the page, reachable by keyboard
// and with nothing for axe-core; and the recording panel's upload line giving the server's own
// reason for a chunk it could not keep (a full disk) while the browser sends it again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  axeFindings, chromiumOrSkip, draftMeeting, keepUploadTexts, launch, sharedAccount, signUp, startServer, until, watch,
} from './harness.mjs';

const FAILING = 'As cópias automáticas do banco estão falhando desde ';
const FULL = 'O áudio não foi salvo: O disco do servidor está cheio. O navegador tenta de novo.';
const SIZES = [{ width: 1366, height: 900 }, { width: 390, height: 844 }];

// A data directory whose "backups" is a file: every copy of the worker (on, here) fails.
const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tallyroom-disk-'));
fs.writeFileSync(path.join(dataDir, 'backups'), 'não é um diretório');
const chromium = await chromiumOrSkip();
const server = await startServer({ TALLYROOM_DATA_DIR: dataDir, TALLYROOM_CHUNK_SECONDS: '1' });
const browser = await launch(chromium).catch(async (e) => {
  await server.stop();
  throw e;
});
after(async () => {
  await browser.close();
  await server.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
});
const account = sharedAccount(browser, server.url);

test('the settings and diagnostics pages say the copies fail, at both sizes, light and dark', async () => {
  for (const size of SIZES) {
    for (const colorScheme of ['light', 'dark']) {
      const look = `${size.width}px ${colorScheme}`;
      const context = await browser.newContext({ viewport: size, colorScheme, storageState: await account() });
      const page = await context.newPage();
      const problems = watch(page);
      for (const where of ['/settings', '/diagnostics']) {
        const failing = page.locator('p.warn-text', { hasText: FAILING });
        await until(async () => {
          await page.goto(server.url + where);
          return (await failing.count()) === 1;
        }, `${where} to say the copies fail (${look})`);
        assert.match(await failing.innerText(), /desde \S+ \d\d\/\d\d \d\d:\d\d: o registro do servidor diz por quê\.$/, look);
        assert.equal(await page.locator('p.hint', { hasText: 'Cópia automática diária do banco: nenhuma guardada.' }).count(), 1, look);
        assert.equal(await page.getByText('a primeira sai em até uma hora').count(), 0, look);
        assert.match(await page.locator('p.hint', { hasText: 'Espaço livre no disco dos dados: ' }).innerText(),
          /^Espaço livre no disco dos dados: \d+(,\d)? (bytes|KB|MB|GB|TB)\.$/, look);
        // Within the page's width, the whole line in view once scrolled to.
        await failing.scrollIntoViewIfNeeded();
        const box = await failing.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= size.width, `${where} ${look}: ${JSON.stringify(box)}`);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${where} ${look} scrolls sideways`);
        assert.deepEqual(await axeFindings(page, colorScheme), [], `${where} ${look}`);
      }
      // By keyboard: from the top of the diagnostics page, Tab reaches the way back to the settings.
      await page.goto(server.url + '/diagnostics');
      let reached = false;
      for (let i = 0; i < 40 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate(() => document.activeElement?.getAttribute('href') === '/settings'
          && document.activeElement.textContent.includes('Ajustes') && document.activeElement.closest('main') !== null);
      }
      assert.ok(reached, `the link back to the settings by keyboard (${look})`);
      assert.deepEqual(problems, [], look);
      await context.close();
    }
  }
});

test('the upload line gives the server\'s reason for a chunk the disk had no room for, and the chunk goes again', async () => {
  const context = await browser.newContext({ viewport: SIZES[1] });
  await keepUploadTexts(context);
  const page = await context.newPage();
  const problems = watch(page);
  await signUp(page, server.url);
  const m = await draftMeeting(page, server.url, 'Gravação com o disco cheio');
  let refused = 0;
  await page.route('**/capture/*/chunks/*', (route) => {
    if (refused >= 2) return route.continue();
    refused += 1;
    return route.fulfill({ status: 503, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ error: FULL }) });
  });
  await page.goto(server.url + m.path);
  await page.check('[data-consent-box]');
  await page.click('[data-start]');
  await until(() => page.locator('[data-capture].streaming').count(), 'recording');
  await until(async () => (await page.evaluate(() => window.uploadTexts)).some((t) => t.startsWith(FULL + ' ')),
    async () => `the reason in the upload line (${JSON.stringify(await page.evaluate(() => window.uploadTexts))})`);
  const stored = async () => (await server.sql(`SELECT count(*) AS n FROM audio_chunks WHERE meeting_id = '${m.id}'`))[0].n;
  await until(async () => (await stored()) >= 1, 'the refused chunk stored once the server takes it');
  const seqs = await server.sql(`SELECT seq FROM audio_chunks WHERE meeting_id = '${m.id}' ORDER BY seq`);
  assert.equal(seqs[0].seq, 0, 'the first chunk, refused twice, is the one stored first');
  assert.deepEqual(problems.filter((p) => !/503/.test(p)), []);
  await page.click('[data-stop]');
  await context.close();
});
