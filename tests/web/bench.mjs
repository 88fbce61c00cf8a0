// Benchmark, run by hand (not part of the tests): patches a 1 GiB target in
// the page (headless chromium) and with QEVpatch and qevtool apply, creates a
// patch between two 1 GiB files in the page and with qevtool create, and
// prints the times. Needs what tests/web/run.sh builds; about 5 GiB of disk
// in $QEV_BENCH_TMP (default: the system's temporary folder), removed after.
//   node tests/web/bench.mjs
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PatchBuilder, rng } from './fixtures.mjs';
import { chooseForApply, launch, openPage, pick, root, serve } from './page_driver.mjs';

const MiB = 1 << 20;
const GiB = 1 << 30;
const binDir = process.env.QEV_BIN_DIR || path.join(root, 'build/release');
const QEVPATCH = path.join(binDir, 'src/QEVpatch');
const QEVTOOL = path.join(binDir, 'tools/qevtool/qevtool');
const tmp = fs.mkdtempSync(path.join(process.env.QEV_BENCH_TMP || os.tmpdir(), 'qev-web-bench-'));

// 1 GiB of seeded noise with stretches of zeros and runs, written in 64 MiB
// pieces that each differ.
function writeTarget(file) {
  const r = rng(7);
  const block = r.bytes(64 * MiB);
  for (let at = 0; at < block.length; at += 4 * MiB) block.fill(r.int(256), at, at + r.int(MiB));
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < GiB / block.length; i++) {
    block[i] ^= 0xff;
    fs.writeSync(fd, block, 0, block.length, i * block.length);
  }
  fs.closeSync(fd);
}

// The target with `edits` short stretches rewritten at seeded places.
function writeEdited(target, file, edits) {
  fs.copyFileSync(target, file);
  const r = rng(13);
  const fd = fs.openSync(file, 'r+');
  for (let i = 0; i < edits; i++) {
    const bytes = r.bytes(1 + r.int(200));
    fs.writeSync(fd, bytes, 0, bytes.length, r.int(GiB - 256));
  }
  fs.closeSync(fd);
}

// 300,000 short literals at random places, 64 MiB rewritten in one
// stretch, and a fill past the end.
function writeDensePatch(file) {
  const r = rng(17);
  const p = new PatchBuilder('dense: 300k records, 64 MiB rewritten');
  for (let i = 0; i < 300000; i++) p.literal(r.int(GiB - 300), r.bytes(1 + r.int(64)));
  const chunk = r.bytes(255);
  for (let at = 0; at < 64 * MiB; at += 255) p.literal(512 * MiB + at, chunk);
  p.fill(GiB + 1000, 0x5a, 200);
  fs.writeFileSync(file, p.bytes());
}

function hashFile(file) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(16 * MiB);
  for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return h.digest('hex');
}

function seconds(start) {
  return (Number(process.hrtime.bigint() - start) / 1e9);
}

function timed(fn) {
  const start = process.hrtime.bigint();
  fn();
  return seconds(start);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const target = path.join(tmp, 'disk.img');
  const modified = path.join(tmp, 'disk-edited.img');
  console.log(`building the files in ${tmp}`);
  writeTarget(target);
  writeEdited(target, modified, 1000);
  const sparse = path.join(tmp, 'sparse.qev');
  const creation = {};
  creation.tool = timed(() => execFileSync(QEVTOOL, ['create', '-q', '-d', '1000 edits, fingerprinted', target, modified, sparse]));
  const dense = path.join(tmp, 'dense.qev');
  writeDensePatch(dense);

  const { server, url } = await serve();
  const browser = await launch();
  const rows = [];
  try {
    for (const [name, patch] of [['sparse (1000 edits, fingerprint checked)', sparse], ['dense (300k records + 64 MiB)', dense]]) {
      const copy = path.join(tmp, 'copy.img');
      const runs = [];
      for (let i = 0; i < 3; i++) {
        fs.copyFileSync(target, copy);
        runs.push(timed(() => {
          const r = spawnSync(QEVPATCH, ['-q', copy, patch]);
          if (r.status !== 0) throw new Error(`QEVpatch: ${r.stdout}`);
        }));
      }
      const expected = hashFile(copy);
      fs.rmSync(copy);
      const out = path.join(tmp, 'out.img');
      const tool = timed(() => execFileSync(QEVTOOL, ['apply', '-q', '-f', '-o', out, target, patch]));
      fs.rmSync(out);

      const downloads = path.join(tmp, 'downloads');
      fs.rmSync(downloads, { recursive: true, force: true });
      const page = await openPage(browser, url, downloads);
      page.setDefaultTimeout(0);
      let start = process.hrtime.bigint();
      await chooseForApply(page, target, [patch]);
      const summary = seconds(start);
      // The longest the page's own thread goes without running a timer.
      await page.evaluate(() => {
        window.longestPause = 0;
        let last = performance.now();
        setInterval(() => {
          const now = performance.now();
          window.longestPause = Math.max(window.longestPause, now - last);
          last = now;
        }, 10);
      });
      start = process.hrtime.bigint();
      await page.click('#apply-run');
      await page.waitForSelector('#apply-download, #apply-error:not(:empty)');
      const applied = seconds(start);
      const error = await page.$eval('#apply-error', (e) => e.textContent);
      if (error) throw new Error(`${name}: ${error}`);
      const pause = await page.evaluate(() => window.longestPause);
      start = process.hrtime.bigint();
      const got = await page.download('#apply-download');
      const saved = seconds(start);
      if (hashFile(got.file) !== expected) throw new Error(`${name}: the page's result differs from QEVpatch's`);
      await page.close();
      rows.push({ name, patch: fs.statSync(patch).size, qevpatch: median(runs), tool, summary, applied, saved, pause });
    }

    // Create on the same pair: the page's patch must be qevtool's.
    const page = await openPage(browser, url, path.join(tmp, 'create-downloads'));
    page.setDefaultTimeout(0);
    await pick(page, '#create-original', [target]);
    await pick(page, '#create-modified', [modified]);
    await page.type('#create-description', '1000 edits, fingerprinted');
    let start = process.hrtime.bigint();
    await page.click('#create-run');
    await page.waitForSelector('#create-download, #create-error:not(:empty)');
    creation.page = seconds(start);
    const error = await page.$eval('#create-error', (e) => e.textContent);
    if (error) throw new Error(`create: ${error}`);
    const got = await page.download('#create-download');
    if (!fs.readFileSync(got.file).equals(fs.readFileSync(sparse))) throw new Error('create: the page\'s patch differs from qevtool create\'s');
    await page.close();
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log('\n| 1 GiB target | patch | QEVpatch (in place) | qevtool apply -o | page: summary | page: apply | page: save | page thread\'s longest pause |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    console.log(`| ${r.name} | ${(r.patch / MiB).toFixed(1)} MiB | ${r.qevpatch.toFixed(2)} s | ${r.tool.toFixed(2)} s | ${r.summary.toFixed(2)} s | ${r.applied.toFixed(2)} s | ${r.saved.toFixed(2)} s | ${r.pause.toFixed(0)} ms |`);
  }
  console.log(`\ncreate on the 1 GiB pair (1000 edits): qevtool create ${creation.tool.toFixed(2)} s, page ${creation.page.toFixed(2)} s, same bytes`);
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
