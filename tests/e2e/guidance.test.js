'use strict';
// What a job seeker meets on the page: no step without a resume, the pause
// that a fixed setting ends, settings that do what they say, other providers
// and a connection test, JSON mode, errors in Chinese, progress and cancel for
// the whole job, the log of what ran, a restart that opens no second tab, the
// program's version, and the page that arrives compressed once per change.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const zlib = require('node:zlib');
const { Program, eventually, instancesOf } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { gotoPage } = require('./support/browser');
const { fakeBackend, fakeProvider, chatReply } = require('./support/fake');
const { waitState, waitText } = require('./support/ui');

const JD = '职位：数据工程师\n要求：三年以上 Spark 与 SQL 经验。';
const RESUME = '李四，四年数据开发，熟悉 Spark、Flink 与 SQL。';

async function post(program, route, body) {
  const r = await program.fetch(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) });
  return r.json();
}

describe('the page as a job seeker meets it', { timeout: 900000 }, () => {
  let backend, provider, program, browser;
  before(async () => {
    backend = await fakeBackend();
    provider = await fakeProvider();
    program = await new Program({ api: backend.url }).start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.close();
    await provider?.close();
  });

  test('steps that need the resume, and the whole job, refuse to start without one and point to 我的简历', async () => {
    backend.clear();
    const { page, context, errors } = await openPage(browser, program, '#steps');
    await page.click('#tab-semantic_bridge');
    await page.fill('#semantic_bridge-jd_parsed', '{"core_skills": []}');
    await page.click('#panel-semantic_bridge button.run');
    assert.match(await waitState(page, '#result-semantic_bridge .state', 'error'), /还没有保存简历/);
    assert.equal(await page.locator('#result-semantic_bridge .state a.to-resume').getAttribute('href'), '#resume');
    // P1 with an empty card.
    await page.click('#tab-flash_screen');
    await page.click('#panel-flash_screen button.run');
    assert.match(await waitState(page, '#result-flash_screen .state', 'error'), /至少填写一项职位卡片信息/);

    await gotoPage(page, program, `#job`);
    await page.fill('#job-jd', JD);
    await page.click('#job-run');
    assert.match(await waitState(page, '#job-result .state', 'error'), /整份职位要用你的简历/);
    await screenshots(page, 'job-no-resume');
    await page.click('#job-result .state a.to-resume');
    await page.waitForFunction(() => document.querySelector('#view-resume').classList.contains('active'));
    assert.equal(backend.requests.filter((r) => r.method === 'POST').length, 0, 'no step was sent');
    // The bridge refuses too, for any other client.
    const r = await post(program, '/api/bridge/process-job', { jd_text: JD });
    assert.match(r.error, /还没有简历/);
    assert.deepEqual(errors, []);
    await context.close();
    await post(program, '/api/bridge/save-setting', { key: 'resume_text', value: RESUME });
  });

  test('a wrong key is told in Chinese with the provider\'s words; fixing it in 设置 ends the pause at once', async () => {
    provider.on('POST', '/v1/chat/completions', (req) => (req.headers.authorization === 'Bearer sk-right'
      ? chatReply({ core_skills: [], important_skills: [], bonus_skills: [], tools: ['Spark'], summary: '数据' })
      : { status: 401, json: { error: { message: 'Authentication Fails, Your api key: ****rong is invalid', type: 'authentication_error' } } }));
    const { page, context } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    await page.selectOption('#provider', 'deepseek');
    await page.fill('#api_key', 'sk-wrong');
    await page.fill('#api_base', `${provider.url}/v1`);
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');

    await gotoPage(page, program, `#steps`);
    await page.click('#tab-jd_parse');
    await page.fill('#jd_parse-jd_text', JD);
    for (let i = 1; i <= 3; i++) {
      await page.evaluate(() => { document.querySelector('#result-jd_parse .state').className = 'state'; });
      await page.click('#panel-jd_parse button.run');
      const text = await waitState(page, '#result-jd_parse .state', 'error');
      assert.match(text, /^出错了：DeepSeek 拒绝了 API 密钥（HTTP 401）：请到“设置”检查密钥/, `failure ${i}`);
      assert.match(text, /服务商的说明：Authentication Fails/);
    }
    // The technical detail, one click away.
    const tech = page.locator('#result-jd_parse details.tech');
    assert.equal(await tech.isVisible(), true);
    await tech.locator('summary').click();
    assert.match(await tech.locator('pre').textContent(), /HTTP 401.*chat\/completions/);
    await screenshots(page, 'step-error-401');
    await page.evaluate(() => { document.querySelector('#result-jd_parse .state').className = 'state'; });
    await page.click('#panel-jd_parse button.run');
    assert.match(await waitState(page, '#result-jd_parse .state', 'error'), /AI 服务暂停保护已启动/);
    assert.equal((await program.json('/api/bridge/status')).breaker_paused, true);

    await page.click('a[data-view="dashboard"]');
    await waitText(page, '#dash-breaker', '已暂停');
    assert.equal(await page.textContent('#dash-breaker-card .k'), 'AI 服务暂停保护');
    assert.equal(await page.isVisible('#breaker-reset'), true);
    await screenshots(page, 'dashboard-paused');

    // The right key, saved: the pause ends, the step runs.
    await page.click('a[data-view="settings"]');
    await page.fill('#api_key', 'sk-right');
    await page.click('#save_settings');
    assert.match(await waitState(page, '#settings-state', 'ok'), /暂停保护已解除/);
    const s = await program.json('/api/bridge/status');
    assert.equal(s.breaker_paused, false);
    assert.equal(s.breaker_failures, 0);
    await page.click('a[data-view="steps"]');
    await page.click('#panel-jd_parse button.run');
    await waitState(page, '#result-jd_parse .state', 'ok');

    // The dashboard's button ends a pause too.
    provider.on('POST', '/v1/chat/completions', { status: 503, json: { error: 'overloaded' } });
    for (let i = 0; i < 3; i++) await post(program, '/api/bridge/pipeline-step', { step: 'jd_parse', data: JSON.stringify({ jd_text: 'x' }) });
    assert.equal((await program.json('/api/bridge/status')).breaker_paused, true);
    await page.click('a[data-view="dashboard"]');
    await page.click('#dash-refresh');
    await waitText(page, '#dash-breaker', '已暂停');
    await page.click('#breaker-reset');
    await waitText(page, '#dash-breaker', '正常');
    assert.equal((await program.json('/api/bridge/status')).breaker_paused, false);
    assert.equal(await page.isVisible('#breaker-reset'), false);
    await context.close();
    await post(program, '/api/bridge/config', { provider: 'custom', api_key: '', api_base: '' });
  });

  test('another compatible service and a local model are named on the page and tested in one click', async () => {
    provider.clear();
    provider.on('POST', '/v1/chat/completions', chatReply('你好'));
    const { page, context } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');

    await page.selectOption('#provider', 'other');
    assert.equal(await page.isVisible('#provider_name'), true);
    await page.fill('#provider_name', 'moonshot');
    await page.fill('#api_key', 'sk-moon');
    await page.fill('#model', 'moonshot-v1-8k');
    await page.fill('#api_base', `${provider.url}/v1`);
    await page.click('#test_provider');
    assert.match(await waitState(page, '#test-state', 'ok'), /连接成功：moonshot-v1-8k 回答了“你好”/);
    const tried = provider.seen('POST', '/v1/chat/completions').at(-1);
    assert.equal(tried.headers.authorization, 'Bearer sk-moon');
    assert.equal(tried.json.messages.length, 1);
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');
    let cfg = await program.json('/api/bridge/config');
    assert.equal(cfg.provider, 'moonshot');
    assert.equal(cfg.model, 'moonshot-v1-8k');
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#provider').value === 'other');
    assert.equal(await page.inputValue('#provider_name'), 'moonshot');
    await screenshots(page, 'settings-other-service');

    // A failing test says why, in Chinese.
    provider.on('POST', '/v1/chat/completions', { status: 404, json: { error: { message: 'model not found' } } });
    await page.click('#test_provider');
    assert.match(await waitState(page, '#test-state', 'error'), /moonshot 找不到这个地址或模型（HTTP 404）.*model not found/);

    // A local model: no key; the address of this computer may be plain http.
    provider.on('POST', '/v1/chat/completions', chatReply('你好'));
    await page.selectOption('#provider', 'local');
    assert.equal(await page.inputValue('#api_key'), '', 'the previous service\'s key is not carried over');
    assert.equal(await page.inputValue('#api_base'), '', 'nor its address');
    assert.match(await page.getAttribute('#api_base', 'placeholder'), /127\.0\.0\.1:11434\/v1/);
    await page.fill('#model', 'qwen2.5:7b');
    await page.fill('#api_base', `${provider.url}/v1`);
    await page.click('#test_provider');
    assert.match(await waitState(page, '#test-state', 'ok'), /连接成功/);
    assert.equal(provider.seen('POST', '/v1/chat/completions').at(-1).headers.authorization, undefined);
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');
    cfg = await program.json('/api/bridge/config');
    assert.equal(cfg.provider, 'local');
    assert.equal(cfg.api_key, '', 'the old key was not kept for the new service');
    await screenshots(page, 'settings-local-model');

    // A preset change asks for the new provider's key and takes its default address.
    await page.selectOption('#provider', 'zhipu');
    assert.equal(await page.inputValue('#api_key'), '');
    assert.equal(await page.inputValue('#api_base'), '');
    assert.match(await page.getAttribute('#api_key', 'placeholder'), /智谱 AI/);
    assert.match(await page.textContent('#settings-state'), /请填写它的 API 密钥/);
    // An address that would carry the resume in the clear is refused on the page.
    await page.fill('#api_key', 'k');
    await page.fill('#api_base', 'http://models.example.invalid/v1');
    await page.click('#save_settings');
    assert.match(await waitState(page, '#settings-state', 'error'), /要以 https:\/\/ 开头/);
    await context.close();
    await post(program, '/api/bridge/config', { provider: 'custom', api_key: '', api_base: '', model: '' });
  });

  test('a reply in a Markdown code fence is named, and JSON mode is one click away', async () => {
    provider.clear();
    provider.on('POST', '/v1/chat/completions', chatReply('```json\n{"level": "HIGH", "reason": "匹配"}\n```'));
    await post(program, '/api/bridge/config', { provider: 'deepseek', api_key: 'sk-x', model: 'm', api_base: `${provider.url}/v1` });
    const { page, context } = await openPage(browser, program, '#steps');
    await page.waitForFunction(() => document.querySelector('#provider').value === 'deepseek');
    await page.fill('#flash_screen-card_fields-title', '数据工程师');
    await page.click('#panel-flash_screen button.run');
    await waitState(page, '#result-flash_screen .state', 'error');
    assert.match(await page.textContent('#result-flash_screen .content-notice'), /Markdown 代码块/);
    assert.equal(provider.seen('POST', '/v1/chat/completions').at(-1).json.response_format, undefined, 'off by default');
    await screenshots(page, 'step-fenced-json');
    await page.click('#result-flash_screen button.json-mode-on');
    await eventually(async () => (await program.json('/api/bridge/config')).json_mode === true, 'JSON mode on');
    provider.on('POST', '/v1/chat/completions', chatReply({ level: 'HIGH', reason: '匹配' }));
    await page.click('#panel-flash_screen button.run');
    await waitState(page, '#result-flash_screen .state', 'ok');
    assert.deepEqual(provider.seen('POST', '/v1/chat/completions').at(-1).json.response_format, { type: 'json_object' });
    await context.close();
    await post(program, '/api/bridge/config', { provider: 'custom', api_key: '', api_base: '', model: '', json_mode: false });
  });

  test('the whole job shows which step runs, can be cancelled, and shows every verdict with the opener to edit and renew', async () => {
    backend.clear();
    backend.on('POST', '/v1/flash_screen', { json: { level: 'HIGH', reason: '经验相符' } })
      .on('POST', '/v1/jd_parse', { json: { core_skills: [{ name: 'Spark', required: true, weight: 8 }], important_skills: [], bonus_skills: [], tools: [], summary: '数据' } })
      .on('POST', '/v1/semantic_bridge', { delayMs: 4000, json: { match_score: 76, skip: false, matched_skills: [], gap_skills: [], highlight_points: ['四年 Spark'] } })
      .on('POST', '/v1/generate_opener', { json: { opener: '您好，我做了四年数据开发。' } })
      .on('POST', '/v1/harness_check', [{ json: { passed: false, score: 62, issues: ['太笼统'], suggestion: '具体些' } },
        { json: { passed: true, score: 88, issues: ['可以更短'] } }]);
    const { page, context } = await openPage(browser, program, '#job');
    await page.fill('#job-jd', JD);
    await page.click('#job-run');
    await waitText(page, '#job-steps li.now', 'P3 匹配简历');
    assert.match(await page.textContent('#job-result .state'), /正在运行 P3 匹配简历（共 5 步）/);
    assert.equal(await page.isVisible('#job-cancel'), true);
    await screenshots(page, 'job-progress');
    await page.click('#job-cancel');
    assert.match(await waitState(page, '#job-result .state', 'error'), /^已取消/);
    assert.equal(backend.seen('POST', '/v1/generate_opener').length, 0, 'the job stopped before P4');
    assert.equal(await page.isVisible('#job-cancel'), false);

    backend.on('POST', '/v1/semantic_bridge', { json: { match_score: 76, skip: false, matched_skills: [], gap_skills: [], highlight_points: ['四年 Spark'] } });
    await page.click('#job-run');
    assert.match(await waitState(page, '#job-result .state', 'ok'), /通过检查/);
    const verdicts = await page.textContent('#job-result .verdicts');
    for (const s of ['P1 快速筛选', '高匹配', '经验相符', 'P3 简历匹配度', '76 分', 'P5 开场白检查', '通过 · 88 分', '第 2 次检查', '可以更短'])
      assert.ok(verdicts.includes(s), `${s} in ${verdicts}`);
    assert.equal(await page.inputValue('#job-opener'), '您好，我做了四年数据开发。');
    await page.fill('#job-opener', '您好，我改过的开场白。');
    await screenshots(page, 'job-result');

    // 换一个, with the user's own instruction.
    backend.on('POST', '/v1/generate_opener', { json: { opener: '您好，更口语的新开场白。' } });
    backend.on('POST', '/v1/harness_check', { json: { passed: true, score: 90, issues: [] } });
    await page.fill('#job-instruction', '更口语一些');
    await page.click('#job-regenerate');
    await page.waitForFunction(() => document.querySelector('#job-opener').value === '您好，更口语的新开场白。');
    assert.match(await page.textContent('#job-result .out .state'), /已换成新的开场白：P5 检查通过，90 分/);
    const rewrite = backend.seen('POST', '/v1/generate_opener').at(-1).json;
    assert.equal(rewrite.feedback, '更口语一些');
    assert.deepEqual(rewrite.material.highlight_points, ['四年 Spark']);

    // A new run clears the old result at once.
    backend.on('POST', '/v1/semantic_bridge', { delayMs: 3000, json: { match_score: 70, skip: true, skip_reason: '缺少 Flink' } });
    await page.click('#job-run');
    await page.waitForFunction(() => document.querySelector('#job-result .out').textContent === '');
    assert.equal(await page.locator('#job-opener').count(), 0);
    assert.match(await waitState(page, '#job-result .state', 'ok'), /建议跳过/);
    await context.close();
  });

  test('the log view tells, in Chinese, each whole job and reading and every route that failed', async () => {
    backend.on('GET', '/v1/notjson', { body: '<html>oops</html>', type: 'text/html' });
    await post(program, '/api/bridge/call-api', { method: 'GET', endpoint: '/v1/notjson' });
    await post(program, '/api/bridge/read-job', {});
    const { page, context } = await openPage(browser, program, '#logs');
    await waitState(page, '#log-state', 'ok');
    const log = await page.textContent('#log-output');
    assert.match(log, /\[Tarvelo\] 开始处理整份职位（职位描述 \d+ 个字）/);
    assert.match(log, /\[Tarvelo\] 整份职位处理结束：已取消/);
    assert.match(log, /\[Tarvelo\] 整份职位处理结束：开场白已通过检查，用时 \d+ 秒/);
    assert.match(log, /\[Tarvelo\] 请求失败 POST \/api\/bridge\/call-api（500）：Tarvelo 后端的回答不是 JSON/);
    assert.match(log, /\[Tarvelo\] 开始读取职位描述/);
    assert.match(log, /\[Tarvelo\] 读取职位描述失败：/);
    assert.ok(!log.includes(RESUME) && !log.includes('sk-right'), 'no resume and no key in the log');
    await context.close();
  });

  test('the dashboard shows both daily limits, which backend is used, and the program\'s version', async () => {
    await post(program, '/api/bridge/config', { daily_limit: 10 });
    const { page, context } = await openPage(browser, program, '');
    await waitText(page, '#dash-limit', '10');
    assert.equal(await page.textContent('#dash-limit-sub'), '你的设置 10 条 · 程序最多 85 条');
    assert.equal(await page.textContent('#dash-road'), `经 Tarvelo 后端 ${new URL(backend.url).host}（来自环境变量 TARVELO_API）`);
    assert.equal(await page.textContent('#dash-version'), 'v2.2.2');
    await screenshots(page, 'dashboard-limits');
    await context.close();
    await post(program, '/api/bridge/config', { daily_limit: 85 });

    // Without TARVELO_API the saved backend address is the backend.
    const other = await fakeBackend();
    other.on('POST', '/v1/jd_parse', { json: { summary: '来自设置里的后端' } });
    const second = await new Program({}).start();
    try {
      const { page: p2, context: c2 } = await openPage(browser, second, '');
      await waitText(p2, '#dash-road', 'AI 步骤不会运行');
      await p2.goto(`${second.url}/#settings`);
      await p2.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
      await p2.selectOption('#provider', 'custom');
      await p2.fill('#api_url', other.url);
      await p2.click('#save_settings');
      await waitState(p2, '#settings-state', 'ok');
      const r = await post(second, '/api/bridge/pipeline-step', { step: 'jd_parse', data: JSON.stringify({ jd_text: 'x' }) });
      assert.deepEqual(r, { summary: '来自设置里的后端' });
      await p2.goto(`${second.url}/#dashboard`);
      await waitText(p2, '#dash-road', '来自设置里的后端地址');
      await c2.close();
    } finally {
      await second.stop();
      await other.close();
    }
  });

  test('the page arrives compressed, made once per change of the file and still read at every request', async () => {
    const get = () => new Promise((resolve, reject) => {
      http.get(`${program.url}/`, { headers: { 'Accept-Encoding': 'gzip, deflate, br', 'X-Tarvelo-Token': program.token } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ headers: res.headers, body: Buffer.concat(chunks) }));
      }).on('error', reject);
    });
    const a = await get();
    assert.equal(a.headers['content-encoding'], 'gzip');
    assert.equal(zlib.gunzipSync(a.body).toString('utf8'), program.readFile('tray/tarvelo.html'));
    const changed = program.readFile('tray/tarvelo.html').replace('</body>', '<!-- changed -->\n</body>');
    fs.writeFileSync(program.file('tray/tarvelo.html'), changed);
    const b = await get();
    assert.equal(zlib.gunzipSync(b.body).toString('utf8'), changed, 'a changed page is served at once');
  });

  test('a restart keeps the page that asked for it: the new instance opens no second tab', async () => {
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvelo-e2e-bin-'));
    const opened = path.join(bin, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${opened}"\n`, { mode: 0o755 });
    const p = await new Program({ browser: true, env: { PATH: `${bin}:${process.env.PATH}` } }).start();
    try {
      await eventually(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim().split('\n').length === 1, 'the page opened at the start');
      const before = instancesOf(p.appDir);
      await post(p, '/api/bridge/restart', {});
      await eventually(() => { const now = instancesOf(p.appDir); return now.length && !now.some((x) => before.includes(x)); }, 'the new instance', 90000);
      await p.waitReady();
      await eventually(() => (p.readFile('tarvelo.log').match(/Tarvelo v2\.2\.2 启动/g) || []).length === 2, 'the second start in the log');
      await new Promise((r) => setTimeout(r, 1500));  // an open would have happened by now
      // One opening, through the launcher file that leads to an address with
      // a one-time code (never the token).
      const lines = fs.readFileSync(opened, 'utf8').trim().split('\n');
      assert.equal(lines.length, 1, lines.join('\n'));
      assert.match(lines[0], /^file:\/\//);
      const launcher = fs.readFileSync(decodeURIComponent(lines[0].slice(7)), 'utf8');
      assert.ok(launcher.includes(`${p.url}/?code=`), launcher);
      assert.ok(!launcher.includes(p.token), launcher);
    } finally {
      await p.stop();
      fs.rmSync(bin, { recursive: true, force: true });
    }
  });

  test('dark mode follows the system', async () => {
    const { page, context } = await openPage(browser, program, '', { colorScheme: 'dark' });
    await page.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(15, 20, 28)');
    await screenshots(page, 'dashboard-dark');
    await gotoPage(page, program, `#settings`);
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    await screenshots(page, 'settings-dark');
    await context.close();
  });
});
