// Lets media elements of the development web app play files from the helper: a <video> asks
// for ranges as it plays and seeks, but cannot send the bearer token the helper needs, so
// this worker adds it to those requests. The page posts each new access token here. It also
// fetches archives for the page, which the browser then saves as its own downloads.
'use strict';
let token = '';
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('message', (e) => {
  token = e.data.token;
  e.ports[0]?.postMessage(true);
});
self.addEventListener('fetch', (e) => {
  const u = new URL(e.request.url);
  // The page's archive downloads (archive-download?u=<the helper's /v1/archive address>): fetched from
  // the helper with the token and handed to the browser as it arrives, so it saves the stream as
  // a download of its own. Only the helper's archive route, never another address.
  if (u.origin === self.location.origin && u.pathname.endsWith('/archive-download')) {
    const to = new URL(u.searchParams.get('u') || '', self.location.href);
    if (to.hostname !== '127.0.0.1' || to.pathname !== '/v1/archive') return;
    e.respondWith((async () => {
      const res = await fetch(to.href, { headers: { Authorization: `Bearer ${token}` }, mode: 'cors', credentials: 'omit' });
      const headers = new Headers({ 'Content-Type': res.headers.get('Content-Type') || 'application/octet-stream' });
      const named = res.headers.get('Content-Disposition');
      if (named) headers.set('Content-Disposition', named);
      return new Response(res.body, { status: res.status, headers });
    })());
    return;
  }
  if (u.hostname !== '127.0.0.1' || u.pathname !== '/v1/file' || e.request.headers.has('Authorization')
      || !['video', 'audio'].includes(e.request.destination)) return;
  const headers = new Headers({ Authorization: `Bearer ${token}` });
  const range = e.request.headers.get('Range');
  if (range) headers.set('Range', range);
  e.respondWith(fetch(u.href, { headers, mode: 'cors', credentials: 'omit' }));
});
