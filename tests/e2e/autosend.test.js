'use strict';
// The view 自动投递: what stops a start, the warning before automatic sending,
// the live state of a run, and the approval card of confirm mode.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Program, eventually, SOURCE_DIR } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { waitState, waitText } = require('./support/ui');

const BOSS = fs.readFileSync(path.join(SOURCE_DIR, 'core', 'sites', 'boss.json'), 'utf8');

async function post(program, route, body) {
  const r = await program.fetch(route, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

describe('the send loop view', { timeout: 600000 }, () => {
  let program, browser;
  before(async () => {
    // 08:00 on the program's clock: before the first sending window.
    // The backend chosen (no backend answers: the run never gets as far as the AI).
    program = await new Program({ files: { 'core/sites/boss.json': BOSS, 'config.json': JSON.stringify({ provider: 'custom' }) },
                                  env: { TARVELO_TEST_NOW: '2026-12-21 08:00:00', TARVELO_TEST_PACE: '0.02' } }).start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test('a start needs a site and a resume; automatic sending asks first; a run waits for its window and stops', async () => {
    const { page, context, errors } = await openPage(browser, program, '#autosend');
    // No site chosen: said plainly, and nothing can start.
    await waitText(page, '#as-profile', '请先在设置中选择招聘网站');
    assert.equal(await page.isDisabled('#as-start'), true);

    await post(program, '/api/bridge/save-setting', { key: 'platform', value: 'boss' });
    await eventually(async () => page.isHidden('#as-profile'), 'the profile notice to go');
    assert.equal(await page.isDisabled('#as-start'), false);
    // Limits are checked on the page.
    await page.fill('#as-max', '0');
    await page.click('#as-start');
    assert.match(await waitState(page, '#as-line', 'error'), /1 到 200/);
    await page.fill('#as-max', '5');
    // No resume yet.
    await page.click('#as-start');
    assert.match(await waitState(page, '#as-line', 'error'), /我的简历/);
    await post(program, '/api/bridge/save-setting', { key: 'resume_text', value: '张三，五年后端开发' });

    // Automatic sending: a warning first; cancelling starts nothing.
    await page.selectOption('#as-mode', 'auto');
    await page.click('#as-start');
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /不经你确认/);
    const nextPoll = page.waitForResponse((r) => r.url().endsWith('/api/bridge/send-loop') && r.request().method() === 'GET');
    await page.click('#confirm-cancel');
    await waitText(page, '#as-line', '已取消');
    // The view's next poll of the loop's state leaves what the user's own action said.
    await nextPoll;
    await page.waitForResponse((r) => r.url().endsWith('/api/bridge/send-loop') && r.request().method() === 'GET');
    assert.match(await page.textContent('#as-line'), /已取消/);
    assert.equal((await program.json('/api/bridge/send-loop')).active, false);
    // Accepted: it starts, and outside a window it waits for the next one.
    await page.click('#as-start');
    await page.waitForSelector('#confirm-dialog[open]');
    await page.click('#confirm-ok');
    await waitText(page, '#as-state', '等待发送时段');
    assert.match(await page.textContent('#as-window'), /^等到 (08|09):\d\d$/);
    assert.equal(await page.isDisabled('#as-start'), true);
    assert.equal(await page.isDisabled('#as-mode'), true);
    assert.equal((await program.json('/api/bridge/config')).auto_send_acknowledged, true);
    await screenshots(page, 'autosend-waiting');
    // Pause, go on, stop: each from the page.
    await page.click('#as-pause');
    await waitText(page, '#as-state', '已暂停');
    assert.match(await page.textContent('#as-line'), /已手动暂停/);
    await page.click('#as-resume');
    await waitText(page, '#as-state', '等待发送时段');
    await page.click('#as-stop');
    await waitText(page, '#as-state', '已停止');
    assert.equal(await page.isDisabled('#as-start'), false);
    const events = await page.textContent('#as-events');
    assert.ok(events.includes('开始自动投递') && events.includes('不在发送时段内') && events.includes('已停止'), events);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('confirm mode: the card shows the job, its score and the opener, and sends the decision', async () => {
    const { page, context, errors } = await openPage(browser, program, '#autosend');
    // The loop's answer as it stands while an opener waits (no desktop here to make one).
    const waiting = {
      ok: true, active: true, state: 'awaiting_approval', step: '等待确认', reason: '', mode: 'confirm', max_jobs: 20, min_score: 60,
      site: 'boss', current: { title: '后端开发工程师', salary: '25-40K', state: 'drafted', reason: '', score: 86, opener: '您好，我有五年后端经验', url: 'https://example.invalid/job/1' },
      pending: { title: '后端开发工程师', company: '星河科技', salary: '25-40K', url: 'https://example.invalid/job/1', score: 86, opener: '您好，我有五年后端经验' },
      waiting_until: '', counts: { opened: 1, sent: 0, skipped: 0, failed: 0, unknown: 0, drafted: 0 },
      events: [{ at: 1797811200, kind: 'skipped', text: '前端工程师：匹配分 40 低于 60' }],
      today: { count: 3, limit: 85, remaining: 82, next_window: '09:10' }, profile: { site: 'boss', ok: true, name: 'BOSS直聘' },
      dry_run_setting: false, auto_acknowledged: true,
    };
    let status = waiting;
    const decisions = [];
    await page.route('**/api/bridge/send-loop', (r) => r.fulfill({ json: status }));
    await page.route('**/api/bridge/send-loop/approve', (r) => { decisions.push(['approve', r.request().postDataJSON()]); r.fulfill({ json: { ok: true } }); });
    await page.route('**/api/bridge/send-loop/skip', (r) => { decisions.push(['skip', r.request().postDataJSON()]); r.fulfill({ json: { ok: true } }); });
    await page.reload();
    await page.waitForSelector('#as-approval:not([hidden])');
    assert.equal(await page.textContent('#as-p-title'), '后端开发工程师');
    // The job as the card and its page name it: title, company, salary, address.
    assert.equal(await page.textContent('#as-p-company'), '星河科技');
    assert.equal(await page.textContent('#as-p-salary'), '25-40K');
    assert.equal(await page.textContent('#as-p-url'), 'https://example.invalid/job/1');
    assert.equal(await page.textContent('#as-p-score'), '86');
    assert.equal(await page.inputValue('#as-p-opener'), '您好，我有五年后端经验');
    assert.match(await page.textContent('#as-events'), /匹配分 40 低于 60/);
    assert.equal(await page.textContent('#as-count'), '3');
    await screenshots(page, 'autosend-approval');
    // An edit survives the next refresh of the state, and is what 编辑后发送 sends.
    await page.fill('#as-p-opener', '您好，我改过的开场白');
    await new Promise((r) => setTimeout(r, 1800));
    assert.equal(await page.inputValue('#as-p-opener'), '您好，我改过的开场白');
    await page.click('#as-approve-edited');
    await waitState(page, '#as-approval-line', 'ok');
    assert.deepEqual(decisions.at(-1), ['approve', { opener: '您好，我改过的开场白' }]);
    // The next opener: 发送 sends it as drafted, 跳过 skips it.
    status = { ...waiting, pending: { ...waiting.pending, title: '测试开发工程师', opener: '您好，测试' } };
    await waitText(page, '#as-p-title', '测试开发工程师');
    await page.click('#as-approve');
    await eventually(() => decisions.length === 2, 'the approval');
    assert.deepEqual(decisions[1], ['approve', {}]);
    status = { ...waiting, pending: { ...waiting.pending, title: '运维工程师', opener: '您好，运维' } };
    await waitText(page, '#as-p-title', '运维工程师');
    await page.click('#as-skip');
    await eventually(() => decisions.length === 3, 'the skip');
    assert.equal(decisions[2][0], 'skip');
    // A stop is shown with its reason, and the card goes.
    status = { ...waiting, active: false, state: 'paused', pending: null, reason: '网站出现了安全验证或风险提示（“安全验证”），请先在浏览器中处理' };
    status.active = true;
    await waitText(page, '#as-line', '安全验证');
    assert.equal(await page.isHidden('#as-approval'), true);
    assert.equal(await page.isDisabled('#as-resume'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('检查网站: a countdown to click the site\'s window, then each anchor found or missing with what to fix, and the picture', async () => {
    const { page, context, errors } = await openPage(browser, program, '#autosend');
    // A PNG of 1×1 pixel.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
    const asked = [];
    await page.route('**/api/bridge/send-loop/check', (r) => {
      asked.push([r.request().method(), r.request().postDataJSON()]);
      r.fulfill({ json: { ok: true, report: { ok: false, stopped: '', at: 1, picture: 'data:image/png;base64,' + png.toString('base64'), anchors: [
        { name: '职位列表里的卡片', found: true, text: '3 张', hint: '' },
        { name: '卡片上的公司', found: false, text: '', hint: '检查 regions.list 是否包含卡片的整块' }] } } });
    });
    await page.check('#as-check-chat');
    await page.click('#as-check');
    await waitText(page, '#as-check-line', '秒后开始检查');
    assert.equal(await page.isDisabled('#as-check'), true);
    await waitText(page, '#as-check-line', '有没找到的项');
    assert.deepEqual(asked, [['POST', { allow_chat: true }]]);
    const items = await page.$$eval('#as-check-list li', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(items, ['✓ 找到 职位列表里的卡片：3 张', '✗ 没有找到 卡片上的公司。检查 regions.list 是否包含卡片的整块']);
    assert.equal(await page.isVisible('#as-check-picture'), true);
    assert.equal(await page.isDisabled('#as-check'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
