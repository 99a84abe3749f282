// The development web app driven by Debian's chromium against a real helper on loopback: the
// only test in the project that calls the helper the way a web page must, through the
// browser's cross-origin rules. The helper and the development backend run with settings of
// their own in a temporary folder; the page is served by the backend on a free port that the
// helper is told to allow. Run by CTest (label "browser") with VANTRY_HELPER_BIN and
// VANTRY_DEV_BACKEND_BIN naming the built programs.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const HELPER = process.env.VANTRY_HELPER_BIN;
const BACKEND = process.env.VANTRY_DEV_BACKEND_BIN;
const CHROMIUM = '/usr/bin/chromium';
const WAIT_MS = 15000;
// A 2 by 2 red PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12P4z8DAwMDAxMDAwMAAABIAAwJd7M4AAAAASUVORK5CYII=', 'base64');

const tmp = mkdtempSync(join(tmpdir(), 'vantry-browser-'));
const files = join(tmp, 'Files'), other = join(tmp, 'Other');
const env = { ...process.env, XDG_CONFIG_HOME: join(tmp, 'xdg'), HOME: tmp,
  VANTRY_INTERNET_PROBES: '', VANTRY_UPDATE_MANIFEST: '' };
const procs = [];
let browser, page, web, helperPort;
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
const helperCLI = (...args) => execFileSync(HELPER, ['-config', join(tmp, 'settings.json'), ...args], { env }).toString();
async function until(what, fn) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) {
      const said = await page?.textContent('#message').catch(() => '');
      throw new Error(`timed out waiting for ${what} (the page says: ${said})`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
const exactly = (text) => new RegExp(`^${text.replace(/[.()]/g, '\\$&')}$`);
const row = (name) => page.locator('#list tbody tr', { has: page.locator('td:nth-child(2)', { hasText: exactly(name) }) });
const names = () => page.locator('#list tbody td:nth-child(2)').allTextContents();
const choose = (name) => row(name).locator('input[type=checkbox]').check();
async function openRoot(name) {
  await page.locator('#roots li .name', { hasText: exactly(name) }).click();
  await page.waitForFunction((n) => document.querySelector('#crumbs').textContent.startsWith(n), name);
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

before(async () => {
  mkdirSync(files);
  mkdirSync(other);
  writeFileSync(join(files, 'notes.txt'), 'hello from the helper\n');
  const backend = start(BACKEND, ['-dir', join(tmp, 'keys'), '-port', '0', '-web-port', '0']);
  const [, api] = await backend.wait(/on (http:\/\/127\.0\.0\.1:\d+\/api)\n/);
  [, web] = await backend.wait(/web app on (http:\/\/localhost:\d+)\//);
  const helper = start(HELPER, ['-config', join(tmp, 'settings.json'), '-api', api, '-allow-origin', web, '-background']);
  const [, port, code] = await helper.wait(/on http:\/\/127\.0\.0\.1:(\d+)\/\n[^]*Link code: (\S+)/);
  helperPort = Number(port);
  await until('the helper to fetch the signing key', async () =>
    (await (await fetch(`http://127.0.0.1:${port}/v1/status`)).json()).keys);
  seen.code = code;

  // A fresh profile in the temporary folder: Playwright passes it as --user-data-dir.
  const context = await chromium.launchPersistentContext(join(tmp, 'chromium'), {
    executablePath: CHROMIUM, headless: true, acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
  browser = context;
  page = context.pages()[0] ?? await context.newPage();
  page.on('dialog', (d) => d.accept(seen.answer ?? ''));
  page.on('console', (m) => {
    if (m.type() === 'error' && /CORS|Access-Control|Private Network|local network|loopback/i.test(m.text())) seen.problems.push(m.text());
  });
  context.on('requestfailed', (r) => seen.problems.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
  context.on('response', (r) => {
    const q = r.request();
    if (q.url().includes('/v1/file') && q.headers().range) seen.ranged.push({ range: q.headers().range, status: r.status() });
  });
  // Preflights are the browser's own requests; the DevTools protocol reports them.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS' || e.type === 'Preflight') seen.preflights.push(e.request.url);
  });
  cdp.on('Network.loadingFailed', (e) => {
    if (e.corsErrorStatus || /CORS|PRIVATE_NETWORK|LOCAL_NETWORK/i.test(e.errorText)) {
      seen.problems.push(`${e.errorText} ${JSON.stringify(e.corsErrorStatus)}`);
    }
  });
  await page.goto(`${web}/`);
});

after(async () => {
  await browser?.close();
  for (const p of procs) p.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
});

// Every test: no request failed for cross-origin or local-network reasons.
afterEach(() => assert.deepEqual(seen.problems, [], 'requests failed'));
let preflightsBefore = 0;
function assertPreflighted() {
  const now = seen.preflights.filter((u) => u.startsWith(`http://127.0.0.1:${helperPort}/v1/`)).length;
  assert.ok(now > preflightsBefore, 'the browser sent preflights to the helper');
  preflightsBefore = now;
}

test('links with the code the helper shows, then lists the shared folders', async () => {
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
  await until('the usage', async () => /1 files/.test(await page.textContent('#roots li:first-child .usage')));
  assertPreflighted();
});

test('uploads by button and by drag and drop, each with a finished progress bar', async () => {
  await page.setInputFiles('#upload', { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('one\n') });
  await dropFiles([{ name: 'picture.png', type: 'image/png', b64: PNG.toString('base64') }]);
  await until('two finished uploads', async () => (await page.locator('#uploads li.done').count()) === 2);
  for (const bar of await page.locator('#uploads progress').all()) {
    assert.equal(await bar.evaluate((b) => b.value === b.max && b.max > 0), true);
  }
  await row('picture.png').waitFor();
  assert.deepEqual(await names(), ['notes.txt', 'one.txt', 'picture.png']);
  // A name that exists: the chosen mode "keep both" writes the numbered variant.
  await page.selectOption('#conflict', 'keep_both');
  await dropFiles([{ name: 'one.txt', type: 'text/plain', b64: Buffer.from('two\n').toString('base64') }]);
  await row('one (2).txt').waitFor();
  await page.selectOption('#conflict', 'ask');
  assertPreflighted();
});

test('previews an image and a text, and downloads with the exposed headers', async () => {
  await row('picture.png').locator('td:nth-child(2)').click();
  await until('the image', () => page.locator('#preview img').evaluate((i) => i.complete && i.naturalWidth === 2));
  await row('notes.txt').locator('td:nth-child(2)').click();
  await page.locator('#preview pre', { hasText: 'hello from the helper' }).waitFor();
  await choose('notes.txt');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act=download]')]);
  assert.equal(download.suggestedFilename(), 'notes.txt');
  await row('notes.txt').locator('input[type=checkbox]').uncheck();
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
  seen.ranged.length = 0;
  await row('clip.webm').locator('td:nth-child(2)').click();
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
});

test('renames, moves and copies between folders and shared folders', async () => {
  seen.answer = 'renamed.txt';
  await choose('one.txt');
  await page.click('[data-act=rename]');
  await row('renamed.txt').waitFor();
  seen.answer = 'box';
  await page.click('#new-folder');
  await row('box').waitFor();
  await choose('renamed.txt');
  await page.click('[data-act=move]');
  await page.fill('#t-path', 'box');
  await page.click('#t-ok');
  await until('the move', async () => !(await names()).includes('renamed.txt'));
  assert.ok(existsSync(join(files, 'box', 'renamed.txt')));
  // Copy into the other shared folder.
  await row('box').locator('td:nth-child(2)').click();
  await row('renamed.txt').waitFor();
  await choose('renamed.txt');
  await page.click('[data-act=copy]');
  await page.selectOption('#t-root', { label: 'Other' });
  await page.fill('#t-path', '');
  await page.click('#t-ok');
  await until('the copy', async () => /Copied 1/.test(await page.textContent('#message')));
  assert.ok(existsSync(join(other, 'renamed.txt')));
  assert.ok(existsSync(join(files, 'box', 'renamed.txt')));
  await openRoot('Other');
  await row('renamed.txt').waitFor();
  assertPreflighted();
});

test('deletes into the bin, restores, and purges', async () => {
  await openRoot('Files');
  await choose('notes.txt');
  await page.click('[data-act=delete]');
  await until('the delete', async () => !(await names()).includes('notes.txt'));
  await page.click('#bin-open');
  await page.locator('#bin tr', { hasText: 'notes.txt' }).getByText('Restore').click();
  await row('notes.txt').waitFor();
  await until('the bin to empty', async () => (await page.locator('#bin tr').count()) === 0);
  await choose('notes.txt');
  await page.click('[data-act=delete]');
  await until('the second delete', async () => !(await names()).includes('notes.txt'));
  await page.click('#bin-open');
  await page.locator('#bin tr', { hasText: 'notes.txt' }).getByText('Delete for good').click();
  await until('the purge', async () => /Deleted 1 item/.test(await page.textContent('#message')));
  assert.equal(await page.locator('#bin tr').count(), 0);
  assert.deepEqual(readdirSync(join(files, '.vantry-helper-recycle')).filter((n) => n !== 'manifest.json'), []);
  await choose('one (2).txt');
  await page.click('[data-act=forever]');
  await until('the permanent delete', async () => !(await names()).includes('one (2).txt'));
  assert.ok(!existsSync(join(files, 'one (2).txt')));
  assertPreflighted();
});

test('searches below the folder, with the truncated hint hidden when all matches came', async () => {
  await page.fill('#search-q', 'RENAMED');
  await page.click('#search-form button');
  await page.locator('#results li', { hasText: 'box/renamed.txt' }).waitFor();
  assert.equal(await page.locator('#truncated').isHidden(), true);
  assertPreflighted();
  // The README's picture of the page comes from here.
  if (process.env.VANTRY_WEBAPP_SCREENSHOT) {
    await openRoot('Files');
    await row('picture.png').locator('td:nth-child(2)').click();
    await page.setViewportSize({ width: 1200, height: 560 });
    await page.screenshot({ path: process.env.VANTRY_WEBAPP_SCREENSHOT });
  }
});
