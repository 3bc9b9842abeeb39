'use strict';
// Runs the real program for the browser tests: a temporary APP_DIR holding
// the page, a temporary HOME, a free loopback port, the backend address of a
// fake, standard output captured to a file.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { spawn } = require('node:child_process');

const SOURCE_DIR = path.resolve(__dirname, '..', '..', '..');

function programPath() {
  const exe = process.env.TARVELO_EXE;
  if (exe) return exe;
  return path.join(SOURCE_DIR, 'build', 'tarvelo');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `cond` (sync or async) until it gives a truthy value; that value, or
// an error naming `what` after `timeoutMs`.
async function eventually(cond, what, timeoutMs = 60000, everyMs = 100) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await cond();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await pause(everyMs);
  }
}

// Process ids whose environment names this APP_DIR: the instance we started
// and any that a restart started (those are not our children).
function instancesOf(appDir) {
  const needle = Buffer.from(`TARVELO_APP_DIR=${appDir}\0`);
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const env = Buffer.concat([fs.readFileSync(`/proc/${name}/environ`), Buffer.from('\0')]);
      if (env.includes(needle)) out.push(Number(name));
    } catch { /* gone or not ours */ }
  }
  return out;
}

class Program {
  // opts: {api: backend base URL (chosen in config.json unless `files` has one),
  //        env: extra environment, files: {relative path: content},
  //        browser: true to let the program open its page (it is not told --no-browser)}
  constructor(opts = {}) {
    this.opts = opts;
    this.appDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelo-e2e-app-'));
    this.homeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelo-e2e-home-'));
    fs.mkdirSync(path.join(this.appDir, 'tray'));
    fs.copyFileSync(path.join(SOURCE_DIR, 'tray', 'tarvelo.html'), path.join(this.appDir, 'tray', 'tarvelo.html'));
    // The page's chart library where an installed program has it (scripts/setup put it in the tree).
    const chart = path.join(SOURCE_DIR, 'tray', 'charts', 'node_modules', 'chart.js', 'dist', 'chart.umd.js');
    if (fs.existsSync(chart)) fs.copyFileSync(chart, path.join(this.appDir, 'tray', 'chart.umd.js'));
    // The program's own site profiles, as it ships them.
    fs.cpSync(path.join(SOURCE_DIR, 'core', 'sites'), path.join(this.appDir, 'core', 'sites'), { recursive: true });
    // A program whose backend is a fake has that backend chosen in its
    // settings, as its users have; without one, nothing is chosen yet.
    const files = { ...(opts.api ? { 'config.json': JSON.stringify({ provider: 'custom' }, null, 2) } : {}), ...(opts.files || {}) };
    for (const [rel, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(this.appDir, rel)), { recursive: true });
      fs.writeFileSync(path.join(this.appDir, rel), content);
    }
    this.outPath = path.join(this.appDir, '.program-output.txt');
  }

  get url() { return `http://127.0.0.1:${this.port}`; }

  // The bridge token, as the program keeps it in the user's private folder.
  get token() {
    if (!this._token) this._token = fs.readFileSync(path.join(this.homeDir, '.config', 'tarvelo', 'bridge-token'), 'utf8').trim();
    return this._token;
  }
  // The page's address with a fresh one-time code, as the program's launcher
  // leads there (asked of the program with the token).
  async pageLink() {
    const r = await this.fetch('/api/bridge/page-code', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    if (!r.ok) throw new Error(`no one-time code: status ${r.status}`);
    return (await r.json()).url;
  }

  // A one-time code made here, `agoMs` before now, for `port`, the way the
  // program makes them (HMAC-SHA256 under the token of
  // "tarvelo/page-code/v1\n<port>\n", the time in ms as 8 bytes and 16 random
  // bytes; its first 16 bytes follow).
  codeMadeAgo(agoMs, port = this.port) {
    const body = Buffer.alloc(24);
    body.writeBigUInt64BE(BigInt(Date.now() - agoMs), 0);
    crypto.randomFillSync(body, 8, 16);
    const mac = crypto.createHmac('sha256', this.token).update(Buffer.concat([Buffer.from(`tarvelo/page-code/v1\n${port}\n`), body])).digest();
    return Buffer.concat([body, mac.subarray(0, 16)]).toString('base64url');
  }

  // fetch() of a bridge route with the token, as the user's own tools send it.
  fetch(route, init = {}) {
    return fetch(`${this.url}${route}`, { ...init, headers: { ...(init.headers || {}), 'X-Tarvelo-Token': this.token } });
  }

  async start() {
    this.port = this.port || await freePort();
    const env = { ...process.env };
    for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'TARVELO_LAUNCHER', 'GH_API', 'GH_TOKEN', 'TARVELO_API'])
      delete env[k];
    Object.assign(env, {
      TARVELO_APP_DIR: this.appDir,
      TARVELO_PORT: String(this.port),
      HOME: this.homeDir,
      XDG_CONFIG_HOME: path.join(this.homeDir, '.config'),
    });
    if (this.opts.api) env.TARVELO_API = this.opts.api;
    Object.assign(env, this.opts.env || {});
    const out = fs.openSync(this.outPath, 'a');
    const args = this.opts.browser ? ['--no-tray'] : ['--no-tray', '--no-browser'];
    this.child = spawn(programPath(), args, { env, stdio: ['ignore', out, out], detached: true });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    await this.waitReady();
    return this;
  }

  // Until the bridge answers its status route.
  async waitReady(timeoutMs = 90000) {
    await eventually(async () => {
      const r = await this.fetch('/api/bridge/status');
      return r.ok;
    }, `the program on port ${this.port} to answer (output: ${this.output().slice(-800)})`, timeoutMs, 100);
  }

  async json(route, init) {
    const r = await this.fetch(route, init);
    if (!r.ok) throw new Error(`${route}: status ${r.status}`);
    return r.json();
  }

  file(rel) { return path.join(this.appDir, rel); }
  readFile(rel) { return fs.readFileSync(this.file(rel), 'utf8'); }
  output() { try { return fs.readFileSync(this.outPath, 'utf8'); } catch { return ''; } }

  // Ends every instance, as a crash or the user's quitting would, and keeps
  // the folders: start() then runs the program again on them, on the same port.
  async kill() {
    for (const pid of instancesOf(this.appDir)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      await Promise.race([this.exited, pause(10000)]);
    }
    await eventually(() => instancesOf(this.appDir).length === 0, 'every instance to end', 15000);
  }

  async stop() {
    await this.kill();
    fs.rmSync(this.appDir, { recursive: true, force: true });
    fs.rmSync(this.homeDir, { recursive: true, force: true });
  }
}

// Today's key of the send counter, in local time like the program's.
function todayKey() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

module.exports = { Program, eventually, instancesOf, todayKey, freePort, SOURCE_DIR };
