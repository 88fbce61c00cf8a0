// Browser tests of the page in web/: headless chromium driven by
// puppeteer-core, the page served from a random local port. Every result the
// page offers is downloaded for real and compared with what QEVpatch and
// qevtool make of the same files. Run by tests/web/run.sh; writes its files
// and screenshots to build/web-test/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { edited, PatchBuilder, rng, shapedFile } from './fixtures.mjs';
import { chooseForApply, launch, openPage as openPageIn, pick, root, runApply, serve, webDir } from './page_driver.mjs';

const outDir = path.join(root, 'build/web-test');
const binDir = process.env.QEV_BIN_DIR || path.join(root, 'build/release');
const QEVPATCH = path.join(binDir, 'src/QEVpatch');
const QEVTOOL = path.join(binDir, 'tools/qevtool/qevtool');
const MiB = 1 << 20;

// ---- files ----------------------------------------------------------------

let fileCount = 0;
// Writes `bytes` to a fresh folder under build/web-test as `name`.
function put(name, bytes) {
  const dir = path.join(outDir, 'files', String(++fileCount));
  fs.mkdirSync(dir, { recursive: true });
  const p = path.join(dir, name);
  fs.writeFileSync(p, bytes);
  return p;
}

// A sparse file of `size` bytes holding `pieces` ({ at, bytes }).
function putSparse(name, size, pieces) {
  const p = put(name, Buffer.alloc(0));
  const fd = fs.openSync(p, 'r+');
  fs.ftruncateSync(fd, size);
  for (const { at, bytes } of pieces) fs.writeSync(fd, bytes, 0, bytes.length, at);
  fs.closeSync(fd);
  return p;
}

// qevtool create's patch for two files, written beside MODIFIED.
function qevtoolCreate(original, modified, description, extra = []) {
  const patch = path.join(path.dirname(modified), `${path.basename(modified)}.${extra.join('') || 'default'}.qev`);
  execFileSync(QEVTOOL, ['create', '-f', '-d', description, ...extra, original, modified, patch]);
  return patch;
}

// What QEVpatch makes of `target` with `patches`, applied in place in turn
// to a copy.
function qevpatch(target, patches) {
  const copy = path.join(outDir, 'files', `qevpatch-${++fileCount}`);
  fs.copyFileSync(target, copy);
  for (const p of patches) {
    const r = spawnSync(QEVPATCH, ['-q', copy, p]);
    assert.equal(r.status, 0, `QEVpatch ${p}: ${r.stdout}`);
  }
  return copy;
}

function sameBytes(actual, expected, what) {
  const a = fs.readFileSync(actual);
  const e = fs.readFileSync(expected);
  assert.equal(a.length, e.length, `${what}: size`);
  assert.ok(a.equals(e), `${what}: bytes differ from ${expected}`);
}

// ---- the page --------------------------------------------------------------

let server;
let browser;
let baseUrl;

before(async () => {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  for (const p of [QEVPATCH, QEVTOOL, path.join(webDir, 'wasm/qev.wasm')]) {
    assert.ok(fs.existsSync(p), `${p} is missing: build it first (tests/web/run.sh does)`);
  }
  ({ server, url: baseUrl } = await serve());
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
});

let downloadCount = 0;

function openPage(options) {
  return openPageIn(browser, baseUrl, path.join(outDir, 'downloads', String(++downloadCount)), options);
}

async function cardTexts(page) {
  return page.$$eval('#apply-list .patch', (cards) => cards.map((c) => c.textContent));
}

// ---- apply ----------------------------------------------------------------

describe('apply', () => {
  const r = rng(11);
  const base = shapedFile(r, 3 * MiB + 12345);
  const same = edited(r, base);
  const longer = edited(r, same, 200000);
  const a = put('game.bin', base);
  const b = put('b.bin', same);
  const c = put('c.bin', longer);

  // Records create never writes: a fill with literals laid over it, a later
  // record overwriting an earlier one, a record straddling the old end and
  // one far past it (the gap reads as zeros).
  const layered = put('layered.qev', new PatchBuilder('layered')
    .fill(1000, 0x41, 255)
    .literal(1100, Buffer.from('over the fill'))
    .literal(5000, r.bytes(200))
    .literal(5100, Buffer.from('later wins'))
    .literal(base.length - 3, Buffer.from('straddles the end'))
    .fill(base.length + 70000, 0x7e, 100)
    .bytes());

  // A target of 300 MiB (sparse) spans three 128 MiB windows: records across
  // the window boundaries, blocks and windows no record touches, growth.
  const bigSize = 300 * MiB;
  const big = putSparse('big.img', bigSize, [
    { at: 5 * MiB, bytes: r.bytes(3 * MiB) },
    { at: 200 * MiB, bytes: r.bytes(MiB) },
    { at: bigSize - 100, bytes: r.bytes(100) },
  ]);
  const acrossWindows = put('across.qev', new PatchBuilder('across windows')
    .literal(128 * MiB - 100, r.bytes(255))
    .fill(256 * MiB - 10, 0x33, 200)
    .literal(6 * MiB, r.bytes(255))
    .literal(bigSize - 10, r.bytes(255))
    .bytes());
  const farWindows = put('far.qev', new PatchBuilder('first and last window')
    .literal(64, r.bytes(100))
    .literal(290 * MiB, r.bytes(255))
    .literal(128 * MiB - 50, Buffer.from('laid over the last patch'))
    .bytes());

  const cases = [
    { name: 'one patch from create', target: a, patches: () => [qevtoolCreate(a, b, 'same size')] },
    { name: 'a lengthening patch from create', target: a, patches: () => [qevtoolCreate(a, c, 'grows')] },
    { name: 'layered records and growth past the end', target: a, patches: () => [layered] },
    {
      name: 'three patches in order, each on the result of the one before',
      target: a,
      // The second is checked against the result of the first, which has no
      // fingerprint of its own.
      patches: () => [qevtoolCreate(a, b, 'first', ['--no-fingerprint']), qevtoolCreate(b, c, 'second'), layered],
    },
    { name: 'a 300 MiB target across windows, two patches', target: big, patches: () => [acrossWindows, farWindows] },
  ];

  for (const k of cases) {
    test(`${k.name}: byte for byte what QEVpatch makes`, async () => {
      const patches = k.patches();
      const page = await openPage();
      await chooseForApply(page, k.target, patches);
      const got = await runApply(page);
      assert.equal(got.error, undefined, got.error);
      assert.equal(got.name, path.basename(k.target), 'downloaded under the original name');
      sameBytes(got.file, qevpatch(k.target, patches), k.name);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  // Seeded random record lists over targets of real shapes: literals and
  // fills (some writing nothing) crowding the 1 MiB block edges and the
  // target's end, overlapping, some far past the end, stray bytes after the
  // last record; one to three patches in a row.
  test('random record lists: byte for byte what QEVpatch makes', async () => {
    const page = await openPage();
    for (let seed = 1; seed <= 8; seed++) {
      const rr = rng(1000 + seed);
      const size = MiB + rr.int(2 * MiB);
      const target = put(`random-${seed}.bin`, shapedFile(rr, size));
      const patches = [];
      for (let n = 1 + rr.int(3); n > 0; n--) {
        const p = new PatchBuilder(`random ${seed}`);
        for (let i = 30 + rr.int(300); i > 0; i--) {
          const where = rr.int(20);
          let at;
          if (where < 6) at = MiB * (1 + rr.int(3)) - 300 + rr.int(600);
          else if (where < 10) at = size - 1000 + rr.int(2000);
          else if (where < 11) at = size + rr.int(3 * MiB);
          else at = rr.int(size);
          if (rr.int(10) < 7) p.literal(at, rr.bytes(1 + rr.int(255)));
          else p.fill(at, rr.int(256), rr.int(256));
        }
        if (rr.int(3) === 0) p.raw(rr.bytes(1 + rr.int(3)));
        patches.push(put(`random-${seed}-${n}.qev`, p.bytes()));
      }
      await chooseForApply(page, target, patches);
      const got = await runApply(page);
      assert.equal(got.error, undefined, got.error);
      sameBytes(got.file, qevpatch(target, patches), `seed ${seed}`);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the summary shows each patch: description, counts, size after, map, verdict', async () => {
    const patch = qevtoolCreate(a, c, 'grows by 200000');
    const info = JSON.parse(execFileSync(QEVTOOL, ['info', '--json', patch]));
    const page = await openPage();
    await chooseForApply(page, a, [patch, layered]);
    const [first, second] = await cardTexts(page);
    assert.match(first, /Descriptiongrows by 200000/);
    assert.match(first, new RegExp(`Records${info.record_count.toLocaleString('en')} \\(${info.literal_records.toLocaleString('en')} literal, ${info.fill_records.toLocaleString('en')} fill\\)`));
    assert.match(first, new RegExp(`Bytes written${info.bytes_written.toLocaleString('en')} bytes`));
    assert.match(first, new RegExp(`Size after${longer.length.toLocaleString('en')} bytes \\(from ${base.length.toLocaleString('en')} bytes\\)`));
    assert.match(first, /Right file: this is the file the patch was made for/);
    assert.match(second, /Descriptionlayered/);
    assert.match(second, /None: the file cannot be checked/);
    const maps = await page.$$eval('.map', (ms) => ms.map((m) => [...m.children].map((c) => c.className).join(' ')));
    const kinds = { '.': 'm-none', ':': 'm-some', '+': 'm-half', '#': 'm-all' };
    assert.equal(maps[0], [...info.map.line].map((ch) => kinds[ch]).join(' '));

    const got = await runApply(page);
    sameBytes(got.file, qevpatch(a, [patch, layered]), 'after the summary');
    await page.screenshot({ path: path.join(outDir, 'apply.png'), fullPage: true });
    await page.close();

    const phone = await openPage({ width: 390, height: 844, mobile: true });
    await chooseForApply(phone, a, [patch]);
    await runApply(phone);
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    assert.equal(overflow, false, 'nothing wider than a phone screen');
    await phone.screenshot({ path: path.join(outDir, 'apply-phone.png'), fullPage: true });
    await phone.close();
  });
});

// ---- errors ---------------------------------------------------------------

describe('errors', () => {
  const r = rng(5);
  const target = put('save.dat', shapedFile(r, 200000));
  const modified = put('save-new.dat', edited(r, fs.readFileSync(target)));
  const sound = new PatchBuilder('sound').literal(10, Buffer.from('abc')).bytes();

  const refused = [
    { name: 'not a QEV patch', bytes: Buffer.from('PK\x03\x04 a zip file, say'), message: /not a QEV patch/ },
    { name: 'an unknown encoding method', bytes: new PatchBuilder('m', 1).bytes(), message: /unknown encoding method 1/ },
    { name: 'a record cut short', bytes: sound.subarray(0, sound.length - 1), message: /record 0 at byte 56 is cut short/ },
    {
      name: 'a negative offset',
      bytes: new PatchBuilder('neg').literal(5, Buffer.from('x')).raw([0, 0, 0, 0x80, 1, 0x55]).bytes(),
      message: /record 1 at byte 62 has a negative offset/,
    },
  ];
  for (const k of refused) {
    test(`${k.name}: said in words, Apply stays off, no download`, async () => {
      const patch = put(`${k.name.replace(/ /g, '-')}.qev`, k.bytes);
      const page = await openPage();
      await chooseForApply(page, target, [patch]);
      const [card] = await cardTexts(page);
      assert.match(card, k.message);
      assert.equal(await page.$eval('#apply-run', (b) => b.disabled), true);
      // Asked directly, the worker refuses it too and hands nothing back.
      const refusal = await page.evaluate(async () => {
        const input = document.getElementById('apply-target').files[0];
        try {
          await run('apply', { target: input, patches: apply.patches });
          return 'applied';
        } catch (e) {
          return e.message;
        }
      });
      assert.match(refusal, k.message);
      assert.match(refusal, /nothing was written/);
      assert.equal(await page.$('#apply-download'), null);
      await page.close();
    });
  }

  const mismatches = [
    { name: 'a wrong file', file: () => put('other.dat', shapedFile(rng(99), 200000)), verdict: /Wrong file: the patch was made for a file of 200,000 bytes, hash [0-9a-f]{12}; this one is 200,000 bytes/, message: /made for another file/ },
    { name: 'a file already patched', file: () => modified, verdict: /Already patched/, message: /already patched/ },
  ];
  for (const k of mismatches) {
    test(`the fingerprint refuses ${k.name}, unless told to apply anyway`, async () => {
      const patch = qevtoolCreate(target, modified, 'checked');
      const file = k.file();
      const page = await openPage();
      await chooseForApply(page, file, [patch]);
      const [card] = await cardTexts(page);
      assert.match(card, k.verdict);
      const got = await runApply(page);
      assert.match(got.error || '', k.message);
      assert.match(got.error, /nothing was written/);
      assert.equal(await page.$('#apply-download'), null);

      await page.click('#apply-ignore');
      const forced = await runApply(page);
      assert.equal(forced.error, undefined, forced.error);
      sameBytes(forced.file, qevpatch(file, [patch]), 'applied anyway');
      await page.close();
    });
  }

  test('a patch that does not make the file its fingerprint names is refused', async () => {
    const patch = fs.readFileSync(qevtoolCreate(target, modified, 'altered'));
    // The last record's last byte, past the fingerprint, changed.
    patch[patch.length - 1] ^= 0xff;
    const altered = put('altered.qev', patch);
    const page = await openPage();
    await chooseForApply(page, target, [altered]);
    assert.match((await cardTexts(page))[0], /Right file/);
    const got = await runApply(page);
    assert.match(got.error || '', /altered\.qev: its result is 200,?000 bytes, hash [0-9a-f]{12}, not the 200,?000 bytes, hash [0-9a-f]{12} its fingerprint names; nothing was written/);
    assert.equal(await page.$('#apply-download'), null);
    await page.close();
  });

  test('a later patch in the list made for another file refuses the whole apply', async () => {
    const first = qevtoolCreate(target, modified, 'first');
    const unrelated = qevtoolCreate(put('x.dat', shapedFile(rng(3), 1000)), put('y.dat', shapedFile(rng(4), 1000)), 'unrelated');
    const page = await openPage();
    await chooseForApply(page, target, [first, unrelated]);
    const cards = await cardTexts(page);
    assert.match(cards[0], /Right file/);
    assert.match(cards[1], /Wrong file: made for a file of 1,000 bytes/);
    const got = await runApply(page);
    assert.match(got.error || '', /y\.dat\.default\.qev: made for another file: expected 1000 bytes/);
    assert.equal(await page.$('#apply-download'), null);
    await page.close();
  });
});

// ---- create ---------------------------------------------------------------

describe('create', () => {
  const r = rng(23);
  const original = shapedFile(r, 2 * MiB + 77);
  const o = put('level.dat', original);
  const pairs = [
    { name: 'same size', modified: () => put('level-v2.dat', edited(r, original)), description: 'fix the door' },
    { name: 'longer', modified: () => put('level-v3.dat', edited(r, original, 90000)), description: '' },
    // Exactly 50 bytes of UTF-8 in 17 characters.
    { name: 'identical, a description of 50 bytes', modified: () => put('level.dat', original), description: 'Größe: ünd ✓✓✓✓✓✓✓✓✓✓' },
  ];
  for (const k of pairs) {
    for (const fingerprint of [true, false]) {
      test(`${k.name}${fingerprint ? '' : ', without a fingerprint'}: the bytes qevtool create writes`, async () => {
        assert.ok(Buffer.byteLength(k.description) <= 50);
        const m = k.modified();
        const expected = qevtoolCreate(o, m, k.description, fingerprint ? [] : ['--no-fingerprint']);
        const page = await openPage();
        await pick(page, '#create-original', [o]);
        await pick(page, '#create-modified', [m]);
        await page.type('#create-description', k.description);
        if (!fingerprint) await page.click('#create-fingerprint');
        await page.click('#create-run');
        await page.waitForSelector('#create-download, #create-error:not(:empty)');
        assert.equal(await page.$eval('#create-error', (e) => e.textContent), '');
        const summary = await page.$eval('#create-result', (e) => e.textContent);
        assert.match(summary, /wrote level(-v\d)?\.qev, \d+ bytes: \d+ records? .* turning level\.dat \(the original\) into level(-v\d)?\.dat \(the modified file\)/);
        const got = await page.download('#create-download');
        assert.equal(got.name, path.basename(m).replace(/\.dat$/, '.qev'));
        sameBytes(got.file, expected, 'patch');
        await page.close();
      });
    }
  }

  test('description byte count: 51 bytes is refused before anything runs', async () => {
    const page = await openPage();
    await pick(page, '#create-original', [o]);
    await pick(page, '#create-modified', [o]);
    await page.type('#create-description', 'é'.repeat(25));
    assert.equal(await page.$eval('#create-description-count', (e) => e.textContent), '50 of 50 bytes');
    assert.equal(await page.$eval('#create-run', (b) => b.disabled), false);
    await page.type('#create-description', 'x');
    assert.match(await page.$eval('#create-description-count', (e) => e.textContent), /51 of 50 bytes: too long/);
    assert.equal(await page.$eval('#create-run', (b) => b.disabled), true);
    await page.close();
  });

  test('a shorter modified file is refused in words, with no download', async () => {
    const shorter = put('short.dat', original.subarray(0, 1000));
    const page = await openPage();
    await pick(page, '#create-original', [o]);
    await pick(page, '#create-modified', [shorter]);
    await page.click('#create-run');
    await page.waitForSelector('#create-error:not(:empty)');
    const error = await page.$eval('#create-error', (e) => e.textContent);
    assert.match(error, /^short\.dat \(the modified file\): .*shorter than .*level\.dat \(the original\)/);
    assert.match(error, /cannot shorten/);
    assert.equal(await page.$('#create-download'), null);
    await page.close();
  });
});

// ---- inspect --------------------------------------------------------------

describe('inspect', () => {
  const r = rng(31);
  const a = put('tune.bin', shapedFile(r, 500000));
  const b = put('tune-new.bin', edited(r, fs.readFileSync(a), 1000));
  const patch = qevtoolCreate(a, b, 'inspect me');
  const cut = put('cut.qev', fs.readFileSync(patch).subarray(0, fs.statSync(patch).size - 3));
  for (const p of [patch, cut, put('plain.txt', Buffer.from('hello'))]) {
    test(`${path.basename(p)}: what qevtool info prints`, async () => {
      const info = spawnSync(QEVTOOL, ['info', path.basename(p)], { cwd: path.dirname(p), encoding: 'utf8' });
      const page = await openPage();
      await pick(page, '#inspect-patch', [p]);
      await page.waitForSelector('#inspect-output:not([hidden]), #inspect-error:not(:empty)');
      const shown = await page.$eval('#inspect-output', (e) => (e.hidden ? '' : e.textContent + '\n'));
      assert.equal(shown, info.stdout);
      const error = await page.$eval('#inspect-error', (e) => e.textContent);
      assert.equal(error, info.stderr.trim().replace(/^qevtool: /, ''));
      assert.equal(info.status === 0, error === '');
      await page.close();
    });
  }
});

// ---- keyboard and labels --------------------------------------------------

describe('access', () => {
  test('every control has a name, and Tab reaches each one', async () => {
    const page = await openPage();
    await chooseForApply(page, path.join(root, 'examples/hello.txt'),
      [path.join(root, 'examples/hello.qev'), path.join(root, 'examples/hello.qev')]);
    const unnamed = await page.$$eval('input, button, a[href], textarea, select', (els) =>
      els.filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
        .map((e) => e.outerHTML));
    assert.deepEqual(unnamed, []);
    const controls = await page.$$eval('input, button:not(:disabled), a[href]', (els) =>
      els.filter((e) => e.offsetParent !== null).map((e) => e.id || e.getAttribute('aria-label') || e.textContent));
    const reached = new Set();
    for (let i = 0; i < controls.length + 5; i++) {
      await page.keyboard.press('Tab');
      reached.add(await page.evaluate(() => {
        const e = document.activeElement;
        return e.id || e.getAttribute('aria-label') || e.textContent;
      }));
    }
    for (const c of controls) assert.ok(reached.has(c), `Tab does not reach ${c}`);
    await page.close();
  });

  test('the patch list is reordered from the keyboard', async () => {
    const r = rng(41);
    const t = put('t.bin', shapedFile(r, 10000));
    const p1 = put('one.qev', new PatchBuilder('one').literal(0, Buffer.from('first')).bytes());
    const p2 = put('two.qev', new PatchBuilder('two').literal(0, Buffer.from('second')).bytes());
    const page = await openPage();
    await chooseForApply(page, t, [p1, p2]);
    await page.focus('[aria-label="Move one.qev down"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#apply-list h3').textContent === 'two.qev' &&
      document.getElementById('apply-progress').hidden);
    await page.focus('#apply-run');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#apply-download');
    const got = await page.download('#apply-download');
    sameBytes(got.file, qevpatch(t, [p2, p1]), 'reordered');
    assert.equal(fs.readFileSync(got.file).subarray(0, 6).toString(), 'firstd');
    await page.close();
  });
});
