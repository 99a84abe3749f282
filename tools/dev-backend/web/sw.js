// Lets media elements of the development web app play files from the helper: a <video> asks
// for ranges as it plays and seeks, but cannot send the bearer token the helper needs, so
// this worker adds it to those requests. The page posts each new access token here.
'use strict';
let token = '';
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
self.addEventListener('message', (e) => { token = e.data.token; });
self.addEventListener('fetch', (e) => {
  const u = new URL(e.request.url);
  if (u.hostname !== '127.0.0.1' || u.pathname !== '/v1/file' || e.request.headers.has('Authorization')
      || !['video', 'audio'].includes(e.request.destination)) return;
  const headers = new Headers({ Authorization: `Bearer ${token}` });
  const range = e.request.headers.get('Range');
  if (range) headers.set('Range', range);
  e.respondWith(fetch(u.href, { headers, mode: 'cors', credentials: 'omit' }));
});
