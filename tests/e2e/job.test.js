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
