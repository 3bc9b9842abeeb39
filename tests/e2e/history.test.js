'use strict';
// The job history view: jobs run from the page are listed with their
// decisions, searched, filtered, opened, exported and deleted.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { gotoPage } = require('./support/browser');
const { fakeBackend } = require('./support/fake');
const { waitState, waitText } = require('./support/ui');

const JD_GO = '职位：Go 后端工程师\n要求：五年以上 Go 开发，熟悉 PostgreSQL 和 Kubernetes。';
const JD_JAVA = '职位：资深 Java 架构师\n要求：十五年以上 Java 经验。';
const PARSE = { core_skills: [{ name: 'Go', required: true, weight: 9 }], important_skills: [], bonus_skills: [], tools: ['Kubernetes'], summary: 'Go 后端' };
const BRIDGE = { matched_skills: [{ skill: 'Go', evidence: '八年 Go' }], gap_skills: ['Kubernetes'], match_score: 82, skip: false, skip_reason: '', highlight_points: ['八年后端经验'] };
const OPENER = '您好，我做了八年后端，Go 是主力语言。贵司看重 Go 与 PostgreSQL，这正是我最熟的两项。';

describe('the job history view', { timeout: 600000 }, () => {
  let backend, program, browser;
  before(async () => {
    backend = await fakeBackend();
    backend.on('POST', '/v1/flash_screen', (r) => ({ json: r.json.fields.company === '乙集团' ? { level: 'LOW', reason: '经验要求过高' } : { level: 'HIGH', reason: '匹配' } }))
      .on('POST', '/v1/jd_parse', { json: PARSE })
      .on('POST', '/v1/semantic_bridge', { json: BRIDGE })
      .on('POST', '/v1/generate_opener', { json: { opener: OPENER } })
      .on('POST', '/v1/harness_check', { json: { passed: true, score: 93, issues: [], suggestion: '' } });
    program = await new Program({ api: backend.url }).start();
    await program.fetch(`/api/bridge/save-setting`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: 'resume_text', value: '王五，八年 Python 与 Go 后端开发。' }) });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.close();
  });

  async function runJob(page, jd, company, title) {
    await gotoPage(page, program, `#job`);
    await page.fill('#job-jd', jd);
    await page.evaluate(() => { document.querySelector('#job-card-company').closest('details').open = true; });
    await page.fill('#job-card-company', company);
    await page.fill('#job-card-title', title);
    await page.click('#job-run');
    await waitState(page, '#job-result .state', 'ok');
  }

  const rowTexts = (page) => page.locator('#hist-rows tr').allTextContents();

  test('jobs run from the page are listed, searched, filtered and opened', async () => {
    const { page, context, errors } = await openPage(browser, program, '#history', { permissions: ['clipboard-read', 'clipboard-write'] });
    assert.match(await waitState(page, '#hist-state-line', 'empty'), /还没有投递记录/);

    await runJob(page, JD_GO, '甲科技', 'Go 后端工程师');
    await runJob(page, JD_JAVA, '乙集团', '资深架构师');
    await page.click('nav a[data-view="history"]');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 2);
    const rows = await rowTexts(page);
    assert.match(rows[0], /乙集团.*资深架构师.*跳过.*经验要求过高/);
    assert.match(rows[1], /甲科技.*Go 后端工程师.*82.*通过/);
    assert.equal(await page.textContent('#hist-processed'), '2');
    assert.equal(await page.textContent('#hist-passed'), '1');
    assert.equal(await page.textContent('#hist-skipped'), '1');
    assert.equal(await page.textContent('#hist-skip-reasons'), '经验要求过高 1');
    assert.equal(await page.textContent('#hist-page'), '第 1–2 条，共 2 条');
    await screenshots(page, 'history-list');

    // Search as one types; filter by the decision.
    await page.fill('#hist-query', 'postgresql');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1);
    assert.match((await rowTexts(page))[0], /甲科技/);
    await page.fill('#hist-query', '没有这样的职位');
    assert.match(await waitState(page, '#hist-state-line', 'empty'), /没有符合条件的记录/);
    await page.fill('#hist-query', '');
    await page.selectOption('#hist-state', 'skipped');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1 && /乙集团/.test(document.querySelector('#hist-rows').textContent));
    await page.selectOption('#hist-state', '');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 2);

    // The details: the opener with its copy button, the run as the job view shows it.
    await page.click('#hist-rows tr:nth-child(2) button.link');
    await waitText(page, '#hist-detail-title', '甲科技 · Go 后端工程师');
    assert.equal(await page.textContent('#hist-opener'), OPENER);
    const run = page.locator('#hist-detail .hist-run').first();
    assert.equal(await run.getAttribute('data-kind'), 'process_job');
    assert.equal(await run.locator('.match-score').textContent(), '82');
    const runText = await run.textContent();
    for (const s of ['整份职位（P1–P5）', '可以投递', '简历匹配（P3）', '职位解析（P2）', 'Kubernetes', '八年后端经验']) assert.ok(runText.includes(s), s);
    await page.click('#hist-description summary');
    assert.ok((await page.textContent('#hist-description')).includes('熟悉 PostgreSQL 和 Kubernetes'));
    await page.click('#hist-detail .actions button.copy');
    await page.waitForFunction((t) => navigator.clipboard.readText().then((c) => c === t), OPENER);
    await screenshots(page, 'history-detail');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the export downloads a CSV that keeps the Chinese text', async () => {
    const { page, context } = await openPage(browser, program, '#history');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 2);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#hist-export-csv')]);
    assert.match(download.suggestedFilename(), /^tarvelo-history-\d{8}-\d{6}\.csv$/);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const text = bytes.toString('utf8');
    assert.ok(text.includes('"甲科技","Go 后端工程师"'), text.slice(0, 400));
    assert.ok(text.includes(`"${OPENER}"`));
    assert.ok(text.includes('"乙集团","资深架构师"'));

    // Only what the filters show.
    await page.selectOption('#hist-state', 'passed');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1);
    const [json] = await Promise.all([page.waitForEvent('download'), page.click('#hist-export-json')]);
    const doc = JSON.parse(fs.readFileSync(await json.path(), 'utf8'));
    assert.deepEqual(doc.jobs.map((j) => j.company), ['甲科技']);
    assert.equal(doc.jobs[0].runs[0].result.opener, OPENER);
    await context.close();
  });

  test('deleting asks first; one job, then all', async () => {
    const { page, context, errors } = await openPage(browser, program, '#history');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 2);
    await page.click('#hist-rows tr:nth-child(1) button.link');
    await waitText(page, '#hist-detail-title', '乙集团 · 资深架构师');
    await page.click('#hist-delete');
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /删除「乙集团 · 资深架构师」的投递记录？将删除它的 1 次运行记录/);
    await page.click('#confirm-cancel');
    assert.equal((await rowTexts(page)).length, 2, 'nothing deleted on cancel');
    await page.click('#hist-delete');
    await page.waitForSelector('#confirm-dialog[open]');
    await page.click('#confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1);
    assert.equal(await page.isHidden('#hist-detail'), true);
    assert.match((await rowTexts(page))[0], /甲科技/);

    await page.click('#hist-delete-all');
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /删除全部投递记录？将删除 1 个职位和 1 次运行记录/);
    await page.click('#confirm-ok');
    assert.match(await waitState(page, '#hist-state-line', 'empty'), /还没有投递记录/);
    const left = await program.json('/api/bridge/history');
    assert.equal(left.total, 0);
    await screenshots(page, 'history-empty');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a history that cannot be read says so on the page', async () => {
    const { page, context } = await openPage(browser, program, '#dashboard');
    await page.route('**/api/bridge/history?*', (route) => route.fulfill({ status: 503, contentType: 'application/json',
      body: JSON.stringify({ error: '投递记录不可用：磁盘已满' }) }));
    await page.click('nav a[data-view="history"]');
    assert.match(await waitState(page, '#hist-state-line', 'error'), /读取投递记录失败：请求失败（503）：投递记录不可用：磁盘已满/);
    await context.close();
  });
});
