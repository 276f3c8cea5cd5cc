// The page: picks a file and a key shift, has convert_worker.js run plova on it, and shows,
// plays and offers the result. A file that plova does not read is decoded by the browser into
// a 16-bit PCM WAV of its own rate and channels (two at most) and that is converted instead.
// Served, the page loads its worker and modules beside it and has a service worker keep them
// for offline use; as the single file that `make web` also builds, it carries them inside
// (the element #embedded-files, base64).
'use strict';

const STATUS_FILE_ERROR = 1;
const STATUS_WRITE_ERROR = 2;
const STATUS_NO_MEMORY = 7;
const STATUS_BAD_FORMAT = 58;
const MAX_THREADS = 16;         // the most threads plova shares a conversion among
const MAX_CHANNELS = 2;         // what plova converts; more are mixed down to stereo
const FALLBACK_RATE = 48000;    // decoding rate when the container does not say its own
const HEADER_PEEK_BYTES = 1 << 16; // enough of a file's start to find its sample rate
const KEY_MIN = -2147483648;    // the command line's key shift is a 32-bit integer
const KEY_MAX = 2147483647;
const KEY_RANGE_LIMIT = 24;     // the slider's reach, in semitones either way
const SEMITONES_PER_OCTAVE = 12;
// A WebAssembly module of one function that makes a SIMD vector (i32.const 0, i8x16.splat,
// i8x16.popcnt, an instruction of the final SIMD128 set): engines without WebAssembly SIMD
// refuse to validate it, and then the page loads the portable module.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1,
                                   0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);
const INT16_SCALE = 32768;            // a 16-bit sample over this is a float sample in -1..1
const CHROMIUM_POSITIVE_SCALE = 32767; // what Chromium divides positive ones by (sampleScale)
const FLOAT_SAMPLE_SLACK = 1 / 64;    // how far x 32767 of such a float may lie from a whole number

const $ = (id) => document.getElementById(id);
const ui = {
  form: $('form'), drop: $('drop'), file: $('file'), key: $('key'), keyRange: $('key-range'),
  convert: $('convert'), status: $('status'), progress: $('progress'), error: $('error'),
  result: $('result'), resultTitle: $('result-title'), how: $('how'), report: $('report'),
  waveIn: $('wave-in'), waveOut: $('wave-out'), audioIn: $('audio-in'), audioOut: $('audio-out'),
  outCaption: $('out-caption'), download: $('download'), threads: $('threads'),
  keySays: $('key-says'),
};

// The worker's and the modules' files by name in the single-file page, else null: the served
// page loads them from beside itself.
const files = embeddedFiles($('embedded-files'));
const simd = typeof WebAssembly === 'object' && WebAssembly.validate(SIMD_PROBE);
// Several threads where the page may share memory with its workers (the threaded module has
// SIMD, and the single file does not carry it), else one.
const cores = navigator.hardwareConcurrency || 1;
const threads = self.crossOriginIsolated && simd && files === null
  ? Math.max(1, Math.min(cores, MAX_THREADS)) : 1;
const moduleName = !simd ? 'plova_page' : threads > 1 ? 'plova_page_mt' : 'plova_page_simd';
ui.threads.textContent = threads > 1 ? `Conversions use ${threads} cores of this device.`
  : cores > 1 ? 'Conversions use one core of this device.'
    : 'Conversions use this device’s core.';

let worker = null;
let chosen = null;    // the File picked or dropped
let running = false;  // a conversion is under way
let urls = [];        // object URLs of the shown result, revoked when replaced

function startWorker() {
  if (worker !== null) worker.terminate();
  worker = new Worker(files ? blobUrl(files['convert_worker.js'], 'text/javascript')
                            : 'convert_worker.js');
}
startWorker();

// Offline use of the served site after its first visit. Without it the page works as before.
if (files === null && 'serviceWorker' in navigator && /^https?:$/.test(location.protocol)) {
  navigator.serviceWorker.register('sw.js').catch(() => {});
}

// name -> bytes of every file that `element` carries as base64 JSON; null without it.
function embeddedFiles(element) {
  if (element === null) return null;
  const files = {};
  for (const [name, base64] of Object.entries(JSON.parse(element.textContent))) {
    files[name] = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  }
  return files;
}

function blobUrl(bytes, type) {
  return URL.createObjectURL(new Blob([bytes], {type}));
}

// --- choosing ---------------------------------------------------------------------------

function choose(file) {
  if (running) return;
  chosen = file || null;
  ui.convert.disabled = chosen === null;
  setError(null);
  clearResult();
  if (chosen) say(`Ready to convert ${quoted(chosen.name)} (${sizeText(chosen.size)}).`);
}

ui.file.addEventListener('change', () => choose(ui.file.files[0]));
for (const type of ['dragenter', 'dragover']) {
  ui.drop.addEventListener(type, (e) => { e.preventDefault(); ui.drop.classList.add('over'); });
}
for (const type of ['dragleave', 'drop']) {
  ui.drop.addEventListener(type, () => ui.drop.classList.remove('over'));
}
ui.drop.addEventListener('drop', (e) => {
  e.preventDefault();
  if (e.dataTransfer.files.length > 0) choose(e.dataTransfer.files[0]);
});

ui.keyRange.addEventListener('input', () => {
  ui.key.value = ui.keyRange.value;
  showKey();
});
ui.key.addEventListener('input', () => {
  const {key} = readKey(ui.key.value);
  if (key !== undefined) {
    ui.keyRange.value = String(Math.max(-KEY_RANGE_LIMIT, Math.min(KEY_RANGE_LIMIT, key)));
  }
  showKey();
});

// The key shift in the box: {key} for a whole number that plova takes, else {problem} in words.
// A typographic minus sign counts as a minus.
function readKey(text) {
  const t = text.trim().replace(/^\u2212/, '-');
  const whole = 'a whole number of semitones, such as 7 or -5';
  if (t === '') return {problem: `Type a key shift: ${whole}.`};
  if (!/^[+-]?\d+$/.test(t)) {
    const number = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t);
    return {problem: number
      ? `${quoted(t)} is not a whole number: plova shifts by whole semitones. Type ${whole}.`
      : `${quoted(t)} is not a number. Type ${whole}.`};
  }
  const big = BigInt(t);
  if (big < BigInt(KEY_MIN) || big > BigInt(KEY_MAX)) {
    return {problem: `${quoted(t)} is beyond what plova takes: the key shift goes from ` +
                     `${KEY_MIN} to ${KEY_MAX}.`};
  }
  return {key: Number(big)};
}

// What the key box will do, said beside it; an unusable text marks the box invalid.
function showKey() {
  const {key, problem} = readKey(ui.key.value);
  ui.key.setAttribute('aria-invalid', String(key === undefined));
  ui.keySays.className = key === undefined ? 'problem' : '';
  ui.keySays.textContent = key === undefined ? problem : keyText(key);
}
showKey();

function keyText(key) {
  if (key === 0) return 'Keeps the key: the result sounds as the original does.';
  const size = Math.abs(key);
  const octaves = size % SEMITONES_PER_OCTAVE === 0
    ? ` (${size / SEMITONES_PER_OCTAVE} octave${size === SEMITONES_PER_OCTAVE ? '' : 's'})` : '';
  const far = size > 2 * SEMITONES_PER_OCTAVE
    ? ' Beyond two octaves the result is rarely usable.' : '';
  return `${key > 0 ? 'Raises' : 'Lowers'} the key by ${size} semitone${size === 1 ? '' : 's'}` +
         `${octaves}.${far}`;
}

// --- converting -------------------------------------------------------------------------

ui.form.addEventListener('submit', (e) => {
  e.preventDefault();
  if (!chosen || running) return;
  const {key, problem} = readKey(ui.key.value);
  if (key === undefined) {
    setError(problem, 'Nothing was converted.');
    ui.key.focus();
    return;
  }
  run(chosen, key);
});

// One conversion in the worker; resolves with the worker's last message.
function inWorker(blob, key, onProgress) {
  return new Promise((resolve) => {
    worker.onmessage = (e) => {
      if (e.data.type === 'progress') onProgress(e.data.done / e.data.total);
      else resolve(e.data);
    };
    worker.onerror = (e) => {
      e.preventDefault();
      resolve({type: 'crashed', message: e.message});
    };
    worker.postMessage({type: 'convert', blob, key, threads, module: moduleName, files});
  });
}

async function run(file, key) {
  busy(true);
  setError(null);
  clearResult();
  const started = performance.now();
  try {
    say(`Converting ${quoted(file.name)}...`);
    let how = 'plova read this WAV file as it is: the download has the very bytes that the ' +
              'command line writes.';
    let source = file;
    let reply = await inWorker(file, key, progress);
    if (reply.type === 'refused' &&
        (reply.status === STATUS_BAD_FORMAT || reply.status === STATUS_FILE_ERROR)) {
      say(`plova does not read ${quoted(file.name)} as it is; decoding it in the browser...`);
      const decoded = await decodeToWav(file).catch(() => null);
      if (decoded === null) return refuse(file, reply.status, await isRiffWave(file));
      how = `plova does not read this file as it is, so the browser decoded it (${decoded.what}) ` +
            `into 16-bit PCM at ${decoded.rate} Hz, ${channelText(decoded.channels)}` +
            `${decoded.mixed ? ` mixed down from ${decoded.sourceChannels}` : ''}, and that ` +
            'was converted.';
      source = decoded.wav;
      say(`Converting the decoded audio of ${quoted(file.name)}...`);
      reply = await inWorker(source, key, progress);
    }
    if (reply.type === 'crashed') {
      startWorker();
      return setError(`Converting ${quoted(file.name)} stopped unexpectedly (${reply.message}).`,
                      'Reload the page and try again; if it happens again, use the command-line ' +
                      'plova for this file.');
    }
    if (reply.type !== 'done') return failed(file, reply.status);
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    show(file, source, reply, how);
    const on = reply.threads > 1 ? ` on ${reply.threads} threads` : '';
    say(`Converted ${quoted(file.name)} in ${seconds} s${on}.`);
  } finally {
    busy(false);
  }
}

function busy(on) {
  running = on;
  ui.convert.disabled = on || chosen === null;
  ui.file.disabled = on;
  ui.progress.hidden = !on;
  ui.progress.value = 0;
}

function progress(fraction) {
  ui.progress.value = Math.min(1, fraction);
  say(`Converting... ${Math.floor(100 * Math.min(1, fraction))} %`);
}

// --- the result -------------------------------------------------------------------------

// Takes the shown result off the page, so that nothing of an earlier file stays beside a new one.
function clearResult() {
  for (const url of urls) URL.revokeObjectURL(url);
  urls = [];
  ui.result.hidden = true;
  for (const audio of [ui.audioIn, ui.audioOut]) {
    audio.removeAttribute('src');
    audio.load();
  }
  ui.download.href = '#';
  ui.download.removeAttribute('download');
  ui.download.textContent = 'Download';
  for (const text of [ui.how, ui.report]) text.textContent = '';
  for (const canvas of [ui.waveIn, ui.waveOut]) {
    canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
  }
}

function show(file, source, reply, how) {
  clearResult();
  const output = new Blob([reply.output], {type: 'audio/wav'});
  const inUrl = URL.createObjectURL(file);
  const outUrl = URL.createObjectURL(output);
  urls = [inUrl, outUrl];
  ui.audioIn.src = inUrl;
  ui.audioOut.src = outUrl;
  const name = outputName(file.name, reply.key);
  ui.download.href = outUrl;
  ui.download.download = name;
  ui.download.textContent = `Download ${name} (${sizeText(output.size)})`;
  ui.outCaption.textContent = `Converted: ${signed(reply.key)} semitones`;
  ui.how.textContent = how;
  ui.report.textContent = reply.report;
  ui.result.hidden = false;
  drawWave(ui.waveOut, new Uint8Array(reply.output));
  source.arrayBuffer().then((bytes) => drawWave(ui.waveIn, new Uint8Array(bytes)));
  ui.resultTitle.focus();
}

// "song.mp3" raised by 2 becomes "song_+2.wav".
function outputName(inputName, key) {
  const dot = inputName.lastIndexOf('.');
  const base = dot > 0 ? inputName.slice(0, dot) : inputName;
  return `${base}_${signed(key)}.wav`;
}

// Peaks of a PCM WAV's first channel, one column a pixel.
function drawWave(canvas, bytes) {
  const pcm = wavData(bytes);
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (pcm === null) return;
  const frames = Math.floor(pcm.length / pcm.frameBytes);
  const mid = canvas.height / 2;
  g.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--accent') || '#06c';
  for (let x = 0; x < canvas.width; ++x) {
    const from = Math.floor(frames * x / canvas.width);
    const to = Math.max(from + 1, Math.floor(frames * (x + 1) / canvas.width));
    let lo = 1, hi = -1;
    for (let f = from; f < to && f < frames; ++f) {
      const v = pcm.sample(f);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    if (hi >= lo) g.fillRect(x, mid - hi * mid, 1, Math.max(1, (hi - lo) * mid));
  }
}

// The sample data of an 8- or 16-bit PCM WAV, or null.
function wavData(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < 12 || text4(bytes, 0) !== 'RIFF' || text4(bytes, 8) !== 'WAVE') return null;
  let bits = 0, channels = 0;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = text4(bytes, at);
    const size = v.getUint32(at + 4, true);
    if (id === 'fmt ' && at + 24 <= bytes.length) {
      channels = v.getUint16(at + 10, true);
      bits = v.getUint16(at + 22, true);
    } else if (id === 'data') {
      if ((bits !== 8 && bits !== 16) || channels < 1) return null;
      const start = at + 8;
      const length = Math.min(size, bytes.length - start);
      const frameBytes = channels * bits / 8;
      const sample = bits === 8
        ? (f) => (bytes[start + f * frameBytes] - 128) / 128
        : (f) => v.getInt16(start + f * frameBytes, true) / 32768;
      return {length, frameBytes, sample};
    }
    at += 8 + size + (size & 1);
  }
  return null;
}

// --- decoding what plova does not read ----------------------------------------------------

// Decodes `file` with the Web Audio API at the file's own sample rate into a 16-bit PCM WAV
// of at most two channels. Rejects when the browser cannot decode it.
async function decodeToWav(file) {
  const head = new Uint8Array(await file.slice(0, HEADER_PEEK_BYTES).arrayBuffer());
  const found = containerRate(head);
  const rate = found ? found.rate : FALLBACK_RATE;
  const context = new OfflineAudioContext(1, 1, rate);
  let buffer = await context.decodeAudioData(await file.arrayBuffer());
  const sourceChannels = buffer.numberOfChannels;
  if (sourceChannels > MAX_CHANNELS) buffer = await mixDown(buffer);
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; ++c) channels.push(buffer.getChannelData(c));
  return {
    wav: new Blob([pcm16Wav(channels, buffer.sampleRate)], {type: 'audio/wav'}),
    rate: buffer.sampleRate,
    channels: channels.length,
    sourceChannels,
    mixed: sourceChannels > MAX_CHANNELS,
    what: found ? found.what : `an audio format whose rate was not found; decoded at ${rate} Hz`,
  };
}

// More than two channels down to stereo, with the Web Audio API's speaker mixing rules.
function mixDown(buffer) {
  const context = new OfflineAudioContext(MAX_CHANNELS, buffer.length, buffer.sampleRate);
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(context.destination);
  source.start();
  return context.startRendering();
}

// Float samples in -1..1 as a canonical 16-bit PCM WAV: scaled as sampleScale finds, rounded,
// clipped, so that audio decoded from 16-bit samples comes back exactly.
function pcm16Wav(channels, rate) {
  const frames = channels[0].length;
  const count = channels.length;
  const dataBytes = frames * count * 2;
  const bytes = new ArrayBuffer(44 + dataBytes);
  const v = new DataView(bytes);
  const put4 = (at, s) => { for (let i = 0; i < 4; ++i) v.setUint8(at + i, s.charCodeAt(i)); };
  put4(0, 'RIFF');
  v.setUint32(4, 36 + dataBytes, true);
  put4(8, 'WAVE');
  put4(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, count, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * count * 2, true);
  v.setUint16(32, count * 2, true);
  v.setUint16(34, 16, true);
  put4(36, 'data');
  v.setUint32(40, dataBytes, true);
  const out = new Int16Array(bytes, 44, frames * count);
  const positive = sampleScale(channels);
  for (let c = 0; c < count; ++c) {
    const ch = channels[c];
    for (let f = 0, at = c; f < frames; ++f, at += count) {
      const x = ch[f];
      const s = Math.round(x * (x > 0 ? positive : INT16_SCALE));
      out[at] = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
    }
  }
  return bytes;
}

// The factor that turns the browser's positive samples back into 16-bit values. Decoders divide
// 16-bit samples by 32768; Chromium's, for some formats (FLAC among them), divides the positive
// ones by 32767, and rounding them x 32768 would make those above 16383 one too high. Every
// sample a whole number of 32768ths: 32768. Else every positive one within rounding of a whole
// number of 32767ths (a float sample carries 24 bits, and a division may round twice: x 32767
// lies within 2^-8 of the whole number) and every other a whole number of 32768ths: 32767.
// Else (not 16-bit samples at all): 32768.
function sampleScale(channels) {
  const near = (v) => Math.abs(v - Math.round(v)) <= FLOAT_SAMPLE_SLACK;
  let exact = true, chromium = true;
  for (const ch of channels) {
    for (let f = 0; f < ch.length && (exact || chromium); ++f) {
      const x = ch[f];
      if (exact && !Number.isInteger(x * INT16_SCALE)) exact = false;
      const whole = x > 0 ? near(x * CHROMIUM_POSITIVE_SCALE) : Number.isInteger(x * INT16_SCALE);
      if (chromium && !whole) chromium = false;
    }
  }
  return exact || !chromium ? INT16_SCALE : CHROMIUM_POSITIVE_SCALE;
}

// The sample rate that a file's container states, so that decoding does not resample:
// WAV, FLAC, Ogg (Vorbis, Opus), MP3 and AAC (ADTS, MP4). Null when none is found.
function containerRate(b) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (text4(b, 0) === 'RIFF' && text4(b, 8) === 'WAVE') {
    for (let at = 12; at + 16 <= b.length;) {
      const size = v.getUint32(at + 4, true);
      if (text4(b, at) === 'fmt ') return {rate: v.getUint32(at + 12, true), what: 'WAV'};
      at += 8 + size + (size & 1);
    }
    return null;
  }
  if (text4(b, 0) === 'fLaC' && b.length >= 21) {
    return {rate: (b[18] << 12) | (b[19] << 4) | (b[20] >> 4), what: 'FLAC'};
  }
  if (text4(b, 0) === 'OggS') {
    const vorbis = find(b, '\x01vorbis');
    if (vorbis >= 0 && vorbis + 16 <= b.length) {
      return {rate: v.getUint32(vorbis + 12, true), what: 'Ogg Vorbis'};
    }
    if (find(b, 'OpusHead') >= 0) return {rate: 48000, what: 'Ogg Opus'};
    return null;
  }
  const mp4a = find(b, 'mp4a');
  if (text4(b, 4) === 'ftyp') {
    return mp4a >= 0 && mp4a + 30 <= b.length
      ? {rate: v.getUint16(mp4a + 28), what: 'MP4 audio'} : null;
  }
  // MP3 after an ID3 tag, or AAC in ADTS frames: the first frame header.
  let at = 0;
  if (b.length >= 10 && b[0] === 0x49 && b[1] === 0x44 && b[2] === 0x33) {
    at = 10 + ((b[6] & 0x7f) << 21 | (b[7] & 0x7f) << 14 | (b[8] & 0x7f) << 7 | (b[9] & 0x7f));
  }
  for (; at + 4 <= b.length; ++at) {
    if (b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0) continue;
    const layer = (b[at + 1] >> 1) & 3;
    if (layer === 0 && (b[at + 1] & 0xf6) === 0xf0) {
      const ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
                          11025, 8000, 7350];
      const index = (b[at + 2] >> 2) & 0xf;
      if (index < ADTS_RATES.length) return {rate: ADTS_RATES[index], what: 'AAC'};
      continue;
    }
    const version = (b[at + 1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const index = (b[at + 2] >> 2) & 3;
    if (layer === 0 || version === 1 || index === 3) continue;
    const base = [44100, 48000, 32000][index];
    return {rate: version === 3 ? base : version === 2 ? base / 2 : base / 4, what: 'MPEG audio'};
  }
  return null;
}

function find(b, s) {
  outer: for (let i = 0; i + s.length <= b.length; ++i) {
    for (let j = 0; j < s.length; ++j) if (b[i + j] !== s.charCodeAt(j)) continue outer;
    return i;
  }
  return -1;
}

// Whether the file begins as a WAV file does: "RIFF", a size, "WAVE".
async function isRiffWave(file) {
  const head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
  return text4(head, 0) === 'RIFF' && text4(head, 8) === 'WAVE';
}

function text4(b, at) {
  return at + 4 <= b.length ? String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]) : '';
}

// --- words ------------------------------------------------------------------------------

// plova refused the file with `status` and the browser could not decode it either; `wav`: the
// file begins as a WAV file does.
function refuse(file, status, wav) {
  if (!wav) {
    const named = /\.wave?$/i.test(file.name) ? ', whatever its name says' : '';
    return setError(`${quoted(file.name)} is not a WAV file${named}, nor audio that this ` +
                    'browser can read.',
                    'Its first bytes are not those of a WAV file. plova reads WAV files of 8- or ' +
                    '16-bit PCM, and this browser decodes the common formats (MP3, FLAC, AAC, ' +
                    'Ogg, other WAVs). Choose such a file.');
  }
  if (status === STATUS_FILE_ERROR) {
    return setError(`${quoted(file.name)} begins as a WAV file but could not be read to the ` +
                    'end of its header.',
                    'The file may be cut short, or it changed since you chose it. Choose it ' +
                    'again, or pick another file.');
  }
  return setError(`${quoted(file.name)} is not audio that plova or this browser can read.`,
                  'plova reads WAV files of 8- or 16-bit PCM, and this browser decodes the ' +
                  'common formats (MP3, FLAC, AAC, Ogg, other WAVs). Choose such a file, or ' +
                  'convert this one to a 16-bit WAV with another program first.');
}

function failed(file, status) {
  const size = sizeText(file.size);
  if (status === STATUS_NO_MEMORY || status === STATUS_WRITE_ERROR) {
    return setError(`Converting ${quoted(file.name)} (${size}) ran out of memory in this ` +
                    'browser.',
                    'Close other tabs and try again, or try a shorter file. The command-line ' +
                    'plova converts files of any length in a few megabytes.');
  }
  return setError(`${quoted(file.name)} could not be converted (plova's status ${status}).`,
                  'Choose the file again, or try another one.');
}

function setError(what, todo) {
  ui.error.replaceChildren();
  ui.error.hidden = what === null;
  if (what === null) return;
  for (const line of [what, todo]) {
    const p = document.createElement('p');
    p.textContent = line;
    ui.error.append(p);
  }
  say('');
}

function say(text) { ui.status.textContent = text; }
function quoted(name) { return `“${name}”`; }
function signed(n) { return n >= 0 ? `+${n}` : String(n); }
function channelText(n) { return n === 1 ? 'mono' : 'stereo'; }
function sizeText(bytes) {
  if (bytes < 1e3) return `${bytes} bytes`;
  if (bytes < 1e6) return `${(bytes / 1e3).toFixed(0)} kB`;
  return `${(bytes / 1e6).toFixed(1)} MB`;
}
