'use strict';
// Debian's Chromium, driven by playwright-core; never a downloaded browser.
const fs = require('node:fs');
const path = require('node:path');

function findChromium() {
  if (process.env.CHROMIUM && fs.existsSync(process.env.CHROMIUM)) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return null;
}

function loadPlaywright() {
  try { return require('playwright-core'); } catch { return null; }
}

async function launch() {
  const pw = loadPlaywright();
  const exe = findChromium();
  if (!pw || !exe) throw new Error('playwright-core or chromium is missing');
  return pw.chromium.launch({ executablePath: exe, headless: true, timeout: 120000 });
}

const SHOT_DIR = path.join(process.env.TARVELO_BUILD_DIR || path.resolve(__dirname, '..', '..', '..', 'build'), 'e2e-screenshots');

// Screenshots of the page as it stands, at 1280x800 and at a narrow width;
// the viewport is put back afterwards.
async function screenshots(page, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  const before = page.viewportSize();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}-1280x800.png`) });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}-1280-full.png`), fullPage: true });
  await page.setViewportSize({ width: 400, height: 800 });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}-400-full.png`), fullPage: true });
  // Nothing may stick out sideways at the narrow width.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  await page.setViewportSize(before);
  if (overflow > 0) throw new Error(`the ${name} view is ${overflow}px wider than a 400px window`);
  return { overflow };
}

// Opens the page as the program's launcher does: at an address with a fresh
// one-time code (and `hash`), which the page trades for its key and then
// takes out of the address.
async function gotoPage(page, program, hash = '') {
  await page.goto(`${await program.pageLink()}${hash}`);
  await page.waitForURL(`${program.url}/${hash}`);
  await page.waitForFunction(() => !!sessionStorage.getItem('tarvelo.page-key'));
}

// A new page on the program, recording every request it makes and every
// script error it meets.
async function openPage(browser, program, hash = '', contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN', timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  const requests = [];
  const errors = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('pageerror', (e) => errors.push(e.message));
  // Failed answers (a 500 the test scripted) are logged by the browser too; only script faults count.
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
  await gotoPage(page, program, hash);
  return { context, page, requests, errors };
}

module.exports = { findChromium, loadPlaywright, launch, screenshots, openPage, gotoPage, SHOT_DIR };
