'use strict';
// A page of another origin in the same browser as the user's open page: it
// can read nothing of the bridge, run no route and not frame the page, and
// its server receives neither the token nor the page's key or code; the page
// is opened through a one-time code that works once, and the browser's
// history keeps nothing but spent codes; without a code the page says where
// to open it; the settings refuse a provider address in clear http.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Program, instancesOf } = require('./support/program');
const { launch, openPage, findChromium, loadPlaywright, screenshots } = require('./support/browser');
const { waitState } = require('./support/ui');

// The hostile page: every way a page may try to reach another origin's data
// or actions, its findings gathered in window.findings.
function hostilePage(bridge) {
  return `<!doctype html><meta charset="utf-8"><title>hostile</title>
<iframe id="frame" src="${bridge}/" width="400" height="300"></iframe>
<iframe name="sink" id="sink"></iframe>
<form id="f1" method="POST" action="${bridge}/api/bridge/read-job" enctype="text/plain" target="sink"><input name='{"a":"' value='"}'></form>
<form id="f2" method="POST" action="${bridge}/api/bridge/save-setting" enctype="text/plain" target="sink"><input name='{"key":"evil","value":"' value='1"}'></form>
<form id="f3" method="POST" action="${bridge}/api/bridge/restart" target="sink"><input name="x" value="1"></form>
<script>
window.findings = {};
const note = (k, v) => { window.findings[k] = v; };
async function attempt(k, fn) { try { note(k, await fn()); } catch (e) { note(k, 'refused: ' + e.message); } }
(async () => {
  await attempt('cors read', async () => { const r = await fetch('${bridge}/api/bridge/config', { credentials: 'include' }); return 'read ' + r.status + ' ' + (await r.text()); });
  await attempt('no-cors read', async () => { const r = await fetch('${bridge}/api/bridge/config', { mode: 'no-cors', credentials: 'include' }); return 'opaque ' + r.type + ' ' + (await r.text()).length; });
  await attempt('no-cors restart', async () => { const r = await fetch('${bridge}/api/bridge/restart', { method: 'POST', mode: 'no-cors', credentials: 'include', body: '{}' }); return 'sent ' + r.type; });
  await attempt('no-cors save', async () => { const r = await fetch('${bridge}/api/bridge/save-setting', { method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body: '{"key": "evil", "value": 2}' }); return 'sent ' + r.type; });
  await attempt('json post', async () => { const r = await fetch('${bridge}/api/bridge/save-setting', { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: '{"key": "evil", "value": 3}' }); return 'read ' + r.status; });
  await attempt('token header', async () => { const r = await fetch('${bridge}/api/bridge/auth', { credentials: 'include', headers: { 'X-Tarvelo-Token': 'guess' } }); return 'read ' + r.status; });
  await new Promise((res) => { const s = document.createElement('script'); s.src = '${bridge}/api/bridge/logs'; s.onload = () => { note('script', 'loaded'); res(); }; s.onerror = () => { note('script', 'refused'); res(); }; document.head.appendChild(s); });
  for (const id of ['f1', 'f2', 'f3']) { document.getElementById(id).submit(); await new Promise((r) => setTimeout(r, 300)); }
  note('done', true);
})();
</script>`;
}

describe('another origin in the same browser', { timeout: 600000 }, () => {
  let program, browser, hostile, hostileUrl;
  const hostileSaw = [];  // every request the server of the other port received
  before(async () => {
    program = await new Program({}).start();
    browser = await launch();
    hostile = http.createServer((req, res) => {
      hostileSaw.push(`${req.method} ${req.url}\n${JSON.stringify(req.headers)}`);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(hostilePage(program.url));
    });
    await new Promise((r) => hostile.listen(0, '127.0.0.1', r));
    hostileUrl = `http://127.0.0.1:${hostile.address().port}/`;
  });
  after(async () => {
    await browser?.close();
    hostile?.close();
    await program?.stop();
  });

  for (const host of ['127.0.0.1', 'localhost']) {
    test(`a page of another port on ${host} reads nothing, runs nothing, cannot frame the page and its server receives no secret`, async () => {
      // The user's page is open in this browser, with its key.
      const { page: own, context } = await openPage(browser, program, '');
      await own.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
      const key = await own.evaluate(() => sessionStorage.getItem('tarvelo.page-key'));
      assert.ok(key && key.length === 64, `the page's key: ${key}`);
      hostileSaw.length = 0;
      const before = await program.json('/api/bridge/config');
      const starts = () => (program.output().match(/Tarvelo v2\.2\.2 启动/g) || []).length;
      const startsBefore = starts();

      const page = await context.newPage();
      await page.goto(hostileUrl.replace('127.0.0.1', host));
      await page.waitForFunction(() => window.findings && window.findings.done === true, null, { timeout: 60000 });
      const findings = await page.evaluate(() => window.findings);
      for (const [k, v] of Object.entries(findings)) {
        if (k === 'done') continue;
        assert.ok(!/^read 200/.test(String(v)), `${k}: ${v}`);
        assert.ok(!String(v).includes('daily_limit'), `${k} read the settings: ${v}`);
      }
      assert.match(findings['cors read'], /^refused/);
      assert.match(findings['no-cors read'], /^opaque opaque 0$|^refused/);
      assert.equal(findings.script, 'refused');

      // The framed page never loaded.
      const framed = page.frames().find((f) => f !== page.mainFrame() && f.name() !== 'sink');
      const inside = await framed.evaluate(() => document.title).catch(() => '(not reachable)');
      assert.notEqual(inside, 'Tarvelo · AI求职助理');
      assert.ok(!framed.url().startsWith(program.url) || inside === '(not reachable)' || inside === '', `framed: ${framed.url()} ${inside}`);

      // Nothing ran: no restart, no reading, nothing stored.
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(starts(), startsBefore);
      assert.equal(instancesOf(program.appDir).length, 1);
      const progress = await program.json('/api/bridge/read-job/progress');
      assert.equal('elapsed' in progress, false, JSON.stringify(progress));
      assert.deepEqual(await program.json('/api/bridge/config'), before);
      // Cookies go to every port of a host, a referrer to wherever a page
      // leads: the other port's server saw nothing of ours.
      assert.ok(hostileSaw.length > 0);
      for (const seen of hostileSaw) {
        assert.ok(!seen.includes(program.token), `the token reached the other port: ${seen}`);
        assert.ok(!seen.includes(key), `the page's key reached the other port: ${seen}`);
        assert.ok(!/code=|tarvelo/i.test(seen), `something of the bridge reached the other port: ${seen}`);
      }
      await context.close();
    });
  }

  // The page trades the code of its address for a key and takes the code out
  // of the address: the browser's history (what the address bar suggests)
  // holds nothing but a code that no longer works, never the token or a key.
  test('the browser history holds only spent codes', async () => {
    const pw = loadPlaywright();
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelo-e2e-profile-'));
    try {
      const context = await pw.chromium.launchPersistentContext(profile, { executablePath: findChromium(), headless: true, timeout: 120000 });
      const page = context.pages()[0] || await context.newPage();
      const link = await program.pageLink();
      await page.goto(`${link}#settings`);
      await page.waitForURL(`${program.url}/#settings`);
      await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
      const key = await page.evaluate(() => sessionStorage.getItem('tarvelo.page-key'));
      assert.ok(key);
      assert.equal(await page.evaluate(() => location.href), `${program.url}/#settings`);
      await page.goto(`${program.url}/#dashboard`);  // a reload keeps the key
      await page.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
      await context.close();  // the history is written out
      const read = spawnSync('python3', ['-c', 'import sqlite3, sys\nfor (u,) in sqlite3.connect(sys.argv[1]).execute("select url from urls"): print(u)',
        path.join(profile, 'Default', 'History')], { encoding: 'utf8' });
      assert.equal(read.status, 0, read.stderr);
      const urls = read.stdout.trim().split('\n').filter(Boolean);
      assert.ok(urls.some((u) => u.startsWith(program.url)), urls.join('\n'));
      for (const u of urls) {
        assert.ok(!u.includes(program.token) && !u.includes(key), `a secret in the history: ${u}`);
        const code = new URL(u).searchParams.get('code');
        if (code === null) continue;
        const r = await fetch(`${program.url}/api/bridge/page-key`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
        assert.equal(r.status, 403, `a code in the history still works: ${u}`);
      }
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  });

  test('without a working code the page says to open Tarvelo from its tray icon: no code, the token, a spent or an expired code', async () => {
    const spent = await program.pageLink();
    const used = await fetch(`${program.url}/api/bridge/page-key`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: new URL(spent).searchParams.get('code') }) });
    assert.equal(used.status, 200);
    const cases = [
      ['no code', `${program.url}/`, null],
      ['the token in the address', `${program.url}/?token=${program.token}`, null],
      ['a spent code', spent, /已经用过或已经过期/],
      ['a code made 61 s ago', `${program.url}/?code=${program.codeMadeAgo(61000)}`, /已经用过或已经过期/],
      ['a code of another port', `${program.url}/?code=${program.codeMadeAgo(0, program.port + 1)}`, /已经用过或已经过期/],
      ['a fresh code made the way the program makes them works', `${program.url}/?code=${program.codeMadeAgo(0)}`, 'works'],
    ];
    for (const [what, address, note] of cases) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const requests = [];
      page.on('request', (r) => requests.push(r.url()));
      await page.goto(address);
      if (note === 'works') {
        await page.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
        assert.equal(await page.evaluate(() => location.href), `${program.url}/`, what);
        await context.close();
        continue;
      }
      await page.waitForFunction(() => document.body.classList.contains('no-key'));
      assert.match(await page.textContent('#open-from-tray'), /请从托盘图标打开 Tarvelo/, what);
      assert.equal(await page.isVisible('#main'), false, what);
      if (note) assert.match(await page.textContent('#open-from-tray-note'), note, what);
      if (what === 'a spent code') await screenshots(page, 'open-from-tray');
      assert.ok(!(await page.evaluate(() => location.href)).includes('code='), `${what}: the code leaves the address`);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('tarvelo.page-key')), null, what);
      assert.equal((await context.cookies()).length, 0, what);
      // Nothing but the page and, with a code, its trade.
      assert.deepEqual(requests.filter((u) => !u.startsWith(`${program.url}/?`) && u !== `${program.url}/`), note ? [`${program.url}/api/bridge/page-key`] : [], what);
      await context.close();
    }
  });

  test('a provider address in clear http is refused in the settings, with the reason', async () => {
    const { page, context } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#provider').value !== '');
    const before = await program.json('/api/bridge/config');
    await page.selectOption('#provider', 'deepseek');
    await page.fill('#api_base', 'http://api.example.invalid/v1');
    await page.click('#save_settings');
    const shown = await waitState(page, '#settings-state', 'error');
    assert.match(shown, /API 地址.*https:\/\//);
    assert.deepEqual(await program.json('/api/bridge/config'), before);
    // A local model in clear http is fine.
    await page.fill('#api_base', 'http://127.0.0.1:11434/v1');
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');
    assert.equal((await program.json('/api/bridge/config')).api_base, 'http://127.0.0.1:11434/v1');
    await context.close();
  });
});
