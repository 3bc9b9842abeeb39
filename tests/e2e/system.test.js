'use strict';
// The dashboard against the status route, the log view, the backend relay,
// an error state that ends with the breaker open, and restart.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program, eventually, instancesOf, todayKey } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { fakeBackend } = require('./support/fake');
const { waitState, waitText } = require('./support/ui');

describe('dashboard, logs, relay, errors and restart', { timeout: 900000 }, () => {
  let backend, program, browser;
  before(async () => {
    backend = await fakeBackend();
    program = await new Program({ api: backend.url, files: { 'daily_count.json': JSON.stringify({ '2000-01-01': 3, [todayKey()]: 12 }) } }).start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.close();
  });

  const dash = (page) => page.evaluate(() => Object.fromEntries(['count', 'limit', 'remaining', 'window', 'breaker', 'breaker-sub', 'provider', 'version']
    .map((k) => [k, document.getElementById('dash-' + k).textContent])));

  test('the dashboard shows the figures of the status route and follows them on its own', async () => {
    const { page, context, errors } = await openPage(browser, program, '');
    await page.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
    const status = await program.json('/api/bridge/status');
    assert.equal(status.daily_count, 12);
    // A window boundary may pass between the two readings: the page follows on its own.
    await waitText(page, '#dash-window', status.next_window);
    const shown = await dash(page);
    assert.equal(shown.count, String(status.daily_count));
    assert.equal(shown.limit, String(status.daily_quota));
    assert.equal(shown.remaining, String(status.quota_remaining));
    assert.equal(shown.window, status.next_window);
    assert.equal(shown.version, 'v2.2.2', 'the program\'s own version');
    assert.equal(status.version, '2.2.0', 'the status record keeps its fixed text');
    assert.equal(shown.breaker, '正常');
    assert.match(shown['breaker-sub'], /连续失败 0 次/);
    assert.equal(shown.provider, 'Tarvelo 后端（自建服务器）');
    assert.equal(await page.getAttribute('#dash-bar', 'aria-valuenow'), String(Math.round(12 / 85 * 100)));
    assert.equal(await page.isVisible('#first-run-dash'), true, 'the checklist: no resume saved yet');
    await screenshots(page, 'dashboard');

    // Sends counted elsewhere show up without a click.
    fs.writeFileSync(program.file('daily_count.json'), JSON.stringify({ [todayKey()]: 90 }));
    await waitText(page, '#dash-count', '90', 60000);
    assert.equal(await page.textContent('#dash-remaining'), '-5');
    assert.equal(await page.evaluate(() => document.querySelector('#dash-bar').classList.contains('over')), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the log view shows the tail of the log with the chosen count, on demand and on its own', async () => {
    const { page, context } = await openPage(browser, program, '#logs');
    await waitState(page, '#log-state', 'ok');
    assert.match(await page.textContent('#log-output'), /Tarvelo v2\.2\.2 启动/);
    for (let i = 0; i < 60; i++) fs.appendFileSync(program.file('tarvelo.log'), `[test] filler line ${i}\n`);
    fs.appendFileSync(program.file('tarvelo.log'), '[test] 网页服务启动失败: marker-bad\n[test] marker-one\n');
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().includes('/api/bridge/logs')),
      page.selectOption('#log-count', '50'),
    ]);
    assert.match(req.url(), /count=50$/);
    await waitText(page, '#log-output', 'marker-one');
    const lines = (await page.textContent('#log-output')).split('\n');
    assert.equal(lines.length, 50);
    assert.equal(lines.at(-1), '[test] marker-one');
    assert.match(await page.textContent('#log-state'), /共 50 行/);
    assert.deepEqual(await page.$$eval('#log-output .bad', (e) => e.map((n) => n.textContent)), ['[test] 网页服务启动失败: marker-bad'], 'failures stand out');

    await page.check('#log-auto');
    fs.appendFileSync(program.file('tarvelo.log'), '[test] marker-two\n');
    await waitText(page, '#log-output', 'marker-two', 60000);
    await screenshots(page, 'logs');
    await context.close();
  });

  test('the backend relay sends the method, path and body and shows the answer or the error', async () => {
    backend.on('GET', '/v1/profile', { json: { plan: 'pro', left: 42 } });
    backend.on('POST', '/v1/feedback', { json: { ok: true, id: 7 } });
    const { page, context } = await openPage(browser, program, '#advanced');

    await page.fill('#relay-endpoint', '/v1/profile');
    await page.click('#relay-send');
    await waitState(page, '#relay-state', 'ok');
    assert.deepEqual(JSON.parse(await page.textContent('#relay-answer')), { plan: 'pro', left: 42 });
    const get = backend.seen('GET', '/v1/profile').at(-1);
    assert.equal(get.body, '');
    assert.match(get.headers['content-type'], /application\/json/);

    await page.selectOption('#relay-method', 'POST');
    await page.fill('#relay-endpoint', '/v1/feedback');
    await page.fill('#relay-body', '{"text": "很好用"}');
    await page.click('#relay-send');
    await waitState(page, '#relay-state', 'ok');
    assert.deepEqual(backend.seen('POST', '/v1/feedback').at(-1).json, { text: '很好用' });
    await screenshots(page, 'relay');

    const sent = backend.requests.length;
    const cases = [
      ['POST', '/v1/feedback', '{"text": ', /不是有效的 JSON/],
      ['GET', 'https://elsewhere.example/x', '', /以 \/ 开头/],
    ];
    for (const [method, endpoint, body, message] of cases) {
      await page.selectOption('#relay-method', method);
      await page.fill('#relay-endpoint', endpoint);
      await page.fill('#relay-body', body);
      await page.click('#relay-send');
      assert.match(await waitState(page, '#relay-state', 'error'), message, endpoint);
    }
    assert.equal(backend.requests.length, sent, 'nothing was sent for a refused request');

    // The program's own refusal and the backend's error status are shown as errors.
    for (const endpoint of ['//elsewhere.example/x', '/v1/missing']) {
      await page.selectOption('#relay-method', 'GET');
      await page.fill('#relay-endpoint', endpoint);
      await page.fill('#relay-body', '');
      await page.click('#relay-send');
      assert.match(await waitState(page, '#relay-state', 'error'), /^后端请求失败：.+/, endpoint);
    }
    // An answer that is not JSON fails the route itself; the page says so.
    backend.on('GET', '/v1/page', { body: '<html>not json</html>', type: 'text/html' });
    await page.fill('#relay-endpoint', '/v1/page');
    await page.click('#relay-send');
    assert.match(await waitState(page, '#relay-state', 'error'), /^请求失败（500）/);
    assert.equal(await page.isHidden('#relay-answer'), true, 'no stale answer is left on show');
    await context.close();
  });

  test('a failing backend shows each error, and after three the breaker is open on the step and on the dashboard', async () => {
    backend.on('POST', '/v1/jd_parse', { status: 500, json: { detail: 'boom' } });
    const { page, context } = await openPage(browser, program, '#steps');
    await page.click('#tab-jd_parse');
    await page.fill('#jd_parse-jd_text', '招聘 Go 工程师');
    for (let i = 1; i <= 3; i++) {
      await page.click('#panel-jd_parse button.run');
      const text = await waitState(page, '#result-jd_parse .state', 'error');
      assert.match(text, /^出错了：.*500/, `failure ${i}`);
      assert.equal(backend.seen('POST', '/v1/jd_parse').length, i);
      // The next click must meet a fresh answer, not this one.
      await page.evaluate(() => { document.querySelector('#result-jd_parse .state').className = 'state'; });
    }
    await page.click('#panel-jd_parse button.run');
    const paused = await waitState(page, '#result-jd_parse .state', 'error');
    assert.match(paused, /AI 服务暂停保护已启动.*将于 (\d+月\d+日 )?\d{2}:\d{2}:\d{2} 恢复/);
    assert.equal(backend.seen('POST', '/v1/jd_parse').length, 3, 'the open breaker sent nothing');
    await screenshots(page, 'step-breaker');

    const status = await program.json('/api/bridge/status');
    assert.equal(status.breaker_paused, true);
    assert.equal(status.breaker_failures, 3);
    await page.click('a[data-view="dashboard"]');
    await waitText(page, '#dash-breaker', '已暂停');
    assert.match(await page.textContent('#dash-breaker-sub'), /将于 (\d+月\d+日 )?\d{2}:\d{2}:\d{2} 恢复 · 连续失败 3 次/);
    await screenshots(page, 'dashboard-breaker');
    await context.close();
  });

  test('restart asks first, then the old process ends with 0 and a new one serves the page', async () => {
    const { page, context } = await openPage(browser, program, '#system');
    await page.waitForFunction(() => document.querySelector('#sys-version').textContent !== '—');
    const oldPid = program.child.pid;

    await page.click('#restart');
    await page.click('#confirm-cancel');
    assert.equal(program.child.exitCode, null, 'cancelled: still the same process');

    await page.click('#restart');
    await page.click('#confirm-ok');
    const { code } = await program.exited;
    assert.equal(code, 0);
    const pids = await eventually(() => { const p = instancesOf(program.appDir); return p.length ? p : null; }, 'the new instance', 90000);
    assert.ok(!pids.includes(oldPid));
    // The page finds the new instance and reloads itself.
    await waitState(page, '#restart-state', 'ok', 120000);
    assert.match(await page.textContent('#restart-state'), /已重启/);
    const status = await program.json('/api/bridge/status');
    assert.equal(status.breaker_paused, false, 'a new process starts with the breaker closed');
    await screenshots(page, 'system-restarted');
    await context.close();
  });

  test('when the program is gone the page says so instead of showing old figures as current', async () => {
    const { page, context } = await openPage(browser, program, '');
    await waitText(page, '#conn', '已连接');
    for (const pid of instancesOf(program.appDir)) process.kill(pid, 'SIGKILL');
    await waitText(page, '#conn', '未连接', 60000);
    assert.match(await waitState(page, '#dash-state', 'error', 60000), /无法连接到 Tarvelo/);
    assert.equal(await page.evaluate(() => document.querySelector('#dash-stats').classList.contains('stale')), true, 'the old figures are marked as old');
    await page.click('a[data-view="steps"]');
    await page.click('#tab-harness_check');
    await page.fill('#harness_check-opener', '您好');
    await page.click('#panel-harness_check button.run');
    assert.match(await waitState(page, '#result-harness_check .state', 'error'), /无法连接到 Tarvelo/);
    await screenshots(page, 'disconnected');
    await context.close();
  });
});

describe('the program view: settings files kept when damaged, the folders, starting with the desktop', { timeout: 600000 }, () => {
  const damaged = '{"provider": "deepseek", "model": "my-model",}';
  let program, browser;
  before(async () => {
    program = await new Program({ files: { 'config.json': damaged } }).start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test('a config.json that cannot be read is kept under its own name and the page says which', async () => {
    const kept = fs.readdirSync(program.appDir).filter((n) => n.startsWith('config.json.damaged-'));
    assert.equal(kept.length, 1, 'kept at start-up, before anything could be written');
    assert.match(kept[0], /^config\.json\.damaged-\d{8}-\d{6}$/);
    assert.equal(fs.readFileSync(program.file(kept[0]), 'utf8'), damaged, 'every byte kept');
    assert.equal(fs.existsSync(program.file('config.json')), false);

    const { page, context, errors } = await openPage(browser, program, '#settings');
    await page.waitForSelector('#damaged-notice', { state: 'visible' });
    assert.match(await page.textContent('#damaged-list'), new RegExp(`config\\.json → ${kept[0].replace(/\./g, '\\.')}`));
    assert.match(await page.textContent('#damaged-list'), new RegExp(program.appDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await screenshots(page, 'damaged-notice');
    await page.click('#damaged-dismiss');
    assert.equal(await page.isHidden('#damaged-notice'), true);
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#sys-data-dir').textContent !== '—');
    assert.equal(await page.isHidden('#damaged-notice'), true, 'dismissed for this session');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the program view links the third-party notices, which open in a tab of their own', async () => {
    fs.writeFileSync(program.file('third-party-notices.txt'), 'Tarvelo · 第三方组件声明\n组件：示例库 marker-notices\n');
    const { page, context, errors } = await openPage(browser, program, '#system');
    const link = page.locator('#view-system a[href="/third-party-notices.txt"]');
    assert.equal(await link.textContent(), '第三方组件声明和许可证');
    assert.equal(await link.isVisible(), true);
    await screenshots(page, 'system-notices');
    const [tab] = await Promise.all([context.waitForEvent('page'), link.click()]);
    await tab.waitForLoadState();
    assert.equal(new URL(tab.url()).pathname, '/third-party-notices.txt');
    assert.match(await tab.textContent('body'), /组件：示例库 marker-notices/);
    assert.deepEqual(errors, []);
    fs.rmSync(program.file('third-party-notices.txt'));
    await context.close();
  });

  test('the program view shows the folders, and the autostart setting adds and removes the entry', async () => {
    const { page, context } = await openPage(browser, program, '#system');
    await waitText(page, '#sys-data-dir', program.appDir);
    assert.equal(await page.textContent('#sys-resource-dir'), program.appDir);
    const entry = `${program.homeDir}/.config/autostart/tarvelo.desktop`;
    await page.waitForSelector('#autostart:not([disabled])');
    assert.equal(await page.isChecked('#autostart'), false, 'off by default');
    assert.equal(fs.existsSync(entry), false);

    await page.check('#autostart');
    assert.match(await waitState(page, '#autostart-state', 'ok'), /已设置/);
    const text = fs.readFileSync(entry, 'utf8');
    assert.match(text, /^\[Desktop Entry\]$/m);
    assert.ok(text.includes(`\nExec=${process.env.TARVELO_EXE || ''}`), text);
    assert.match(text, / --no-browser\n/);
    await screenshots(page, 'system-autostart');

    await page.reload();
    await page.waitForSelector('#autostart:not([disabled])');
    assert.equal(await page.isChecked('#autostart'), true, 'read back from the entry');
    await page.uncheck('#autostart');
    assert.match(await waitState(page, '#autostart-state', 'ok'), /已取消/);
    assert.equal(fs.existsSync(entry), false);
    await context.close();
  });
});
