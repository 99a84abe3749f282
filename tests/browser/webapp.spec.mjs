// The development web app driven by Debian's chromium against a real helper on loopback: the
// only test in the project that calls the helper the way a web page must, through the
// browser's cross-origin rules. The helper and the development backend run with settings of
// their own in a temporary folder; the page is served by the backend on a free port that the
// helper is told to allow. Run by CTest (label "browser") with VANTRY_HELPER_BIN and
// VANTRY_DEV_BACKEND_BIN naming the built programs; pictures go to VANTRY_BROWSER_ARTIFACTS.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, readdirSync, rmSync, utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const HELPER = process.env.VANTRY_HELPER_BIN;
const BACKEND = process.env.VANTRY_DEV_BACKEND_BIN;
const ARTIFACTS = process.env.VANTRY_BROWSER_ARTIFACTS || join(tmpdir(), 'vantry-browser-artifacts');
const CHROMIUM = '/usr/bin/chromium';
const WAIT_MS = 15000;
// A 2 by 2 red PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12P4z8DAwMDAxMDAwMAAABIAAwJd7M4AAAAASUVORK5CYII=', 'base64');

const tmp = mkdtempSync(join(tmpdir(), 'vantry-browser-'));
// The settings live in a folder of their own: the helper keeps its settings folder out of
// reach of every file route, so the shared folders must not lie inside it.
const settingsFile = join(tmp, 'config', 'settings.json');
mkdirSync(join(tmp, 'config'));
const files = join(tmp, 'Files'), other = join(tmp, 'Other');
const env = { ...process.env, XDG_CONFIG_HOME: join(tmp, 'xdg'), HOME: tmp,
  VANTRY_INTERNET_PROBES: '', VANTRY_UPDATE_MANIFEST: '' };
const procs = [];
let browser, page, web, helperPort, cdp;
// problems: console errors, page errors, failed requests and error replies, which every test
// must leave empty unless it provoked them (allow()).
const seen = { preflights: [], problems: [], ranged: [] };

// Starts a program; wait(pattern) resolves with the first match of pattern in its output.
function start(bin, args) {
  const p = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  procs.push(p);
  let out = '', ended = null;
  const listeners = new Set();
  const poke = () => { for (const l of listeners) l(); };
  p.stdout.on('data', (d) => { out += d; poke(); });
  p.stderr.on('data', (d) => { out += d; poke(); });
  p.on('exit', (code) => { ended = code; poke(); });
  const wait = (pattern) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${bin}: no ${pattern} in:\n${out}`)), WAIT_MS);
    const check = () => {
      const m = pattern.exec(out);
      if (m) { clearTimeout(timer); listeners.delete(check); resolve(m); }
      else if (ended !== null) { clearTimeout(timer); reject(new Error(`${bin} ended (${ended}):\n${out}`)); }
    };
    listeners.add(check);
    check();
  });
  return { wait };
}
const helperCLI = (...args) => execFileSync(HELPER, ['-config', settingsFile, ...args], { env }).toString();
async function until(what, fn) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) {
      const said = await page?.textContent('#message').catch(() => '');
      throw new Error(`timed out waiting for ${what} (the page says: ${said})`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}
// Drops the problems that a test provoked on purpose; each pattern must have matched.
function allow(...patterns) {
  for (const re of patterns) {
    const before = seen.problems.length;
    seen.problems = seen.problems.filter((p) => !re.test(p));
    assert.ok(seen.problems.length < before, `expected a problem matching ${re}`);
  }
}
// Drops the refusals that a race the test cannot order may or may not provoke, each with the
// console's line for it.
function forgive(refusal) {
  const n = seen.problems.filter((p) => refusal.test(p)).length;
  let echoes = 0;
  seen.problems = seen.problems.filter((p) => !refusal.test(p)
    && !(/^console: Failed to load resource: .* 404/.test(p) && echoes++ < n));
}
const exactly = (text) => new RegExp(`^${text.replace(/[.()]/g, '\\$&')}$`);
const row = (name) => page.locator('#list tbody tr', { has: page.locator('.label', { hasText: exactly(name) }) });
const names = () => page.locator('#list tbody .label').allTextContents();
const choose = (name) => row(name).locator('input[type=checkbox]').check();
const open = (name) => row(name).locator('.label').click();
const message = () => page.textContent('#m-text');
const said = (re) => until(`the message ${re}`, async () => re.test(await message()));
const focusedRow = () => page.evaluate(() => document.activeElement.closest('#list tbody tr')?.querySelector('.label').textContent);
const chosenNames = () => page.locator('#list tbody tr.chosen .label').allTextContents();
// Opens a shared folder at its top and waits for its listing to be drawn anew, even when the
// page shows that folder already: the old crumbs are marked, and the new ones come with the list.
async function openRoot(name) {
  await page.evaluate(() => { for (const a of document.querySelectorAll('#crumbs a')) a.dataset.old = '1'; });
  await page.locator('#roots li .name', { hasText: exactly(name) }).click();
  await page.waitForFunction((n) => {
    const top = document.querySelector('#crumbs a[aria-current]');
    return top && !top.dataset.old && top.textContent === n;
  }, name);
}
const inFolder = (name) => page.waitForFunction((n) => document.querySelector('#crumbs [aria-current]').textContent === n, name);
async function openPath(...parts) {
  await openRoot('Files');
  for (const p of parts) await open(p);
  await inFolder(parts.at(-1) ?? 'Files');
}
// Sends keys ("Escape", "F2", "Shift+Delete") without waiting for the page between them.
const KEYS = { Escape: 27, Delete: 46, F2: 113 };
async function quickKeys(...keys) {
  const events = keys.flatMap((k) => {
    const key = k.replace(/^Shift\+/, '');
    const base = { key, code: key, windowsVirtualKeyCode: KEYS[key], modifiers: k.startsWith('Shift+') ? 8 : 0 };
    return [{ type: 'rawKeyDown', ...base }, { type: 'keyUp', ...base }];
  });
  await Promise.all(events.map((e) => cdp.send('Input.dispatchKeyEvent', e)));
}
// Drops files, made in the page from (name, type, base64 bytes), onto the listing.
async function dropFiles(list) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const { name, type, b64 } of list) {
      dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type }));
    }
    document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, list);
}
async function screenshots(name) {
  for (const [w, h] of [[1280, 800], [400, 760]]) {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: w, height: h });
      await page.screenshot({ path: join(ARTIFACTS, `webapp-${name}-${w}x${h}-${scheme}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 800 });
}

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  mkdirSync(files);
  mkdirSync(other);
  writeFileSync(join(files, 'notes.txt'), 'hello from the helper\n');
  // A folder to sort: names that only a numeric, case-blind order puts right, and sizes and
  // times that each order differently.
  const sorting = join(files, 'sorting');
  mkdirSync(join(sorting, 'zeta'), { recursive: true });
  for (const [name, size, day] of [['alpha.txt', 30, 3], ['Beta.txt', 10, 1], ['item9.txt', 20, 2], ['item10.txt', 40, 4]]) {
    writeFileSync(join(sorting, name), 'x'.repeat(size));
    utimesSync(join(sorting, name), new Date(2026, 0, day), new Date(2026, 0, day));
  }
  const backend = start(BACKEND, ['-dir', join(tmp, 'keys'), '-port', '0', '-web-port', '0']);
  const [, api] = await backend.wait(/on (http:\/\/127\.0\.0\.1:\d+\/api)\n/);
  [, web] = await backend.wait(/web app on (http:\/\/localhost:\d+)\//);
  const helper = start(HELPER, ['-config', settingsFile, '-api', api, '-allow-origin', web, '-background']);
  const [, port, code] = await helper.wait(/on http:\/\/127\.0\.0\.1:(\d+)\/\n[^]*Link code: (\S+)/);
  helperPort = Number(port);
  await until('the helper to fetch the signing key', async () =>
    (await (await fetch(`http://127.0.0.1:${port}/v1/status`)).json()).keys);
  seen.code = code;

  // A fresh profile in the temporary folder: Playwright passes it as --user-data-dir.
  const context = await chromium.launchPersistentContext(join(tmp, 'chromium'), {
    executablePath: CHROMIUM, headless: true, acceptDownloads: true, viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
  browser = context;
  const note = (problem) => { if (recording) seen.problems.push(problem); };
  context.on('requestfailed', (r) => {
    // The page ends its own change stream whenever it leaves a folder.
    if (r.url().includes('/v1/events') && r.failure()?.errorText === 'net::ERR_ABORTED') return;
    note(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`);
  });
  context.on('response', (r) => {
    const q = r.request();
    if (r.status() >= 400) note(`${q.method()} ${q.url()}: ${r.status()}`);
    if (q.url().includes('/v1/file') && q.headers().range) seen.ranged.push({ range: q.headers().range, status: r.status() });
  });
  seen.note = note;
});

after(async () => {
  await browser?.close();
  for (const p of procs) p.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

// Every test starts from a fresh page, loaded and drawn: nothing a test leaves open (a dialog,
// a panel, a request under way) reaches the next one.
let recording = false;
beforeEach(async () => {
  page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const note = seen.note;
  // The page asks with dialogs of its own; a browser dialog would block a person's window.
  page.on('dialog', (d) => { note(`browser dialog: ${d.message()}`); d.dismiss(); });
  page.on('console', (m) => { if (m.type() === 'error') note(`console: ${m.text()}`); });
  page.on('pageerror', (e) => note(`page error: ${e.message}`));
  // Preflights are the browser's own requests; the DevTools protocol reports them.
  cdp = await browser.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS' || e.type === 'Preflight') seen.preflights.push(e.request.url);
  });
  cdp.on('Network.loadingFailed', (e) => {
    if (e.corsErrorStatus || /CORS|PRIVATE_NETWORK|LOCAL_NETWORK/i.test(e.errorText)) {
      note(`${e.errorText} ${JSON.stringify(e.corsErrorStatus)}`);
    }
  });
  recording = true;
  await page.goto(`${web}/`);
  await until('the link form or a listing', () => page.evaluate(() =>
    !document.querySelector('#link').hidden || !!document.querySelector('#crumbs a[aria-current]')));
});

// Every test: no console error, no failed request and no error reply it did not provoke. What
// closing the page cuts short (a usage count, a thumbnail) is the close's, not the test's.
afterEach(async () => {
  const problems = seen.problems;
  recording = false;
  await page.close();
  seen.problems = [];
  assert.deepEqual(problems, [], 'problems on the page');
});
let preflightsBefore = 0;
function assertPreflighted() {
  const now = seen.preflights.filter((u) => u.startsWith(`http://127.0.0.1:${helperPort}/v1/`)).length;
  assert.ok(now > preflightsBefore, 'the browser sent preflights to the helper');
  preflightsBefore = now;
}

test('links with the code the helper shows, then lists the shared folders under the page\'s icon', async () => {
  await page.locator('#link').waitFor();
  assert.equal(await page.locator('#files').isVisible(), false, 'the files show only once linked');
  await page.fill('#link-code', seen.code);
  await page.click('#link-form button');
  await until('the link', () => page.locator('#files').isVisible());
  helperCLI('-add-root', files, '-name', 'Files');
  helperCLI('-add-root', other, '-name', 'Other');
  await page.reload();
  await page.locator('#roots li .name', { hasText: 'Other' }).waitFor();
  await row('notes.txt').waitFor();
  await until('the usage', async () => /files/.test(await page.textContent('#roots li:first-child .usage')));
  // The icon the page names, and the one browsers ask for by themselves, are both there.
  const icons = await page.evaluate(async () => Promise.all([document.querySelector('link[rel=icon]').href, '/favicon.ico']
    .map(async (u) => { const r = await fetch(u); return `${r.status} ${r.headers.get('Content-Type')}`; })));
  assert.deepEqual(icons, ['200 image/svg+xml', '200 image/svg+xml']);
  assertPreflighted();
});

test('uploads by button and by drag and drop, each row finishing and then clearing itself', async () => {
  await page.setInputFiles('#upload', { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('one\n') });
  await dropFiles([{ name: 'picture.png', type: 'image/png', b64: PNG.toString('base64') }]);
  await row('picture.png').waitFor();
  await row('one.txt').waitFor();
  await said(/^Uploaded 1 file\.$/);
  await until('the finished rows to clear', async () => (await page.locator('#uploads li').count()) === 0);
  assert.equal(await page.locator('#uploads').isHidden(), true);
  assertPreflighted();
});

test('a name that exists: the question focuses "Keep both", Enter keeps both and Escape cancels', async () => {
  const again = { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('two\n') };
  for (const [key, outcome] of [['Escape', /^Upload cancelled\.$/], ['Enter', /^Uploaded 1 file\.$/]]) {
    await page.setInputFiles('#upload', again);
    await page.locator('#exists').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.value), 'keep_both');
    await page.keyboard.press(key);
    await said(outcome);
  }
  await row('one (2).txt').waitFor();
  assert.equal(readFileSync(join(files, 'one.txt'), 'utf8'), 'one\n', 'the person\'s file is untouched');
  assert.equal(readFileSync(join(files, 'one (2).txt'), 'utf8'), 'two\n');
});

test('each action replaces the message with its own outcome, and a success fades', async () => {
  await choose('one.txt');
  await page.click('[data-act=rename]');
  await page.fill('#n-name', 'notes.txt');
  await page.keyboard.press('Enter');
  await said(/already exists/);
  assert.equal(await page.getAttribute('#message', 'class'), 'error');
  await page.click('#new-folder');
  await page.fill('#n-name', 'box');
  await page.keyboard.press('Enter');
  await said(/^Made the folder box\.$/);
  assert.equal(await page.getAttribute('#message', 'class'), 'ok');
  await until('the success to fade', async () => await page.getAttribute('#message', 'class') === '' && await message() === '');
  allow(/rename: 409/, /console: Failed to load resource.*409/);
});

test('rename is offered for one item only, and Up is off at the top of a shared folder', async () => {
  await openRoot('Files');
  await row('box').focus();
  await page.keyboard.press('Escape');
  assert.equal(await page.isDisabled('#up'), true);
  assert.equal(await page.isDisabled('[data-act=rename]'), true, 'nothing chosen');
  await choose('one.txt');
  assert.equal(await page.isDisabled('[data-act=rename]'), false);
  await choose('notes.txt');
  assert.equal(await page.isDisabled('[data-act=rename]'), true, 'two chosen');
  assert.equal(await page.isDisabled('[data-act=delete]'), false);
  await open('box');
  await inFolder('box');
  assert.equal(await page.isDisabled('#up'), false);
  await page.click('#up');
  await row('box').waitFor();
  assert.equal(await page.isDisabled('#up'), true);
});

test('sorts by name, size and date, folders first, the header showing the direction', async () => {
  await openPath('sorting');
  // Each click on a header, and the order and arrow that follow.
  for (const [column, order, arrow] of [
    [null, ['zeta', 'alpha.txt', 'Beta.txt', 'item9.txt', 'item10.txt'], 'Name ↑'],
    ['Name', ['zeta', 'item10.txt', 'item9.txt', 'Beta.txt', 'alpha.txt'], 'Name ↓'],
    ['Size', ['zeta', 'Beta.txt', 'item9.txt', 'alpha.txt', 'item10.txt'], 'Size ↑'],
    ['Size', ['zeta', 'item10.txt', 'alpha.txt', 'item9.txt', 'Beta.txt'], 'Size ↓'],
    ['Modified', ['zeta', 'Beta.txt', 'item9.txt', 'alpha.txt', 'item10.txt'], 'Modified ↑'],
    ['Name', ['zeta', 'alpha.txt', 'Beta.txt', 'item9.txt', 'item10.txt'], 'Name ↑'],
  ]) {
    if (column) await page.click(`#list th button:text-is("${column}")`);
    assert.deepEqual(await names(), order, `after ${column}`);
    const sorted = page.locator('#list th[aria-sort]');
    assert.equal(await sorted.count(), 1);
    assert.equal(await sorted.evaluate((th) => th.textContent + getComputedStyle(th.querySelector('button'), '::after').content.replace(/"/g, '')), arrow);
  }
  // Each row shows the icon of its kind.
  assert.deepEqual(await page.locator('#list tbody tr').evaluateAll((trs) => trs.map((t) => t.dataset.kind)),
    ['folder', 'text', 'text', 'text', 'text']);
});

test('Tab reaches every control and every row', async () => {
  await openPath('sorting');
  await choose('zeta');
  await page.locator('#roots li .name').first().focus();
  const reached = new Set();
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    reached.add(await page.evaluate(() => {
      const e = document.activeElement;
      return e.matches('tr') ? `row ${e.querySelector('.label').textContent}` : (e.getAttribute('aria-label') || e.textContent.trim().split('\n')[0]);
    }));
  }
  for (const want of ['Search', 'Files', 'sorting', 'Up', 'New folder', 'Upload files', 'Upload a folder', 'If a name exists',
    'Recycle bin', 'Rename', 'Move', 'Copy', 'Delete', 'Delete for good', 'Download', 'Select all', 'Name', 'Size', 'Modified',
    'row zeta', 'row alpha.txt', 'row Beta.txt', 'row item9.txt', 'row item10.txt']) {
    assert.ok(reached.has(want), `Tab reaches ${want}: ${[...reached].join(', ')}`);
  }
  await page.keyboard.press('Escape');
});

test('the keyboard: arrows, ranges, Enter, Backspace, F2, Delete and Shift+Delete', async () => {
  await openPath('sorting');
  await row('zeta').focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedRow(), 'alpha.txt');
  assert.deepEqual(await chosenNames(), ['alpha.txt']);
  await page.keyboard.press('Shift+ArrowDown');
  await page.keyboard.press('Shift+ArrowDown');
  assert.deepEqual(await chosenNames(), ['alpha.txt', 'Beta.txt', 'item9.txt']);
  await page.keyboard.press('Control+a');
  assert.equal((await chosenNames()).length, 5);
  await page.keyboard.press('Escape');
  assert.deepEqual(await chosenNames(), []);
  // Clicks: a plain one chooses, ctrl adds, shift takes the range from the last one.
  await row('alpha.txt').locator('td.size').click();
  await row('item10.txt').locator('td.size').click({ modifiers: ['Control'] });
  assert.deepEqual(await chosenNames(), ['alpha.txt', 'item10.txt']);
  await row('item9.txt').locator('td.size').click({ modifiers: ['Shift'] });
  assert.deepEqual(await chosenNames(), ['item9.txt', 'item10.txt']);
  // Enter opens a folder, Backspace and Alt+Up come back with the focus on it.
  await row('zeta').focus();
  await page.keyboard.press('Enter');
  await inFolder('zeta');
  await page.keyboard.press('Backspace');
  await row('zeta').waitFor();
  assert.equal(await focusedRow(), 'zeta');
  await page.keyboard.press('Enter');
  await inFolder('zeta');
  await page.keyboard.press('Alt+ArrowUp');
  await row('zeta').waitFor();
  // F2 renames the focused row, the name's stem chosen so typing keeps the extension.
  await row('Beta.txt').focus();
  await page.keyboard.press('F2');
  await page.keyboard.type('gamma');
  await page.keyboard.press('Enter');
  await row('gamma.txt').waitFor();
  await said(/^Renamed Beta\.txt to gamma\.txt\.$/);
  // Delete moves to the bin; Shift+Delete asks first, and Escape (or the focused Cancel) keeps.
  await row('gamma.txt').focus();
  await page.keyboard.press('Delete');
  await said(/^Moved 1 item to the recycle bin\.$/);
  assert.ok(!(await names()).includes('gamma.txt'));
  await row('alpha.txt').focus();
  await page.keyboard.press('Shift+Delete');
  await page.locator('#confirm').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Shift+Delete');
  await page.click('#c-ok');
  await said(/^Deleted 1 item for good\.$/);
  assert.ok(!existsSync(join(files, 'sorting', 'alpha.txt')));
  assert.ok(existsSync(join(files, 'sorting', 'item9.txt')));
});

// A dialog's close event comes a frame after it closed: an answer given right after an Escape
// must still reach the dialog showing now, not the one the Escape closed.
test('a dialog shown again right after an Escape takes its own answer', async () => {
  mkdirSync(join(files, 'quick'));
  for (const name of ['a.txt', 'b.txt']) writeFileSync(join(files, 'quick', name), `${name}\n`);
  await openPath('quick');
  for (const { name, key, dialog, answer, outcome } of [
    { name: 'a.txt', key: 'Shift+Delete', dialog: '#confirm', answer: () => page.click('#c-ok'), outcome: /^Deleted 1 item for good\.$/ },
    { name: 'b.txt', key: 'F2', dialog: '#name-dialog',
      answer: async () => { await page.keyboard.type('c'); await page.keyboard.press('Enter'); }, outcome: /^Renamed b\.txt to c\.txt\.$/ },
  ]) {
    await row(name).focus();
    await page.keyboard.press(key);
    await page.locator(dialog).waitFor();
    // Both keys sent at once, as a quick person types them: the page takes them one right after
    // the other, before its next frame.
    await quickKeys('Escape', key);
    await page.locator(dialog).waitFor();
    await answer();
    await said(outcome);
    assert.equal(await page.locator('dialog[open]').count(), 0);
  }
  assert.deepEqual(readdirSync(join(files, 'quick')), ['c.txt']);
  rmSync(join(files, 'quick'), { recursive: true });
});

test('after a delete, Undo brings the items back from the bin', async () => {
  await openRoot('Files');
  await choose('notes.txt');
  await choose('one (2).txt');
  await page.click('[data-act=delete]');
  await said(/^Moved 2 items to the recycle bin\.$/);
  assert.ok(!existsSync(join(files, 'notes.txt')));
  await page.click('#m-undo');
  await said(/^Restored 2 items\.$/);
  await row('notes.txt').waitFor();
  await row('one (2).txt').waitFor();
  assert.equal(readFileSync(join(files, 'notes.txt'), 'utf8'), 'hello from the helper\n');
});

test('the bin: columns, where each item came from, restore and delete for good on a selection', async () => {
  await openRoot('Files');
  await choose('one (2).txt');
  await page.click('[data-act=delete]');
  await said(/recycle bin/);
  await page.click('#bin-open');
  await page.locator('#bin tbody tr', { hasText: 'one (2).txt' }).waitFor();
  assert.deepEqual(await page.locator('#bin thead th').allTextContents(), ['', 'Name', 'Came from', 'Size', 'Deleted']);
  const binRow = (name) => page.locator('#bin tbody tr', { has: page.locator('.label', { hasText: exactly(name) }) });
  assert.equal(await binRow('gamma.txt').locator('.from').textContent(), 'Files / sorting');
  assert.equal(await binRow('one (2).txt').locator('.from').textContent(), 'Files');
  assert.equal(await page.isDisabled('#bin-restore'), true);
  await binRow('gamma.txt').click();
  await binRow('one (2).txt').click();
  await page.click('#bin-restore');
  await said(/^Restored 2 items\.$/);
  assert.ok(existsSync(join(files, 'sorting', 'gamma.txt')));
  await row('one (2).txt').waitFor();
  // Two more in, both chosen with the header's box, then gone for good.
  for (const name of ['one (2).txt', 'picture.png']) await choose(name);
  await page.click('[data-act=delete]');
  await said(/^Moved 2 items/);
  await page.click('#bin-open');
  await page.locator('#bin tbody tr').nth(1).waitFor();
  // Keys pressed in the panel stay there: Delete leaves the list's choice alone.
  await choose('notes.txt');
  await page.locator('#bin-all').focus();
  await page.keyboard.press('Delete');
  await page.check('#bin-all');
  await page.click('#bin-purge');
  await page.click('#c-ok');
  await said(/^Deleted 2 items for good\.$/);
  assert.ok(existsSync(join(files, 'notes.txt')));
  await page.locator('#bin-empty').waitFor();
  assert.deepEqual(readdirSync(join(files, '.vantry-helper-recycle')).filter((n) => n !== 'manifest.json'), []);
  // The panel belongs to the folder: going elsewhere closes it.
  await open('box');
  assert.equal(await page.locator('#bin').isHidden(), true);
});

test('move and copy choose the destination in a folder picker; a vanished one is named', async () => {
  await openRoot('Files');
  await choose('one.txt');
  await page.click('[data-act=move]');
  assert.equal(await page.textContent('#t-dest'), 'Files');
  const node = (root, path) => page.locator(`#t-tree li[data-root="${root}"][data-path="${path}"]`);
  const rootId = (name) => page.locator('#roots li', { has: page.locator('.name', { hasText: exactly(name) }) }).getAttribute('data-id');
  const files_ = await rootId('Files'), other_ = await rootId('Other');
  await node(files_, '').locator('> .twist').click();
  await node(files_, 'box').locator('> .node').click();
  assert.equal(await page.textContent('#t-dest'), 'Files / box');
  await screenshots('picker');
  await page.click('#t-ok');
  await said(/^Moved 1 item to Files \/ box\.$/);
  assert.ok(existsSync(join(files, 'box', 'one.txt')));
  // A copy into the other shared folder, chosen by the keyboard.
  await open('box');
  await choose('one.txt');
  await page.click('[data-act=copy]');
  await node(other_, '').locator('> .node').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#t-dest'), 'Other');
  await page.click('#t-ok');
  await said(/^Copied 1 item to Other\.$/);
  assert.ok(existsSync(join(other, 'one.txt')) && existsSync(join(files, 'box', 'one.txt')));
  // The destination goes away while the picker is open: the message names it.
  mkdirSync(join(files, 'box', 'gone'));
  await page.click('[data-act=move]');
  // The picker opens at the current folder, with the last destination chosen.
  await until('the last destination', async () => await page.textContent('#t-dest') === 'Other');
  assert.equal(await node(files_, '').getAttribute('aria-expanded'), 'true');
  await node(files_, 'box').locator('> .twist').click();
  await node(files_, 'box/gone').locator('> .node').click();
  rmSync(join(files, 'box', 'gone'), { recursive: true });
  await page.click('#t-ok');
  await said(/^The folder Files \/ box \/ gone is no longer there: choose another one\.$/);
  assert.ok(existsSync(join(files, 'box', 'one.txt')));
  allow(/list\?.*path=box%2Fgone.*: 404/, /stat\?.*: 404/, /console: Failed to load resource.*404/);
});

test('uploads run in order, three at a time, and a cancelled one leaves neither file nor temporary', async () => {
  await openRoot('Other');
  // The page's own count of the uploads it has under way: each counts from its send until
  // it ends, the end seen before the page's own handlers can start the next one.
  await page.evaluate(() => {
    const { open, send } = XMLHttpRequest.prototype;
    window.uploadLog = { names: [], running: 0, most: 0 };
    XMLHttpRequest.prototype.open = function (...args) {
      for (const end of ['load', 'abort', 'error']) this.addEventListener(end, () => window.uploadLog.running--);
      return open.apply(this, args);
    };
    XMLHttpRequest.prototype.send = function (body) {
      const log = window.uploadLog;
      log.names.push(body.name);
      log.most = Math.max(log.most, ++log.running);
      return send.call(this, body);
    };
  });
  // Slow uploads, so that the cancel comes while the body is on its way.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
  try {
    // Made in the page, as a drop: handing megabytes to the page through the protocol is slow.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(4 << 20)], 'big.bin'));
      for (const name of ['a.bin', 'b.bin', 'c.bin']) dt.items.add(new File([new Uint8Array(16 << 10)], name));
      document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    const up = page.locator('#uploads li', { hasText: 'big.bin' });
    await until('progress with speed and time left', async () => / s left/.test(await up.locator('.stat').textContent()));
    assert.match(await up.locator('.stat').textContent(), /^\d+% · [\d.]+ [KM]?B\/s · \d+ s left$/);
    await until('the helper to write the upload', async () => readdirSync(other).some((n) => n.startsWith('.vantry-upload-')));
    await screenshots('uploads');
    await up.locator('.cancel').click();
    await said(/^Uploaded 3 files\. Cancelled 1\.$/);
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  }
  const log = await page.evaluate(() => window.uploadLog);
  assert.deepEqual(log.names, ['big.bin', 'a.bin', 'b.bin', 'c.bin'], 'in the order dropped');
  assert.equal(log.most, 3, 'three at a time');
  await until('the helper to drop what it had', async () => !readdirSync(other).some((n) => n.startsWith('.vantry-upload-')));
  assert.deepEqual(readdirSync(other).sort(), ['a.bin', 'b.bin', 'c.bin', 'one.txt']);
  assert.ok(!(await names()).includes('big.bin'));
  allow(/big\.bin.*ERR_ABORTED/);
});

test('a dropped folder arrives with its structure, empty folders included', async () => {
  await openRoot('Other');
  const album = join(tmp, 'drag', 'Album');
  mkdirSync(join(album, 'raw', 'empty'), { recursive: true });
  writeFileSync(join(album, 'cover.png'), PNG);
  writeFileSync(join(album, 'raw', 'a.txt'), 'a\n');
  // A real drop of a folder from the computer, through the browser's own drag and drop.
  const box = await page.locator('#drop').boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: [album], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  await said(/^Uploaded 2 files\.$/);
  assert.equal(readFileSync(join(other, 'Album', 'raw', 'a.txt'), 'utf8'), 'a\n');
  assert.ok(readFileSync(join(other, 'Album', 'cover.png')).equals(PNG));
  assert.ok(existsSync(join(other, 'Album', 'raw', 'empty')));
  await row('Album').waitFor();
});

test('a folder downloads as one archive, saved by the browser as it arrives', async () => {
  await openRoot('Other');
  await choose('Album');
  const [archive] = await Promise.all([page.waitForEvent('download'), page.click('[data-act=download]')]);
  assert.equal(archive.suggestedFilename(), 'Album.zip');
  const zip = readFileSync(await archive.path());
  assert.equal(zip.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
  for (const name of ['Album/', 'Album/cover.png', 'Album/raw/a.txt', 'Album/raw/empty/']) {
    assert.ok(zip.includes(Buffer.from(name)), name);
  }
  await said(/^Downloading Album\.$/);
  // The frame's navigation ends where the download begins.
  allow(/archive-download.*ERR_ABORTED/);
});

test('previews open over the list, walk the folder\'s files and close with Escape', async () => {
  await openPath('sorting');
  await open('item9.txt');
  await page.locator('#viewer #preview pre', { hasText: 'xxxxxxxx' }).waitFor();
  assert.equal(await page.textContent('#v-pos'), '2 of 3');
  const box = await page.locator('#viewer').boundingBox();
  assert.ok(Math.abs(box.x + box.width / 2 - 640) < 2, 'centred');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.querySelector('#v-name').textContent === 'gamma.txt');
  assert.equal(await page.isDisabled('#v-prev'), true, 'the first file');
  await page.click('#v-next');
  await page.waitForFunction(() => document.querySelector('#v-name').textContent === 'item9.txt');
  await page.locator('#viewer #preview pre').waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#viewer').isVisible(), false);
  assert.equal(await focusedRow(), 'item9.txt');
  await openRoot('Other');
  await open('Album');
  await open('cover.png');
  await until('the image', () => page.locator('#preview img').evaluate((i) => i.complete && i.naturalWidth === 2));
  await page.keyboard.press('Escape');
  // A download with the name the helper gives.
  await choose('cover.png');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act=download]')]);
  assert.equal(download.suggestedFilename(), 'cover.png');
  // The headers the page reads must reach it: the helper exposes them to this origin.
  const headers = await page.evaluate(async (port) => {
    const mint = await fetch('/mint', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"kind":"access"}' });
    const { token } = await mint.json();
    const root = encodeURIComponent(document.querySelector('#roots li').dataset.id);
    const res = await fetch(`http://127.0.0.1:${port}/v1/file?root=${root}&path=notes.txt&download=1`,
      { headers: { Authorization: `Bearer ${token}`, Range: 'bytes=0-4' } });
    return { status: res.status, body: await res.text(), range: res.headers.get('Content-Range'),
      length: res.headers.get('Content-Length'), disposition: res.headers.get('Content-Disposition') };
  }, helperPort);
  assert.deepEqual(headers, { status: 206, body: 'hello', range: 'bytes 0-4/22', length: '5',
    disposition: "attachment; filename*=UTF-8''notes.txt" });
  assertPreflighted();
});

test('plays a video made by the test through Range requests and seeks in it', async () => {
  await openRoot('Files');
  // A few seconds of video recorded from a canvas in the page itself.
  const b64 = await page.evaluate(async () => {
    const c = Object.assign(document.createElement('canvas'), { width: 64, height: 48 });
    const g = c.getContext('2d');
    const rec = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    const stopped = new Promise((r) => { rec.onstop = r; });
    rec.start(100);
    for (let i = 0; i < 60; i++) {
      g.fillStyle = `hsl(${i * 6},80%,50%)`;
      g.fillRect(0, 0, 64, 48);
      await new Promise((r) => setTimeout(r, 40));
    }
    rec.stop();
    await stopped;
    let s = '';
    for (const b of new Uint8Array(await new Blob(parts).arrayBuffer())) s += String.fromCharCode(b);
    return btoa(s);
  });
  await dropFiles([{ name: 'clip.webm', type: 'video/webm', b64 }]);
  await row('clip.webm').waitFor();
  assert.equal(await row('clip.webm').getAttribute('data-kind'), 'video');
  seen.ranged.length = 0;
  await open('clip.webm');
  const video = page.locator('#preview video');
  await video.waitFor();
  await until('the video to load', () => video.evaluate((v) => v.readyState >= 1));
  const seeked = await video.evaluate((v) => new Promise((resolve) => {
    v.addEventListener('seeked', () => resolve(v.currentTime), { once: true });
    v.currentTime = 1;
  }));
  assert.ok(seeked > 0, 'the video seeked');
  assert.ok(seen.ranged.length >= 1, 'the media element asked for ranges');
  assert.ok(seen.ranged.every((r) => r.status === 206), JSON.stringify(seen.ranged));
  await page.keyboard.press('Escape');
});

test('search results are a panel that closes when the person goes elsewhere', async () => {
  await openRoot('Files');
  await page.fill('#search-q', 'ONE');
  await page.click('#search-form button');
  await page.locator('#results li', { hasText: 'box/one.txt' }).waitFor();
  assert.equal(await page.locator('#truncated').isHidden(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#results').isHidden(), true);
  await page.click('#search-form button');
  await page.locator('#results li', { hasText: 'box/one.txt' }).click();
  await page.locator('#viewer #preview pre').waitFor();
  assert.equal(await page.locator('#results').isHidden(), true);
  await page.keyboard.press('Escape');
  assertPreflighted();
});

test('the grid shows thumbnails as tiles come into view, icons for other files, and a preview that starts small', async () => {
  const pics = join(other, 'Pictures');
  mkdirSync(pics);
  const images = ['a.png', 'b.png', 'c.png'];
  for (const name of images) writeFileSync(join(pics, name), PNG);
  writeFileSync(join(pics, 'readme.txt'), 'not a picture\n');
  // Named as a picture but holding text: the helper answers 415 and the tile keeps its icon.
  writeFileSync(join(pics, 'broken.png'), 'not a picture either\n');
  const asked = [];
  const note = (r) => { if (r.url().includes('/v1/thumbnail')) asked.push(new URL(r.url()).searchParams); };
  browser.on('request', note);
  try {
    await openRoot('Other');
    await open('Pictures');
    await inFolder('Pictures');
    await page.click('[data-layout=grid]');
    const tile = (name) => page.locator('#grid .tile', { has: page.locator('.label', { hasText: exactly(name) }) });
    for (const name of images) {
      await until(`the thumbnail of ${name}`, () => tile(name).locator('.thumb img').evaluate((i) => i.complete && i.naturalWidth > 0));
    }
    assert.equal(await tile('readme.txt').locator('.thumb use').getAttribute('href'), '#i-text');
    await until('the refusal for broken.png', async () => seen.problems.some((p) => /broken\.png.*: 415/.test(p)));
    assert.equal(await tile('broken.png').locator('.thumb use').getAttribute('href'), '#i-image');
    allow(/broken\.png.*: 415/, /console: Failed to load resource.*415/);
    assert.deepEqual(asked.map((q) => `${q.get('path')} ${q.get('size')}`).sort(),
      ['broken.png', ...images].map((n) => `Pictures/${n} 256`).sort());
    assert.equal(await page.locator('#list tbody tr').count(), 0, 'the grid in place of the rows');
    // The same selection and keys as the list: a click takes one, an arrow the next one.
    await tile('a.png').click({ position: { x: 60, y: 60 } });
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await page.locator('#grid .tile.chosen .label').allTextContents(), ['b.png']);
    // The preview asks for the larger thumbnail first, then shows the image itself.
    await page.keyboard.press('Enter');
    await until('the image', () => page.locator('#preview img').evaluate((i) => i.complete && i.naturalWidth === 2));
    assert.ok(asked.some((q) => q.get('path') === 'Pictures/b.png' && q.get('size') === '512'));
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 360, height: 760 });
    const scroll = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scroll <= 360, `at 360: ${scroll}`);
    await screenshots('grid');
    // The choice outlives the page, which comes back to the same folder.
    await page.reload();
    await page.locator('#grid .tile').first().waitFor();
    assert.equal(await page.getAttribute('[data-layout=grid]', 'aria-pressed'), 'true');
    await inFolder('Pictures');
    await until('the refusal for broken.png', async () => seen.problems.some((p) => /broken\.png.*: 415/.test(p)));
    allow(/broken\.png.*: 415/, /console: Failed to load resource.*415/);
  } finally {
    // The tests after this one use the list.
    await page.click('[data-layout=list]');
    browser.off('request', note);
    await page.setViewportSize({ width: 1280, height: 800 });
    rmSync(pics, { recursive: true, force: true });
  }
});

test('fits any width from 360 px up without scrolling sideways, in light and dark', async () => {
  await openRoot('Files');
  for (const width of [1280, 400, 360]) {
    await page.setViewportSize({ width, height: 760 });
    const fit = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth,
      widest: Math.max(...[...document.querySelectorAll('.bar button, .bar label, #list tbody tr')].map((e) => e.getBoundingClientRect().right)),
    }));
    assert.ok(fit.scroll <= width && fit.widest <= width, `at ${width}: ${JSON.stringify(fit)}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await choose('notes.txt');
  await screenshots('files');
  await page.click('#bin-open');
  await page.locator('#bin').waitFor();
  await screenshots('bin');
  await page.keyboard.press('Escape');
  await open('notes.txt');
  await page.locator('#viewer #preview pre').waitFor();
  await screenshots('preview');
  await page.keyboard.press('Escape');
  // The README's picture of the page comes from here.
  if (process.env.VANTRY_WEBAPP_SCREENSHOT) {
    await openRoot('Files');
    await page.setViewportSize({ width: 1200, height: 600 });
    await page.screenshot({ path: process.env.VANTRY_WEBAPP_SCREENSHOT });
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('a folder of 100,000 files: only the rows in view are drawn, and keys, selection and search reach all of them', async () => {
  const many = join(files, 'many');
  mkdirSync(many);
  for (let i = 0; i < 100000; i++) writeFileSync(join(many, `file ${i}.txt`), '');
  try {
    await openPath('many');
    await row('file 0.txt').waitFor();
    const drawn = () => page.locator('#list tbody tr').count();
    assert.ok(await drawn() < 100, `${await drawn()} rows drawn`);
    await screenshots('many');
    // End goes to the last of all the items, Shift+Home takes every one back to the first.
    await row('file 0.txt').focus();
    await page.keyboard.press('End');
    assert.equal(await focusedRow(), 'file 99999.txt');
    // Lines of another height than the page measured last (as right after the window's width
    // changed, before the page has drawn again): End still lands on the last row, drawn and
    // focused. The key comes in the same turn as the change, so that no drawing comes between.
    await page.keyboard.press('Home');
    assert.equal(await page.evaluate(() => {
      const taller = document.head.appendChild(document.createElement('style'));
      taller.textContent = '#list tbody td { height: 64px; }';
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true, cancelable: true }));
      const at = document.activeElement.closest('#list tbody tr')?.querySelector('.label').textContent;
      taller.remove();
      return at;
    }), 'file 99999.txt');
    await page.keyboard.press('Shift+Home');
    assert.equal(await focusedRow(), 'file 0.txt');
    assert.equal(await page.textContent('#selected'), '100,000 selected');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+a');
    assert.equal(await page.textContent('#selected'), '100,000 selected');
    assert.equal(await page.isChecked('#pick-all'), true);
    await page.keyboard.press('Escape');
    // The rows follow the scroll: halfway down, the rows of the middle are the ones drawn.
    await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight / 2));
    await until('the middle rows', async () => {
      const first = Number(/\d+/.exec(await page.locator('#list tbody .label').first().textContent())[0]);
      return first > 40000 && first < 60000;
    });
    assert.ok(await drawn() < 100);
    // A click there and a shift-click on the first row after Home take the range between.
    const mid = await page.locator('#list tbody .label').nth(10).textContent();
    await row(mid).locator('td.size').click();
    await page.keyboard.press('Home');
    assert.deepEqual(await chosenNames(), ['file 0.txt']);
    // Sorting puts the last first, the choice staying with its item.
    await page.click('#list th button:text-is("Name")');
    await page.evaluate(() => scrollTo(0, 0));
    await until('the last name first', async () => (await names())[0] === 'file 99999.txt');
    assert.equal(await page.textContent('#selected'), '1 selected');
    await page.locator('#list tbody tr').first().focus();
    await page.keyboard.press('End');
    assert.equal(await focusedRow(), 'file 0.txt');
    // As a grid the same items are drawn as tiles in view, the list keeping no space of its own.
    await page.click('[data-layout=grid]');
    await page.locator('#grid .tile').first().waitFor();
    assert.ok(await page.locator('#list tbody').evaluate((b) => b.getBoundingClientRect().height) < 2);
    assert.ok(await page.locator('#grid .tile').count() < 200);
    await page.click('[data-layout=list]');
    // A search cut short says so.
    await page.fill('#search-q', 'file');
    await page.click('#search-form button');
    await said(/^more than 200 matches for “file”\.$/);
    assert.equal(await page.locator('#truncated').isVisible(), true);
  } finally {
    if (await page.getAttribute('[data-layout=grid]', 'aria-pressed') === 'true') await page.click('[data-layout=list]');
    rmSync(many, { recursive: true, force: true });
  }
});

test('the address keeps the place: folder, sort and search through a reload, back and forward, and a link', async () => {
  await openPath('sorting');
  await page.click('#list th button:text-is("Size")');
  await page.fill('#search-q', 'item');
  await page.click('#search-form button');
  await page.locator('#results li').first().waitFor();
  const bySize = ['zeta', 'gamma.txt', 'item9.txt', 'item10.txt'];
  assert.deepEqual(await names(), bySize);
  const link = page.url();
  await page.reload();
  await page.locator('#crumbs [aria-current]').waitFor();
  await inFolder('sorting');
  await page.locator('#results li', { hasText: 'sorting/item9.txt' }).waitFor();
  assert.equal(await page.inputValue('#search-q'), 'item');
  assert.deepEqual(await names(), bySize);
  assert.equal(await page.getAttribute('#list th.size', 'aria-sort'), 'ascending');
  // Into a folder and back: the search comes back with the folder it was made in.
  await open('zeta');
  await inFolder('zeta');
  assert.equal(await page.locator('#results').isHidden(), true);
  await page.goBack();
  await inFolder('sorting');
  await page.locator('#results li').first().waitFor();
  await page.goForward();
  await inFolder('zeta');
  await page.goBack();
  await inFolder('sorting');
  await page.locator('#results li').first().waitFor();
  // Closing the search takes it out of the address.
  await page.keyboard.press('Escape');
  assert.doesNotMatch(page.url(), /q=/);
  // A link opens the place and the view it names.
  try {
    await page.goto(link.replace('view=list', 'view=grid'));
    await page.locator('#grid .tile').first().waitFor();
    await page.locator('#crumbs [aria-current]').waitFor();
    await inFolder('sorting');
    assert.equal(await page.getAttribute('[data-layout=grid]', 'aria-pressed'), 'true');
  } finally {
    await page.click('[data-layout=list]');
  }
});

test('move, copy and uploads ask about each name that exists, naming it, with one answer for the rest', async () => {
  const [c1, c2] = [join(files, 'c1'), join(files, 'c2')];
  mkdirSync(c1);
  mkdirSync(c2);
  for (const n of ['a.txt', 'b.txt', 'c.txt']) writeFileSync(join(c1, n), 'new\n');
  for (const n of ['a.txt', 'b.txt']) writeFileSync(join(c2, n), 'old\n');
  try {
    await openPath('c1');
    await page.keyboard.press('Control+a');
    await page.click('[data-act=move]');
    await page.locator('#t-tree li[data-path="c2"] > .node').click();
    await page.click('#t-ok');
    await page.locator('#exists').waitFor();
    assert.equal(await page.textContent('#exists p'), 'a.txt already exists in Files / c2.');
    assert.equal(await page.textContent('#e-rest-label'), ' Do this for the rest (1 more name)');
    await screenshots('conflict');
    await page.check('#e-rest');
    await page.click('#exists button[value=replace]');
    await said(/^Moved 3 items to Files \/ c2\.$/);
    assert.deepEqual(['a.txt', 'b.txt', 'c.txt'].map((n) => readFileSync(join(c2, n), 'utf8')), ['new\n', 'new\n', 'new\n']);
    // One answer each: keep both for the first, skip the second.
    for (const n of ['a.txt', 'b.txt']) writeFileSync(join(c1, n), 'mine\n');
    await openPath('c2');
    await page.keyboard.press('Control+a');
    await page.click('[data-act=copy]');
    await page.locator('#t-tree li[data-path="c1"] > .node').click();
    await page.click('#t-ok');
    for (const [name, answer] of [['a.txt', 'keep_both'], ['b.txt', 'skip']]) {
      await page.waitForFunction((n) => document.querySelector('#exists[open] #e-name')?.textContent === n, name);
      await page.click(`#exists button[value=${answer}]`);
    }
    await said(/^Copied 2 items to Files \/ c1\. Skipped 1\.$/);
    assert.deepEqual(readdirSync(c1).sort(), ['a (2).txt', 'a.txt', 'b.txt', 'c.txt']);
    assert.equal(readFileSync(join(c1, 'b.txt'), 'utf8'), 'mine\n');
    // Uploads of many files: one question, its answer for the rest.
    await page.setInputFiles('#upload', ['a.txt', 'b.txt', 'c.txt'].map((name) => ({ name, mimeType: 'text/plain', buffer: Buffer.from('up\n') })));
    await page.locator('#exists').waitFor();
    assert.equal(await page.textContent('#exists p'), 'a.txt already exists here.');
    await page.check('#e-rest');
    await page.click('#exists button[value=keep_both]');
    await said(/^Uploaded 3 files\.$/);
    assert.deepEqual(readdirSync(c2).sort(), ['a (2).txt', 'a.txt', 'b (2).txt', 'b.txt', 'c (2).txt', 'c.txt']);
    // "stop" refuses, naming the item.
    await page.keyboard.press('Escape');
    await choose('a.txt');
    await page.click('[data-act=copy]');
    await page.locator('#t-tree li[data-path="c1"] > .node').click();
    await page.selectOption('#t-conflict', 'fail');
    await page.click('#t-ok');
    await said(/^a\.txt already exists in Files \/ c1\.$/);
    allow(/copy: 409/, /console: Failed to load resource.*409/);
  } finally {
    rmSync(c1, { recursive: true, force: true });
    rmSync(c2, { recursive: true, force: true });
  }
});

test('after F2 and New folder the focus is on the row, so the arrows go on from there', async () => {
  await openPath('sorting');
  await row('gamma.txt').focus();
  await page.keyboard.press('F2');
  await page.keyboard.type('delta');
  await page.keyboard.press('Enter');
  await said(/^Renamed gamma\.txt to delta\.txt\.$/);
  assert.equal(await focusedRow(), 'delta.txt');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedRow(), 'item9.txt');
  await page.click('#new-folder');
  await page.fill('#n-name', 'fresh');
  await page.keyboard.press('Enter');
  await said(/^Made the folder fresh\.$/);
  assert.equal(await focusedRow(), 'fresh');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focusedRow(), 'zeta');
  rmSync(join(files, 'sorting', 'fresh'), { recursive: true });
  execFileSync('mv', [join(files, 'sorting', 'delta.txt'), join(files, 'sorting', 'gamma.txt')]);
});

test('a helper that does not answer is named in words, with a retry that comes back to the place', async () => {
  await openPath('sorting');
  const helperURL = `http://127.0.0.1:${helperPort}/**`;
  const refuse = (r) => r.abort('connectionrefused');
  await page.route(helperURL, refuse);
  try {
    await open('zeta');
    await said(/^Vantry Connect is not running on this computer\.$/);
    assert.doesNotMatch(await page.textContent('#helper'), /port/);
    assert.equal(await page.locator('#m-retry').isVisible(), true);
  } finally {
    await page.unroute(helperURL, refuse);
  }
  await page.click('#m-retry');
  await until('the helper found again', async () => new RegExp(`port ${helperPort}$`).test(await page.textContent('#helper')));
  await inFolder('sorting');
  assert.equal(await page.locator('#message').isHidden(), true);
  // Counts in the locale's plural forms.
  await page.fill('#search-q', 'gamma');
  await page.click('#search-form button');
  await said(/^1 match for “gamma”\.$/);
  assert.match(await page.textContent('#roots li:first-child .usage'), /^\d+ files, \d+ folders, /);
  allow(/ERR_CONNECTION_REFUSED|ERR_FAILED/);
});

test('the layout: the bin whole at 1280 px, the date and its sort at 400 px, a broken picture named', async () => {
  mkdirSync(join(files, 'long'));
  const longName = 'notes_from_the_quarterly_planning_meeting_of_the_whole_team.txt';
  writeFileSync(join(files, 'long', longName), 'x\n');
  writeFileSync(join(files, 'long', 'broken.png'), 'not a picture\n');
  try {
    await openPath('long');
    await choose(longName);
    await page.click('[data-act=delete]');
    await said(/recycle bin/);
    await page.click('#bin-open');
    const binRow = page.locator('#bin tbody tr', { has: page.locator('.label', { hasText: exactly(longName) }) });
    await binRow.waitFor();
    const cut = (sel) => binRow.locator(sel).evaluate((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1);
    for (const cell of ['td.name', 'td.from', 'td.when', 'td.name .label']) assert.equal(await cut(cell), false, `${cell} cut`);
    assert.equal(await binRow.locator('td.name').getAttribute('title'), longName);
    await screenshots('bin-long');
    await page.keyboard.press('Escape');
    // At 400 px: the date on two lines, its header sorting, the conflict choice with its label.
    await page.setViewportSize({ width: 400, height: 760 });
    const when = row('broken.png').locator('td.when');
    assert.equal(await when.isVisible(), true);
    assert.equal(await when.evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight + 1), true, 'the date whole');
    await page.click('#list th button:text-is("Modified")');
    assert.equal(await page.getAttribute('#list th.when', 'aria-sort'), 'ascending');
    assert.ok(await page.locator('label.conflict').evaluate((e) => parseFloat(getComputedStyle(e).fontSize)) > 0);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('#list th button:text-is("Name")');
    // A picture that does not decode: the kind's icon and "No preview".
    await open('broken.png');
    await page.locator('#preview .none', { hasText: 'No preview' }).waitFor();
    assert.equal(await page.locator('#preview .none use').getAttribute('href'), '#i-image');
    await page.keyboard.press('Escape');
    allow(/broken\.png.*: 415/, /console: Failed to load resource.*415/);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    rmSync(join(files, 'long'), { recursive: true, force: true });
  }
});

test('what changes on disk shows in the open folder at once: made, renamed and removed', async () => {
  await openRoot('Files');
  mkdirSync(join(files, 'live'));
  await row('live').waitFor();
  await open('live');
  await inFolder('live');
  writeFileSync(join(files, 'live', 'fresh.txt'), 'made by another program');
  await row('fresh.txt').waitFor();
  execFileSync('mv', [join(files, 'live', 'fresh.txt'), join(files, 'live', 'renamed.txt')]);
  await row('renamed.txt').waitFor();
  await row('fresh.txt').waitFor({ state: 'detached' });
  rmSync(join(files, 'live', 'renamed.txt'));
  await row('renamed.txt').waitFor({ state: 'detached' });
  // The open folder itself goes: the page goes up to where it stood, and follows that folder.
  // A listing asked for just as the folder went finds it gone: the page goes up all the same.
  rmSync(join(files, 'live'), { recursive: true });
  await inFolder('Files');
  await row('live').waitFor({ state: 'detached' });
  writeFileSync(join(files, 'after-live.txt'), '');
  try {
    await row('after-live.txt').waitFor();
    assert.notEqual(await page.getAttribute('#message', 'class'), 'error', await message());
  } finally {
    rmSync(join(files, 'after-live.txt'), { force: true });
  }
  forgive(/^GET \S+\/v1\/list\?root=[^&]+&path=live: 404$/);
});

test('a large upload goes on after a reload from where the helper stood, shown as resumable until the file is chosen again', async () => {
  await openRoot('Other');
  // 20 MiB: over the size the page sends through tus, in a 16 MiB piece and a 4 MiB one.
  const SIZE = 20 << 20, PIECE = 16 << 20;
  const drop = () => page.evaluate((size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 7 + (i >> 12)) & 255;
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'resume.bin', { lastModified: Date.UTC(2026, 0, 2) }));
    document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, SIZE);
  const offsets = [];
  const record = (e) => {
    if (e.request.method === 'PATCH' && e.request.url.includes('/v1/uploads/')) offsets.push(Number(e.request.headers['Upload-Offset']));
  };
  cdp.on('Network.requestWillBeSent', record);
  // Slow, so that the reload comes while the second piece is on its way.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 << 20 });
  try {
    await drop();
    const up = page.locator('#uploads li', { hasText: 'resume.bin' });
    await until('the first piece on the helper', async () => Number(await up.getAttribute('data-offset')) === PIECE);
    await until('the second piece on its way', async () => offsets.includes(PIECE));
    await page.reload();
  } finally {
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  }
  await until('the folder drawn again', () => page.evaluate(() => document.querySelector('#crumbs [aria-current]')?.textContent === 'Other'));
  const resumable = page.locator('#uploads li.resumable', { hasText: 'resume.bin' });
  await resumable.waitFor();
  assert.match(await resumable.locator('.stat').textContent(), /resumable/);
  assert.ok(!(await names()).includes('resume.bin'), 'not in place before its last byte');
  offsets.length = 0;
  await drop();
  await said(/^Uploaded 1 file\.$/);
  // What arrived of the cut piece stays on the helper: only the rest is sent again.
  assert.equal(offsets.length, 1, `one piece sent after the reload: ${offsets}`);
  assert.ok(offsets[0] >= PIECE && offsets[0] < SIZE, `resumed at ${offsets[0]}`);
  await resumable.waitFor({ state: 'detached' });
  const want = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i++) want[i] = (i * 7 + (i >> 12)) & 255;
  assert.ok(readFileSync(join(other, 'resume.bin')).equals(want), 'the file is the one dropped, byte for byte');
  await row('resume.bin').waitFor();
  assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tus::')).length), 0,
    'a finished upload is no longer kept for resuming');
  cdp.off('Network.requestWillBeSent', record);
  // The piece the reload cut short is reported as aborted, or not at all when the page is gone first.
  seen.problems = seen.problems.filter((p) => !/PATCH .*\/v1\/uploads\/.*ERR_ABORTED/.test(p));
});

test('a large upload whose name is taken on its way shows the refusal, and chosen again sends only its last byte', async () => {
  await openRoot('Other');
  // 20 MiB through tus in a 16 MiB piece and a 4 MiB one; the name is taken after the first.
  const SIZE = 20 << 20, PIECE = 16 << 20;
  const drop = () => page.evaluate((size) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(size).fill(7)], 'taken.bin', { lastModified: Date.UTC(2026, 0, 3) }));
    document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, SIZE);
  const sent = [];
  const record = (e) => {
    if (e.request.url.includes('/v1/uploads')) sent.push(`${e.request.method} ${e.request.headers['Upload-Offset'] ?? ''}`);
  };
  cdp.on('Network.requestWillBeSent', record);
  const inTheWay = join(other, 'taken.bin');
  // The name is taken as the last piece leaves the page.
  const takeName = async (route) => {
    const q = route.request();
    if (q.method() === 'PATCH' && q.headers()['upload-offset'] === String(PIECE)) writeFileSync(inTheWay, 'theirs');
    await route.continue();
  };
  await page.route('**/v1/uploads/**', takeName);
  try {
    await drop();
    const up = page.locator('#uploads li', { hasText: 'taken.bin' });
    await up.locator('.stat', { hasText: 'A file or folder with that name already exists' }).waitFor();
    assert.match(await up.getAttribute('class'), /failed/);
    assert.deepEqual(sent.filter((r) => r.startsWith('PATCH')), ['PATCH 0', `PATCH ${PIECE}`], 'the refusal is not sent again');
    assert.equal(readFileSync(inTheWay, 'utf8'), 'theirs');
    await page.unroute('**/v1/uploads/**', takeName);

    rmSync(inTheWay);
    await row('taken.bin').waitFor({ state: 'detached' });
    sent.length = 0;
    await drop();
    await said(/^Uploaded 1 file\.$/);
    assert.deepEqual(sent.filter((r) => !r.startsWith('OPTIONS')), ['HEAD ', `PATCH ${SIZE - 1}`], 'only the last byte again');
    assert.ok(readFileSync(inTheWay).equals(Buffer.alloc(SIZE, 7)), 'the file is the one dropped');
    allow(/PATCH .*\/v1\/uploads\/.*: 409/, /console: Failed to load resource.*409/);
  } finally {
    cdp.off('Network.requestWillBeSent', record);
    await page.unroute('**/v1/uploads/**', takeName);
  }
});

test('once the account is unlinked, the next refused call returns to the link form and says why', async () => {
  await openRoot('Files');
  helperCLI('-unlink');
  await open('box');
  await page.locator('#link').waitFor();
  assert.equal(await page.locator('#files').isHidden(), true);
  assert.match(await page.textContent('#link-why'), /no longer linked/);
  assert.equal(await page.locator('#list tbody tr').count(), 0, 'no old list left behind');
  allow(/: 409/, /console: Failed to load resource.*409/);
});
