// The page's worker: runs the WebAssembly build of lib/qev and qevtool on the
// user's files, one job at a time, so the page stays responsive. Files are
// mounted read-only where they lie (nothing is copied in whole), and results
// are built as Blobs outside wasm memory.
'use strict';

importScripts('wasm/qev.js');

// Results of qev_web_apply (web/src/qev_wasm.cpp).
const APPLY_FAILURES = {
  1: 'the file to patch could not be read',
  2: 'the patch could not be read',
  3: 'not a QEV patch (it does not start with QEV10)',
  4: 'unknown encoding method (only method 0 is known)',
  5: 'a record is cut short by the end of the patch',
  6: 'a record has a negative offset',
  7: 'a file could not be read',
  8: 'not enough memory',
};

let lines = { out: [], err: [] };
let job = null;  // the job in hand: its id and the pieces of a result
let readBytes = 0;  // bytes read from mounted files, for progress
let mountCount = 0;
let broken = false;

function post(message) {
  self.postMessage(message);
}

function progress(fraction, label) {
  post({ id: job.id, type: 'progress', fraction, label });
}

const ready = createQevModule({
  locateFile: (name) => 'wasm/' + name,
  // Plain devices rather than terminals, so qevtool prints as it does into
  // a file: no progress line redrawn in place.
  stdout: (byte) => lines.out.push(byte),
  stderr: (byte) => lines.err.push(byte),
  // Pieces of an applied result, in order (see qev_wasm.cpp).
  qevBytes(ptr, len) {
    job.parts.push(new Blob([this.HEAPU8.subarray(ptr, ptr + len)]));
  },
  qevSource(offset, len) {
    job.parts.push(job.source.slice(offset, offset + len));
  },
  qevZeros(len) {
    job.parts.push(zeros(len));
  },
  qevProgress(fraction) {
    if (job.onProgress) job.onProgress(fraction);
  },
}).then((mod) => {
  // Reading a file costs the browser far more per call than per byte, and
  // qevtool reads in 1 MiB pieces: each mounted file is read ahead in large
  // pieces. Bytes read are counted for progress, since qevtool's own
  // commands report none but read their inputs once, in order.
  const ops = mod.FS.filesystems.WORKERFS.stream_ops;
  const read = ops.read;
  const AHEAD = 32 << 20;
  ops.read = function (stream, buffer, offset, length, position) {
    let n;
    const node = stream.node;
    if (length >= AHEAD) {
      n = read.call(this, stream, buffer, offset, length, position);
    } else {
      let c = node.readAhead;
      if (!c || position < c.start || position + length > c.start + c.bytes.length) {
        const end = Math.min(node.size, position + AHEAD);
        if (position >= end) return 0;
        const bytes = mod.FS.filesystems.WORKERFS.reader.readAsArrayBuffer(
          node.contents.slice(position, end));
        c = node.readAhead = { start: position, bytes: new Uint8Array(bytes) };
      }
      n = Math.min(length, c.start + c.bytes.length - position);
      buffer.set(c.bytes.subarray(position - c.start, position - c.start + n), offset);
    }
    readBytes += n;
    if (job && job.onRead) job.onRead(readBytes);
    return n;
  };
  return mod;
});

// A Blob of `len` zero bytes, made of one shared block.
let zeroBlock = null;
function zeros(len) {
  const block = 1 << 20;
  if (!zeroBlock) zeroBlock = new Blob([new Uint8Array(block)]);
  const parts = [];
  for (; len >= block; len -= block) parts.push(zeroBlock);
  if (len > 0) parts.push(zeroBlock.slice(0, len));
  return new Blob(parts);
}

// Mounts each of `blobs` (name -> Blob) in a folder of its own under a fresh
// directory, so that equal names do not clash; returns name -> path.
function mount(mod, blobs) {
  const root = '/job' + ++mountCount;
  mod.FS.mkdir(root);
  const paths = {};
  for (const [key, { name, blob }] of Object.entries(blobs)) {
    const dir = root + '/' + key;
    mod.FS.mkdir(dir);
    mod.FS.mount(mod.FS.filesystems.WORKERFS, { blobs: [{ name, data: blob }] }, dir);
    paths[key] = dir + '/' + name;
  }
  return {
    root,
    paths,
    release() {
      for (const key of Object.keys(blobs)) {
        mod.FS.unmount(root + '/' + key);
        mod.FS.rmdir(root + '/' + key);
      }
      for (const name of mod.FS.readdir(root)) {
        if (name !== '.' && name !== '..') mod.FS.unlink(root + '/' + name);
      }
      mod.FS.rmdir(root);
    },
  };
}

// Runs qevtool with `args` in directory `cwd`; returns its status and what it
// printed.
function qevtool(mod, cwd, args) {
  lines = { out: [], err: [] };
  mod.FS.chdir(cwd);
  let status;
  try {
    status = mod.callMain(args);
  } finally {
    mod.FS.chdir('/');
  }
  const text = (bytes) => new TextDecoder().decode(Uint8Array.from(bytes)).replace(/\n$/, '');
  return { status, out: text(lines.out), err: text(lines.err) };
}

// qevtool's error lines without the program name.
function errorText(err) {
  return err.split('\n').filter((l) => l).map((l) => l.replace(/^qevtool: /, '')).join('\n');
}

function fileKey(file) {
  return `${file.name}\0${file.size}\0${file.lastModified}`;
}

// What `qevtool info --json` says of a patch, and the error, if any; kept
// for the file as long as it is not changed, since the page asks again
// when it applies.
const reports = new Map();
function inspectJson(mod, file) {
  const key = fileKey(file);
  if (!reports.has(key)) {
    if (reports.size >= 64) reports.delete(reports.keys().next().value);
    reports.set(key, readReport(mod, file));
  }
  return reports.get(key);
}

function readReport(mod, file) {
  const m = mount(mod, { p: { name: file.name, blob: file } });
  // info walks the list twice: to check it and to draw the map.
  const start = readBytes;
  job.onRead = (n) => progress(Math.min((n - start) / Math.max(2 * file.size, 1), 1), `Reading ${file.name}`);
  try {
    const r = qevtool(mod, m.root + '/p', ['info', '--json', file.name]);
    let info = null;
    if (r.out) info = JSON.parse(r.out);
    return { info, error: r.status === 0 ? '' : errorText(r.err) };
  } finally {
    job.onRead = null;
    m.release();
  }
}

// The size and hash of a Blob: { size, hash } or null when unreadable. A
// picked file's is kept as long as the file is not changed, since the page
// asks again when it applies.
const ids = new Map();
function identify(mod, blob, label, from, to) {
  const key = blob instanceof File ? fileKey(blob) : null;
  if (key && ids.has(key)) return ids.get(key);
  const m = mount(mod, { f: { name: 'file', blob } });
  const start = readBytes;
  job.onRead = (n) => progress(from + ((to - from) * (n - start)) / Math.max(blob.size, 1), label);
  try {
    const text = mod.ccall('qev_web_hash', 'string', ['string'], [m.paths.f]);
    const id = parseId(text);
    if (key && id) {
      if (ids.size >= 64) ids.delete(ids.keys().next().value);
      ids.set(key, id);
    }
    return id;
  } finally {
    job.onRead = null;
    m.release();
  }
}

// "SIZE HEX" as { size, hash }; null for "".
function parseId(text) {
  if (!text) return null;
  const [size, hash] = text.split(' ');
  return { size: Number(size), hash };
}

function sameId(a, b) {
  return a && b && a.size === b.size && a.hash === b.xxh3_128;
}

// How a file stands against a patch's fingerprint.
function verdict(fp, id) {
  if (!fp || fp.status !== 'valid') return null;
  if (sameId(id, fp.original)) return 'right';
  if (sameId(id, fp.result)) return 'patched';
  return 'wrong';
}

// Reads every patch's report; hashes the target when the first patch has a
// fingerprint to check it against.
function analyze(mod, { target, patches }) {
  const reports = patches.map((p) => inspectJson(mod, p));
  let targetId = null;
  const first = reports[0] && reports[0].info && reports[0].info.fingerprint;
  if (target && first && first.status === 'valid') {
    targetId = identify(mod, target, 'Checking the file against the fingerprint', 0, 1);
  }
  return { reports, targetId, verdict: verdict(first, targetId) };
}

function fpId(part) {
  return { size: part.size, hash: part.xxh3_128 };
}

function describeId(id) {
  return `${id.size} bytes, hash ${id.hash.slice(0, 12)}`;
}

// Applies every patch in order, each to the result of the one before,
// checking fingerprints as qevtool apply does: the file before and the file
// made. Throws with a plain message when a patch is refused; nothing is
// offered then.
function apply(mod, { target, patches, ignoreFingerprint }) {
  const steps = patches.length;
  const infos = patches.map((patch) => {
    const { info, error } = inspectJson(mod, patch);
    if (error) throw new Error(`${patch.name}: ${error}; nothing was written`);
    return info;
  });
  const checked = infos.map((info) => !ignoreFingerprint && info.fingerprint &&
    info.fingerprint.status === 'valid');
  let source = target;
  // The size and hash of `source`, once known.
  let sourceId = null;
  for (let i = 0; i < steps; i++) {
    const patch = patches[i];
    const name = patch.name;
    const fp = infos[i].fingerprint;
    const base = i / steps;
    const before = i === 0 ? target.name : `the result of ${patches[i - 1].name}`;
    if (checked[i]) {
      if (!sourceId) {
        sourceId = identify(mod, source, `Checking ${before} against ${name}`, base, base + 0.3 / steps);
      }
      if (!sourceId) throw new Error(`${before} could not be read`);
      const v = verdict(fp, sourceId);
      if (v === 'patched') {
        throw new Error(`${name}: ${before} is already patched (it is the file this patch makes); nothing was written`);
      }
      if (v === 'wrong') {
        throw new Error(`${name}: made for another file: expected ${describeId(fpId(fp.original))}; ${before} is ${describeId(sourceId)}; nothing was written`);
      }
    }
    // The result is hashed as it is made when this patch or a later one
    // checks it.
    const hash = checked.slice(i).some((c) => c);
    const m = mount(mod, { s: { name: 'source', blob: source }, p: { name: 'patch', blob: patch } });
    job.parts = [];
    job.source = source;
    const from = base + (checked[i] && i === 0 ? 0.3 / steps : 0);
    const to = base + 1 / steps;
    job.onProgress = (f) => progress(from + (to - from) * f, `Applying ${name} (${i + 1} of ${steps})`);
    let status;
    try {
      status = mod.ccall('qev_web_apply', 'number', ['string', 'string', 'number'],
        [m.paths.s, m.paths.p, hash ? 1 : 0]);
    } finally {
      job.onProgress = null;
      m.release();
    }
    if (status !== 0) {
      job.parts = [];
      throw new Error(`${name}: ${APPLY_FAILURES[status] || 'failed'}; nothing was written`);
    }
    source = new Blob(job.parts, { type: 'application/octet-stream' });
    job.parts = [];
    sourceId = hash ? parseId(mod.ccall('qev_web_result_id', 'string', [], [])) : null;
    if (checked[i] && !sameId(sourceId, fp.result)) {
      throw new Error(`${name}: its result is ${describeId(sourceId)}, not the ${describeId(fpId(fp.result))} its fingerprint names; nothing was written`);
    }
  }
  progress(1, 'Done');
  return { blob: source };
}

// Runs qevtool create on the two files; the patch is built in the worker's
// memory file system and handed over as a Blob.
function create(mod, { original, modified, description, fingerprint, patchName }) {
  const m = mount(mod, {
    o: { name: original.name, blob: original },
    m: { name: modified.name, blob: modified },
  });
  const total = Math.max(original.size + modified.size, 1);
  const start = readBytes;
  job.onRead = (n) => progress(Math.min((n - start) / total, 1), 'Creating the patch');
  const out = m.root + '/out';
  mod.FS.mkdir(out);
  // Without -d the description is empty; with it, the value is joined to
  // the option so that a leading '-' cannot read as another option. So is
  // a patch name that starts with one.
  const args = ['create', '-f'];
  if (description) args.push(`--description=${description}`);
  if (!fingerprint) args.push('--no-fingerprint');
  args.push(`../o/${original.name}`, `../m/${modified.name}`,
    patchName.startsWith('-') ? `./${patchName}` : patchName);
  try {
    const r = qevtool(mod, out, args);
    const rename = (text) =>
      text.split(`../o/${original.name}`).join(`${original.name} (the original)`)
        .split(`../m/${modified.name}`).join(`${modified.name} (the modified file)`);
    if (r.status !== 0) throw new Error(rename(errorText(r.err)) || 'creating the patch failed');
    const bytes = mod.FS.readFile(out + '/' + patchName);
    mod.FS.unlink(out + '/' + patchName);
    progress(1, 'Done');
    // qevtool names its option; here it is the checkbox.
    const summary = rename(r.out).replace('(--no-fingerprint leaves it out)',
      '(clear "Include a fingerprint" to leave it out)');
    return { blob: new Blob([bytes], { type: 'application/octet-stream' }), summary };
  } finally {
    job.onRead = null;
    for (const name of mod.FS.readdir(out)) {
      if (name !== '.' && name !== '..') mod.FS.unlink(out + '/' + name);
    }
    mod.FS.rmdir(out);
    m.release();
  }
}

// What `qevtool info` prints for a patch, and its error line.
function inspect(mod, { patch }) {
  const m = mount(mod, { p: { name: patch.name, blob: patch } });
  try {
    const r = qevtool(mod, m.root + '/p', ['info', patch.name]);
    return { text: r.out, error: r.status === 0 ? '' : errorText(r.err) };
  } finally {
    m.release();
  }
}

// Which choices this build of qevtool offers.
function capabilities(mod) {
  const r = qevtool(mod, '/', ['create', '--help']);
  return { noFingerprint: r.out.includes('--no-fingerprint') };
}

const JOBS = { analyze, apply, create, inspect, capabilities };

self.onmessage = async (event) => {
  const { id, type, args } = event.data;
  let mod;
  if (broken) {
    post({ id, type: 'error', message: 'the patch engine failed earlier; reload the page to try again' });
    return;
  }
  try {
    mod = await ready;
  } catch (e) {
    post({ id, type: 'error', message: 'the WebAssembly part of this page could not be loaded' });
    return;
  }
  job = { id, parts: [], source: null, onRead: null, onProgress: null };
  try {
    post({ id, type: 'done', result: JOBS[type](mod, args || {}) });
  } catch (e) {
    if (e instanceof WebAssembly.RuntimeError || typeof e === 'number') {
      // An abort, or a C++ exception nothing caught: the module cannot be
      // trusted again.
      broken = true;
      post({ id, type: 'error', message: 'the patch engine failed (out of memory?); reload the page to try again' });
    } else {
      post({ id, type: 'error', message: e.message || String(e) });
    }
  } finally {
    job = null;
  }
};
