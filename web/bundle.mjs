// Finishes the site that the WebAssembly builds leave in SITE_DIR:
//   - its service worker (sw.js) gets the list of the site's files and a version drawn from
//     their contents, so that a new build replaces what browsers keep for offline use;
//   - OUT_HTML becomes the page as one file that works opened from disk: the style sheet and
//     the script inlined, the icon as a data URL, and the worker and the single-threaded
//     modules (SIMD and portable) carried as base64 in #embedded-files, which the page makes
//     into blob URLs. Opened from disk a page cannot be cross-origin isolated, so the threaded
//     module stays out; nor can it install, so the manifest link goes.
//   node web/bundle.mjs SITE_DIR OUT_HTML
import {createHash} from 'node:crypto';
import {readFileSync, readdirSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

const [site, out] = process.argv.slice(2);
if (!site || !out) {
  console.error('usage: node web/bundle.mjs SITE_DIR OUT_HTML');
  process.exit(2);
}
const SERVICE_WORKER = 'sw.js';
const EMBEDDED = ['convert_worker.js', 'plova_page.js', 'plova_page.wasm', 'plova_page_simd.js',
                  'plova_page_simd.wasm'];
const read = (name) => readFileSync(join(site, name));

// Replaces the one match of `pattern` in `text`, or stops: a page edited out of step with this
// script must not give a half-made file.
function replaceOnce(text, pattern, by, what) {
  const matches = text.match(new RegExp(pattern, `${pattern.flags}g`)) ?? [];
  if (matches.length !== 1) {
    console.error(`bundle: ${what}: expected one match of ${pattern}, found ${matches.length}`);
    process.exit(1);
  }
  return text.replace(pattern, () => by);
}

// --- the service worker -----------------------------------------------------------------

const names = readdirSync(site).filter((n) => n !== SERVICE_WORKER).sort();
const hash = createHash('sha256');
for (const n of names) hash.update(`${n}\0`).update(read(n));
const version = hash.digest('hex').slice(0, 16);
const files = ['./', ...names];
const sw = replaceOnce(read(SERVICE_WORKER).toString(), /^const SITE = .*$/m,
                       `const SITE = ${JSON.stringify({version, files})};`, SERVICE_WORKER);
writeFileSync(join(site, SERVICE_WORKER), sw);

// --- the single file --------------------------------------------------------------------

// Text that goes inside a <script> or <style> element must not close it early.
function inlined(name) {
  const text = read(name).toString();
  if (/<\/(script|style)/i.test(text)) {
    console.error(`bundle: ${name} holds a closing tag and cannot be inlined`);
    process.exit(1);
  }
  return text;
}

let html = read('index.html').toString();
html = replaceOnce(html, /<link rel="manifest"[^>]*>\n/, '', 'the manifest link');
html = replaceOnce(html, /href="icon\.svg"/,
                   `href="data:image/svg+xml;base64,${read('icon.svg').toString('base64')}"`,
                   'the icon');
html = replaceOnce(html, /<link rel="stylesheet" href="style\.css">/,
                   `<style>\n${inlined('style.css')}</style>`, 'the style sheet');
html = replaceOnce(html, /<script src="app\.js" defer><\/script>\n/, '', 'the script');
const embedded = Object.fromEntries(EMBEDDED.map((n) => [n, read(n).toString('base64')]));
html = replaceOnce(html, /<\/body>/,
                   `<script type="application/json" id="embedded-files">` +
                   `${JSON.stringify(embedded)}</script>\n` +
                   `<script>\n${inlined('app.js')}</script>\n</body>`, 'the end of the body');
writeFileSync(out, html);
console.log(`bundle: ${SERVICE_WORKER} for ${files.length} files (version ${version}); ` +
            `${out}, ${Math.round(html.length / 1024)} KiB`);
