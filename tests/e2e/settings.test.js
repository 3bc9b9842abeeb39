'use strict';
// Settings, the resume, the account and the page's own manners (labels,
// keyboard, no request to another origin), in Chromium against the program.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { gotoPage } = require('./support/browser');
const { fakeBackend } = require('./support/fake');
const { waitText, waitState } = require('./support/ui');

// A secret field is drawn as dots (without being a password field, so the
// browser's password manager leaves it alone), or in the clear when shown.
async function assertMasked(page, selector, masked, message) {
  const security = await page.$eval(selector, (e) => getComputedStyle(e).webkitTextSecurity);
  assert.equal(security === 'disc', masked, message || `${selector} masked: ${masked} (${security})`);
  assert.equal(await page.getAttribute(selector, 'type'), 'text');
  assert.equal(await page.getAttribute(selector, 'autocomplete'), 'off');
}

describe('settings, resume and account', { timeout: 600000 }, () => {
  let backend, program, browser;
  before(async () => {
    backend = await fakeBackend();
    program = await new Program({ api: backend.url }).start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.close();
  });

  test('nothing on the page moves when slow answers arrive, first-run hint included', async () => {
    for (const view of ['dashboard', 'settings', 'resume', 'logs', 'account', 'system']) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      // Every answer of the bridge comes late, as on a busy machine.
      await page.route('**/api/bridge/**', (route) => setTimeout(() => route.continue().catch(() => {}), 700));
      await page.addInitScript(() => {
        window.__shift = 0;
        new PerformanceObserver((l) => { for (const e of l.getEntries()) if (!e.hadRecentInput) window.__shift += e.value; })
          .observe({ type: 'layout-shift', buffered: true });
      });
      await gotoPage(page, program, `#${view}`);
      await page.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—' &&
        document.querySelector('#settings-form').dataset.loaded === '1' &&
        document.querySelectorAll('#send-windows li').length > 0);
      if (view === 'resume') await page.waitForFunction(() => !document.querySelector('#resume-state').classList.contains('loading'));
      if (view === 'logs') await page.waitForFunction(() => document.querySelector('#log-output').textContent !== '');
      await page.waitForFunction(() => !document.querySelector('main').classList.contains('booting'));
      // The first-run checklist (a backend is set here, so its first two items are done).
      if (view === 'dashboard') {
        assert.equal(await page.isVisible('#first-run-dash'), true);
        assert.deepEqual(await page.$$eval('#checklist li', (l) => l.map((i) => i.classList.contains('done'))), [true, true, false, false]);
      }
      // One more frame, so a shift caused by the last answer is counted.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const shift = await page.evaluate(() => window.__shift);
      assert.ok(shift < 0.01, `the ${view} view moved while loading (layout shift ${shift})`);
      await context.close();
    }
  });

  test('each provider preset shows its default model and address as placeholders', async () => {
    const { page, context } = await openPage(browser, program, '#settings');
    const presets = [
      ['deepseek', 'deepseek-chat', 'https://api.deepseek.com/v1'],
      ['zhipu', 'glm-4-plus', 'https://open.bigmodel.cn/api/paas/v4'],
      ['qwen', 'qwen-plus', 'https://dashscope.aliyuncs.com/compatible-mode/v1'],
      ['doubao', 'doubao-pro-32k', 'https://ark.cn-beijing.volces.com/api/v3'],
    ];
    for (const [provider, model, base] of presets) {
      await page.selectOption('#provider', provider);
      assert.match(await page.getAttribute('#model', 'placeholder'), new RegExp(model.replace(/[.]/g, '\\.')), provider);
      assert.match(await page.getAttribute('#api_base', 'placeholder'), new RegExp(base.replace(/[./]/g, '\\$&')), provider);
      assert.equal(await page.inputValue('#model'), '', 'a preset only suggests, it fills nothing in');
    }
    await page.selectOption('#provider', 'custom');
    assert.match(await page.textContent('#provider-hint'), /后端/);
    await context.close();
  });

  test('saved settings come back after a reload; secrets are masked and never in the file in clear', async () => {
    const { page, context, errors } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    assert.equal(await page.isVisible('#first-run-settings'), false, 'a backend is set (TARVELO_API): no first-run hint');

    await page.selectOption('#provider', 'qwen');
    await page.fill('#api_key', 'sk-e2e-QWEN-7781');
    await assertMasked(page, '#api_key', true, 'the key is masked while typed');
    await page.fill('#model', 'qwen-max');
    await page.selectOption('#platform', 'lagou');
    await page.fill('#daily_limit', '60');
    await page.check('#dry_run');
    await page.fill('#api_url', 'https://api.example.com');
    await page.fill('#backend_token', 'tok-e2e-BACK-9912');
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');

    const cfg = await program.json('/api/bridge/config');
    assert.equal(cfg.provider, 'qwen');
    assert.equal(cfg.api_key, 'sk-e2e-QWEN-7781');
    assert.equal(cfg.model, 'qwen-max');
    assert.equal(cfg.api_base, '');
    assert.equal(cfg.platform, 'lagou');
    assert.equal(cfg.daily_limit, 60);
    assert.deepEqual(cfg.time_windows, [['09:10', '10:10'], ['13:50', '14:50'], ['19:40', '20:40'], ['21:30', '22:30']],
      'the stored windows stay as they were');
    assert.equal(cfg.dry_run, true);
    assert.equal(cfg.api_url, 'https://api.example.com');
    assert.equal(cfg.token, 'tok-e2e-BACK-9912');
    const file = program.readFile('config.json');
    assert.ok(!file.includes('sk-e2e-QWEN-7781') && !file.includes('tok-e2e-BACK-9912'), 'secrets are stored protected');

    await page.reload();
    await page.waitForFunction(() => document.querySelector('#provider').value === 'qwen');
    assert.equal(await page.inputValue('#model'), 'qwen-max');
    assert.equal(await page.inputValue('#api_base'), '');
    assert.match(await page.getAttribute('#api_base', 'placeholder'), /dashscope/);
    assert.equal(await page.inputValue('#platform'), 'lagou');
    assert.equal(await page.inputValue('#daily_limit'), '60');
    assert.equal(await page.isChecked('#dry_run'), true);
    assert.equal(await page.inputValue('#api_url'), 'https://api.example.com');
    await assertMasked(page, '#api_key', true);
    assert.equal(await page.inputValue('#api_key'), 'sk-e2e-QWEN-7781');
    await page.click('#toggle_key');
    await assertMasked(page, '#api_key', false, 'shown on request');
    assert.equal(await page.getAttribute('#toggle_key', 'aria-pressed'), 'true');
    await page.click('#toggle_key');
    await assertMasked(page, '#api_key', true);
    // No field of the page is a password field the browser would offer to save.
    assert.equal(await page.locator('input[type=password]').count(), 0);
    assert.equal(await page.isVisible('#first-run-settings'), false, 'a provider key is set: no first-run hint');
    await screenshots(page, 'settings');

    // A key the page does not know survives a save from the page.
    await program.fetch(`/api/bridge/save-setting`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ key: 'favourite', value: [1, 2] }) });
    await page.fill('#model', 'qwen-turbo');
    const [save] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/bridge/config') && r.method() === 'POST'),
      page.click('#save_settings'),
    ]);
    await waitState(page, '#settings-state', 'ok');
    assert.equal(save.headers()['content-type'], 'application/json');
    const sent = JSON.parse(save.postData());
    assert.ok(!('api_key' in sent) && !('token' in sent), 'unchanged secrets are not sent again');
    assert.ok(!('time_windows' in sent), 'the page does not write the windows');
    const after = await program.json('/api/bridge/config');
    assert.deepEqual(after.favourite, [1, 2]);
    assert.equal(after.model, 'qwen-turbo');
    assert.equal(after.api_key, 'sk-e2e-QWEN-7781');

    // Emptying the field removes the key.
    await page.fill('#backend_token', '');
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');
    assert.equal((await program.json('/api/bridge/config')).token, '');
    assert.equal((await program.json('/api/bridge/config')).api_key, 'sk-e2e-QWEN-7781');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a key the program cannot read back (sealed under another account) survives a save from the page', async () => {
    const sealed = 'protected:v1:' + Buffer.from('sealed elsewhere').toString('base64');
    const other = await new Program({ api: backend.url, files: { 'config.json': JSON.stringify({ provider: 'deepseek', api_key: sealed }, null, 2) } }).start();
    try {
      const { page, context } = await openPage(browser, other, '#settings');
      await page.waitForFunction(() => document.querySelector('#provider').value === 'deepseek');
      assert.equal(await page.inputValue('#api_key'), '', 'it reads as empty');
      await page.fill('#model', 'deepseek-reasoner');
      await page.click('#save_settings');
      await waitState(page, '#settings-state', 'ok');
      const file = JSON.parse(other.readFile('config.json'));
      assert.equal(file.model, 'deepseek-reasoner');
      assert.equal(file.api_key, sealed, 'the sealed key is still there');
      await context.close();
    } finally {
      await other.stop();
    }
  });

  test('the site list is the profiles the program found, a user\'s own among them and said to be so', async () => {
    const { page, context } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    const shipped = JSON.parse(fs.readFileSync(program.file('core/sites/boss.json'), 'utf8'));
    fs.mkdirSync(program.file('sites'), { recursive: true });
    fs.writeFileSync(program.file('sites/mysite.json'), JSON.stringify({ ...shipped, site: 'mysite', name: '我的招聘站' }));
    fs.writeFileSync(program.file('sites/lagou.json'), JSON.stringify({ ...shipped, site: 'lagou', name: '拉勾（我改过）' }));
    fs.writeFileSync(program.file('sites/broken.json'), '{"format": 1');
    try {
      await page.click('#reload_settings');
      await waitState(page, '#settings-state', 'ok');
      const options = await page.$$eval('#platform option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.deepEqual(options.map((o) => o[0]), ['', '51job', 'boss', 'broken', 'lagou', 'liepin', 'mysite', 'zhilian']);
      const label = Object.fromEntries(options);
      assert.equal(label.boss, 'BOSS直聘');
      assert.equal(label.mysite, '我的招聘站（你自己的配置）');
      assert.equal(label.lagou, '拉勾（我改过）（使用你自己的配置，替代程序自带的）');
      assert.equal(label.broken, 'broken（站点配置有误）');
      assert.match(await page.textContent('#sites-folder'), /sites$/);
    } finally {
      for (const f of ['mysite', 'lagou', 'broken']) fs.rmSync(program.file(`sites/${f}.json`));
    }
    await context.close();
  });

  test('a setting the page cannot accept is refused on the page and nothing is stored', async () => {
    const { page, context } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    const before = program.readFile('config.json');
    const cases = [
      ['#daily_limit', '-3', /每日上限/],
      ['#daily_limit', '2.5', /每日上限/],
    ];
    for (const [selector, value, message] of cases) {
      await page.click('#reload_settings');
      await waitState(page, '#settings-state', 'ok');
      await page.fill(selector, value);
      await page.click('#save_settings');
      const text = await waitState(page, '#settings-state', 'error');
      assert.match(text, message, `${selector} = ${value}`);
    }
    assert.equal(program.readFile('config.json'), before);
    await context.close();
  });

  test('the sending windows are the program\'s own, shown read-only with the next one; the stored value is kept', async () => {
    // Windows stored by an older page: the program does not use them, so the page does not show them as if it did.
    const stored = [['07:00', '08:00'], ['12:00', '12:30']];
    await program.fetch('/api/bridge/config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ time_windows: stored }) });
    const { page, context, errors } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1' &&
      document.querySelectorAll('#send-windows li').length > 0);
    const group = page.locator('[aria-labelledby="windows-label"][role="group"]');
    assert.equal(await group.locator('input, select, textarea, button').count(), 0, 'nothing to edit');
    assert.equal(await page.locator('#add_window, #windows').count(), 0, 'the old editor is gone');

    const status = await program.json('/api/bridge/status');
    const shown = await page.$$eval('#send-windows li', (lis) => lis.map((li) => li.dataset.start));
    assert.deepEqual(shown, status.send_windows.windows.map((w) => w.start));
    assert.deepEqual(shown, ['09:10', '13:50', '19:40', '21:30']);
    const text = await page.textContent('#view-settings [role="group"][aria-labelledby="windows-label"]');
    assert.ok(text.includes('每个窗口开始时间随机偏移 ±30 分钟，持续 1 小时'), text);
    assert.ok(text.includes('实际在 08:40–09:40 之间开始，最晚 10:40 结束'), text);
    assert.ok(!text.includes('07:00') && !text.includes('12:30'), 'the stored windows are not shown');
    // The next window is marked, as the program reports it (it may move on between the readings).
    const next = await page.$$eval('#send-windows li', (lis) => lis.filter((li) => li.querySelector('.badge.good')).map((li) => li.dataset.start));
    const now = (await program.json('/api/bridge/status')).next_window;
    if (now === '明天') {
      assert.deepEqual(next, []);
      assert.match(await page.textContent('#send-windows li:first-child'), /明天的第一个/);
    } else {
      assert.ok([status.next_window, now].includes(next[0]) && next.length === 1, `${next} vs ${now}`);
    }
    await screenshots(page, 'settings-windows');

    // Saving the settings leaves the stored value as it was.
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');
    assert.deepEqual((await program.json('/api/bridge/config')).time_windows, stored);
    assert.deepEqual(errors, []);
    await context.close();
    await program.fetch('/api/bridge/config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ time_windows: [['09:10', '10:10'], ['13:50', '14:50'], ['19:40', '20:40'], ['21:30', '22:30']] }) });
  });

  test('the resume is saved through the vault, read back, and never written to config.json', async () => {
    const { page, context } = await openPage(browser, program, '#resume');
    await waitState(page, '#resume-state', 'empty');
    const resume = '张三\n五年后端开发经验，熟悉 Go 与 PostgreSQL。\nmarker-RESUME-e2e-4471';
    await page.fill('#resume_text', resume);
    await page.click('#save_resume');
    await waitState(page, '#resume-state', 'ok');
    const cfgText = program.readFile('config.json');
    assert.ok(!cfgText.includes('marker-RESUME-e2e-4471'), 'the clear resume is not in config.json');
    assert.equal(JSON.parse(cfgText).resume_text, 'encrypted');
    assert.ok(!fs.readFileSync(program.file('.resume_encrypted')).includes('marker-RESUME-e2e-4471'), 'the vault holds it encrypted');
    assert.deepEqual(await program.json('/api/bridge/resume'), { text: resume });

    await page.reload();
    await page.waitForFunction((t) => document.querySelector('#resume_text').value === t, resume);
    assert.match(await page.textContent('#resume_count'), /\d+ 个字/);
    await screenshots(page, 'resume');
    await context.close();
  });

  test('the account is saved, shown masked, and cleared after a confirmation', async () => {
    const { page, context } = await openPage(browser, program, '#account');
    await waitState(page, '#auth-state', 'empty');
    await page.fill('#auth_email', 'zhang@example.com');
    await page.fill('#auth_token', 'acct-TOKEN-e2e-5532');
    await page.click('#save_auth');
    const shown = await waitState(page, '#auth-state', 'ok');
    assert.match(shown, /^已保存：zhang@example\.com/, 'nothing was checked: saved, not signed in');
    assert.ok(!shown.includes('已登录'));
    assert.ok(!shown.includes('acct-TOKEN-e2e-5532'), 'the token is masked');
    assert.equal(await page.inputValue('#auth_token'), '', 'the typed token is not left in the field');
    assert.ok(!program.readFile('config.json').includes('acct-TOKEN-e2e-5532'));
    assert.deepEqual(await program.json('/api/bridge/auth'), { email: 'zhang@example.com', token: 'acct-TOKEN-e2e-5532' });
    await screenshots(page, 'account');

    // Cancelling keeps the account; confirming clears it.
    await page.click('#clear_auth');
    await page.click('#confirm-cancel');
    assert.deepEqual(await program.json('/api/bridge/auth'), { email: 'zhang@example.com', token: 'acct-TOKEN-e2e-5532' });
    await page.click('#clear_auth');
    await screenshots(page, 'confirm-dialog');
    await page.click('#confirm-ok');
    await waitState(page, '#auth-state', 'empty');
    assert.deepEqual(await program.json('/api/bridge/auth'), {});
    const cfg = JSON.parse(program.readFile('config.json'));
    assert.ok(!('auth_email' in cfg) && !('auth_token' in cfg));

    await page.fill('#auth_email', 'only@example.com');
    await page.click('#save_auth');
    assert.match(await waitState(page, '#auth-state', 'error'), /邮箱和令牌/);
    await context.close();
  });

  test('every field has a label, focus is visible, the views work from the keyboard, and nothing leaves the origin', async () => {
    const { page, context, requests, errors } = await openPage(browser, program, '');
    await page.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
    const unlabelled = await page.$$eval('input, select, textarea', (els) => els
      .filter((e) => e.type !== 'hidden' && !e.classList.contains('sr-only'))
      .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.getAttribute('aria-labelledby'))
      .map((e) => e.id || e.outerHTML.slice(0, 80)));
    assert.deepEqual(unlabelled, []);

    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip-link');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '概览');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, 'none', 'the focused link shows a visible outline');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#view-settings').classList.contains('active'));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '设置', 'focus moves to the view heading');

    // The step tabs follow the arrow keys.
    await gotoPage(page, program, `#steps`);
    await page.focus('#tab-flash_screen');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-jd_parse');
    assert.equal(await page.isVisible('#panel-jd_parse'), true);
    await page.keyboard.press('End');
    assert.equal(await page.isVisible('#panel-generate_resume'), true);

    // No request to any other origin, across every view.
    for (const v of ['dashboard', 'settings', 'resume', 'steps', 'job', 'logs', 'account', 'system']) await gotoPage(page, program, `#${v}`);
    const foreign = requests.filter((u) => !u.startsWith(program.url + '/') && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
