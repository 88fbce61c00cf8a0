// Driving the page in web/ from Node: a local server for it, headless
// chromium, and the steps of an apply. Shared by the browser tests and the
// benchmark.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const webDir = path.join(root, 'web');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm', '.png': 'image/png' };

// Serves web/ on 127.0.0.1, on a port the system picks. Resolves with the
// server and the page's address.
export function serve() {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(webDir, rel.endsWith('/') ? rel + 'index.html' : rel);
    if (!file.startsWith(webDir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () =>
    resolve({ server, url: `http://127.0.0.1:${server.address().port}/` })));
}

export function launch() {
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
    protocolTimeout: 600000,
  });
}

// A fresh page, loaded and ready, taken offline: everything it does from
// then on happens without the network. Downloads go to `downloads`.
export async function openPage(browser, url, downloads, { width = 1000, height = 900, mobile = false } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, isMobile: mobile });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const cdp = await page.createCDPSession();
  fs.mkdirSync(downloads, { recursive: true });
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('engine-status').textContent.startsWith('Ready'));
  await page.setOfflineMode(true);

  // Clicks the download link `selector`; resolves with the saved file's
  // path and the name the page gave it.
  page.download = async (selector) => {
    let name;
    const done = new Promise((resolve, reject) => {
      cdp.on('Browser.downloadWillBegin', (e) => { name = e.suggestedFilename; });
      cdp.on('Browser.downloadProgress', (e) => {
        if (e.state === 'completed') resolve();
        if (e.state === 'canceled') reject(new Error('download canceled'));
      });
    });
    await page.click(selector);
    await done;
    return { file: path.join(downloads, name), name };
  };
  page.errors = errors;
  return page;
}

export async function pick(page, selector, files) {
  const input = await page.$(selector);
  await input.uploadFile(...files);
}

// Picks a target and patches; resolves once their summaries are shown.
export async function chooseForApply(page, target, patches) {
  await page.click('#apply-clear');
  await pick(page, '#apply-target', [target]);
  for (const p of patches) await pick(page, '#apply-patches', [p]);
  await page.waitForFunction((n) => {
    const cards = document.querySelectorAll('#apply-list .patch');
    return cards.length === n && document.getElementById('apply-progress').hidden &&
      [...cards].every((c) => !c.textContent.includes('Reading…'));
  }, {}, patches.length);
}

// Clicks Apply and waits for the outcome: { error } or, once downloaded,
// { file, name }.
export async function runApply(page) {
  await page.click('#apply-run');
  await page.waitForSelector('#apply-download, #apply-error:not(:empty)');
  const error = await page.$eval('#apply-error', (e) => e.textContent);
  if (error) return { error };
  return page.download('#apply-download');
}
