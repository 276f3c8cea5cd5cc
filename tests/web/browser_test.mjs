// Drives Debian's Chromium, headless, through the real page with puppeteer-core: files go in
// through the file input, the key through the keyboard, the result comes out as a download.
//   node tests/web/browser_test.mjs --site DIR --single HTML --plova NATIVE_PLOVA
//                                   --example MAKE_EXAMPLE --screenshot PNG
// Checks, on a page served with cross-origin isolation (several threads, the threaded SIMD
// module) and on one without (one thread, the SIMD module), and in a Chromium whose engine has
// no WebAssembly SIMD (the portable module):
//   - no console error and no failed request on load, and the module that the engine calls for;
//   - every WAV of the test set (both sample sizes and channel counts, several shifts): the
//     download has the SHA-256 of what the native plova writes, and the name the page promises;
//   - the key box: a whole number (signs and blanks allowed) is used; a fraction, a word, a lone
//     sign, an empty box and a number beyond 32 bits are refused with words, and nothing is
//     converted;
//   - a new file takes the previous result off the page;
//   - a 16-bit FLAC made with sox from a mono WAV of loud samples decodes to that WAV's very
//     samples (the page undoes Chromium's scaling of positive samples by 32767), so its download
//     has the bytes of the native plova's output of the WAV; likewise a stereo FLAC at another
//     rate and a WAV whose header is too long; a 24-bit WAV (which plova refuses) comes back as
//     16-bit PCM of its rate, channels and length;
//   - a file that is not a WAV (text, long or 25 bytes, named .wav) is told so, in words other
//     than those for a WAV cut short inside its header, which has its own;
//   - at a phone's width nothing runs off the side; every control has a label; the served site
//     is installable;
// and offline: the single-file page, copied alone into a folder and opened from disk, converts;
// the served site, once visited, reloads and converts after its server has stopped.
import {createHash} from 'node:crypto';
import {execFileSync} from 'node:child_process';
import {copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync,
        writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {parseArgs} from 'node:util';
import puppeteer from 'puppeteer-core';
import {serve} from './serve.mjs';

const {values: opt} = parseArgs({options: {
  site: {type: 'string', default: 'build-web/site'},
  single: {type: 'string', default: 'build-web/plova.html'},
  plova: {type: 'string', default: 'build/plova'},
  example: {type: 'string', default: 'build/examples/make_example'},
  screenshot: {type: 'string', default: 'build-web/screenshot.png'},
  chromium: {type: 'string', default: '/usr/bin/chromium'},
}});

const CONVERT_TIMEOUT_MS = 120000;
const PHONE_WIDTH = 360;
const SCREENSHOT_WIDTH = 720;
const work = mkdtempSync(join(tmpdir(), 'plova-web-'));
let passed = 0, failed = 0;

function check(ok, what) {
  if (ok) {
    ++passed;
    console.log(`ok      ${what}`);
  } else {
    ++failed;
    console.log(`FAILED  ${what}`);
  }
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The canonical header's fields.
function wavFormat(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const channels = v.getUint16(22, true), bits = v.getUint16(34, true);
  return {channels, rate: v.getUint32(24, true), bits,
          frames: v.getUint32(40, true) / (channels * bits / 8)};
}

// --- inputs and what the native plova makes of them ---------------------------------------

function example(name, seconds, channels, bits) {
  const path = join(work, name);
  execFileSync(opt.example, [path, String(seconds), String(channels), String(bits)]);
  return path;
}

function nativeOutput(input, key) {
  const out = join(work, `native-${Math.random().toString(36).slice(2)}.wav`);
  execFileSync(opt.plova, [input, out, String(key)], {stdio: 'ignore'});
  return readFileSync(out);
}

const stereo16 = example('song.wav', 3, 2, 16);
const mono16 = example('voice.wav', 2, 1, 16);
const stereo8 = example('old tape.wav', 2, 2, 8);
const mono8 = example('mono8.wav', 2, 1, 8);
// Long enough for several threads: chunks of 102,400 frames, a few for each thread.
const long16 = example('long.wav', 12, 2, 16);

// [file, text typed as the key shift, the key shift plova reads from it]
const wavCases = [
  [stereo16, '7', 7], [stereo16, '-12', -12], [mono16, '+5', 5], [mono16, ' -24 ', -24],
  [stereo8, '12', 12], [stereo8, '-1', -1], [mono8, '3', 3], [mono8, '0', 0],
  [mono8, '1000', 1000],
];
// [text typed as the key shift, what the page says of it]: refused, nothing converted.
const badKeys = [
  ['7.5', /“7\.5” is not a whole number/], ['seven', /“seven” is not a number/],
  ['-', /“-” is not a number/], ['', /^Type a key shift/],
  ['2147483648', /is beyond what plova takes/],
  ['-2147483649', /is beyond what plova takes/],
];
const longCase = [long16, '2', 2];

// FLAC of a 16-bit stereo WAV at 22,050 Hz, FLAC of a mono 16-bit WAV with loud samples, and
// a 24-bit WAV: none read by plova.
const flacSource = join(work, 'flac source.wav');
execFileSync('sox', [stereo16, '-r', '22050', flacSource]);
const flac = join(work, 'lute.flac');
execFileSync('sox', [flacSource, flac]);
const loudSource = join(work, 'loud.wav');
execFileSync('sox', [mono16, loudSource, 'norm', '-0.1']);
const loudFlac = join(work, 'loud.flac');
execFileSync('sox', [loudSource, loudFlac]);
const wav24 = join(work, 'studio24.wav');
execFileSync('sox', [mono16, '-b', '24', wav24]);
// A 16-bit WAV whose header runs past plova's 1,064 bytes: a LIST chunk before the data.
const longHeader = join(work, 'tagged.wav');
{
  const wav = readFileSync(mono16);
  const list = Buffer.alloc(8 + 2000);
  list.write('LIST', 0, 'latin1');
  list.writeUInt32LE(2000, 4);
  writeFileSync(longHeader, Buffer.concat([wav.subarray(0, 36), list, wav.subarray(36)]));
}
const notAudio = join(work, 'notes.wav');
writeFileSync(notAudio, 'These are not the sounds you are looking for.\n'.repeat(40));
const shortText = join(work, 'memo.wav');
writeFileSync(shortText, 'a shopping list, not a WAV'.slice(0, 25));
const cutShort = join(work, 'cut.wav');
writeFileSync(cutShort, readFileSync(mono16).subarray(0, 30));

// --- the browser ----------------------------------------------------------------------------

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                       '--disable-background-networking', '--disable-component-update',
                       '--disable-sync'];
// V8 offers WebAssembly SIMD only on CPUs with SSE4.1: told that this one has none, it refuses
// to validate SIMD modules, as an engine without SIMD does.
const NO_SIMD_ARGS = ['--js-flags=--no-enable-sse4-1'];

function launch(name, extra = []) {
  return puppeteer.launch({executablePath: opt.chromium, headless: true,
                           userDataDir: join(work, name), args: [...CHROMIUM_ARGS, ...extra]});
}

// A new page that records what goes wrong as it loads and runs: errors thrown in it, console
// errors and failed requests (page.problems).
async function openPage(browser, url, downloads) {
  const page = await browser.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) page.problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
  await page.setViewport({width: 900, height: 1200});
  await page.goto(url, {waitUntil: 'load'});
  return page;
}

// No error so far in `page`, or the first few.
function checkQuiet(page, what) {
  check(page.problems.length === 0, `${what}: no console error, failed request or error thrown` +
        (page.problems.length ? ` (${page.problems.slice(0, 3).join('; ')})` : ''));
  page.problems.length = 0;
}

// The module that the page chose (its name, a constant of app.js) and whether the engine
// validates a module of the SIMD build.
function moduleChoice(page, site) {
  const simdModule = readFileSync(join(site, 'plova_page_simd.wasm')).toString('base64');
  return page.evaluate((bytes) => ({
    module: moduleName,
    simd: WebAssembly.validate(Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))),
  }), simdModule);
}

// Chooses `file`, types `keyText` and presses Enter, as a keyboard user would; resolves with
// the text of the status line, the error box and the "how it was read" line afterwards.
async function convert(page, file, keyText) {
  await (await page.$('#file')).uploadFile(file);
  await typeKey(page, keyText);
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => /^Converted /.test(document.getElementById('status').textContent) ||
          !document.getElementById('error').hidden,
    {timeout: CONVERT_TIMEOUT_MS});
  return page.evaluate(() => ({
    status: document.getElementById('status').textContent,
    error: document.getElementById('error').hidden ? '' : document.getElementById('error').innerText,
    how: document.getElementById('how').textContent,
    name: document.getElementById('download').download,
  }));
}

// Replaces the key box's text by typing.
async function typeKey(page, keyText) {
  await page.focus('#key');
  await page.$eval('#key', (el) => el.select());
  await page.keyboard.press('Backspace');
  await page.keyboard.type(keyText);
}

// Clicks the download link and waits for the file to land in `dir`.
async function download(page, dir, name) {
  const path = join(dir, name);
  rmSync(path, {force: true});
  await page.click('#download');
  const deadline = Date.now() + CONVERT_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (existsSync(path) && !readdirSync(dir).some((f) => f.endsWith('.crdownload'))) {
      return readFileSync(path);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return null;
}

const outputName = (file, key) =>
  `${file.split('/').pop().replace(/\.[^.]*$/, '')}_${key >= 0 ? '+' : ''}${key}.wav`;

async function wavRuns(page, dir, label, cases) {
  for (const [file, keyText, key] of cases) {
    const what = `${label}: ${file.split('/').pop()} at '${keyText}'`;
    const r = await convert(page, file, keyText);
    const name = outputName(file, key);
    check(r.error === '' && r.name === name, `${what} converts, offered as ${name}`);
    check(/very bytes/.test(r.how), `${what} is read by plova as it is, and the page says so`);
    const got = await download(page, dir, name);
    check(got !== null && sha256(got) === sha256(nativeOutput(file, key)),
          `${what}: download has the SHA-256 of the native plova's output`);
  }
}

// Converts a WAV and returns whether the download has the native plova's bytes.
async function convertsExactly(page, dir, file, key) {
  const r = await convert(page, file, String(key));
  const got = r.error === '' ? await download(page, dir, outputName(file, key)) : null;
  return got !== null && sha256(got) === sha256(nativeOutput(file, key));
}

const browser = await launch('profile');
const servers = [];
for (const isolated of [true, false]) {
  const {server, url} = await serve(opt.site, {isolated});
  servers.push(server);
  const label = isolated ? 'isolated' : 'not isolated';
  const dir = join(work, `downloads-${isolated ? 'mt' : 'st'}`);
  const page = await openPage(browser, url, dir);
  checkQuiet(page, `${label}: loading the page`);
  const shared = await page.evaluate(() => self.crossOriginIsolated);
  check(shared === isolated, `${label}: crossOriginIsolated is ${isolated}`);
  const threadsText = await page.$eval('#threads', (el) => el.textContent);
  const cores = isolated ? /use \d+ cores|this device’s core/ : /one core/;
  check(cores.test(threadsText),
        `${label}: says how many cores it uses (${threadsText})`);

  const choice = await moduleChoice(page, opt.site);
  const module = isolated ? 'plova_page_mt' : 'plova_page_simd';
  check(choice.simd && choice.module === module,
        `${label}: the engine has SIMD, and the page converts with ${module} (${choice.module})`);
  await wavRuns(page, dir, label, isolated ? [...wavCases, longCase] : wavCases);
  checkQuiet(page, `${label}: converting`);

  if (isolated) {
    // The long file is shared out among the threads that the page has.
    const threads = await page.evaluate(() => Math.min(navigator.hardwareConcurrency, 16));
    await page.evaluate(() => {
      window.statusSeen = [];
      new MutationObserver(() => window.statusSeen.push(document.getElementById('status').textContent))
        .observe(document.getElementById('status'), {childList: true, characterData: true, subtree: true});
    });
    const long = await convert(page, long16, '2');
    const seen = await page.evaluate(() => window.statusSeen);
    check(seen.some((t) => /^Converting\.\.\. \d+ %$/.test(t)),
          `the long file shows its progress (${seen.filter((t) => /%/.test(t)).join(', ')})`);
    if (threads > 1) {
      check(long.status.endsWith(` on ${threads} threads.`), `the long file: ${long.status}`);
    }

    // The picture for the README: a WAV raised by a fifth.
    await convert(page, stereo16, '7');
    await page.setViewport({width: SCREENSHOT_WIDTH, height: 900});
    await page.screenshot({path: opt.screenshot, fullPage: true});
    console.log(`screenshot: ${opt.screenshot}`);

    // FLAC: decoded exactly, so the same bytes as plova on the WAV it was made from.
    let r = await convert(page, flac, '7');
    check(r.error === '' && /decoded it \(FLAC\)/.test(r.how) && /22050 Hz, stereo/.test(r.how),
          `FLAC is decoded by the browser at its own rate, and the page says so (${r.how})`);
    let got = await download(page, dir, 'lute_+7.wav');
    check(got !== null && sha256(got) === sha256(nativeOutput(flacSource, 7)),
          'FLAC: download has the bytes of the native plova on the WAV it was made from');
    // Loud samples, which Chromium's FLAC decoder scales by 32767 where positive.
    const loudest = new Int16Array(readFileSync(loudSource).buffer.slice(44))
      .reduce((m, v) => Math.max(m, v), 0);
    check(loudest > 16383, `the loud mono FLAC has samples above 16383 (${loudest})`);
    r = await convert(page, loudFlac, '-5');
    got = await download(page, dir, 'loud_-5.wav');
    check(r.error === '' && got !== null && sha256(got) === sha256(nativeOutput(loudSource, -5)),
          'loud mono FLAC: download has the bytes of the native plova on the WAV it was made from');

    // A long header: decoded exactly, so the bytes of plova on the file without the chunk.
    r = await convert(page, longHeader, '-3');
    check(r.error === '' && /decoded it \(WAV\)/.test(r.how), `WAV with a long header is decoded`);
    got = await download(page, dir, 'tagged_-3.wav');
    check(got !== null && sha256(got) === sha256(nativeOutput(mono16, -3)),
          'long header: download has the bytes of the native plova on the file without it');

    // 24-bit WAV: refused by plova, decoded to 16-bit with its rate, channels and length.
    r = await convert(page, wav24, '-5');
    check(r.error === '' && /decoded it \(WAV\)/.test(r.how), `24-bit WAV is decoded (${r.how})`);
    got = await download(page, dir, 'studio24_-5.wav');
    const src = wavFormat(readFileSync(mono16));
    const out = got === null ? null : wavFormat(got);
    check(out !== null && out.bits === 16 && out.rate === src.rate &&
          out.channels === src.channels && out.frames === src.frames,
          `24-bit WAV: 16-bit result of ${src.rate} Hz, ${src.channels} channel, ` +
          `${src.frames} frames (${JSON.stringify(out)})`);

    // Not a WAV at all, whatever the name says, long or short; a WAV cut short in its header.
    for (const [file, name] of [[notAudio, 'notes.wav'], [shortText, 'memo.wav']]) {
      r = await convert(page, file, '2');
      check(r.error.startsWith(`“${name}” is not a WAV file, whatever its name says`) &&
            /Choose such a file/.test(r.error) && !/cut short/.test(r.error),
            `${name}, text named .wav, is told it is not a WAV ` +
            `(${r.error.replace(/\n+/g, ' / ')})`);
    }
    r = await convert(page, cutShort, '2');
    check(/“cut\.wav” begins as a WAV file but could not be read to the end of its header/
            .test(r.error) && /cut short/.test(r.error),
          `a WAV cut short in its header is told so (${r.error.replace(/\n+/g, ' / ')})`);

    // The key box: what it will do, said before converting; nothing converted on a refusal.
    await (await page.$('#file')).uploadFile(stereo16);
    for (const [keyText, says] of [['+7', /^Raises the key by 7 semitones\.$/],
                                   [' -12 ', /^Lowers the key by 12 semitones \(1 octave\)\.$/],
                                   ['0', /^Keeps the key/]]) {
      await typeKey(page, keyText);
      const text = await page.$eval('#key-says', (el) => el.textContent);
      check(says.test(text), `the key box says what '${keyText}' does (${text})`);
    }
    for (const [keyText, says] of badKeys) {
      await typeKey(page, keyText);
      const text = await page.$eval('#key-says', (el) => el.textContent);
      const invalid = await page.$eval('#key', (el) => el.getAttribute('aria-invalid'));
      r = await convert(page, stereo16, keyText);
      check(says.test(text) && invalid === 'true' && says.test(r.error) &&
            !/^Converted/.test(r.status) && r.name === '',
            `the key '${keyText}' is refused with words, and nothing converted (${text})`);
    }

    // A new file takes the old result off the page.
    await convert(page, mono16, '4');
    await (await page.$('#file')).uploadFile(mono8);
    const after = await page.evaluate(() => ({
      hidden: document.getElementById('result').hidden,
      href: document.getElementById('download').getAttribute('href'),
      name: document.getElementById('download').download,
      status: document.getElementById('status').textContent,
    }));
    check(after.hidden && after.href === '#' && after.name === '' &&
          after.status.startsWith('Ready to convert “mono8.wav”'),
          `a new file clears the previous result (${JSON.stringify(after)})`);

    // Installable: a manifest with an icon, and the service worker.
    const cdp = await page.createCDPSession();
    const {installabilityErrors} = await cdp.send('Page.getInstallabilityErrors');
    check(installabilityErrors.length === 0,
          `the served site is installable (${JSON.stringify(installabilityErrors)})`);
    checkQuiet(page, `${label}: every case above`);

    // Labels, and a phone's width.
    const unlabelled = await page.evaluate(() =>
      [...document.querySelectorAll('input, button, audio')]
        .filter((el) => el.labels?.length === 0 && !el.getAttribute('aria-label') &&
                        el.tagName !== 'BUTTON' && el.tagName !== 'AUDIO')
        .map((el) => el.id));
    check(unlabelled.length === 0, `every control has a label (${unlabelled.join(', ')})`);
    await page.setViewport({width: PHONE_WIDTH, height: 800});
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= PHONE_WIDTH, `nothing wider than a phone's ${PHONE_WIDTH} px (${width} px)`);
  }
  await page.close();
}

await browser.close();
for (const s of servers) s.close();

// --- no WebAssembly SIMD: the portable module ---------------------------------------------------

{
  const plain = await launch('profile-no-simd', NO_SIMD_ARGS);
  const {server, url} = await serve(opt.site, {isolated: true});
  const page = await openPage(plain, url, join(work, 'downloads-no-simd'));
  checkQuiet(page, 'no SIMD: loading the page');
  const choice = await moduleChoice(page, opt.site);
  check(!choice.simd && choice.module === 'plova_page',
        `no SIMD: the engine refuses the SIMD module, and the page converts with the portable ` +
        `one (${choice.module})`);
  await wavRuns(page, join(work, 'downloads-no-simd'), 'no SIMD', wavCases);
  checkQuiet(page, 'no SIMD: converting');
  await plain.close();
  server.close();
}

// --- offline ------------------------------------------------------------------------------

const offline = await launch('profile-offline');

// The single file, saved alone into a folder and opened from there.
{
  const saved = join(work, 'saved');
  mkdirSync(saved);
  const single = join(saved, 'plova.html');
  copyFileSync(opt.single, single);
  const dir = join(work, 'downloads-single');
  const page = await openPage(offline, pathToFileURL(single).href, dir);
  checkQuiet(page, 'single file from disk: loading the page');
  check(await convertsExactly(page, dir, stereo16, 7),
        'single file from disk: converts, and the download has the native plova\'s bytes');
  checkQuiet(page, 'single file from disk: converting');
  await page.close();
}

// The served site: visited once, then its server stops, and it reloads and converts.
{
  const {server, url} = await serve(opt.site, {isolated: true});
  const dir = join(work, 'downloads-offline');
  const page = await openPage(offline, url, dir);
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
  server.closeAllConnections();
  await new Promise((done) => server.close(done));
  const down = await fetch(url).then(() => false, () => true);
  check(down, 'offline: the server has stopped');
  await page.reload({waitUntil: 'load'});
  checkQuiet(page, 'offline: reloading the page');
  const isolated = await page.evaluate(() => self.crossOriginIsolated);
  check(isolated, 'offline: the page from the cache is still cross-origin isolated');
  check(await convertsExactly(page, dir, mono16, -7),
        'offline: converts, and the download has the native plova\'s bytes');
  checkQuiet(page, 'offline: converting');
  await page.close();
}
await offline.close();

rmSync(work, {recursive: true, force: true});
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
