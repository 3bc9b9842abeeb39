'use strict';
// A page of another origin in the same browser as the user's open page: it
// can read nothing of the bridge, run no route and not frame the page; the
// page's address without the token says where to open it; the settings
// refuse a provider address in clear http.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { Program, instancesOf } = require('./support/program');
const { launch, openPage } = require('./support/browser');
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
  before(async () => {
    program = await new Program({}).start();
    browser = await launch();
    hostile = http.createServer((req, res) => {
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
    test(`a page of another port on ${host} reads nothing, runs nothing and cannot frame the page`, async () => {
      // The user's page is open in this browser: the cookie is there.
      const { page: own, context } = await openPage(browser, program, '');
      await own.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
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
      await context.close();
    });
  }

  test('the page without the token says to open Tarvelo from its tray icon', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${program.url}/`);
    assert.match(await page.textContent('body'), /请从托盘图标打开 Tarvelo/);
    await page.goto(`${program.url}/?token=${'A'.repeat(43)}`);
    assert.match(await page.textContent('body'), /请从托盘图标打开 Tarvelo/);
    assert.equal((await context.cookies()).length, 0);
    await context.close();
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
