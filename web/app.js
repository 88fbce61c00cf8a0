// The page: picks files, asks the worker (worker.js) to do the work, and
// shows what it says. No file leaves the page.
'use strict';

const $ = (id) => document.getElementById(id);

// ---- the worker -----------------------------------------------------------

let worker = null;
let nextJob = 1;
const pending = new Map();

function startWorker() {
  try {
    worker = new Worker('worker.js');
  } catch (e) {
    engineFailed('This page has to be opened from a web server, not as a file (scripts/web.sh serves it).');
    return;
  }
  worker.onmessage = (event) => {
    const { id, type } = event.data;
    const p = pending.get(id);
    if (!p) return;
    if (type === 'progress') {
      if (p.onProgress) p.onProgress(event.data.fraction, event.data.label);
      return;
    }
    pending.delete(id);
    if (type === 'done') p.resolve(event.data.result);
    else p.reject(new Error(event.data.message));
  };
  worker.onerror = (event) => {
    event.preventDefault();
    engineFailed('The patch engine could not be started: ' + (event.message || 'unknown error') + '.');
    for (const p of pending.values()) p.reject(new Error('the patch engine stopped'));
    pending.clear();
  };
}

// Runs one job in the worker; resolves with its result.
function run(type, args, onProgress) {
  if (!worker) return Promise.reject(new Error('the patch engine is not running'));
  const id = nextJob++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, onProgress });
    worker.postMessage({ id, type, args });
  });
}

let engineReady = false;

function engineFailed(message) {
  $('engine-status').textContent = message;
  $('engine-status').classList.add('error');
}

// ---- shared helpers -------------------------------------------------------

function plural(n, word, many = word + 's') {
  return `${n.toLocaleString('en')} ${n === 1 ? word : many}`;
}

function bytes(n) {
  return plural(n, 'byte');
}

function showProgress(prefix, on) {
  $(prefix + '-progress').hidden = !on;
  if (on) {
    $(prefix + '-bar').value = 0;
    $(prefix + '-bar-label').textContent = 'Working…';
  }
}

function progressHandler(prefix) {
  return (fraction, label) => {
    $(prefix + '-bar').value = fraction;
    if (label) $(prefix + '-bar-label').textContent = `${label}: ${Math.floor(fraction * 100)}%`;
  };
}

let urls = {};
// A download link for `blob` under `name`, replacing the section's last one.
function downloadLink(prefix, blob, name, text) {
  if (urls[prefix]) URL.revokeObjectURL(urls[prefix]);
  urls[prefix] = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = urls[prefix];
  a.download = name;
  a.className = 'download';
  a.id = prefix + '-download';
  a.textContent = text;
  return a;
}

function clearResult(prefix) {
  $(prefix + '-error').textContent = '';
  const result = $(prefix + '-result');
  if (result) result.replaceChildren();
  if (urls[prefix]) {
    URL.revokeObjectURL(urls[prefix]);
    delete urls[prefix];
  }
}

// Lets a field's box take dropped files as if they had been picked.
function acceptDrops(box, onFiles) {
  box.addEventListener('dragover', (e) => {
    e.preventDefault();
    box.classList.add('over');
  });
  box.addEventListener('dragleave', () => box.classList.remove('over'));
  box.addEventListener('drop', (e) => {
    e.preventDefault();
    box.classList.remove('over');
    if (e.dataTransfer.files.length) onFiles([...e.dataTransfer.files]);
  });
}

// ---- apply ----------------------------------------------------------------

const apply = { target: null, patches: [], analysis: null, busy: false, generation: 0 };

function shortId(id) {
  return `${bytes(id.size)}, hash ${id.hash.slice(0, 12)}`;
}

function fingerprintId(part) {
  return { size: part.size, hash: part.xxh3_128 };
}

// The fingerprint line for patch `i`, as far as it can be told before
// applying.
function fingerprintText(i) {
  const { reports, targetId, verdict } = apply.analysis;
  const fp = reports[i].info.fingerprint;
  if (!fp) return { kind: 'none', text: 'None: the file cannot be checked before patching.' };
  if (fp.status !== 'valid') return { kind: 'none', text: `Damaged (${fp.message}): not checked.` };
  const made = shortId(fingerprintId(fp.original));
  if (i === 0) {
    if (!apply.target) return { kind: 'none', text: `Made for a file of ${made}.` };
    if (!targetId) return { kind: 'wrong', text: 'The file could not be read to check it.' };
    if (verdict === 'right') return { kind: 'right', text: 'Right file: this is the file the patch was made for.' };
    if (verdict === 'patched') return { kind: 'patched', text: 'Already patched: this file is already what the patch makes.' };
    return { kind: 'wrong', text: `Wrong file: the patch was made for a file of ${made}; this one is ${shortId(targetId)}.` };
  }
  const before = reports[i - 1].info && reports[i - 1].info.fingerprint;
  if (before && before.status === 'valid') {
    const b = before.result;
    if (b.size === fp.original.size && b.xxh3_128 === fp.original.xxh3_128) {
      return { kind: 'right', text: 'Right file: made for the result of the patch before it.' };
    }
    return { kind: 'wrong', text: `Wrong file: made for a file of ${made}, not for the result of the patch before it.` };
  }
  return { kind: 'none', text: `Made for a file of ${made}; checked against the result of the patch before it while applying.` };
}

function mapElement(map) {
  const wrap = document.createElement('div');
  wrap.className = 'map-wrap';
  const line = document.createElement('div');
  line.className = 'map';
  line.setAttribute('role', 'img');
  line.style.gridTemplateColumns = `repeat(${map.line.length}, 1fr)`;
  const written = [...map.line].filter((c) => c !== '.').length;
  line.setAttribute('aria-label',
    `Where the records fall: ${written} of ${map.line.length} parts of the file are written to`);
  const kinds = { '.': 'none', ':': 'some', '+': 'half', '#': 'all' };
  for (const c of map.line) {
    const cell = document.createElement('span');
    cell.className = 'm-' + kinds[c];
    line.appendChild(cell);
  }
  const caption = document.createElement('p');
  caption.className = 'hint';
  caption.textContent = `0 to ${bytes(map.end)}, ${bytes(map.bytes_per_column)} a column. ` +
    'Darker: more of that part is written.';
  wrap.append(line, caption);
  return wrap;
}

function addRow(dl, term, value) {
  const dt = document.createElement('dt');
  dt.textContent = term;
  const dd = document.createElement('dd');
  if (typeof value === 'string') dd.textContent = value;
  else dd.append(value);
  dl.append(dt, dd);
  return dd;
}

function renderApply() {
  const list = $('apply-list');
  list.replaceChildren();
  let size = apply.target ? apply.target.size : null;
  apply.patches.forEach((file, i) => {
    const li = document.createElement('li');
    li.className = 'patch';
    const head = document.createElement('div');
    head.className = 'patch-head';
    const title = document.createElement('h3');
    title.textContent = file.name;
    head.append(title);
    const buttons = document.createElement('div');
    buttons.className = 'patch-buttons';
    const button = (text, label, disabled, action) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.setAttribute('aria-label', label);
      b.disabled = disabled || apply.busy;
      b.addEventListener('click', action);
      buttons.append(b);
    };
    button('↑', `Move ${file.name} up`, i === 0, () => movePatch(i, -1));
    button('↓', `Move ${file.name} down`, i === apply.patches.length - 1, () => movePatch(i, 1));
    button('Remove', `Remove ${file.name}`, false, () => {
      apply.patches.splice(i, 1);
      analyzeApply();
    });
    head.append(buttons);
    li.append(head);

    const report = apply.analysis && apply.analysis.reports[i];
    const dl = document.createElement('dl');
    if (!report) {
      addRow(dl, 'Status', 'Reading…');
    } else if (!report.info) {
      const dd = addRow(dl, 'Error', report.error);
      dd.className = 'error';
    } else {
      const info = report.info;
      addRow(dl, 'Description', info.description === '' ? '(none)' : info.description);
      const carry = info.fingerprint ? `; ${info.fingerprint.records} of them carry the fingerprint` : '';
      addRow(dl, 'Records', `${info.record_count.toLocaleString('en')} (${info.literal_records.toLocaleString('en')} literal, ${info.fill_records.toLocaleString('en')} fill)${carry}`);
      addRow(dl, 'Bytes written', bytes(info.bytes_written));
      if (size !== null) {
        const after = Math.max(size, info.min_target_size);
        addRow(dl, 'Size after', after === size ? `${bytes(after)} (unchanged)` : `${bytes(after)} (from ${bytes(size)})`);
        size = after;
      } else {
        addRow(dl, 'Size after', info.min_target_size ? `at least ${bytes(info.min_target_size)}` : 'unchanged');
      }
      if (info.map) addRow(dl, 'Map', mapElement(info.map));
      if (report.error) {
        const dd = addRow(dl, 'Error', report.error);
        dd.className = 'error';
      } else {
        const fp = fingerprintText(i);
        const dd = addRow(dl, 'Fingerprint', fp.text);
        dd.className = 'verdict-' + fp.kind;
      }
    }
    li.append(dl);
    list.append(li);
  });
  const ok = apply.analysis && apply.analysis.reports.length === apply.patches.length &&
    apply.analysis.reports.every((r) => r.info && !r.error);
  $('apply-run').disabled = !(engineReady && !apply.busy && apply.target && apply.patches.length && ok);
  for (const id of ['apply-target', 'apply-patches', 'apply-clear', 'apply-ignore']) $(id).disabled = apply.busy;
}

function movePatch(i, by) {
  const [p] = apply.patches.splice(i, 1);
  apply.patches.splice(i + by, 0, p);
  analyzeApply();
}

// Reads every patch's report (and checks the target against the first
// patch's fingerprint) whenever the choice changes.
async function analyzeApply() {
  clearResult('apply');
  const generation = ++apply.generation;
  apply.analysis = null;
  renderApply();
  if (!apply.patches.length || !engineReady) return;
  showProgress('apply', true);
  try {
    const analysis = await run('analyze', { target: apply.target, patches: apply.patches },
      progressHandler('apply'));
    if (generation !== apply.generation) return;
    apply.analysis = analysis;
  } catch (e) {
    if (generation !== apply.generation) return;
    $('apply-error').textContent = e.message;
  } finally {
    if (generation === apply.generation) showProgress('apply', false);
  }
  renderApply();
}

async function runApply() {
  clearResult('apply');
  apply.busy = true;
  renderApply();
  showProgress('apply', true);
  const target = apply.target;
  const started = performance.now();
  try {
    const r = await run('apply', {
      target, patches: apply.patches, ignoreFingerprint: $('apply-ignore').checked,
    }, progressHandler('apply'));
    const seconds = ((performance.now() - started) / 1000).toFixed(2);
    const p = document.createElement('p');
    p.textContent = `Patched: ${plural(apply.patches.length, 'patch', 'patches')} applied in ${seconds} s; ` +
      `the file is now ${bytes(r.blob.size)}.`;
    $('apply-result').append(p,
      downloadLink('apply', r.blob, target.name, `Download ${target.name} (${bytes(r.blob.size)})`));
  } catch (e) {
    $('apply-error').textContent = e.message;
  } finally {
    apply.busy = false;
    showProgress('apply', false);
    renderApply();
  }
}

function setupApply() {
  const setTarget = (file) => {
    apply.target = file || null;
    analyzeApply();
  };
  const addPatches = (files) => {
    apply.patches.push(...files);
    analyzeApply();
  };
  $('apply-target').addEventListener('change', (e) => setTarget(e.target.files[0]));
  $('apply-patches').addEventListener('change', (e) => {
    addPatches([...e.target.files]);
    e.target.value = '';
  });
  acceptDrops(document.querySelector('[data-drop="apply-target"]'), (files) => setTarget(files[0]));
  acceptDrops(document.querySelector('[data-drop="apply-patches"]'), addPatches);
  $('apply-run').addEventListener('click', runApply);
  $('apply-clear').addEventListener('click', () => {
    apply.target = null;
    apply.patches = [];
    $('apply-target').value = '';
    analyzeApply();
  });
}

// ---- create ---------------------------------------------------------------

const create = { original: null, modified: null, busy: false, canOmitFingerprint: false };

function descriptionBytes() {
  return new TextEncoder().encode($('create-description').value).length;
}

function updateCreate() {
  const n = descriptionBytes();
  const count = $('create-description-count');
  count.textContent = n > 50 ? `${n} of 50 bytes: too long, a patch holds at most 50` : `${n} of 50 bytes`;
  count.classList.toggle('error', n > 50);
  $('create-description').setAttribute('aria-invalid', String(n > 50));
  $('create-run').disabled = !(engineReady && !create.busy && create.original && create.modified && n <= 50);
}

function patchName(file) {
  const dot = file.name.lastIndexOf('.');
  return (dot > 0 ? file.name.slice(0, dot) : file.name) + '.qev';
}

async function runCreate() {
  clearResult('create');
  create.busy = true;
  updateCreate();
  showProgress('create', true);
  const name = patchName(create.modified);
  try {
    const r = await run('create', {
      original: create.original,
      modified: create.modified,
      description: $('create-description').value,
      fingerprint: !create.canOmitFingerprint || $('create-fingerprint').checked,
      patchName: name,
    }, progressHandler('create'));
    const p = document.createElement('p');
    p.textContent = r.summary;
    $('create-result').append(p, downloadLink('create', r.blob, name, `Download ${name} (${bytes(r.blob.size)})`));
  } catch (e) {
    $('create-error').textContent = e.message;
  } finally {
    create.busy = false;
    showProgress('create', false);
    updateCreate();
  }
}

function setupCreate() {
  const pick = (key) => (file) => {
    create[key] = file || null;
    clearResult('create');
    updateCreate();
  };
  $('create-original').addEventListener('change', (e) => pick('original')(e.target.files[0]));
  $('create-modified').addEventListener('change', (e) => pick('modified')(e.target.files[0]));
  acceptDrops(document.querySelector('[data-drop="create-original"]'), (f) => pick('original')(f[0]));
  acceptDrops(document.querySelector('[data-drop="create-modified"]'), (f) => pick('modified')(f[0]));
  $('create-description').addEventListener('input', updateCreate);
  $('create-run').addEventListener('click', runCreate);
}

// ---- inspect --------------------------------------------------------------

async function runInspect(file) {
  clearResult('inspect');
  const out = $('inspect-output');
  out.hidden = true;
  if (!file) return;
  try {
    const r = await run('inspect', { patch: file });
    out.textContent = r.text;
    out.hidden = !r.text;
    $('inspect-error').textContent = r.error;
  } catch (e) {
    $('inspect-error').textContent = e.message;
  }
}

function setupInspect() {
  $('inspect-patch').addEventListener('change', (e) => runInspect(e.target.files[0]));
  acceptDrops(document.querySelector('[data-drop="inspect-patch"]'), (f) => runInspect(f[0]));
}

// ---- start ----------------------------------------------------------------

setupApply();
setupCreate();
setupInspect();
startWorker();
run('capabilities').then((caps) => {
  engineReady = true;
  $('engine-status').textContent = 'Ready. Nothing you pick here is sent anywhere.';
  create.canOmitFingerprint = caps.noFingerprint;
  $('create-fingerprint-field').hidden = !caps.noFingerprint;
  renderApply();
  updateCreate();
  if (apply.patches.length) analyzeApply();
}).catch((e) => engineFailed('The patch engine could not be started: ' + e.message + '.'));
