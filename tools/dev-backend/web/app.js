// The development web app: finds the helper on this computer, links the development account
// with the code the helper shows, and then uses the helper's file API from this origin with a
// bearer token, as Vantry's web app does. Tokens come from this page's own server (/mint).
'use strict';

const HELPER_PORTS = Array.from({ length: 10 }, (_, i) => 47613 + i);
const RENEW_BEFORE_MS = 60 * 1000; // renew an access token this long before it ends
const MESSAGE_FADE_MS = 4000;      // a success line stays this long
const UNDO_MS = 8000;              // "Undo" after a delete stays this long
const MAX_PARALLEL_UPLOADS = 3;    // uploads running at once; the rest wait in order
const FINISHED_ROW_MS = 2500;      // a finished upload row stays this long
const FAILED_ROW_MS = 10000;       // a failed one, whose reason is also in the message
// Files over TUS_OVER go through tus-js-client in pieces of TUS_PIECE, each one on disk before
// the next is sent, so a reload, a closed tab or a restarted helper loses at most one piece.
const TUS_OVER = 8 << 20;
const TUS_PIECE = 16 << 20;
const MAX_THUMB_REQUESTS = 4;      // thumbnails asked for at once; the rest wait their turn
const TILE_THUMB_SIZE = 256;       // the grid's pictures
const PREVIEW_THUMB_SIZE = 512;    // the preview's first picture, while the full image loads
const LAYOUT_KEY = 'vantry.layout'; // localStorage: "list" or "grid"
const $ = (sel) => document.querySelector(sel);
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

const state = {
  helper: '',      // "http://127.0.0.1:<port>"
  token: '', tokenExp: 0, renewTimer: 0,
  roots: [], root: null, path: '', items: [], view: [],
  chosen: new Set(), anchor: null,
  sort: { key: 'name', dir: 1 },
  layout: 'list',
};

// ---- messages -------------------------------------------------------------------------
// One line tells the outcome of the last action: each action replaces it with its own, an
// error stays until the next action, a success fades.
const message = { timer: 0, undo: null, retry: null };
function say(text, { error = false, undo = null, retry = null } = {}) {
  clearTimeout(message.timer);
  const m = $('#message');
  m.className = !text ? '' : error ? 'error' : 'ok';
  $('#m-text').textContent = text;
  message.undo = undo;
  $('#m-undo').hidden = !undo;
  message.retry = retry;
  $('#m-retry').hidden = !retry;
  if (text && !error) {
    message.timer = setTimeout(() => {
      m.classList.add('faded');
      message.undo = null;
      message.timer = setTimeout(() => { if (m.classList.contains('faded')) say(''); }, 400);
    }, undo ? UNDO_MS : MESSAGE_FADE_MS);
  }
}
$('#m-undo').addEventListener('click', guarded(async () => {
  const undo = message.undo;
  $('#m-undo').hidden = true;
  if (undo) await undo();
}));
$('#m-retry').addEventListener('click', guarded(async () => {
  const retry = message.retry;
  say('');
  if (retry) await retry();
}));
$('#m-close').addEventListener('click', () => say(''));
// A count with its noun in the form the locale's plural rules give ("1 folder", "2 folders").
// The page's words are English, which has the two forms; the rules still decide which.
const pluralRules = new Intl.PluralRules();
const plural = (n, one, many = `${one}s`) => `${n.toLocaleString()} ${pluralRules.select(n) === 'one' ? one : many}`;

class HelperError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}
// The helper did not answer at all: it stopped, or is not running.
class Unreachable extends Error {}
async function helperFetch(u, options) {
  try { return await fetch(u, options); } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new Unreachable('Vantry Connect is not running on this computer.');
  }
}
// Said in words, with a retry that looks for the helper again (it may come back on another
// port), and the header no longer names the port that stopped answering.
function helperGone() {
  $('#helper').textContent = 'no helper found';
  say('Vantry Connect is not running on this computer.', { error: true, retry: start });
}
async function errorOf(res) {
  try { return new HelperError(res.status, (await res.json()).customMessage || res.statusText); }
  catch { return new HelperError(res.status, `${res.status} ${res.statusText}`); }
}
// Runs an action; what it throws becomes the message, and a refusal that means the account
// is no longer linked takes the page back to the link form.
function guarded(fn) {
  return async (...args) => {
    try { await fn(...args); } catch (e) {
      if (e instanceof Unreachable) { helperGone(); return; }
      if (e instanceof HelperError && await lostLink(e)) return;
      say(e.message, { error: true });
    }
  };
}
const fmtSize = (n) => n < 1024 ? `${n} B` : n < 1 << 20 ? `${(n / 1024).toFixed(1)} KB`
  : n < 1 << 30 ? `${(n / (1 << 20)).toFixed(1)} MB` : `${(n / (1 << 30)).toFixed(1)} GB`;
const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const fmtTime = (t) => timeFormat.format(typeof t === 'number' ? t : Date.parse(t));
const parentOf = (id) => id.includes('/') ? id.slice(0, id.lastIndexOf('/')) : '';
const baseName = (id) => id.slice(id.lastIndexOf('/') + 1);
const placeName = (root, path) => [root.name, ...(path ? path.split('/') : [])].join(' / ');
const el = (tag, props = {}, ...children) => {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children);
  return e;
};

// ---- kinds of file --------------------------------------------------------------------
const ARCHIVES = /\.(zip|tar|gz|tgz|bz2|xz|7z|rar|zst)$/i;
function kindOf(item) {
  if (item.type === 'folder') return 'folder';
  const t = item.mimeType || '';
  if (t.startsWith('image/')) return 'image';
  if (t.startsWith('video/')) return 'video';
  if (t.startsWith('audio/')) return 'audio';
  if (t === 'application/pdf') return 'pdf';
  if (ARCHIVES.test(item.name) || /zip|tar|compress|archive/.test(t)) return 'archive';
  if (t.startsWith('text/') || t.startsWith('application/json')) return 'text';
  return 'file';
}
function icon(kind) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', `icon k-${kind}`);
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', `#i-${kind}`);
  svg.append(use);
  return svg;
}

// ---- tokens ---------------------------------------------------------------------------
async function mint(body) {
  const res = await fetch('/mint', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
  const data = await res.json();
  if (!res.ok) throw new Error(data.error);
  return data;
}
async function renewAccess() {
  const { token, expiresAt } = await mint({ kind: 'access' });
  state.token = token;
  state.tokenExp = expiresAt * 1000;
  navigator.serviceWorker?.controller?.postMessage({ token });
  clearTimeout(state.renewTimer);
  state.renewTimer = setTimeout(guarded(renewAccess), Math.max(1000, state.tokenExp - Date.now() - RENEW_BEFORE_MS));
}
async function bearer() {
  if (!state.token || Date.now() > state.tokenExp - RENEW_BEFORE_MS) await renewAccess();
  return `Bearer ${state.token}`;
}

// ---- the helper's API -----------------------------------------------------------------
function url(path, query = {}) {
  const u = new URL(path, state.helper);
  for (const [k, v] of Object.entries(query)) u.searchParams.set(k, v);
  return u.href;
}
async function api(method, path, { query, body } = {}) {
  const headers = { Authorization: await bearer() };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await helperFetch(url(path, query), { method, headers,
    body: body === undefined ? undefined : JSON.stringify(body) });
  if (!res.ok) throw await errorOf(res);
  return res.json();
}

async function findHelper() {
  for (const port of HELPER_PORTS) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/v1/status`);
      if (!res.ok) continue;
      const status = await res.json();
      if (typeof status.helperId !== 'string') continue;
      state.helper = `http://127.0.0.1:${port}`;
      $('#helper').textContent = `helper ${status.version} on port ${port}`;
      return status;
    } catch { /* nothing there, or not a helper that allows this page */ }
  }
  return null;
}

// ---- linking --------------------------------------------------------------------------
function showLinkForm(why = '') {
  for (const d of document.querySelectorAll('dialog[open]')) d.close();
  closePanels();
  $('#files').hidden = true;
  $('#link').hidden = false;
  $('#link-why').textContent = why;
  $('#link-why').hidden = !why;
  state.root = null;
  follow();
  state.items = state.view = [];
  state.chosen.clear();
  clearEntries();
  forgetThumbs();
  $('#link-code').focus();
}
// A 401 means the helper no longer takes this account's tokens, a 409 from the file routes
// that the account is no longer linked; but 409 also means "that name exists", so the page
// asks the helper for the shared folders to tell the two apart.
async function lostLink(e) {
  if ($('#files').hidden || (e.status !== 401 && e.status !== 409)) return false;
  let refused = e.status === 401 ? e : null;
  if (!refused) {
    try { await api('GET', '/v1/roots'); } catch (again) {
      if (again instanceof HelperError && (again.status === 401 || again.status === 409)) refused = again;
    }
  }
  if (!refused) return false;
  cancelUploads();
  say('');
  showLinkForm(refused.status === 401
    ? 'Vantry Connect no longer accepts this page\'s sign-in, so the files are hidden. Type the code it shows now to link again.'
    : 'This account is no longer linked to Vantry Connect on this computer, so its files are hidden. Type the code it shows now to link it again.');
  return true;
}
$('#link-form').addEventListener('submit', guarded(async (e) => {
  e.preventDefault();
  const { token } = await mint({ kind: 'link', code: $('#link-code').value.trim() });
  const res = await helperFetch(url('/v1/link'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token }) });
  if (!res.ok) throw await errorOf(res);
  $('#link-code').value = '';
  say('Linked. Share a folder with this account in the helper\'s settings to see it here.');
  await showFiles();
}));

// ---- shared folders and listing -------------------------------------------------------
async function showFiles() {
  const { roots } = await api('GET', '/v1/roots');
  $('#link').hidden = true;
  $('#files').hidden = false;
  state.roots = roots;
  state.usage = new Map();
  const ul = $('#roots');
  ul.replaceChildren();
  for (const r of roots) {
    const usage = el('span', { className: 'usage' });
    const b = el('button', { type: 'button', className: 'name', disabled: !r.available }, r.name);
    const li = el('li', { className: r.available ? '' : 'off' }, b, r.available ? '' : ' (not available)', usage);
    li.dataset.id = r.id;
    b.addEventListener('click', guarded(() => go(r, '')));
    ul.append(li);
    if (r.available) state.usage.set(r, usage);
  }
  refreshUsage();
  if (!roots.length) { say('No folder is shared with this account yet: add one in the helper\'s settings.'); return; }
  // The place asked for by the address the first time, and the place the page was at after that.
  const want = place.wanted ?? { root: state.root?.id, path: state.path };
  place.wanted = null;
  const root = roots.find((r) => r.id === want.root && r.available);
  try {
    await openFolder(root || roots.find((r) => r.available) || roots[0], root ? want.path : '');
  } catch (e) {
    if (!(e instanceof HelperError) || e.status !== 404 || !root || !want.path) throw e;
    await openFolder(root, '');
    say(`The folder ${placeName(root, want.path)} is no longer there.`, { error: true });
  }
  keepPlace();
  if (want.q) await runSearch(want.q);
}
async function showUsage(root, span) {
  try {
    const u = await api('GET', '/v1/usage', { query: { root: root.id } });
    span.textContent = `${plural(u.files, 'file')}, ${plural(u.folders, 'folder')}, ${fmtSize(u.usedBytes)}`
      + (u.totalBytes ? ` · ${fmtSize(u.freeBytes)} free of ${fmtSize(u.totalBytes)}` : '')
      + (u.complete ? '' : ' (still counting)');
  } catch (e) { span.textContent = e.message; }
}
// The listings being read. Only the one asked for last is drawn: a listing that a later one
// overtook (the person went elsewhere while it was read) is dropped, its answer and its failure
// alike, so that a slow reading never puts back a place the page has left. A refresh (a change
// told by the stream) waits for the places being opened, and then reads the place the page is at.
const listing = { last: 0, opening: new Set() };
// Lists a folder. The selection stays for the items still there when the folder is the same.
// True when it was drawn, false when a later listing overtook it.
function openFolder(root, path, { refresh = false } = {}) {
  const ticket = ++listing.last;
  const reading = readFolder(root, path, ticket);
  if (!refresh) {
    listing.opening.add(reading);
    reading.catch(() => {}).finally(() => listing.opening.delete(reading));
  }
  return reading;
}
async function readFolder(root, path, ticket) {
  let data;
  try {
    // The folder's change stream first, so that what changes while the listing is read is told.
    await Promise.race([follow(root, path), new Promise((r) => setTimeout(r, LIVE_READY_WAIT_MS))]);
    if (ticket !== listing.last) return false;
    data = await api('GET', '/v1/list', { query: { root: root.id, path } });
  } catch (e) {
    if (ticket !== listing.last) return false;
    throw e;
  }
  if (ticket !== listing.last) return false;
  const same = state.root?.id === root.id && state.path === data.path;
  state.root = root;
  state.path = data.path;
  state.items = prepareItems(data.items);
  keepThumbs(state.items);
  const ids = new Set(data.items.map((i) => i.id));
  if (same) { for (const id of state.chosen) if (!ids.has(id)) state.chosen.delete(id); }
  else { state.chosen.clear(); state.anchor = null; }
  for (const li of $('#roots').children) li.classList.toggle('current', li.dataset.id === root.id);
  $('#up').disabled = !state.path;
  renderCrumbs();
  renderList();
  follow();
  return true;
}
// Goes somewhere else: the panels over the list belong to the place left behind.
async function go(root, path) {
  closePanels();
  if ($('#message').className === 'error') say('');
  if (!await openFolder(root, path)) return;
  keepPlace(true);
  focusRow(0);
}

// ---- the place in the address ---------------------------------------------------------
// The address tells where the page is: #root=…&path=…&view=list|grid&sort=size-desc&q=…, so
// that a reload, a link, and back and forward come to the same shared folder, folder, view,
// sort and search. Going to another folder is a new entry of the history; a change of the
// view, the sort or the search replaces the entry the page is at.
const SORT_KEYS = ['name', 'size', 'modified'];
const place = { wanted: null };
function placeHash() {
  const p = new URLSearchParams({ root: state.root.id });
  if (state.path) p.set('path', state.path);
  p.set('view', state.layout);
  p.set('sort', state.sort.key + (state.sort.dir < 0 ? '-desc' : ''));
  if (search.q) p.set('q', search.q);
  return `#${p}`;
}
function keepPlace(push = false) {
  if (!state.root || $('#files').hidden) return;
  const hash = placeHash();
  if (hash !== location.hash) history[push ? 'pushState' : 'replaceState'](null, '', hash);
}
// The place an address names; what it leaves out stays as the page has it.
function placeOf(hash) {
  const p = new URLSearchParams(hash.replace(/^#/, ''));
  const [key, dir] = (p.get('sort') || '').split('-');
  return { root: p.get('root'), path: (p.get('path') || '').replace(/^\/+|\/+$/g, ''), q: p.get('q') || '',
    layout: ['list', 'grid'].includes(p.get('view')) ? p.get('view') : null,
    sort: SORT_KEYS.includes(key) ? { key, dir: dir === 'desc' ? -1 : 1 } : null };
}
function takePlace(want) {
  if (want.sort) state.sort = want.sort;
  if (want.layout) setLayout(want.layout, { draw: false });
}
addEventListener('popstate', guarded(async () => {
  if ($('#files').hidden) return;
  const want = placeOf(location.hash);
  takePlace(want);
  const root = state.roots.find((r) => r.id === want.root && r.available);
  if (!root) return;
  closePanels();
  search.q = '';
  if (!await openFolder(root, want.path)) return;
  focusRow(0);
  if (want.q) await runSearch(want.q);
}));
// After a change: the folder again, and the usage, which the change may have altered.
async function reload() {
  await openFolder(state.root, state.path);
  refreshUsage();
}
function refreshUsage() {
  for (const [root, span] of state.usage) showUsage(root, span);
}

// ---- live changes ---------------------------------------------------------------------
// One event stream follows the open folder, so what changes on disk shows at once. It is read
// with fetch, since EventSource cannot send the bearer token; when it ends (the token's end,
// the helper restarting) it comes back after a growing pause and asks, by the last event's id,
// for what it missed.
const live = { ctrl: null, key: '', lastId: '', retry: 0, timer: 0, ready: Promise.resolve() };
const LIVE_RETRY_MAX_MS = 30000;
const LIVE_READY_WAIT_MS = 1000; // a listing waits this long at most for its folder's stream
// Follows the folder (the open one by default); resolves once the helper has taken the stream,
// or has refused it, so that a listing read after it misses no change made in between.
function follow(root = state.root, path = state.path) {
  const key = root ? `${root.id}\n${path}` : '';
  if (key === live.key && (live.ctrl || live.timer)) return live.ready;
  live.ctrl?.abort();
  live.ctrl = null;
  clearTimeout(live.timer);
  live.timer = 0;
  if (key !== live.key) live.lastId = '';
  live.key = key;
  let started = () => {};
  live.ready = new Promise((r) => { started = r; });
  if (key) listen(root, path, key, started);
  else started();
  return live.ready;
}
async function listen(root, path, key, started = () => {}) {
  const ctrl = new AbortController();
  live.ctrl = ctrl;
  try {
    const headers = { Authorization: await bearer() };
    if (live.lastId) headers['Last-Event-ID'] = live.lastId;
    const res = await fetch(url('/v1/events', { root: root.id, path }), { headers, signal: ctrl.signal });
    started();
    if (!res.ok) {
      const e = await errorOf(res);
      if ((e.status === 401 || e.status === 409) && await lostLink(e)) return;
      if (e.status === 404) return; // the folder is gone: the listing says so at the next look
      throw e;
    }
    live.retry = 0;
    // Back after the helper was not found: the page finds it again and shows what is there.
    if ($('#helper').textContent === 'no helper found') guarded(start)();
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += value;
      for (let end; (end = text.indexOf('\n\n')) >= 0; text = text.slice(end + 2)) onEvent(text.slice(0, end));
    }
  } catch (e) {
    // Cut: the page moved on, or the helper stopped, which the page then says.
    if (!ctrl.signal.aborted && live.ctrl === ctrl && e instanceof TypeError && $('#m-text').textContent !== 'Vantry Connect is not running on this computer.') helperGone();
  }
  started();
  if (ctrl.signal.aborted || live.ctrl !== ctrl) return;
  live.ctrl = null;
  const pause = Math.min(LIVE_RETRY_MAX_MS, 250 * 2 ** live.retry++);
  live.timer = setTimeout(() => {
    live.timer = 0;
    if (live.key === key) listen(root, path, key);
  }, pause);
}
// One event of the stream (the event-stream format: "field: value" lines, ":" a comment).
function onEvent(block) {
  let kind = 'message', data = '';
  for (const line of block.split('\n')) {
    if (!line || line.startsWith(':')) continue;
    const at = line.indexOf(':');
    const field = at < 0 ? line : line.slice(0, at);
    const value = at < 0 ? '' : line.slice(at + 1).replace(/^ /, '');
    if (field === 'id') live.lastId = value;
    else if (field === 'event') kind = value;
    else if (field === 'data') data += (data ? '\n' : '') + value;
  }
  if (kind === 'change' || kind === 'rescan') refreshSoon();
  else if (kind === 'gone') guarded(() => state.path ? go(state.root, parentOf(state.path)) : showFiles())();
}
// The listing again, once per event at the most: events that come while it is read make one
// more reading after it. It waits while a dialog is open, so that what the person is asked
// about, and the row the dialog gives the focus back to, stay as they were.
const refreshing = { running: false, again: false };
function noDialogOpen() {
  const open = document.querySelector('dialog[open]');
  if (!open) return Promise.resolve();
  return new Promise((resolve) => open.addEventListener('close', () => resolve(noDialogOpen()), { once: true }));
}
async function refreshSoon() {
  if (refreshing.running) { refreshing.again = true; return; }
  refreshing.running = true;
  try {
    do {
      await noDialogOpen();
      // A place being opened is read afresh anyway; the page may be on its way elsewhere.
      while (listing.opening.size) await Promise.allSettled([...listing.opening]);
      refreshing.again = false;
      if (!state.root) break;
      if (!await openFolder(state.root, state.path, { refresh: true })) continue;
      const span = [...(state.usage ?? [])].find(([r]) => r.id === state.root.id)?.[1];
      if (span) showUsage(state.root, span);
    } while (refreshing.again);
  } catch (e) {
    if (e instanceof HelperError && e.status === 404 && state.path) {
      // The open folder went while it was read again: the page goes up, as when the stream says so.
      refreshing.running = false;
      return guarded(() => go(state.root, parentOf(state.path)))();
    }
    if (!(e instanceof HelperError && await lostLink(e))) say(e.message, { error: true });
  } finally { refreshing.running = false; }
}

function renderCrumbs() {
  const c = $('#crumbs');
  c.replaceChildren();
  const parts = state.path ? state.path.split('/') : [];
  const crumb = (text, path, last) => {
    const a = el('a', { href: '#', textContent: text });
    if (last) a.setAttribute('aria-current', 'location');
    a.addEventListener('click', guarded(async (e) => { e.preventDefault(); await go(state.root, path); }));
    c.append(a);
  };
  crumb(state.root.name, '', !parts.length);
  parts.forEach((p, i) => {
    c.append(el('span', { className: 'sep', ariaHidden: 'true', textContent: '›' }));
    crumb(p, parts.slice(0, i + 1).join('/'), i === parts.length - 1);
  });
}

// Folders first, then by the chosen column; equal values fall back to the name. The name
// order (the costly one, by the locale's collation) is worked out once per listing and kept
// in each item as a rank, with its time parsed once too, so that every later sort compares
// plain numbers.
function prepareItems(items) {
  const byName = [...items].sort((a, b) => collator.compare(a.name, b.name));
  byName.forEach((it, i) => { it.nameRank = i; it.time = Date.parse(it.modifiedAt); });
  return items;
}
function sortItems(items) {
  if (items.length && items[0].nameRank === undefined) prepareItems(items);
  const { key, dir } = state.sort;
  const by = { name: () => 0, size: (a, b) => a.size - b.size, modified: (a, b) => a.time - b.time }[key];
  return [...items].sort((a, b) => (b.type === 'folder') - (a.type === 'folder')
    || dir * by(a, b) || dir * (a.nameRank - b.nameRank));
}
for (const b of document.querySelectorAll('[data-sort]')) {
  b.addEventListener('click', () => {
    const key = b.dataset.sort;
    state.sort = { key, dir: state.sort.key === key ? -state.sort.dir : 1 };
    renderList();
    keepPlace();
  });
}
function renderList() {
  state.view = sortItems(state.items);
  state.at = new Map(state.view.map((it, i) => [it.id, i]));
  for (const th of document.querySelectorAll('#list th[class]')) {
    const b = th.querySelector('[data-sort]');
    if (!b) continue;
    if (b.dataset.sort === state.sort.key) th.setAttribute('aria-sort', state.sort.dir > 0 ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  }
  const focused = focusedId();
  const grid = state.layout === 'grid';
  clearEntries();
  if (win.layout !== state.layout) win.lineH = 0;
  win.layout = state.layout;
  $('#grid').hidden = !grid;
  thumbs.queue = [];
  thumbs.seen?.disconnect();
  drawWindow(true);
  $('#empty').hidden = state.view.length > 0;
  renderChosen();
  if (focused && state.at.has(focused)) focusIndex(state.at.get(focused));
}
function pickBox(item) {
  const box = el('input', { type: 'checkbox', tabIndex: -1 });
  box.setAttribute('aria-label', `Select ${item.name}`);
  return box;
}
function rowOf(item) {
  return el('tr', { className: item.type, tabIndex: 0 },
    el('td', { className: 'pick' }, pickBox(item)),
    el('td', { className: 'name' }, el('div', { className: 'cell' }, icon(kindOf(item)), el('span', { className: 'label', textContent: item.name, title: item.name }))),
    el('td', { className: 'size', textContent: item.type === 'folder' ? '' : fmtSize(item.size) }),
    el('td', { className: 'when', textContent: fmtTime(item.time) }));
}
// A tile shows the kind's icon until (and unless) a thumbnail comes to take its place.
function tileOf(item) {
  return el('li', { className: `tile ${item.type}`, tabIndex: 0 }, pickBox(item),
    el('span', { className: 'thumb' }, icon(kindOf(item))),
    el('span', { className: 'label', textContent: item.name, title: item.name }));
}
function markChosen(entry, on) {
  entry.classList.toggle('chosen', on);
  entry.setAttribute('aria-selected', String(on));
  entry.querySelector('input').checked = on;
}
function renderChosen() {
  const n = state.chosen.size;
  $('#selected').textContent = n ? `${n.toLocaleString()} selected` : 'nothing selected';
  for (const tr of entries().children) markChosen(tr, state.chosen.has(tr.dataset.id));
  for (const b of document.querySelectorAll('[data-act]')) b.disabled = b.dataset.act === 'rename' ? n !== 1 : n === 0;
  const all = $('#pick-all');
  all.checked = n > 0 && n === state.view.length;
  all.indeterminate = n > 0 && n < state.view.length;
}

// ---- drawing what is in view ----------------------------------------------------------
// A folder may hold a hundred thousand items: only the lines of the list or the grid that are
// in the window (and a few beyond each edge) exist as elements. Every line has the same
// height, so the space of the lines above and below is a padding of the list (a custom
// property the style sheet turns into space), and the drawn entries are always
// state.view[win.a .. win.b) in order, the only children of their box. A scroll or a resize
// draws again at the next frame; entries still in view are kept as they are, so the focus
// and what the person points at stay put.
const OVERSCAN_LINES = 6;
const win = { a: 0, b: 0, lineH: 0, cols: 1, frame: 0, layout: '' };
// Both boxes empty, and without the space of lines not drawn.
function clearEntries() {
  for (const box of [$('#list tbody'), $('#grid')]) {
    box.replaceChildren();
    box.style.removeProperty('--pad-top');
    box.style.removeProperty('--pad-bottom');
  }
  win.a = win.b = 0;
}
function gridColumns() {
  const g = $('#grid');
  return g.hidden ? 1 : Math.max(1, getComputedStyle(g).gridTemplateColumns.split(' ').length);
}
function entryOf(i) {
  const item = state.view[i];
  const grid = state.layout === 'grid';
  const entry = (grid ? tileOf : rowOf)(item);
  entry.dataset.id = item.id;
  entry.dataset.kind = kindOf(item);
  markChosen(entry, state.chosen.has(item.id));
  if (grid) showThumb(entry, item);
  return entry;
}
const range = (a, b) => Array.from({ length: Math.max(0, b - a) }, (_, k) => a + k);
function drawWindow(reset = false) {
  cancelAnimationFrame(win.frame);
  win.frame = 0;
  const box = entries();
  const n = state.view.length;
  const grid = state.layout === 'grid';
  const cols = win.cols = grid ? gridColumns() : 1;
  const lineH = win.lineH || (grid ? 180 : 32);
  const lines = Math.ceil(n / cols);
  const top = box.getBoundingClientRect().top;
  const first = Math.max(0, Math.min(lines, Math.floor(-top / lineH) - OVERSCAN_LINES));
  const last = Math.max(first, Math.min(lines, Math.ceil((innerHeight - top) / lineH) + OVERSCAN_LINES));
  const a = first * cols, b = Math.min(n, last * cols);
  // The focused entry is about to go: the box takes the focus and keeps its place.
  const f = document.activeElement;
  if (f !== box && box.contains(f)) {
    const i = state.at.get(f.closest(ENTRY)?.dataset.id);
    if (!(i >= a && i < b)) box.focus({ preventScroll: true });
  }
  const drop = (node) => { thumbs.seen?.unobserve(node); node.remove(); };
  if (reset || b <= win.a || a >= win.b) {
    for (const node of [...box.children]) thumbs.seen?.unobserve(node);
    box.replaceChildren(...range(a, b).map(entryOf));
  } else {
    for (; win.a < a; win.a++) drop(box.firstElementChild);
    for (; win.b > b; win.b--) drop(box.lastElementChild);
    if (a < win.a) box.prepend(...range(a, win.a).map(entryOf));
    if (b > win.b) box.append(...range(win.b, b).map(entryOf));
  }
  win.a = a;
  win.b = b;
  box.style.setProperty('--pad-top', `${first * lineH}px`);
  box.style.setProperty('--pad-bottom', `${(lines - last) * lineH}px`);
  // The height of a line as drawn (it changes with the window's width): measured between two
  // lines, and the window drawn again if it was not what was assumed.
  const kids = box.children;
  if (kids.length > cols) {
    const h = kids[cols].getBoundingClientRect().top - kids[0].getBoundingClientRect().top;
    if (h > 0 && Math.abs(h - lineH) > 0.5) { win.lineH = h; return drawWindow(); }
  }
  // The box holds the focus for an entry that went: the entry, drawn again, takes it back.
  if (document.activeElement === box && state.at?.has(state.focusId)) {
    nodeAt(state.at.get(state.focusId))?.focus({ preventScroll: true });
  }
}
function drawSoon() {
  if (!win.frame && state.root) win.frame = requestAnimationFrame(() => { win.frame = 0; drawWindow(); });
}
addEventListener('scroll', drawSoon, { passive: true });
addEventListener('resize', () => { win.lineH = 0; drawSoon(); });
const nodeAt = (i) => i >= win.a && i < win.b ? entries().children[i - win.a] : null;
// Focuses the entry of state.view[i], scrolling it into view (and so into being) first.
function focusIndex(i) {
  const n = state.view.length;
  if (!n) return;
  i = Math.max(0, Math.min(i, n - 1));
  state.focusId = state.view[i].id;
  let node = nodeAt(i);
  const lineTop = () => entries().getBoundingClientRect().top + Math.floor(i / win.cols) * (win.lineH || 32);
  // The scroll assumes the height of a line; a drawing that finds another one (the window's
  // width changed since the last) puts the lines elsewhere, so the entry is sought again with
  // the height measured. The entry has the focus once this returns.
  for (let tries = 0; tries < 3; tries++) {
    if (node && node.getBoundingClientRect().bottom <= innerHeight && node.getBoundingClientRect().top >= 0) break;
    const y = lineTop();
    if (y < 0 || y + (win.lineH || 32) > innerHeight) scrollBy(0, y < 0 ? y : y + (win.lineH || 32) - innerHeight);
    drawWindow();
    node = nodeAt(i);
  }
  node?.focus({ preventScroll: true });
}

// ---- choosing and opening rows --------------------------------------------------------
// The folder's items are rows of the list or tiles of the grid: the same items in the same
// order, chosen and opened the same way, over all of them whether drawn or not.
const ENTRY = '#list tbody tr, #grid .tile';
const entries = () => state.layout === 'grid' ? $('#grid') : $('#list tbody');
const itemOf = (tr) => state.view[state.at.get(tr.dataset.id)];
const focusRow = focusIndex;
const focusItem = (id) => { if (state.at.has(id)) focusIndex(state.at.get(id)); };
// The item the keyboard is on: its focused entry, or the one the list kept when its entry
// scrolled out of being.
function focusedId() {
  const a = document.activeElement;
  const tr = a?.closest?.(ENTRY);
  if (tr) return tr.dataset.id;
  return a && a === entries() ? state.focusId : null;
}
// A plain choice takes one item, toggle adds or drops one, range takes all from the anchor.
function choose(id, { toggle = false, range: span = false } = {}) {
  if (span && state.anchor !== null && state.at.has(state.anchor)) {
    const [a, b] = [state.at.get(state.anchor), state.at.get(id)].sort((x, y) => x - y);
    if (!toggle) state.chosen.clear();
    for (let k = a; k <= b; k++) state.chosen.add(state.view[k].id);
  } else {
    if (toggle) state.chosen.has(id) ? state.chosen.delete(id) : state.chosen.add(id);
    else { state.chosen.clear(); state.chosen.add(id); }
    state.anchor = id;
  }
  renderChosen();
}
function chooseAll(on) {
  state.chosen = new Set(on ? state.view.map((i) => i.id) : []);
  renderChosen();
}
async function openItem(item) {
  if (item.type === 'folder') await go(state.root, item.id);
  else await showViewer(item.id);
}
$('#pick-all').addEventListener('change', (e) => chooseAll(e.target.checked));
for (const box of [$('#list tbody'), $('#grid')]) {
  box.tabIndex = -1;
  box.addEventListener('focusin', (e) => { const tr = e.target.closest(ENTRY); if (tr) state.focusId = tr.dataset.id; });
  box.addEventListener('click', guarded(async (e) => {
    const tr = e.target.closest(ENTRY);
    if (!tr) return;
    const mod = e.ctrlKey || e.metaKey;
    if (e.target.matches('input')) return choose(tr.dataset.id, { toggle: true });
    if (e.target.closest('.label') && !mod && !e.shiftKey) return openItem(itemOf(tr));
    choose(tr.dataset.id, { toggle: mod, range: e.shiftKey });
  }));
  box.addEventListener('dblclick', guarded(async (e) => {
    const tr = e.target.closest(ENTRY);
    if (tr && !e.target.matches('input')) await openItem(itemOf(tr));
  }));
  box.addEventListener('keydown', guarded(async (e) => {
    const tr = e.target.closest(ENTRY);
    if (tr ? e.target !== tr : e.target !== box) return;
    const id = tr ? tr.dataset.id : state.focusId;
    if (!state.at.has(id)) return;
    const n = state.view.length, i = state.at.get(id);
    // In the grid, up and down move by a line of tiles and left and right by one.
    const line = state.layout === 'grid' ? win.cols : 1;
    const page = line * Math.max(1, Math.floor(innerHeight / (win.lineH || 32)) - 1);
    const step = { ArrowDown: line, ArrowUp: -line, Home: -n, End: n, PageDown: page, PageUp: -page,
      ...(state.layout === 'grid' ? { ArrowRight: 1, ArrowLeft: -1 } : {}) }[e.key];
    if (step !== undefined && !e.altKey) {
      e.preventDefault();
      const next = Math.max(0, Math.min(i + step, n - 1));
      focusIndex(next);
      if (!(e.ctrlKey || e.metaKey)) choose(state.view[next].id, { range: e.shiftKey });
    } else if (e.key === ' ') {
      e.preventDefault();
      choose(id, { toggle: true });
    } else if (e.key === 'Enter') {
      e.preventDefault();
      await openItem(state.view[i]);
    }
  }));
}
// The list or the grid, as last chosen on this computer.
function setLayout(layout, { draw = true } = {}) {
  state.layout = layout;
  try { localStorage.setItem(LAYOUT_KEY, layout); } catch { /* storage refused: this visit only */ }
  for (const b of document.querySelectorAll('[data-layout]')) b.setAttribute('aria-pressed', String(b.dataset.layout === layout));
  if (state.root && draw) renderList();
}
for (const b of document.querySelectorAll('[data-layout]')) b.addEventListener('click', () => { setLayout(b.dataset.layout); keepPlace(); });
try { setLayout(localStorage.getItem(LAYOUT_KEY) === 'grid' ? 'grid' : 'list'); } catch { setLayout('list'); }

// ---- thumbnails -----------------------------------------------------------------------
// A tile asks for its thumbnail once it scrolls into view, MAX_THUMB_REQUESTS at a time; a
// tile that left the view (or the page) before its turn is skipped, and asked for again when
// it comes back. Pictures are fetched with the bearer token and shown through object URLs,
// which an <img> needs since it cannot send the header itself; they are kept while their
// item stays in the folder unchanged, so that sorting does not fetch them again.
const thumbs = { queue: [], running: 0, urls: new Map(), seen: null, loading: new Set() };
const thumbKey = (item) => `${state.root.id}\n${item.id}\n${item.modifiedAt}\n${item.size}`;
const forgetThumbs = () => keepThumbs([]);
function keepThumbs(items) {
  const keys = new Set(items.map(thumbKey));
  for (const [k, u] of thumbs.urls) if (!keys.has(k)) { if (u) URL.revokeObjectURL(u); thumbs.urls.delete(k); }
  thumbs.queue = [];
  thumbs.seen?.disconnect();
}
// The thumbnail's bytes; null when the helper has none for this version of the file (415:
// not a picture it decodes), undefined when it could not answer now (asked again on the next
// showing). Either way the icon stays.
async function thumbBlob(item, size) {
  let res;
  try {
    res = await fetch(url('/v1/thumbnail', { root: state.root.id, path: item.id, size }),
      { headers: { Authorization: await bearer() } });
  } catch { return undefined; }
  if (res.ok) return res.blob();
  if (res.status === 401 || res.status === 409) throw await errorOf(res);
  return res.status === 415 ? null : undefined;
}
function showThumb(tile, item) {
  if (kindOf(item) !== 'image') return;
  const key = thumbKey(item);
  if (thumbs.urls.has(key)) { putThumb(tile, thumbs.urls.get(key)); return; }
  tile.thumb = { item, key };
  thumbs.seen ??= new IntersectionObserver((seen) => {
    for (const s of seen) {
      s.target.visible = s.isIntersecting;
      if (s.isIntersecting && !s.target.thumb.queued) { s.target.thumb.queued = true; thumbs.queue.push(s.target); }
    }
    pumpThumbs();
  });
  thumbs.seen.observe(tile);
}
function putThumb(tile, u) {
  if (!u) return;
  tile.querySelector('.thumb').replaceChildren(el('img', { src: u, alt: '', draggable: false }));
}
function pumpThumbs() {
  while (thumbs.running < MAX_THUMB_REQUESTS && thumbs.queue.length) {
    const tile = thumbs.queue.shift();
    tile.thumb.queued = false;
    if (!tile.isConnected || !tile.visible || thumbs.loading.has(tile.thumb.key)) continue;
    thumbs.seen.unobserve(tile);
    thumbs.running++;
    loadThumb(tile).finally(() => { thumbs.running--; pumpThumbs(); });
  }
}
const loadThumb = guarded(async (tile) => {
  const { item, key } = tile.thumb;
  thumbs.loading.add(key);
  let blob;
  try { blob = await thumbBlob(item, TILE_THUMB_SIZE); } finally { thumbs.loading.delete(key); }
  // The folder may have changed while the picture came, and the tile may have scrolled out
  // and back as a new one: the tile showing this version of the item now takes it.
  if (blob === undefined || thumbs.urls.has(key) || !state.root || thumbKey(item) !== key) return;
  const u = blob ? URL.createObjectURL(blob) : '';
  thumbs.urls.set(key, u);
  const now = state.layout === 'grid' && nodeAt(state.at.get(item.id) ?? -1);
  if (now?.thumb?.key === key) putThumb(now, u);
  else if (tile.isConnected) putThumb(tile, u);
});

$('#up').addEventListener('click', guarded(() => goUp()));
async function goUp() {
  if (!state.path) return;
  const from = state.path;
  await go(state.root, parentOf(state.path));
  if (state.at.has(from)) focusIndex(state.at.get(from));
}

// The keys of a file manager, while no dialog is open and the typing is not in a field.
document.addEventListener('keydown', guarded(async (e) => {
  if ($('#files').hidden || document.querySelector('dialog[open]')) return;
  const typing = e.target.closest?.('input:not([type=checkbox]), select, textarea');
  const mod = e.ctrlKey || e.metaKey;
  if (e.key === 'Escape') {
    if (openPanel()) { closePanels(); forgetSearch(); return; }
    if (!typing) chooseAll(false);
    return;
  }
  // Keys typed in a field, or in a panel, are not meant for the list.
  if (typing || e.target.closest?.('.panel')) return;
  if (e.key === 'Backspace' || (e.altKey && e.key === 'ArrowUp')) { e.preventDefault(); await goUp(); }
  else if (e.key === 'F2') { e.preventDefault(); await run('rename'); }
  else if (e.key === 'Delete') { e.preventDefault(); await run(e.shiftKey ? 'forever' : 'delete'); }
  else if (mod && (e.key === 'a' || e.key === 'A')) { e.preventDefault(); chooseAll(true); }
}));
// Files chosen by the keyboard: the selection, or else the row that has the focus.
function chosen() {
  if (!state.chosen.size) {
    const id = focusedId();
    if (id) choose(id);
  }
  if (!state.chosen.size) throw new Error('Choose a file or folder first');
  return state.view.map((i) => i.id).filter((id) => state.chosen.has(id));
}

// ---- preview --------------------------------------------------------------------------
// Opens over the list; previous and next walk the files of the folder in the shown order.
const viewer = { files: [], at: 0, seq: 0 };
async function showViewer(id) {
  viewer.files = state.view.filter((i) => i.type !== 'folder');
  viewer.at = Math.max(0, viewer.files.findIndex((i) => i.id === id));
  const d = $('#viewer');
  if (!d.open) d.showModal();
  await showInViewer();
}
async function showInViewer() {
  const item = viewer.files[viewer.at];
  const seq = ++viewer.seq;
  $('#v-name').textContent = item.name;
  $('#v-pos').textContent = `${viewer.at + 1} of ${viewer.files.length}`;
  $('#v-prev').disabled = viewer.at === 0;
  $('#v-next').disabled = viewer.at === viewer.files.length - 1;
  $('#v-info').textContent = [fmtSize(item.size), item.mimeType || 'unknown kind', fmtTime(item.modifiedAt)].join(' · ');
  clearPreview();
  await preview(item, () => seq === viewer.seq && $('#viewer').open);
}
function clearPreview() {
  const box = $('#preview');
  if (box.dataset.url) URL.revokeObjectURL(box.dataset.url);
  delete box.dataset.url;
  box.replaceChildren();
}
function stepViewer(by) {
  const at = viewer.at + by;
  if (at < 0 || at >= viewer.files.length) return;
  viewer.at = at;
  guarded(showInViewer)();
}
$('#v-prev').addEventListener('click', () => stepViewer(-1));
$('#v-next').addEventListener('click', () => stepViewer(1));
$('#v-close').addEventListener('click', () => $('#viewer').close());
document.addEventListener('keydown', (e) => {
  if (!$('#viewer').open || e.target.closest?.('video, audio')) return;
  if (e.key === 'ArrowLeft') stepViewer(-1);
  if (e.key === 'ArrowRight') stepViewer(1);
});
onClosed($('#viewer'), () => {
  viewer.seq++;
  clearPreview();
  const id = viewer.files[viewer.at]?.id;
  if (state.at.has(id)) focusIndex(state.at.get(id));
});
// A click on the backdrop, outside the dialog's box, closes it too.
$('#viewer').addEventListener('click', (e) => { if (e.target === e.currentTarget) e.currentTarget.close(); });

// still() tells whether the preview is still wanted when a slow answer comes.
async function preview(e, still) {
  const box = $('#preview');
  const type = e.mimeType || '';
  const src = url('/v1/file', { root: state.root.id, path: e.id });
  if (type.startsWith('video/') || type.startsWith('audio/')) {
    // The media element asks for ranges as it plays and seeks; the service worker adds the
    // bearer token to those requests, since a media element cannot send headers itself.
    await mediaReady();
    if (!still()) return;
    const v = el(type.startsWith('video/') ? 'video' : 'audio', { controls: true, preload: 'metadata', src });
    box.append(v);
    return;
  }
  if (!type.startsWith('image/') && !type.startsWith('text/') && type !== 'application/pdf'
      && !type.startsWith('application/json')) {
    noPreview(e, 'No preview for this kind of file.');
    return;
  }
  if (type.startsWith('image/')) { await previewImage(e, src, still); return; }
  const res = await helperFetch(src, { headers: { Authorization: await bearer() } });
  if (!res.ok) throw await errorOf(res);
  if (type.startsWith('text/') || type.startsWith('application/json')) {
    const text = await res.text();
    if (still()) box.append(el('pre', { textContent: text }));
    return;
  }
  const blob = await res.blob();
  if (!still()) return;
  const objURL = URL.createObjectURL(blob);
  box.dataset.url = objURL;
  box.append(el(type === 'application/pdf' ? 'iframe' : 'img', { src: objURL, alt: e.name, title: e.name }));
}
// An image shows its PREVIEW_THUMB_SIZE thumbnail first, if that comes before the file, and
// then the full image in its place once decoded, so that the picture never goes blank.
// The kind's icon with a word, where the file cannot be shown.
function noPreview(item, text = 'No preview') {
  $('#preview').replaceChildren(el('div', { className: 'none' }, icon(kindOf(item)), el('p', { className: 'hint', textContent: text })));
}
// A picture that does not decode (a broken or mislabelled file) shows as noPreview, unless its
// thumbnail did.
async function previewImage(e, src, still) {
  const box = $('#preview');
  const img = el('img', { alt: e.name, title: e.name });
  let full = false;
  const show = async (blob, isFull) => {
    const u = URL.createObjectURL(blob);
    const decoded = await el('img', { src: u }).decode().then(() => true, () => false);
    if (!decoded) {
      URL.revokeObjectURL(u);
      if (isFull && still() && !img.isConnected) noPreview(e);
      return;
    }
    if (!still() || (!isFull && full)) { URL.revokeObjectURL(u); return; }
    if (box.dataset.url) URL.revokeObjectURL(box.dataset.url);
    box.dataset.url = u;
    img.src = u;
    if (!img.isConnected) box.append(img);
  };
  thumbBlob(e, PREVIEW_THUMB_SIZE).then((blob) => blob && !full && still() && show(blob, false), () => {});
  const res = await helperFetch(src, { headers: { Authorization: await bearer() } });
  if (!res.ok) throw await errorOf(res);
  const blob = await res.blob();
  full = true;
  if (still()) await show(blob, true);
}
let workerReady = null;
function mediaReady() {
  workerReady ??= (async () => {
    if (!('serviceWorker' in navigator)) return;
    await navigator.serviceWorker.register('sw.js');
    await navigator.serviceWorker.ready;
    if (!navigator.serviceWorker.controller) {
      await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
    }
  })();
  // The worker may have been stopped and started again since it last heard of the token: the
  // token goes to it now, and what it fetches next waits until it has said it holds it.
  return workerReady.then(async () => {
    const worker = navigator.serviceWorker.controller;
    if (!worker) return;
    const token = (await bearer()).slice(7);
    await new Promise((held) => {
      const reply = new MessageChannel();
      reply.port1.onmessage = () => held();
      worker.postMessage({ token }, [reply.port2]);
    });
  });
}

// ---- download -------------------------------------------------------------------------
async function download(id) {
  const res = await helperFetch(url('/v1/file', { root: state.root.id, path: id, download: '1' }),
    { headers: { Authorization: await bearer() } });
  if (!res.ok) throw await errorOf(res);
  // The helper names the file in Content-Disposition (an exposed header), UTF-8 encoded.
  const cd = res.headers.get('Content-Disposition') || '';
  const m = /filename\*=UTF-8''([^;]+)/i.exec(cd);
  const a = el('a', { href: URL.createObjectURL(await res.blob()), download: m ? decodeURIComponent(m[1]) : baseName(id) });
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}
// A folder, or several items of one folder, as one archive that the browser saves as its own
// download while it arrives (its progress shown): the address is this page's own, and the
// service worker fetches the helper's archive for it with the token.
async function downloadArchive(ids) {
  const u = new URL(url('/v1/archive', { root: state.root.id }));
  for (const id of ids) u.searchParams.append('path', id);
  await mediaReady();
  if (!navigator.serviceWorker?.controller) throw new Error('This browser cannot save an archive as it arrives');
  // A frame's navigation, unlike a link's download, goes through the worker; the reply is an
  // attachment, so the browser saves it and the frame shows nothing.
  const frame = el('iframe', { hidden: true, src: `archive-download?u=${encodeURIComponent(u.href)}` });
  document.body.append(frame);
  setTimeout(() => frame.remove(), 60 * 1000);
}

// ---- dialogs --------------------------------------------------------------------------
// Calls fn each time the dialog closes, as it closes. Its close event would come too late:
// Chromium sends it on the next animation frame, by which time a quick person may have shown
// the dialog again, and that showing would take the earlier one's close for its own.
function onClosed(d, fn) {
  let open = d.open;
  new MutationObserver(() => {
    if (open && !d.open) fn();
    open = d.open;
  }).observe(d, { attributes: true, attributeFilter: ['open'] });
}
const answers = new Map(); // dialog → the resolve of its showing now
for (const d of document.querySelectorAll('dialog:not(#viewer)')) {
  onClosed(d, () => { const r = answers.get(d); answers.delete(d); r?.(d.returnValue); });
}
// Shows a modal dialog and resolves with its return value ('' when Escape closed it).
function ask(d) {
  d.returnValue = '';
  d.showModal();
  return new Promise((r) => answers.set(d, r));
}
// Cancel is a plain button, so that Enter in a field takes the OK button, the form's default.
for (const b of document.querySelectorAll('dialog .dismiss')) b.addEventListener('click', () => b.closest('dialog').close(''));
async function askName(title, value, { selectStem = false } = {}) {
  const input = $('#n-name');
  $('#n-title').textContent = title;
  input.value = value;
  const answer = ask($('#name-dialog'));
  input.focus();
  const dot = value.lastIndexOf('.');
  input.setSelectionRange(0, selectStem && dot > 0 ? dot : value.length);
  return await answer === 'ok' ? input.value.trim() : '';
}
async function confirmForGood(text) {
  $('#c-text').textContent = text;
  return await ask($('#confirm')) === 'ok';
}

// ---- upload ---------------------------------------------------------------------------
// Every upload runs through one queue: in the order given, MAX_PARALLEL_UPLOADS at once.
const uploads = { queue: [], running: new Set() };
// Asks what to do with one name that exists where items go: 'replace', 'keep_both', 'skip'
// or 'cancel', and whether the answer holds for the rest of the names that exist (offered
// when there are more).
async function askExists(name, { where = 'here', more = 0 } = {}) {
  $('#e-name').textContent = name;
  $('#e-where').textContent = where;
  $('#e-rest').checked = false;
  $('#e-rest-label').hidden = more === 0;
  $('#e-more').textContent = more ? ` (${plural(more, 'more name', 'more names')})` : '';
  const mode = await ask($('#exists')) || 'cancel';
  return { mode, rest: more > 0 && $('#e-rest').checked };
}
// The answer for each of the names that exist, asked one by one until one answer is given
// for the rest; null when the person cancelled.
async function askEach(names, where) {
  const modes = new Map();
  let all = null;
  for (const [k, name] of names.entries()) {
    if (!all) {
      const { mode, rest } = await askExists(name, { where, more: names.length - k - 1 });
      if (mode === 'cancel') return null;
      if (rest) all = mode;
      modes.set(name, mode);
    } else modes.set(name, all);
  }
  return modes;
}
// files: [{ file, rel }] with rel the path below the target folder ("a.txt", "Album/x/b.png");
// dirs: folders to make even when empty. The top names are what the conflict choice is for.
async function uploadAll(files, dirs = []) {
  const root = state.root, path = state.path;
  const taken = new Set(state.items.map((i) => i.name));
  const tops = new Map();
  const topOf = (rel) => rel.split('/')[0];
  for (const d of dirs) tops.set(topOf(d), { dir: true });
  for (const f of files) if (f.rel.includes('/')) tops.set(topOf(f.rel), { dir: true });
  for (const f of files) if (!f.rel.includes('/')) tops.set(f.rel, { dir: false });
  const mode = $('#conflict').value;
  const asked = mode === 'ask' ? await askEach([...tops.keys()].filter((n) => taken.has(n)), 'here') : new Map();
  if (!asked) { say('Upload cancelled.'); return; }
  for (const [name, top] of tops) top.mode = mode === 'ask' ? asked.get(name) ?? 'fail' : mode;
  const jobs = [], failures = [];
  for (const [name, top] of tops) {
    if (top.mode === 'skip') continue;
    let into = name;
    if (top.dir) {
      try {
        into = (await api('POST', '/v1/folder', { body: { root: root.id, path, name, conflict: top.mode } })).name;
        // Every folder below the top one, parents before children.
        const inside = new Set();
        for (const p of [...dirs, ...files.map((f) => parentOf(f.rel))]) {
          if (topOf(p) !== name) continue;
          for (let q = p; q.includes('/'); q = parentOf(q)) inside.add(q.slice(name.length + 1));
        }
        for (const sub of [...inside].sort()) {
          const at = [path, into, parentOf(sub)].filter(Boolean).join('/');
          await api('POST', '/v1/folder', { body: { root: root.id, path: at, name: baseName(sub), conflict: 'replace' } });
        }
      } catch (e) {
        failures.push(`${name}: ${e.message}`);
        continue;
      }
    }
    for (const f of files) {
      if (topOf(f.rel) !== name) continue;
      const rel = top.dir ? into + f.rel.slice(name.length) : f.rel;
      const conflict = top.dir ? (top.mode === 'replace' ? 'replace' : 'fail') : top.mode;
      jobs.push(enqueue(root, [path, parentOf(rel)].filter(Boolean).join('/'), f.file, rel, conflict));
    }
  }
  const results = await Promise.allSettled(jobs);
  let done = 0, cancelled = 0;
  for (const r of results) {
    if (r.status === 'rejected') failures.push(r.reason.message);
    else if (r.value === 'cancelled') cancelled++;
    else done++;
  }
  if (state.root?.id === root.id && state.path === path) await reload();
  if (failures.length) say(failures.join('; '), { error: true });
  else if (done || cancelled) say(`Uploaded ${plural(done, 'file')}.` + (cancelled ? ` Cancelled ${cancelled}.` : ''));
}
// Resolves with 'done' or 'cancelled', rejects with the reason of a failure.
function enqueue(root, folder, file, rel, conflict) {
  return new Promise((resolve, reject) => {
    const job = { root, folder, file, rel, conflict, resolve, reject, xhr: null };
    job.row = uploadRow(job);
    uploads.queue.push(job);
    pump();
  });
}
function pump() {
  while (uploads.running.size < MAX_PARALLEL_UPLOADS && uploads.queue.length) {
    const job = uploads.queue.shift();
    uploads.running.add(job);
    startUpload(job).finally(() => { uploads.running.delete(job); pump(); });
  }
}
function uploadRow(job) {
  const bar = el('progress', { max: job.file.size || 1, value: 0 });
  const stat = el('span', { className: 'stat', textContent: 'waiting' });
  const cancel = el('button', { type: 'button', className: 'cancel', textContent: '×' });
  cancel.setAttribute('aria-label', `Cancel the upload of ${job.rel}`);
  cancel.addEventListener('click', () => cancelUpload(job));
  const li = el('li', {}, el('span', { className: 'file', textContent: job.rel, title: job.rel }), bar, stat, cancel);
  li.dataset.name = job.rel;
  job.bar = bar;
  job.stat = stat;
  $('#uploads ul').append(li);
  $('#uploads').hidden = false;
  return li;
}
function finishRow(job, cls, text, after) {
  job.row.classList.add(cls);
  job.stat.textContent = text;
  job.row.querySelector('.cancel').remove();
  setTimeout(() => {
    job.row.remove();
    if (!$('#uploads ul').children.length) $('#uploads').hidden = true;
  }, after);
}
function cancelUpload(job) {
  const i = uploads.queue.indexOf(job);
  if (i >= 0) uploads.queue.splice(i, 1);
  job.cancelled = true;
  // Aborting cuts the request body short: the helper then removes its temporary file.
  job.xhr?.abort();
  if (!job.xhr) { finishRow(job, 'cancelled', 'cancelled', FINISHED_ROW_MS); job.resolve('cancelled'); }
}
function cancelUploads() {
  for (const job of [...uploads.queue, ...uploads.running]) cancelUpload(job);
}
// The resumable uploads tus-js-client keeps in the browser's storage, each told apart by the
// file and where it goes, so that the same file chosen for another folder starts anew.
const hasTus = () => typeof tus !== 'undefined' && tus.isSupported;
const tusFingerprint = (job) => async (file) =>
  ['vantry', state.helper, job.root.id, job.folder, baseName(job.rel), file.size, file.lastModified].join('|');
// After a reload: the unfinished uploads, shown as resumable until the person chooses the same
// file again (the browser keeps no file across a reload) or forgets one.
async function showResumable() {
  if (!hasTus()) return;
  const storage = tus.defaultOptions.urlStorage;
  for (const prev of await storage.findAllUploads()) {
    if (!prev.uploadUrl?.startsWith(`${state.helper}/v1/uploads/`)) continue;
    const name = prev.metadata?.filename || prev.metadata?.name || 'file';
    if ($('#uploads ul').querySelector(`li[data-resumable="${CSS.escape(prev.uploadUrl)}"]`)) continue;
    const forget = el('button', { type: 'button', className: 'cancel', textContent: '×' });
    forget.setAttribute('aria-label', `Forget the unfinished upload of ${name}`);
    const li = el('li', { className: 'resumable' }, el('span', { className: 'file', textContent: name, title: name }),
      el('span', { className: 'stat', textContent: 'resumable: choose the file again' }), forget);
    li.dataset.name = name;
    li.dataset.resumable = prev.uploadUrl;
    forget.addEventListener('click', guarded(async () => {
      li.remove();
      if (!$('#uploads ul').children.length) $('#uploads').hidden = true;
      await storage.removeUpload(prev.urlStorageKey);
      const auth = await bearer();
      await tus.Upload.terminate(prev.uploadUrl, { headers: { Authorization: auth } }).catch(() => {});
    }));
    $('#uploads ul').append(li);
    $('#uploads').hidden = false;
  }
}
// Why a resumable upload failed, as the helper put it.
function tusReason(err) {
  const res = err?.originalResponse;
  if (!res) return 'the upload did not reach the helper';
  try { return JSON.parse(res.getBody()).customMessage || String(res.getStatus()); } catch { return String(res.getStatus()); }
}
// tus-js-client's own rules, except for a destination that refused the finished upload (a name
// taken meanwhile, a permission): the helper answers the PATCH with the last byte with an error
// that carries Upload-Offset, and trying again cannot help until the person has acted. Choosing
// the file again then sends only that byte.
function tusShouldRetry(err) {
  const req = err.originalRequest, res = err.originalResponse;
  const status = res ? res.getStatus() : 0;
  if (req?.getMethod() === 'PATCH' && status >= 400 && status < 500 && status !== 423
    && res.getHeader('Upload-Offset') != null) return false;
  return (status < 400 || status >= 500 || status === 409 || status === 423) && navigator.onLine !== false;
}
// One file through tus-js-client: taken up where a stored upload of the same file to the same
// place stopped (with the same answer to a name that exists), else created anew.
async function startTusUpload(job) {
  const began = performance.now();
  let from = 0;
  const upload = new tus.Upload(job.file, {
    endpoint: url('/v1/uploads'),
    chunkSize: TUS_PIECE,
    retryDelays: [0, 1000, 3000, 5000],
    onShouldRetry: tusShouldRetry,
    removeFingerprintOnSuccess: true,
    fingerprint: tusFingerprint(job),
    metadata: { root: job.root.id, path: job.folder, name: baseName(job.rel), conflict: job.conflict, filename: job.rel },
    onBeforeRequest: async (req) => { req.setHeader('Authorization', await bearer()); },
    onChunkComplete: (_, accepted) => { job.row.dataset.offset = String(accepted); },
  });
  const previous = (await upload.findPreviousUploads()).filter((p) => p.metadata?.conflict === job.conflict);
  if (previous.length) {
    upload.resumeFromPreviousUpload(previous[0]);
    for (const li of $('#uploads ul').querySelectorAll('li.resumable')) {
      if (previous.some((p) => p.uploadUrl === li.dataset.resumable)) li.remove();
    }
  }
  if (job.cancelled) return;
  await new Promise((settled) => {
    job.xhr = { abort: () => {
      upload.abort(true).catch(() => {});
      settled();
      finishRow(job, 'cancelled', 'cancelled', FINISHED_ROW_MS);
      job.resolve('cancelled');
    } };
    upload.options.onSuccess = () => {
      settled();
      job.bar.value = job.bar.max;
      finishRow(job, 'done', 'done', FINISHED_ROW_MS);
      job.resolve('done');
    };
    upload.options.onError = (err) => {
      settled();
      const reason = tusReason(err);
      finishRow(job, 'failed', reason, FAILED_ROW_MS);
      job.reject(new Error(`${job.rel}: ${reason}`));
    };
    // The first progress after a resume starts at the stored offset: the speed counts from there.
    upload.options.onProgress = (sent, total) => {
      if (!from && job.bar.value === 0) from = sent;
      showProgress(job, sent - from, total - from, began, sent, total);
    };
    job.stat.textContent = '0%';
    upload.start();
  });
}
// A row's bar and text: moved of its share to move, and the whole (done of all).
function showProgress(job, moved, share, began, done, all) {
  job.bar.max = all || 1;
  job.bar.value = done;
  const secs = (performance.now() - began) / 1000;
  const speed = secs > 0 ? moved / secs : 0;
  const left = speed > 0 ? Math.ceil((share - moved) / speed) : 0;
  job.stat.textContent = `${Math.floor(100 * done / (all || 1))}% · ${fmtSize(Math.round(speed))}/s`
    + (done < all && speed > 0 ? ` · ${left} s left` : '');
}
async function startUpload(job) {
  if (job.file.size > TUS_OVER && hasTus()) return startTusUpload(job);
  const auth = await bearer();
  if (job.cancelled) return;
  // XMLHttpRequest, since fetch cannot report how much of a request body was sent.
  const x = job.xhr = new XMLHttpRequest();
  const began = performance.now();
  await new Promise((settled) => {
    x.open('PUT', url('/v1/file', { root: job.root.id, path: job.folder, name: baseName(job.rel), conflict: job.conflict }));
    x.setRequestHeader('Authorization', auth);
    job.stat.textContent = '0%';
    x.upload.onprogress = (e) => {
      if (e.lengthComputable) showProgress(job, e.loaded, e.total, began, e.loaded, e.total);
    };
    x.onload = () => {
      settled();
      if (x.status === 201) {
        job.bar.value = job.bar.max;
        finishRow(job, 'done', 'done', FINISHED_ROW_MS);
        return job.resolve('done');
      }
      let msg = `${job.rel}: ${x.status}`;
      try { msg = `${job.rel}: ${JSON.parse(x.responseText).customMessage}`; } catch { /* not JSON */ }
      finishRow(job, 'failed', 'failed', FAILED_ROW_MS);
      job.reject(new Error(msg));
    };
    x.onabort = () => { settled(); finishRow(job, 'cancelled', 'cancelled', FINISHED_ROW_MS); job.resolve('cancelled'); };
    x.onerror = () => {
      settled();
      finishRow(job, 'failed', 'failed', FAILED_ROW_MS);
      job.reject(new Error(`${job.rel}: the upload did not reach the helper`));
    };
    x.send(job.file);
  });
}
for (const id of ['#upload', '#upload-dir']) {
  $(id).addEventListener('change', guarded(async (e) => {
    const files = [...e.target.files].map((file) => ({ file, rel: file.webkitRelativePath || file.name }));
    e.target.value = '';
    await uploadAll(files);
  }));
}
// The labels that stand for the file inputs act on Enter and Space like buttons.
for (const label of document.querySelectorAll('label.button')) {
  label.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); label.querySelector('input').click(); }
  });
}
// A dropped folder is walked whole, so its structure (empty folders too) arrives as it was.
async function walkDropped(entry, prefix, files, dirs) {
  const rel = prefix + entry.name;
  if (entry.isFile) {
    files.push({ file: await new Promise((ok, fail) => entry.file(ok, fail)), rel });
    return;
  }
  dirs.push(rel);
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((ok, fail) => reader.readEntries(ok, fail));
    if (!batch.length) break;
    for (const child of batch.sort((a, b) => collator.compare(a.name, b.name))) await walkDropped(child, `${rel}/`, files, dirs);
  }
}
const drop = $('#drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', guarded(async (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  // The entries must be taken while the event runs; afterwards the data is gone.
  const entries = [...e.dataTransfer.items].map((i) => i.webkitGetAsEntry?.());
  const plain = [...e.dataTransfer.files];
  const files = [], dirs = [];
  if (entries.length && entries.every(Boolean)) {
    for (const entry of entries) await walkDropped(entry, '', files, dirs);
  } else {
    for (const file of plain) files.push({ file, rel: file.name });
  }
  await uploadAll(files, dirs);
}));

// ---- new folder, rename, move, copy, delete -------------------------------------------
$('#new-folder').addEventListener('click', guarded(async () => {
  const name = await askName('Name of the new folder', '');
  if (!name) return;
  const e = await api('POST', '/v1/folder', { body: { root: state.root.id, path: state.path, name } });
  await reload();
  choose(e.id);
  focusItem(e.id);
  say(`Made the folder ${e.name}.`);
}));

// The move and copy picker: shared folders, each opening into the folders inside.
const picker = { root: null, path: '', last: null };
function treeNode(root, path, name) {
  const li = el('li', { role: 'treeitem' });
  li.dataset.root = root.id;
  li.dataset.path = path;
  li.setAttribute('aria-expanded', 'false');
  const toggle = el('button', { type: 'button', className: 'twist', textContent: '▸', tabIndex: -1 });
  toggle.setAttribute('aria-label', `Show the folders in ${name}`);
  const pick = el('button', { type: 'button', className: 'node' }, icon('folder'), name);
  const sub = el('ul', { role: 'group', hidden: true });
  li.append(toggle, pick, sub);
  const expand = guarded(async () => {
    const open = li.getAttribute('aria-expanded') === 'true';
    li.setAttribute('aria-expanded', String(!open));
    toggle.textContent = open ? '▸' : '▾';
    sub.hidden = open;
    if (open || sub.dataset.loaded) return;
    const { items } = await api('GET', '/v1/list', { query: { root: root.id, path } });
    sub.dataset.loaded = '1';
    const folders = sortItems(items.filter((i) => i.type === 'folder'));
    sub.replaceChildren(...folders.map((f) => treeNode(root, f.id, f.name)));
    if (!folders.length) sub.append(el('li', { className: 'none', textContent: 'no folders inside' }));
  });
  li.open = () => li.getAttribute('aria-expanded') === 'true' ? Promise.resolve() : expand();
  toggle.addEventListener('click', expand);
  pick.addEventListener('click', () => { picker.touched = true; pickDest(root, path, li); });
  pick.addEventListener('dblclick', expand);
  pick.addEventListener('keydown', (e) => {
    const open = li.getAttribute('aria-expanded') === 'true';
    if ((e.key === 'ArrowRight' && !open) || (e.key === 'ArrowLeft' && open)) { e.preventDefault(); expand(); }
  });
  return li;
}
function pickDest(root, path, li) {
  picker.root = root;
  picker.path = path;
  for (const n of $('#t-tree').querySelectorAll('[aria-selected]')) n.removeAttribute('aria-selected');
  li?.setAttribute('aria-selected', 'true');
  $('#t-dest').textContent = placeName(root, path);
}
// Opens the folders of the tree down to root/path; resolves with that folder's node, or null
// when a folder on the way is not there (any more).
async function openTreeTo(rootId, path) {
  let node = $(`#t-tree > li[data-root="${CSS.escape(rootId)}"]`);
  const parts = path ? path.split('/') : [];
  for (let k = 0; node && k < parts.length; k++) {
    await node.open();
    const want = parts.slice(0, k + 1).join('/');
    node = [...node.querySelector(':scope > ul').children].find((li) => li.dataset.path === want) ?? null;
  }
  return node;
}
// The picker opens at the current folder, its destination the last one chosen while it is
// still there, or else the current folder.
async function askTransfer(title) {
  $('#t-title').textContent = title;
  $('#t-tree').replaceChildren(...state.roots.filter((r) => r.available).map((r) => treeNode(r, '', r.name)));
  pickDest(state.root, state.path, null);
  picker.touched = false;
  const answer = ask($('#transfer'));
  $('#t-tree .node')?.focus();
  const firstFocus = document.activeElement;
  const at = await openTreeTo(state.root.id, state.path);
  const last = picker.last && state.roots.find((r) => r.id === picker.last.root && r.available);
  const lastNode = last && await openTreeTo(last.id, picker.last.path);
  // What the person chose while the folders opened stays chosen.
  if ($('#transfer').open && !picker.touched) {
    if (lastNode) pickDest(last, picker.last.path, lastNode);
    else pickDest(state.root, state.path, at);
    const shown = lastNode ?? at;
    if (document.activeElement === firstFocus) shown?.querySelector(':scope > .node')?.focus();
    shown?.scrollIntoView({ block: 'nearest' });
  }
  if (await answer !== 'ok') return null;
  picker.last = { root: picker.root.id, path: picker.path };
  return { toRoot: picker.root.id, toPath: picker.path, conflict: $('#t-conflict').value, dest: placeName(picker.root, picker.path) };
}
// A refusal says which item it is about: for a name that exists, the first one that exists at
// the destination; for something missing, the destination or the first item gone.
async function whatIsMissing(e, paths, to) {
  if (e.status === 409) {
    const taken = await namesAt(to.toRoot, to.toPath).catch(() => new Set());
    const clash = paths.find((p) => taken.has(baseName(p)));
    return clash ? new Error(`${baseName(clash)} already exists in ${to.dest}.`) : e;
  }
  if (e.status !== 404) return e;
  const gone = async (root, path) => api('GET', '/v1/stat', { query: { root, path } }).then(() => false, (x) => x.status === 404);
  if (await gone(to.toRoot, to.toPath)) return new Error(`The folder ${to.dest} is no longer there: choose another one.`);
  for (const p of paths) if (await gone(state.root.id, p)) return new Error(`${baseName(p)} is no longer there.`);
  return e;
}
const namesAt = async (root, path) => new Set((await api('GET', '/v1/list', { query: { root, path } })).items.map((i) => i.name));
// Moves or copies the chosen items. With "ask", each name that exists at the destination is
// asked about, as uploads do, and the items go in one request per answer.
async function transfer(route, verb, done) {
  const paths = chosen();
  const to = await askTransfer(`${verb} ${paths.length === 1 ? baseName(paths[0]) : plural(paths.length, 'item')}`);
  if (!to) return;
  const { dest, conflict, ...body } = to;
  const groups = new Map();
  if (conflict === 'ask') {
    let taken;
    try { taken = await namesAt(to.toRoot, to.toPath); } catch (e) { throw await whatIsMissing(e, paths, to); }
    const modes = await askEach(paths.map(baseName).filter((n) => taken.has(n)), `in ${dest}`);
    if (!modes) { say(`${verb === 'Move' ? 'Move' : 'Copy'} cancelled.`); return; }
    for (const p of paths) {
      const mode = modes.get(baseName(p)) ?? 'fail';
      if (mode !== 'skip') groups.set(mode, [...groups.get(mode) ?? [], p]);
    }
  } else groups.set(conflict, paths);
  let moved = 0;
  try {
    for (const [mode, some] of groups) {
      const r = await api('POST', route, { body: { root: state.root.id, paths: some, ...body, conflict: mode } });
      moved += r.items.length;
    }
  } catch (e) {
    if (moved) await reload();
    throw await whatIsMissing(e, [...groups.values()].flat(), to);
  }
  await reload();
  const skipped = paths.length - [...groups.values()].flat().length;
  say(`${done} ${plural(moved, 'item')} to ${dest}.` + (skipped ? ` Skipped ${skipped.toLocaleString()}.` : ''));
}
// Finds the bin records of items just deleted: the newest record of each path.
async function recordsOf(paths) {
  const { items } = await api('GET', '/v1/recycle', { query: { root: state.root.id } });
  const ids = [];
  for (const p of paths) {
    const r = items.filter((x) => x.from === p).sort((a, b) => Date.parse(b.deletedAt) - Date.parse(a.deletedAt))[0];
    if (r) ids.push(r.id);
  }
  return ids;
}
const actions = {
  async rename() {
    const ids = chosen();
    if (ids.length !== 1) throw new Error('Rename one item at a time');
    const old = baseName(ids[0]);
    const name = await askName(`Rename ${old} to`, old, { selectStem: true });
    if (!name || name === old) return;
    const e = await api('POST', '/v1/rename', { body: { root: state.root.id, path: ids[0], name } });
    state.chosen = new Set([e.id]);
    state.anchor = e.id;
    await reload();
    focusItem(e.id);
    say(`Renamed ${old} to ${e.name}.`);
  },
  async move() { await transfer('/v1/move', 'Move', 'Moved'); },
  async copy() { await transfer('/v1/copy', 'Copy', 'Copied'); },
  async delete() {
    const paths = chosen();
    const root = state.root;
    const r = await api('POST', '/v1/delete', { body: { root: root.id, paths } });
    await reload();
    if (!$('#bin').hidden) await showBin();
    say(`Moved ${plural(r.deleted, 'item')} to the recycle bin.`, { undo: async () => {
      const ids = await recordsOf(paths);
      const back = await api('POST', '/v1/recycle/restore', { body: { root: root.id, ids, conflict: 'keep_both' } });
      if (state.root?.id === root.id) await reload();
      if (!$('#bin').hidden) await showBin();
      say(`Restored ${plural(back.items.length, 'item')}.`);
    } });
  },
  async forever() {
    const paths = chosen();
    const what = paths.length === 1 ? baseName(paths[0]) : plural(paths.length, 'item');
    if (!await confirmForGood(`Delete ${what} for good? This cannot be undone.`)) return;
    const r = await api('POST', '/v1/delete', { body: { root: state.root.id, paths, permanent: true } });
    await reload();
    say(`Deleted ${plural(r.deleted, 'item')} for good.`);
  },
  async download() {
    const ids = chosen();
    const file = ids.length === 1 && state.view.find((i) => i.id === ids[0])?.type !== 'folder';
    if (file) await download(ids[0]);
    else await downloadArchive(ids);
    say(`Downloading ${ids.length === 1 ? baseName(ids[0]) : `${plural(ids.length, 'item')} as one archive`}.`);
  },
};
const run = (act) => actions[act]();
for (const b of document.querySelectorAll('[data-act]')) b.addEventListener('click', guarded(() => run(b.dataset.act)));

// ---- panels: search results and the recycle bin ---------------------------------------
const openPanel = () => document.querySelector('#files .panel:not([hidden])');
function closePanels() {
  for (const p of document.querySelectorAll('#files .panel')) p.hidden = true;
}
function showPanel(id) {
  closePanels();
  if (id !== '#results') forgetSearch();
  $(id).hidden = false;
  $(`${id} .close`).focus();
}
for (const b of document.querySelectorAll('#files .panel .close')) b.addEventListener('click', () => { closePanels(); forgetSearch(); });

const bin = { items: [], chosen: new Set() };
async function showBin() {
  const { items } = await api('GET', '/v1/recycle', { query: { root: state.root.id } });
  bin.items = items;
  bin.chosen = new Set([...bin.chosen].filter((id) => items.some((i) => i.id === id)));
  const body = $('#bin tbody');
  body.replaceChildren();
  for (const it of items) {
    const box = el('input', { type: 'checkbox' });
    box.setAttribute('aria-label', `Select ${it.name}`);
    box.addEventListener('change', () => { box.checked ? bin.chosen.add(it.id) : bin.chosen.delete(it.id); renderBinChosen(); });
    const from = placeName(state.root, parentOf(it.from)), when = fmtTime(it.deletedAt);
    const tr = el('tr', {},
      el('td', { className: 'pick' }, box),
      el('td', { className: 'name', title: it.name }, el('div', { className: 'cell' }, icon(kindOf(it)), el('span', { className: 'label', textContent: it.name }))),
      el('td', { className: 'from', textContent: from, title: from }),
      el('td', { className: 'size', textContent: it.type === 'folder' ? '' : fmtSize(it.size) }),
      el('td', { className: 'when', textContent: when, title: when }));
    tr.dataset.id = it.id;
    tr.dataset.name = it.name;
    tr.addEventListener('click', (e) => { if (!e.target.matches('input')) box.click(); });
    body.append(tr);
  }
  $('#bin-empty').hidden = items.length > 0;
  $('#purge-all').disabled = !items.length;
  renderBinChosen();
}
function renderBinChosen() {
  for (const tr of $('#bin tbody').children) {
    const on = bin.chosen.has(tr.dataset.id);
    tr.classList.toggle('chosen', on);
    tr.querySelector('input').checked = on;
  }
  const n = bin.chosen.size;
  $('#bin-restore').disabled = $('#bin-purge').disabled = !n;
  $('#bin-all').checked = n > 0 && n === bin.items.length;
  $('#bin-all').indeterminate = n > 0 && n < bin.items.length;
}
$('#bin-all').addEventListener('change', (e) => {
  bin.chosen = new Set(e.target.checked ? bin.items.map((i) => i.id) : []);
  renderBinChosen();
});
$('#bin-open').addEventListener('click', guarded(async () => {
  bin.chosen.clear();
  await showBin();
  showPanel('#bin');
}));
$('#bin-restore').addEventListener('click', guarded(async () => {
  const r = await api('POST', '/v1/recycle/restore', { body: { root: state.root.id, ids: [...bin.chosen], conflict: 'keep_both' } });
  await showBin();
  await reload();
  say(`Restored ${plural(r.items.length, 'item')}.`);
}));
async function purge(ids, text) {
  if (!await confirmForGood(text)) return;
  const r = await api('POST', '/v1/recycle/purge', { body: { root: state.root.id, ids } });
  await showBin();
  refreshUsage();
  say(`Deleted ${plural(r.purged, 'item')} for good.`);
}
$('#bin-purge').addEventListener('click', guarded(() => purge([...bin.chosen],
  `Delete ${plural(bin.chosen.size, 'item')} in the bin for good? This cannot be undone.`)));
$('#purge-all').addEventListener('click', guarded(() => purge([], 'Empty the recycle bin for good? This cannot be undone.')));

// The search shown in the results panel, kept in the address while the panel is open.
const search = { q: '' };
function forgetSearch() {
  if (!search.q) return;
  search.q = '';
  keepPlace();
}
$('#search-form').addEventListener('submit', guarded(async (e) => {
  e.preventDefault();
  await runSearch($('#search-q').value);
}));
async function runSearch(q) {
  $('#search-q').value = q;
  const r = await api('GET', '/v1/search', { query: { root: state.root.id, path: state.path, q } });
  const ul = $('#results ul');
  ul.replaceChildren();
  for (const it of r.items) {
    const a = el('a', { href: '#' }, icon(kindOf(it)), it.id);
    a.addEventListener('click', guarded(async (ev) => {
      ev.preventDefault();
      await go(state.root, it.type === 'folder' ? it.id : parentOf(it.id));
      if (it.type !== 'folder') await showViewer(it.id);
    }));
    ul.append(el('li', {}, a));
  }
  $('#truncated').hidden = !r.truncated;
  showPanel('#results');
  search.q = q;
  keepPlace();
  say(`${r.truncated ? 'more than ' : ''}${plural(r.items.length, 'match', 'matches')} for “${q}”.`);
}

// ---- start ----------------------------------------------------------------------------
// Coming back to the tab shows the folder as it is now (and finds out if the link is gone).
document.addEventListener('visibilitychange', guarded(async () => {
  if (document.visibilityState === 'visible' && state.root && !$('#files').hidden
      && !document.querySelector('dialog[open]')) await reload();
}));
// Finds the helper and shows what it offers; the retry after the helper stopped does the same,
// coming back to the place the page was at.
async function start() {
  const status = await findHelper();
  if (!status) { helperGone(); return; }
  if (!status.linked) { showLinkForm(); return; }
  try {
    await showFiles();
    await showResumable();
  } catch (e) {
    // Linked, but not to this account (401) or another workspace (409): link this one.
    if (e.status === 401 || e.status === 409) { showLinkForm(); return; }
    if (e instanceof Unreachable) { helperGone(); return; }
    say(e.message, { error: true });
  }
}
place.wanted = placeOf(location.hash);
takePlace(place.wanted);
start();
