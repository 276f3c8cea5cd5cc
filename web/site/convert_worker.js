// Runs plova's WebAssembly module off the page's thread. The page sends
//   {type: 'convert', blob, key, threads, module, files}
// (module: the name of the module to load, without .js; files: the bytes of the module's files
// by name in the single-file page, where they are not beside this script, else null) and gets
// back, in turn: 'progress' messages {done, total} (bytes of the output written), then one of
// 'refused' {status} (plova does not read the file: the page may decode it and send a WAV
// instead), 'failed' {status} or 'done' {key, report, threads, output}. 'crashed' {message}
// reports a fault of the module itself.
'use strict';

const INPUT_DIR = '/in';
const INPUT_PATH = '/in/input';
const OUTPUT_PATH = '/out.wav';
const STATUS_OK = 0;
const HEADER_BYTES = 44;     // the canonical header that plova writes
const PROGRESS_EVERY_MS = 100; // at most this often, so that messages cost nothing

let plova = null; // the module, loaded on the first conversion
let threadsLoaded = 0;

// Loads the module that the page chose (threaded for more than one thread; the pool holds the
// workers besides this thread): from beside this script, or from the bytes that the page
// carries. Blob URLs that the page made are not this worker's to load when the page was opened
// from disk, so the worker makes its own.
async function load(module, threads, files) {
  if (plova !== null) return;
  const name = `${module}.js`;
  const script = files
    ? URL.createObjectURL(new Blob([files[name]], {type: 'text/javascript'}))
    : new URL(name, self.location.href).href;
  importScripts(script);
  const options = {plovaWorkers: threads - 1, mainScriptUrlOrBlob: script};
  if (files) options.wasmBinary = files[`${module}.wasm`];
  plova = await createPlova(options);
  threadsLoaded = threads;
}

// Calls a C function that takes strings and numbers, with strings copied onto the heap.
function call(name, types, args) {
  return plova.ccall(name, 'number', types, args);
}

// The command line's report line, however many digits the ratio has ("%f" of a huge one).
function reportLine(key) {
  const types = ['number', 'number', 'number'];
  const bytes = call('plova_web_report_line', types, [key, 0, 0]) + 1;
  const line = plova._malloc(bytes);
  try {
    call('plova_web_report_line', types, [key, line, bytes]);
    return plova.UTF8ToString(line).trimEnd();
  } finally {
    plova._free(line);
  }
}

// The file's format as plova reads it, or its status when plova refuses it.
function probe() {
  const format = plova._malloc(16);
  try {
    const status = call('plova_web_probe', ['string', 'number'], [INPUT_PATH, format]);
    const field = (i) => plova.getValue(format + 4 * i, 'i32');
    return {status, rate: field(0), bits: field(1), channels: field(2), dataSize: field(3)};
  } finally {
    plova._free(format);
  }
}

// Reports how far the output has been written (plova writes it block by block, in order) and
// counts the threads at work meanwhile: this one and the pool's busy workers. Returns the
// function that stops watching and gives that count.
function watchOutput(total) {
  const FS = plova.FS;
  const write = FS.write;
  const busyWorkers = () => (plova.PThread ? plova.PThread.runningWorkers.length : 0);
  let last = 0;
  let threads = 1;
  FS.write = function (stream, ...rest) {
    const written = write.call(this, stream, ...rest);
    if (stream.path !== OUTPUT_PATH) return written;
    threads = Math.max(threads, 1 + busyWorkers());
    const now = performance.now();
    if (now - last >= PROGRESS_EVERY_MS) {
      last = now;
      postMessage({type: 'progress', done: stream.position, total});
    }
    return written;
  };
  return () => {
    FS.write = write;
    return threads;
  };
}

function mountInput(blob) {
  const FS = plova.FS;
  if (!FS.analyzePath(INPUT_DIR).exists) FS.mkdir(INPUT_DIR);
  FS.mount(plova.WORKERFS, {blobs: [{name: 'input', data: blob}]}, INPUT_DIR);
  return () => FS.unmount(INPUT_DIR);
}

async function convert({blob, key: typed, threads, module, files}) {
  await load(module, threads, files);
  const key = call('plova_web_key_shift', ['string'], [String(typed)]);
  const report = reportLine(key);
  const unmount = mountInput(blob);
  try {
    const format = probe();
    if (format.status !== STATUS_OK) {
      postMessage({type: 'refused', status: format.status});
      return;
    }
    const unwatch = watchOutput(HEADER_BYTES + format.dataSize);
    let status;
    let threadsUsed = 1;
    try {
      status = call('plova_web_convert', ['string', 'string', 'number', 'number'],
                    [INPUT_PATH, OUTPUT_PATH, key, threadsLoaded]);
    } finally {
      threadsUsed = unwatch();
    }
    if (status !== STATUS_OK) {
      postMessage({type: 'failed', status});
      return;
    }
    const output = plova.FS.readFile(OUTPUT_PATH);
    postMessage({type: 'done', key, report, threads: threadsUsed, output: output.buffer},
                [output.buffer]);
  } finally {
    if (plova.FS.analyzePath(OUTPUT_PATH).exists) plova.FS.unlink(OUTPUT_PATH);
    unmount();
  }
}

onmessage = (event) => {
  if (event.data.type !== 'convert') return;
  convert(event.data).catch((error) => {
    postMessage({type: 'crashed', message: String(error && error.message || error)});
  });
};
