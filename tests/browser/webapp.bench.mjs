// How the development web app copes with large folders, in Debian's chromium against the
// built helper and development backend on loopback: a folder of 100,000 files in the list and
// one of 20,000 pictures in the grid. Prints its figures (medians where rounds repeat) with
// the yardstick measured beside each; run by bench/webapp.sh, never as a test.
//
//   VANTRY_HELPER_BIN=… VANTRY_DEV_BACKEND_BIN=… node webapp.bench.mjs
//
// Environment: FILES (100000), PHOTOS (20000), ROUNDS of each timed action (7), PRESSES (40).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const HELPER = process.env.VANTRY_HELPER_BIN;
const BACKEND = process.env.VANTRY_DEV_BACKEND_BIN;
const FILES = Number(process.env.FILES || 100000);
const PHOTOS = Number(process.env.PHOTOS || 20000);
const ROUNDS = Number(process.env.ROUNDS || 7);
const PRESSES = Number(process.env.PRESSES || 40);
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12P4z8DAwMDAxMDAwMAAABIAAwJd7M4AAAAASUVORK5CYII=', 'base64');
const say = (line) => console.log(`webapp: ${line}`);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2; };
const ms = (x) => `${x.toFixed(1)} ms`;

const tmp = mkdtempSync(join(tmpdir(), 'vantry-webapp-bench-'));
const procs = [];
const env = { ...process.env, XDG_CONFIG_HOME: join(tmp, 'xdg'), HOME: tmp, VANTRY_INTERNET_PROBES: '', VANTRY_UPDATE_MANIFEST: '' };
function start(bin, args) {
  const p = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  procs.push(p);
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => { out += d; });
  return (re) => new Promise((resolve, reject) => {
    const end = Date.now() + 15000;
    const poll = () => { const m = re.exec(out); if (m) resolve(m); else if (Date.now() > end) reject(new Error(`${bin}: no ${re} in ${out}`)); else setTimeout(poll, 50); };
    poll();
  });
}

let browser;
try {
  const settings = join(tmp, 'config', 'settings.json');
  mkdirSync(join(tmp, 'config'));
  const share = join(tmp, 'Share');
  mkdirSync(join(share, 'big'), { recursive: true });
  mkdirSync(join(share, 'photos'));
  for (let i = 0; i < FILES; i++) writeFileSync(join(share, 'big', `file ${i}.txt`), '');
  for (let i = 0; i < PHOTOS; i++) writeFileSync(join(share, 'photos', `photo ${i}.png`), PNG);
  say(`${FILES} files and ${PHOTOS} pictures made`);

  const backend = start(BACKEND, ['-dir', join(tmp, 'keys'), '-port', '0', '-web-port', '0']);
  const [, api] = await backend(/on (http:\/\/127\.0\.0\.1:\d+\/api)\n/);
  const [, web] = await backend(/web app on (http:\/\/localhost:\d+)\//);
  const helper = start(HELPER, ['-config', settings, '-api', api, '-allow-origin', web, '-background']);
  const [, port, code] = await helper(/on http:\/\/127\.0\.0\.1:(\d+)\/\n[^]*Link code: (\S+)/);
  for (let keys = false; !keys; await new Promise((r) => setTimeout(r, 50))) {
    keys = (await (await fetch(`http://127.0.0.1:${port}/v1/status`)).json()).keys;
  }
  browser = await chromium.launchPersistentContext(join(tmp, 'chromium'), {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
  const page = await browser.newPage();
  page.setDefaultTimeout(60000);
  await page.goto(`${web}/`);
  await page.fill('#link-code', code);
  await page.click('#link-form button');
  await page.locator('#files').waitFor();
  execFileSync(HELPER, ['-config', settings, '-add-root', share, '-name', 'Share'], { env });
  await page.reload();
  await page.locator('#roots li').first().waitFor();

  // The thumbnails asked for: how many, and the most under way at once.
  const thumbs = { asked: 0, running: 0, most: 0 };
  page.on('request', (r) => { if (r.url().includes('/v1/thumbnail')) { thumbs.asked++; thumbs.most = Math.max(thumbs.most, ++thumbs.running); } });
  const done = (r) => { if (r.url().includes('/v1/thumbnail')) thumbs.running--; };
  page.on('requestfinished', done);
  page.on('requestfailed', done);

  // Opens a folder of the shared folder from its top and measures, in the page, the time from
  // the end of the listing's reply (its resource timing) to the first frame that shows it.
  async function openTimed(name) {
    await page.goto(`${web}/#root=${encodeURIComponent(await page.locator('#roots li').first().getAttribute('data-id'))}&view=list`);
    await page.locator('#list tbody tr').first().waitFor();
    return page.evaluate((name) => new Promise((resolve) => {
      performance.clearResourceTimings();
      const row = [...document.querySelectorAll('#list tbody tr')].find((tr) => tr.dataset.id === name);
      const clicked = performance.now();
      row.querySelector('.label').click();
      const frame = () => {
        if (document.querySelector('#crumbs [aria-current]')?.textContent !== name || !document.querySelector('#list tbody tr, #grid .tile')) { requestAnimationFrame(frame); return; }
        const shown = performance.now();
        const reply = performance.getEntriesByType('resource').find((e) => e.name.includes('/v1/list') && e.name.includes(`path=${name}`));
        resolve({ shown: shown - reply.responseEnd, reply: reply.responseEnd - reply.startTime, total: shown - clicked });
      };
      requestAnimationFrame(frame);
    }), name);
  }
  // Sorts by each column in turn, timing each click to the end of the frame that shows it.
  // Yardstick: the same items sorted by name with the locale's collation, every time, in the
  // same page (what each sort used to cost).
  const sortRounds = () => page.evaluate(([rounds, count]) => new Promise((resolve) => {
    const times = [], yard = [];
    const cols = ['size', 'modified', 'name'];
    let k = 0;
    const one = () => {
      if (k === rounds * cols.length) { resolve({ times, yard }); return; }
      const b = document.querySelector(`[data-sort=${cols[k++ % cols.length]}]`);
      const t0 = performance.now();
      b.click();
      requestAnimationFrame(() => setTimeout(() => { times.push(performance.now() - t0); one(); }, 0));
    };
    const names = [...Array(count).keys()].map((i) => ({ name: `file ${i}.txt` }));
    const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
    for (let i = 0; i < rounds; i++) { const t = performance.now(); [...names].sort((a, b) => collator.compare(a.name, b.name)); yard.push(performance.now() - t); }
    one();
  }), [ROUNDS, FILES]);
  // Arrow presses from the focused entry: the key's handling with the style and layout it
  // causes, measured from a listener before the page's to a forced layout after it.
  async function arrows(key) {
    await page.evaluate(() => {
      window.keyTimes = [];
      if (window.keyTimed) return;
      window.keyTimed = true;
      addEventListener('keydown', () => { window.keyStart = performance.now(); }, { capture: true });
      addEventListener('keydown', () => { void document.body.offsetHeight; window.keyTimes.push(performance.now() - window.keyStart); });
    });
    for (let i = 0; i < PRESSES; i++) await page.keyboard.press(key);
    return page.evaluate(() => window.keyTimes);
  }
  // Scrolls from the top to the end in steps of a screen a frame and then back in one jump,
  // recording the longest gap between frames and the long animation frames reported.
  const scrollThrough = (steps) => page.evaluate((steps) => new Promise((resolve) => {
    scrollTo(0, 0);
    const long = [];
    let obs = null;
    try {
      obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) long.push(e.duration); });
      obs.observe({ type: 'long-animation-frame', buffered: false });
    } catch { obs = null; }
    const end = document.documentElement.scrollHeight - innerHeight;
    const stride = Math.max(innerHeight, end / steps);
    let last = performance.now(), worst = 0, y = 0, jumped = false;
    const frame = () => {
      const now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
      if (y < end) { y = Math.min(end, y + stride); scrollTo(0, y); requestAnimationFrame(frame); return; }
      if (!jumped) { jumped = true; scrollTo(0, 0); requestAnimationFrame(frame); return; }
      setTimeout(() => { obs?.disconnect(); resolve({ worst, long: long.filter((d) => d > 50).length, loaf: !!obs, height: end }); }, 100);
    };
    requestAnimationFrame(frame);
  }), steps);
  // A frame with nothing to do: the page's own frame interval, the scroll's yardstick.
  const idleFrames = () => page.evaluate(() => new Promise((resolve) => {
    const gaps = [];
    let last = performance.now();
    const frame = () => { const now = performance.now(); gaps.push(now - last); last = now; if (gaps.length < 60) requestAnimationFrame(frame); else resolve(Math.max(...gaps.slice(1))); };
    requestAnimationFrame(frame);
  }));

  // The list: 100,000 files.
  const shows = [];
  for (let r = 0; r < Math.min(ROUNDS, 3); r++) shows.push(await openTimed('big'));
  const rows = await page.locator('#list tbody tr').count();
  say(`list of ${FILES}: shown ${ms(median(shows.map((s) => s.shown)))} after the listing's reply (yardstick: the reply itself ${ms(median(shows.map((s) => s.reply)))}; click to shown ${ms(median(shows.map((s) => s.total)))}), ${rows} rows drawn, medians of ${shows.length}`);
  const sorts = await sortRounds();
  say(`list of ${FILES}: a sort ${ms(median(sorts.times))} to its frame, worst ${ms(Math.max(...sorts.times))} (yardstick: one collated sort of the names ${ms(median(sorts.yard))}), ${sorts.times.length} sorts`);
  while (await page.getAttribute('#list th.name', 'aria-sort') !== 'ascending') await page.click('[data-sort=name]');
  await page.locator('#list tbody tr').first().focus();
  const down = await arrows('ArrowDown');
  say(`list of ${FILES}: an arrow press ${ms(median(down))}, worst ${ms(Math.max(...down))} of ${down.length}`);
  await page.keyboard.press('End');
  const atEnd = await page.evaluate(() => document.activeElement.querySelector('.label').textContent);
  const idle = await idleFrames();
  const scroll = await scrollThrough(300);
  say(`list of ${FILES}: scroll to the end (${Math.round(scroll.height)} px in 300 frames): longest frame gap ${ms(scroll.worst)}, long animation frames over 50 ms: ${scroll.loaf ? scroll.long : 'not reported'} (yardstick: idle frame gap ${ms(idle)}); End reached ${atEnd}`);
  await page.keyboard.press('Control+a');
  const chosen = await page.textContent('#selected');
  say(`list of ${FILES}: Ctrl+A: ${chosen}`);

  // The grid: 20,000 pictures.
  const gridShows = [];
  await page.click('[data-layout=grid]');
  await page.goto(`${web}/#root=${encodeURIComponent(await page.locator('#roots li').first().getAttribute('data-id'))}&view=list`);
  await page.locator('#list tbody tr').first().waitFor();
  await page.click('[data-layout=grid]');
  await page.locator('#grid .tile').first().waitFor();
  for (let r = 0; r < Math.min(ROUNDS, 3); r++) {
    await page.goto(`${web}/#root=${encodeURIComponent(await page.locator('#roots li').first().getAttribute('data-id'))}&view=grid`);
    await page.locator('#grid .tile').first().waitFor();
    gridShows.push(await page.evaluate(() => new Promise((resolve) => {
      performance.clearResourceTimings();
      const tile = [...document.querySelectorAll('#grid .tile')].find((t) => t.dataset.id === 'photos');
      tile.querySelector('.label').click();
      const frame = () => {
        if (document.querySelector('#crumbs [aria-current]')?.textContent !== 'photos' || !document.querySelector('#grid .tile')) { requestAnimationFrame(frame); return; }
        const reply = performance.getEntriesByType('resource').find((e) => e.name.includes('/v1/list') && e.name.includes('path=photos'));
        resolve({ shown: performance.now() - reply.responseEnd, reply: reply.responseEnd - reply.startTime });
      };
      requestAnimationFrame(frame);
    })));
  }
  const tiles = await page.locator('#grid .tile').count();
  say(`grid of ${PHOTOS}: shown ${ms(median(gridShows.map((s) => s.shown)))} after the listing's reply (yardstick: the reply itself ${ms(median(gridShows.map((s) => s.reply)))}), ${tiles} tiles drawn`);
  await page.locator('#grid .tile img').first().waitFor();
  thumbs.asked = 0; thumbs.most = 0;
  await page.locator('#grid .tile').first().focus();
  const right = await arrows('ArrowDown');
  say(`grid of ${PHOTOS}: an arrow press ${ms(median(right))}, worst ${ms(Math.max(...right))} of ${right.length}`);
  const gridScroll = await scrollThrough(150);
  await new Promise((r) => setTimeout(r, 500));
  say(`grid of ${PHOTOS}: scroll to the end (${Math.round(gridScroll.height)} px in 150 frames): longest frame gap ${ms(gridScroll.worst)}, long animation frames over 50 ms: ${gridScroll.loaf ? gridScroll.long : 'not reported'} (yardstick: idle frame gap ${ms(idle)})`);
  say(`grid of ${PHOTOS}: thumbnails asked while moving and scrolling: ${thumbs.asked} (of ${PHOTOS} pictures), at most ${thumbs.most} at once`);
  const figures = { listShown: median(shows.map((s) => s.shown)), listReply: median(shows.map((s) => s.reply)),
    sort: median(sorts.times), sortYard: median(sorts.yard), arrow: median(down), scroll: scroll.worst, idle,
    gridShown: median(gridShows.map((s) => s.shown)), gridReply: median(gridShows.map((s) => s.reply)), gridArrow: median(right),
    gridScroll: gridScroll.worst, thumbsAsked: thumbs.asked, thumbsMost: thumbs.most };
  console.log(`webapp-figures ${JSON.stringify(figures)}`);
} finally {
  await browser?.close();
  for (const p of procs) p.kill('SIGTERM');
  rmSync(tmp, { recursive: true, force: true });
}
