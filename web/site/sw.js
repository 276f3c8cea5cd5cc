// The site's service worker: keeps every file of the site in the browser's cache storage once
// the page has been visited, and answers the page's requests from there, so that the page opens
// and converts without a network (and can be installed as an app). web/bundle.mjs fills in the
// files and a version drawn from their contents; a new version replaces the cache.
'use strict';

const SITE = {version: 'unbundled', files: []}; // filled in by web/bundle.mjs
const CACHE_PREFIX = 'plova-';
const CACHE = `${CACHE_PREFIX}${SITE.version}`;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE)
    .then((cache) => cache.addAll(SITE.files))
    .then(() => self.skipWaiting()));
});

// The old versions' caches go; the pages open now are taken over at once.
self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((keys) => Promise.all(keys
      .filter((key) => key.startsWith(CACHE_PREFIX) && key !== CACHE)
      .map((key) => caches.delete(key))))
    .then(() => self.clients.claim()));
});

// The cached copy where there is one (responses keep their headers, cross-origin isolation's
// included), else the network.
self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET') return;
  event.respondWith(caches.open(CACHE)
    .then((cache) => cache.match(event.request, {ignoreSearch: true}))
    .then((cached) => cached ?? fetch(event.request)));
});
