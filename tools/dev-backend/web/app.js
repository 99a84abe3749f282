// The development web app: finds the helper on this computer, links the development account
// with the code the helper shows, and then uses the helper's file API from this origin with a
// bearer token, as Vantry's web app does. Tokens come from this page's own server (/mint).
'use strict';

const HELPER_PORTS = Array.from({ length: 10 }, (_, i) => 47613 + i);
const RENEW_BEFORE_MS = 60 * 1000; // renew an access token this long before it ends
const $ = (sel) => document.querySelector(sel);

const state = {
  helper: '',      // "http://127.0.0.1:<port>"
  token: '', tokenExp: 0, renewTimer: 0,
  roots: [], root: null, path: '', items: [], chosen: new Set(),
};

// ---- messages -------------------------------------------------------------------------
function say(text, isError = false) {
  const m = $('#message');
  m.textContent = text;
  m.className = isError ? 'error' : '';
}
class HelperError extends Error {
  constructor(status, message) { super(message); this.status = status; }
}
async function errorOf(res) {
  try { return new HelperError(res.status, (await res.json()).customMessage || res.statusText); }
  catch { return new HelperError(res.status, `${res.status} ${res.statusText}`); }
}
function guarded(fn) {
  return async (...args) => {
    try { await fn(...args); } catch (e) { say(e.message, true); }
  };
}
const fmtSize = (n) => n < 1024 ? `${n} B` : n < 1 << 20 ? `${(n / 1024).toFixed(1)} KB`
  : n < 1 << 30 ? `${(n / (1 << 20)).toFixed(1)} MB` : `${(n / (1 << 30)).toFixed(1)} GB`;
const parentOf = (id) => id.includes('/') ? id.slice(0, id.lastIndexOf('/')) : '';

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
  const res = await fetch(url(path, query), { method, headers,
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
$('#link-form').addEventListener('submit', guarded(async (e) => {
  e.preventDefault();
  const { token } = await mint({ kind: 'link', code: $('#link-code').value.trim() });
  const res = await fetch(url('/v1/link'), { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token }) });
  if (!res.ok) throw await errorOf(res);
  say('Linked. Share a folder with this account in the helper\'s settings to see it here.');
  await showFiles();
}));

// ---- shared folders and listing -------------------------------------------------------
async function showFiles() {
  $('#link').hidden = true;
  $('#files').hidden = false;
  const { roots } = await api('GET', '/v1/roots');
  state.roots = roots;
  state.usage = new Map();
  const ul = $('#roots');
  ul.replaceChildren();
  for (const r of roots) {
    const li = document.createElement('li');
    li.dataset.id = r.id;
    li.className = r.available ? '' : 'off';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = r.name;
    li.append(name, r.available ? '' : ' (not available)');
    const usage = document.createElement('span');
    usage.className = 'usage';
    li.append(usage);
    li.addEventListener('click', guarded(() => openFolder(r, '')));
    ul.append(li);
    if (r.available) state.usage.set(r, usage);
  }
  refreshUsage();
  if (!roots.length) say('No folder is shared with this account yet: add one in the helper\'s settings.');
  else await openFolder(state.root && roots.find((r) => r.id === state.root.id) || roots[0], state.path);
}
async function showUsage(root, span) {
  try {
    const u = await api('GET', '/v1/usage', { query: { root: root.id } });
    span.textContent = `${u.files} files, ${u.folders} folders, ${fmtSize(u.usedBytes)}`
      + (u.totalBytes ? ` · ${fmtSize(u.freeBytes)} free of ${fmtSize(u.totalBytes)}` : '')
      + (u.complete ? '' : ' (still counting)');
  } catch (e) { span.textContent = e.message; }
}
async function openFolder(root, path) {
  const data = await api('GET', '/v1/list', { query: { root: root.id, path } });
  state.root = root;
  state.path = data.path;
  state.items = data.items; // in the helper's order: folders first, then by name
  state.chosen.clear();
  for (const li of $('#roots').children) li.classList.toggle('current', li.dataset.id === root.id);
  renderCrumbs();
  renderList();
}
// After a change: the folder again, and the usage, which the change may have altered.
async function reload() {
  await openFolder(state.root, state.path);
  refreshUsage();
}
function refreshUsage() {
  for (const [root, span] of state.usage) showUsage(root, span);
}

function renderCrumbs() {
  const c = $('#crumbs');
  c.replaceChildren();
  const parts = state.path ? state.path.split('/') : [];
  const link = (text, path) => {
    const a = document.createElement('a');
    a.textContent = text;
    a.addEventListener('click', guarded(() => openFolder(state.root, path)));
    c.append(a);
  };
  link(state.root.name, '');
  parts.forEach((p, i) => { c.append(' / '); link(p, parts.slice(0, i + 1).join('/')); });
}
function renderList() {
  const body = $('#list tbody');
  body.replaceChildren();
  for (const item of state.items) {
    const tr = document.createElement('tr');
    tr.className = item.type;
    tr.dataset.id = item.id;
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.addEventListener('change', () => {
      box.checked ? state.chosen.add(item.id) : state.chosen.delete(item.id);
      tr.classList.toggle('chosen', box.checked);
      renderChosen();
    });
    const cells = [box, item.name, item.type === 'folder' ? '' : fmtSize(item.size),
      new Date(item.modifiedAt).toLocaleString()];
    for (const v of cells) {
      const td = document.createElement('td');
      td.append(v);
      tr.append(td);
    }
    tr.children[1].addEventListener('click', guarded(() =>
      item.type === 'folder' ? openFolder(state.root, item.id) : showDetails(item.id)));
    body.append(tr);
  }
  renderChosen();
}
function renderChosen() {
  const n = state.chosen.size;
  $('#selected').textContent = n ? `${n} selected` : 'nothing selected';
}
$('#up').addEventListener('click', guarded(() => openFolder(state.root, parentOf(state.path))));

// ---- details and preview --------------------------------------------------------------
async function showDetails(id) {
  const e = await api('GET', '/v1/stat', { query: { root: state.root.id, path: id } });
  $('#details').hidden = false;
  $('#d-name').textContent = e.name;
  const info = $('#d-info');
  info.replaceChildren();
  for (const [k, v] of [['type', e.type], ['size', fmtSize(e.size)], ['kind', e.mimeType || '—'],
    ['modified', new Date(e.modifiedAt).toLocaleString()], ['path', e.id]]) {
    const dt = document.createElement('dt'); dt.textContent = k;
    const dd = document.createElement('dd'); dd.textContent = v;
    info.append(dt, dd);
  }
  await preview(e);
}
async function preview(e) {
  const box = $('#preview');
  if (box.dataset.url) URL.revokeObjectURL(box.dataset.url);
  box.replaceChildren();
  delete box.dataset.url;
  const type = e.mimeType || '';
  const src = url('/v1/file', { root: state.root.id, path: e.id });
  if (type.startsWith('video/') || type.startsWith('audio/')) {
    // The media element asks for ranges as it plays and seeks; the service worker adds the
    // bearer token to those requests, since a media element cannot send headers itself.
    await mediaReady();
    const v = document.createElement(type.startsWith('video/') ? 'video' : 'audio');
    v.controls = true;
    v.preload = 'metadata';
    v.src = src;
    box.append(v);
    return;
  }
  if (!type.startsWith('image/') && !type.startsWith('text/') && type !== 'application/pdf'
      && type !== 'application/json') {
    box.textContent = 'No preview for this kind of file.';
    return;
  }
  const res = await fetch(src, { headers: { Authorization: await bearer() } });
  if (!res.ok) throw await errorOf(res);
  if (type.startsWith('text/') || type === 'application/json') {
    const pre = document.createElement('pre');
    pre.textContent = await res.text();
    box.append(pre);
    return;
  }
  const objURL = URL.createObjectURL(await res.blob());
  box.dataset.url = objURL;
  const el = document.createElement(type === 'application/pdf' ? 'iframe' : 'img');
  el.src = objURL;
  el.alt = e.name;
  box.append(el);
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
  return workerReady.then(async () => {
    navigator.serviceWorker.controller?.postMessage({ token: (await bearer()).slice(7) });
  });
}

// ---- download -------------------------------------------------------------------------
async function download(id) {
  const res = await fetch(url('/v1/file', { root: state.root.id, path: id, download: '1' }),
    { headers: { Authorization: await bearer() } });
  if (!res.ok) throw await errorOf(res);
  // The helper names the file in Content-Disposition (an exposed header), UTF-8 encoded.
  const cd = res.headers.get('Content-Disposition') || '';
  const m = /filename\*=UTF-8''([^;]+)/i.exec(cd);
  const a = document.createElement('a');
  a.href = URL.createObjectURL(await res.blob());
  a.download = m ? decodeURIComponent(m[1]) : id.split('/').pop();
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

// ---- upload ---------------------------------------------------------------------------
function askExists(name) {
  const d = $('#exists');
  $('#e-name').textContent = name;
  d.returnValue = '';
  d.showModal();
  return new Promise((r) => d.addEventListener('close', () => r(d.returnValue || 'skip'), { once: true }));
}
async function uploadAll(files) {
  const root = state.root, path = state.path;
  const taken = new Set(state.items.map((i) => i.name));
  const jobs = [];
  for (const f of files) {
    let conflict = $('#conflict').value;
    if (taken.has(f.name) && conflict === 'ask') conflict = await askExists(f.name);
    if (conflict === 'skip') continue;
    jobs.push(uploadOne(root, path, f, conflict === 'ask' ? 'fail' : conflict));
  }
  const results = await Promise.allSettled(jobs);
  const failed = results.filter((r) => r.status === 'rejected');
  if (failed.length) say(failed.map((r) => r.reason.message).join('; '), true);
  else if (jobs.length) say(`Uploaded ${jobs.length} file(s).`);
  await reload();
}
async function uploadOne(root, path, file, conflict) {
  const li = document.createElement('li');
  li.dataset.name = file.name;
  const bar = document.createElement('progress');
  bar.max = file.size || 1;
  bar.value = 0;
  li.append(file.name, bar);
  $('#uploads').append(li);
  const auth = await bearer();
  // XMLHttpRequest, since fetch cannot report how much of a request body was sent.
  return new Promise((resolve, reject) => {
    const x = new XMLHttpRequest();
    x.open('PUT', url('/v1/file', { root: root.id, path, name: file.name, conflict }));
    x.setRequestHeader('Authorization', auth);
    x.upload.onprogress = (e) => { if (e.lengthComputable) { bar.max = e.total; bar.value = e.loaded; } };
    x.onload = () => {
      if (x.status === 201) {
        bar.value = bar.max;
        li.classList.add('done');
        li.append(' done');
        return resolve();
      }
      let msg = `${file.name}: ${x.status}`;
      try { msg = `${file.name}: ${JSON.parse(x.responseText).customMessage}`; } catch { /* not JSON */ }
      li.classList.add('failed');
      li.append(' failed');
      reject(new Error(msg));
    };
    x.onerror = () => { li.classList.add('failed'); reject(new Error(`${file.name}: the upload did not reach the helper`)); };
    x.send(file);
  });
}
$('#upload').addEventListener('change', guarded(async (e) => {
  const files = [...e.target.files];
  e.target.value = '';
  await uploadAll(files);
}));
const drop = $('#drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', guarded(async (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  await uploadAll([...e.dataTransfer.files]);
}));

// ---- new folder, rename, move, copy, delete -------------------------------------------
$('#new-folder').addEventListener('click', guarded(async () => {
  const name = prompt('Name of the new folder');
  if (!name) return;
  await api('POST', '/v1/folder', { body: { root: state.root.id, path: state.path, name } });
  await reload();
}));
function chosen() {
  if (!state.chosen.size) throw new Error('Choose a file or folder first');
  return [...state.chosen];
}
function askTransfer(title) {
  const d = $('#transfer');
  $('#t-title').textContent = title;
  const sel = $('#t-root');
  sel.replaceChildren(...state.roots.map((r) => new Option(r.name, r.id, false, r.id === state.root.id)));
  $('#t-path').value = state.path;
  d.returnValue = '';
  d.showModal();
  return new Promise((r) => d.addEventListener('close', () => r(d.returnValue === 'ok'
    ? { toRoot: sel.value, toPath: $('#t-path').value, conflict: $('#t-conflict').value } : null), { once: true }));
}
const actions = {
  async rename() {
    const [id] = chosen();
    const name = prompt('New name', id.split('/').pop());
    if (!name) return;
    await api('POST', '/v1/rename', { body: { root: state.root.id, path: id, name } });
  },
  async move() { await transfer('/v1/move', 'Move'); },
  async copy() { await transfer('/v1/copy', 'Copy'); },
  async delete() {
    const paths = chosen();
    const r = await api('POST', '/v1/delete', { body: { root: state.root.id, paths } });
    say(`${r.deleted} item(s) moved to the recycle bin.`);
  },
  async forever() {
    const paths = chosen();
    if (!confirm(`Delete ${paths.length} item(s) for good? This cannot be undone.`)) return;
    const r = await api('POST', '/v1/delete', { body: { root: state.root.id, paths, permanent: true } });
    say(`${r.deleted} item(s) deleted for good.`);
  },
  async download() { for (const id of chosen()) await download(id); },
};
async function transfer(path, verb) {
  const paths = chosen();
  const to = await askTransfer(`${verb} ${paths.length} item(s)`);
  if (!to) return;
  const r = await api('POST', path, { body: { root: state.root.id, paths, ...to } });
  say(`${verb === 'Move' ? 'Moved' : 'Copied'} ${r.items.length} item(s).`);
}
for (const b of document.querySelectorAll('[data-act]')) {
  b.addEventListener('click', guarded(async () => {
    await actions[b.dataset.act]();
    if (b.dataset.act !== 'download') await reload();
  }));
}

// ---- recycle bin ----------------------------------------------------------------------
async function showBin() {
  const { items } = await api('GET', '/v1/recycle', { query: { root: state.root.id } });
  const body = $('#bin tbody');
  body.replaceChildren();
  for (const it of items) {
    const tr = document.createElement('tr');
    tr.dataset.id = it.id;
    tr.dataset.name = it.name;
    const button = (text, fn) => {
      const b = document.createElement('button');
      b.textContent = text;
      b.addEventListener('click', guarded(fn));
      return b;
    };
    for (const v of [it.from, it.type === 'folder' ? 'folder' : fmtSize(it.size),
      new Date(it.deletedAt).toLocaleString(),
      button('Restore', () => binAction('/v1/recycle/restore', [it.id])),
      button('Delete for good', () => binAction('/v1/recycle/purge', [it.id]))]) {
      const td = document.createElement('td');
      td.append(v);
      tr.append(td);
    }
    body.append(tr);
  }
  $('#bin').hidden = false;
  if (!items.length) say('The recycle bin is empty.');
}
async function binAction(path, ids) {
  const body = { root: state.root.id, ids };
  if (path.endsWith('restore')) body.conflict = 'keep_both';
  const r = await api('POST', path, { body });
  await showBin();
  await reload();
  say(r.items ? `Restored ${r.items.length} item(s).` : `Deleted ${r.purged} item(s) for good.`);
}
$('#bin-open').addEventListener('click', guarded(showBin));
$('#bin-close').addEventListener('click', () => { $('#bin').hidden = true; });
$('#purge-all').addEventListener('click', guarded(async () => {
  if (confirm('Empty the recycle bin for good?')) await binAction('/v1/recycle/purge', undefined);
}));

// ---- search ---------------------------------------------------------------------------
$('#search-form').addEventListener('submit', guarded(async (e) => {
  e.preventDefault();
  const r = await api('GET', '/v1/search', { query: { root: state.root.id, path: state.path, q: $('#search-q').value } });
  const ul = $('#results ul');
  ul.replaceChildren();
  for (const it of r.items) {
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.href = '#';
    a.textContent = it.id;
    a.addEventListener('click', guarded(async (ev) => {
      ev.preventDefault();
      await openFolder(state.root, it.type === 'folder' ? it.id : parentOf(it.id));
      if (it.type !== 'folder') await showDetails(it.id);
    }));
    li.append(a);
    ul.append(li);
  }
  $('#truncated').hidden = !r.truncated;
  $('#results').hidden = false;
  say(`${r.items.length} match(es).`);
}));
$('#results-close').addEventListener('click', () => { $('#results').hidden = true; });

// ---- start ----------------------------------------------------------------------------
(async () => {
  const status = await findHelper();
  if (!status) {
    $('#helper').textContent = 'no helper found';
    say('Vantry Connect is not running on this computer, or it does not allow this page. Start it and reload.', true);
    return;
  }
  if (!status.linked) { $('#link').hidden = false; return; }
  try {
    await showFiles();
  } catch (e) {
    // Linked, but not to this account (401) or another workspace (409): link this one.
    if (e.status === 401 || e.status === 409) { $('#files').hidden = true; $('#link').hidden = false; return; }
    say(e.message, true);
  }
})();
