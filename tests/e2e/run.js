'use strict';
// Runs the page's browser tests with node's test runner. Exits 77 (reported
// as skipped) when Chromium or playwright-core is not installed.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { findChromium, loadPlaywright } = require('./support/browser');

const missing = [];
if (!findChromium()) missing.push('chromium (not on PATH)');
if (!loadPlaywright()) missing.push('playwright-core (run scripts/setup to install tests/e2e/node_modules)');
if (missing.length) {
  console.log(`skipping the browser tests: missing ${missing.join(' and ')}`);
  process.exit(77);
}

const files = process.argv.slice(2);
const tests = (files.length ? files : ['settings', 'steps', 'job', 'history', 'stats', 'autosend', 'replies', 'system', 'guidance', 'versions', 'security', 'firsthour'].map((n) => `${n}.test.js`))
  .map((f) => path.resolve(__dirname, f));
const r = spawnSync(process.execPath, ['--test', '--test-reporter=tap', ...tests], { stdio: 'inherit', cwd: __dirname });
process.exit(r.status === null ? 1 : r.status);
