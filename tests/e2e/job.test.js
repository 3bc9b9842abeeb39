'use strict';
// The whole job in one call, and reading the job description off the screen.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, eventually } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { fakeBackend } = require('./support/fake');
const { waitState, waitText } = require('./support/ui');

const STORED_RESUME = '王五，八年 Python 与 Go 后端开发。';
const JD = '职位：后端工程师\n要求：五年以上 Go 开发，熟悉 PostgreSQL 和 Kubernetes。';
const PARSE = { core_skills: [{ name: 'Go', required: true, weight: 9 }], important_skills: [], bonus_skills: [], tools: ['Kubernetes'], summary: 'Go 后端' };
const BRIDGE = { matched_skills: [{ skill: 'Go', evidence: '八年 Go' }], gap_skills: ['Kubernetes'], match_score: 82, skip: false, skip_reason: '', highlight_points: ['八年后端经验'] };
const OPENER = '您好，我做了八年后端，Go 是主力语言。贵司看重 Go 与 PostgreSQL，这正是我最熟的两项。期待和您聊聊，简历附上供参考。';

describe('the whole job and the screen reader', { timeout: 600000 }, () => {
  let backend, program, browser;
  before(async () => {
    backend = await fakeBackend();
    backend.on('POST', '/v1/flash_screen', { json: { level: 'HIGH', reason: '匹配' } })
      .on('POST', '/v1/jd_parse', { json: PARSE })
      .on('POST', '/v1/semantic_bridge', { json: BRIDGE })
      .on('POST', '/v1/generate_opener', { json: { opener: OPENER, version: 2 } })
      .on('POST', '/v1/harness_check', { json: { passed: true, score: 93, issues: [], suggestion: '' } });
    program = await new Program({ api: backend.url }).start();
    await program.fetch(`/api/bridge/save-setting`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: 'resume_text', value: STORED_RESUME }) });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.close();
  });

  test('a job that passes shows the opener with the parse and the match', async () => {
    const { page, context, errors } = await openPage(browser, program, '#job', { permissions: ['clipboard-read', 'clipboard-write'] });
    // Nothing to work on yet: asked for on the page.
    await page.click('#job-run');
    assert.match(await waitState(page, '#job-result .state', 'error'), /职位描述/);
    assert.equal(backend.seen('POST', '/v1/jd_parse').length, 0);

    await page.fill('#job-jd', JD);
    await page.click('text=职位卡片信息（可选');
    await page.fill('#job-card-title', '后端工程师');
    await page.fill('#job-card-salary', '30-45K');
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/bridge/process-job')),
      page.click('#job-run'),
    ]);
    assert.equal(req.headers()['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(req.postData()), { jd_text: JD, card_fields: { title: '后端工程师', salary: '30-45K' } });
    assert.match(await waitState(page, '#job-result .state', 'ok'), /通过检查/);
    assert.equal(await page.textContent('#job-result .opener'), OPENER);
    assert.equal(await page.textContent('#job-result .match-score'), '82');
    const out = await page.textContent('#job-result .out');
    for (const s of ['可以投递', '简历匹配（P3）', '职位解析（P2）', 'Kubernetes', '八年后端经验', 'Go 后端']) assert.ok(out.includes(s), s);
    assert.deepEqual(backend.seen('POST', '/v1/flash_screen').at(-1).json.fields, { title: '后端工程师', salary: '30-45K' });
    assert.equal(backend.seen('POST', '/v1/semantic_bridge').at(-1).json.resume, STORED_RESUME, 'the stored resume stood in');
    await page.click('#job-result button.copy');
    await page.waitForFunction((t) => navigator.clipboard.readText().then((c) => c === t), OPENER);
    await screenshots(page, 'job-go');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a job that P1 screens out shows the skip and its reason; another resume can be given', async () => {
    backend.on('POST', '/v1/flash_screen', { json: { level: 'LOW', reason: '经验要求超出五年以上' } });
    const { page, context } = await openPage(browser, program, '#job');
    await page.fill('#job-jd', JD);
    await page.click('text=使用另一份简历');
    await page.fill('#job-resume', '临时简历：应届生');
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/bridge/process-job')),
      page.click('#job-run'),
    ]);
    assert.deepEqual(JSON.parse(req.postData()), { jd_text: JD, resume_text: '临时简历：应届生' });
    assert.match(await waitState(page, '#job-result .state', 'ok'), /建议跳过/);
    const out = await page.textContent('#job-result .out');
    assert.ok(out.includes('建议跳过') && out.includes('经验要求超出五年以上'), out);
    assert.equal(await page.locator('#job-result .opener').count(), 0);
    await screenshots(page, 'job-skip');
    await context.close();
    backend.on('POST', '/v1/flash_screen', { json: { level: 'HIGH', reason: '匹配' } });
  });

  // Runs the whole job from the page with a card of its own; the state line's text.
  async function runJob(page, company, kind) {
    await page.fill('#job-jd', JD + '\n公司：' + company);
    await page.evaluate(() => { document.querySelector('#job-card-company').closest('details').open = true; });
    await page.fill('#job-card-company', company);
    await page.click('#job-run');
    return waitState(page, '#job-result .state', kind);
  }
  const restore = () => backend.on('POST', '/v1/flash_screen', { json: { level: 'HIGH', reason: '匹配' } })
    .on('POST', '/v1/jd_parse', { json: PARSE })
    .on('POST', '/v1/semantic_bridge', { json: BRIDGE })
    .on('POST', '/v1/generate_opener', { json: { opener: OPENER, version: 2 } })
    .on('POST', '/v1/harness_check', { json: { passed: true, score: 93, issues: [], suggestion: '' } });

  test('a step that fails ends the job as a failure in words, with its technical details, and the history files it as failed', async () => {
    const { page, context, errors } = await openPage(browser, program, '#job');
    const failures = [
      { company: '甲一公司', route: '/v1/jd_parse', answer: { status: 401, json: { error: { message: 'invalid api key' } } },
        state: /^失败：解析职位描述失败：Tarvelo 后端拒绝了这次请求（HTTP 401）.*invalid api key/, detail: /HTTP 401/ },
      { company: '甲二公司', route: '/v1/semantic_bridge', answer: { status: 429, json: { error: 'rate limited' } },
        state: /^失败：匹配简历失败：Tarvelo 后端提示请求太频繁/, detail: /HTTP 429/ },
      { company: '甲三公司', route: '/v1/generate_opener', answer: { status: 200, body: '<html>bad gateway</html>', type: 'text/html' },
        state: /^失败：写开场白失败：Tarvelo 后端的回答不是 JSON/, detail: /./ },
    ];
    for (const f of failures) {
      backend.on('POST', f.route, f.answer);
      const state = await runJob(page, f.company, 'error');
      assert.match(state, f.state, f.company);
      const out = await page.textContent('#job-result .out');
      assert.ok(out.includes('失败') && out.includes('这不是建议跳过') && !out.includes('可以投递'), out);
      assert.doesNotMatch(state + out, /建议跳过这个职位|处理完成|P\d失败|breaker_open/);
      const tech = page.locator('#job-result .state + details.tech');
      assert.equal(await tech.isVisible(), true, 'the technical details are one click away');
      await tech.locator('summary').click();
      assert.match(await tech.locator('pre').textContent(), f.detail);
      restore();
    }
    await screenshots(page, 'job-failed');

    await page.click('nav a[data-view="history"]');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length >= 3);
    const rows = await page.locator('#hist-rows tr').allTextContents();
    for (const [i, f] of [...failures].reverse().entries()) {
      assert.match(rows[i], new RegExp(f.company + '.*失败.*' + f.state.source.replace(/^\^失败：/, '').split('（')[0]), rows[i]);
      assert.doesNotMatch(rows[i], /跳过/);
    }
    assert.match(await page.textContent('#hist-processed-sub'), /其中 3 个失败/);
    await page.selectOption('#hist-state', 'failed');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 3 && /甲一公司/.test(document.querySelector('#hist-rows').textContent));
    // The earlier P1 screen-out is the one skip: no failure was filed as one.
    await page.selectOption('#hist-state', 'skipped');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1);
    assert.doesNotMatch(await page.textContent('#hist-rows'), /甲[一二三]公司/);
    assert.equal(await page.textContent('#hist-skipped'), '1');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the pause of the AI steps ends the job as a failure that says until when, and can be lifted there', async () => {
    backend.on('POST', '/v1/flash_screen', { status: 503, json: { error: 'down' } });
    for (let i = 0; i < 3; i += 1)
      await program.json('/api/bridge/process-job', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ jd_text: JD }) });
    restore();
    const { page, context } = await openPage(browser, program, '#job');
    const before = backend.seen('POST', '/v1/flash_screen').length;
    const state = await runJob(page, '乙公司', 'error');
    assert.match(state, /^失败：快速筛选失败：AI 服务暂停中.*，将于 \d\d:\d\d:\d\d 恢复：/);
    assert.equal(backend.seen('POST', '/v1/flash_screen').length, before, 'nothing was sent');
    await page.click('#job-result .breaker-reset-here');
    assert.match(await waitState(page, '#job-result .state', 'ok'), /已解除暂停/);
    assert.match(await runJob(page, '乙公司', 'ok'), /通过检查/);
    await context.close();
  });

  test('three checks that do not pass end the job with the last draft to mend by hand', async () => {
    backend.on('POST', '/v1/generate_opener', [{ json: { opener: '第一稿' } }, { json: { opener: '第二稿' } }, { json: { opener: '第三稿：您好，想聊聊。' } }])
      .on('POST', '/v1/harness_check', { json: { passed: false, score: 40, issues: ['太笼统'], suggestion: '具体些' } });
    const { page, context } = await openPage(browser, program, '#job', { permissions: ['clipboard-read', 'clipboard-write'] });
    const state = await runJob(page, '丙公司', 'error');
    restore();
    assert.match(state, /^失败：开场白连续三次没有通过检查/);
    assert.equal(await page.inputValue('#job-draft'), '第三稿：您好，想聊聊。');
    assert.match(await page.textContent('#job-result .out'), /太笼统[\s\S]*最后一稿（没有通过检查，可以改好后自己发送）/);
    await page.fill('#job-draft', '您好，我改好了。');
    await page.click('#job-result .out button.copy');
    await page.waitForFunction(() => navigator.clipboard.readText().then((c) => c === '您好，我改好了。'));
    await screenshots(page, 'job-checks-failed');
    await context.close();
  });

  test('another opener from 换一个 is kept with the job and found in the history', async () => {
    const another = '您好，我写过支付清结算系统，也熟悉 PostgreSQL，想聊聊这个岗位。';
    backend.on('POST', '/v1/generate_opener', [{ json: { opener: OPENER } }, { json: { opener: another } }]);
    const { page, context } = await openPage(browser, program, '#job');
    assert.match(await runJob(page, '丁公司', 'ok'), /通过检查/);
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/bridge/process-job/regenerate')),
      page.click('#job-regenerate'),
    ]);
    const body = JSON.parse(req.postData());
    assert.equal(typeof body.job_key, 'string');
    assert.equal(typeof body.run_id, 'number');
    await page.waitForFunction((t) => document.querySelector('#job-opener').value === t, another);
    restore();

    await page.click('nav a[data-view="history"]');
    await page.fill('#hist-query', '支付清结算');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1 && /丁公司/.test(document.querySelector('#hist-rows').textContent));
    await page.click('#hist-rows tr button.link');
    const run = page.locator('#hist-detail .hist-run[data-kind="regenerate_opener"]');
    await run.waitFor();
    assert.match(await run.textContent(), /换一个开场白[\s\S]*通过[\s\S]*支付清结算/);
    assert.equal(await page.textContent('#hist-opener'), another);
    await context.close();
  });

  test('reading the screen without a desktop shows the program\'s error', async () => {
    const { page, context } = await openPage(browser, program, '#job');
    await page.selectOption('#read-delay', '0');
    await page.click('#read-start');
    const text = await waitState(page, '#read-state', 'error');
    assert.match(text, /^读取失败：.+/);
    assert.equal(await page.isHidden('#read-result'), true);
    assert.equal(await page.isEnabled('#read-start'), true, 'a new reading can be started');
    const progress = await program.json('/api/bridge/read-job/progress');
    assert.equal(progress.running, false);
    assert.equal(progress.outcome, 'error');
    await context.close();
  });

  // No desktop runs under the tests, so the bridge's answers to a reading
  // that succeeds are played by the browser here; the page's handling of
  // them (progress while it runs, the text, the hand-over) is what is tested.
  test('a reading in progress shows its progress, then the text, which goes into the job form in one click', async () => {
    const { page, context } = await openPage(browser, program, '#job');
    let progressCalls = 0;
    let finish;
    const finished = new Promise((r) => { finish = r; });
    await page.route('**/api/bridge/read-job/progress', (route) => {
      progressCalls += 1;
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ running: true, stage: 'scrolling', scrolls: 12, max_scrolls: 30, copies: 13, expanded: true, elapsed: 21.4 }) });
    });
    await page.route('**/api/bridge/read-job', async (route) => {
      await finished;
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, text: JD }) });
    });
    await page.selectOption('#read-delay', '0');
    await page.click('#read-start');
    const shown = await waitText(page, '#read-state', '已滚动 12 / 30');
    assert.match(shown, /向下滚动/);
    assert.match(shown, /已展开全文/);
    assert.equal(await page.getAttribute('#read-bar', 'aria-valuenow'), '40');
    assert.equal(await page.isDisabled('#read-start'), true, 'one reading at a time');
    await screenshots(page, 'job-reading');
    await eventually(() => progressCalls >= 2, 'a second progress poll', 30000);
    finish();
    await waitState(page, '#read-state', 'ok');
    assert.equal(await page.inputValue('#read-text'), JD);
    await page.click('#read-use');
    assert.equal(await page.inputValue('#job-jd'), JD);
    await screenshots(page, 'job-read-done');
    await page.click('#read-use-p2');
    await page.waitForFunction(() => !document.querySelector('#panel-jd_parse').hidden && document.querySelector('#view-steps').classList.contains('active'));
    assert.equal(await page.inputValue('#jd_parse-jd_text'), JD);
    await context.close();
  });
});
