'use strict';
// The view 自动投递: the countdown before a start and what stops a start, the
// warning before automatic sending, the live state of a run, the approval
// card of confirm mode and the drafts of a dry run.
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

  test('a start counts down, needs a site, a resume and the site\'s window; automatic sending asks first; states of a run', async () => {
    const { page, context, errors, requests } = await openPage(browser, program, '#autosend');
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
    await page.selectOption('#as-delay', '3');
    // A countdown first, for the user to click the site's window; cancelled, nothing starts.
    const starts = () => requests.filter((u) => u.endsWith('/api/bridge/send-loop/start')).length;
    await page.click('#as-start');
    assert.match(await waitText(page, '#as-line', '秒后开始：请点一下招聘网站的窗口'), /^[1-3] 秒后开始：请点一下招聘网站的窗口$/);
    assert.equal(await page.isDisabled('#as-start'), true);
    await page.click('#as-stop');
    await waitText(page, '#as-line', '已取消');
    assert.equal(starts(), 0);
    assert.equal(await page.isDisabled('#as-start'), false);
    // No resume yet.
    await page.click('#as-start');
    await waitText(page, '#as-line', '3 秒后开始：请点一下招聘网站的窗口');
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
    // Accepted, counted down: this browser shows no window on a desktop, so
    // there is no site's window to work in. Refused in Chinese; nothing runs.
    await page.click('#as-start');
    await page.waitForSelector('#confirm-dialog[open]');
    await page.click('#confirm-ok');
    await waitText(page, '#as-line', '秒后开始：请点一下招聘网站的窗口');
    assert.match(await waitState(page, '#as-line', 'error'), /没有找到招聘网站的窗口/);
    assert.equal((await program.json('/api/bridge/send-loop')).active, false);
    assert.equal((await program.json('/api/bridge/config')).auto_send_acknowledged, true);
    assert.equal((await program.json('/api/bridge/history')).total, 0);

    // The states of a run as the page shows them (the run itself is the
    // desktop test's): waiting for a window, paused, stopped by the user.
    const base = await program.json('/api/bridge/send-loop');
    let status = { ...base, active: true, state: 'waiting_window', waiting_until: '09:12', mode: 'auto',
                   events: [{ at: 1797811200, kind: 'info', text: '不在发送时段内，等到 09:12' }] };
    await page.route('**/api/bridge/send-loop', (r) => r.fulfill({ json: status }));
    await waitText(page, '#as-state', '等待发送时段');
    assert.equal(await page.textContent('#as-window'), '等到 09:12');
    assert.equal(await page.isDisabled('#as-start'), true);
    assert.equal(await page.isDisabled('#as-mode'), true);
    await screenshots(page, 'autosend-waiting');
    status = { ...status, state: 'paused', reason: '已手动暂停' };
    await waitText(page, '#as-state', '已暂停');
    assert.match(await page.textContent('#as-line'), /已手动暂停/);
    assert.equal(await page.isDisabled('#as-resume'), false);
    // A stop the user asked for: said as it is, in the normal colour.
    status = { ...status, active: false, state: 'stopped', reason: '已停止（你停止了）', stopped_by_user: true };
    await waitText(page, '#as-state', '已停止');
    assert.equal(await page.textContent('#as-line'), '已停止（你停止了）');
    assert.equal(await page.getAttribute('#as-line', 'class'), 'state');
    assert.equal(await page.isDisabled('#as-start'), false);
    // One that the program made: an error.
    status = { ...status, reason: '指针移到了屏幕角落，已紧急停止', stopped_by_user: false };
    await waitState(page, '#as-line', 'error');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('confirm mode: the card shows the job, its score and the opener, and sends the decision', async () => {
    const { page, context, errors } = await openPage(browser, program, '#autosend');
    // The loop's answer as it stands while an opener waits (no desktop here to make one).
    const waiting = {
      ok: true, active: true, state: 'awaiting_approval', step: '等待确认', reason: '', mode: 'confirm', max_jobs: 20, min_score: 60,
      site: 'boss', current: { title: '后端开发工程师', company: '星河科技', salary: '25-40K', state: 'drafted', reason: '', score: 86, opener: '您好，我有五年后端经验', url: 'https://example.invalid/job/1' },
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
    // The tab says that an opener waits.
    await eventually(async () => (await page.title()) === '待确认 · Tarvelo', 'the waiting title');
    // One button sends: there is no second one for edited texts.
    assert.equal(await page.locator('#as-approval button').count(), 2);
    assert.equal(await page.inputValue('#as-p-opener'), '您好，我有五年后端经验');
    assert.match(await page.textContent('#as-events'), /匹配分 40 低于 60/);
    assert.equal(await page.textContent('#as-count'), '3');
    await screenshots(page, 'autosend-approval');
    // The box is checked as the AI's opener is: nothing goes out for a bad text.
    await page.fill('#as-p-opener', '您好，\n我改过的开场白');
    await page.click('#as-approve');
    assert.match(await waitState(page, '#as-approval-line', 'error'), /只能有一行/);
    await page.fill('#as-p-opener', '  ');
    await page.click('#as-approve');
    assert.match(await waitState(page, '#as-approval-line', 'error'), /不能为空/);
    assert.equal(decisions.length, 0);
    // An edit survives the next refresh of the state, and is what 发送 sends.
    await page.fill('#as-p-opener', '您好，我改过的开场白');
    await new Promise((r) => setTimeout(r, 1800));
    assert.equal(await page.inputValue('#as-p-opener'), '您好，我改过的开场白');
    await page.click('#as-approve');
    await waitState(page, '#as-approval-line', 'ok');
    assert.deepEqual(decisions.at(-1), ['approve', { opener: '您好，我改过的开场白' }]);
    // The next opener: 发送 sends the box as drafted, 跳过 skips it.
    status = { ...waiting, pending: { ...waiting.pending, title: '测试开发工程师', opener: '您好，测试' } };
    await waitText(page, '#as-p-title', '测试开发工程师');
    await page.click('#as-approve');
    await eventually(() => decisions.length === 2, 'the approval');
    assert.deepEqual(decisions[1], ['approve', { opener: '您好，测试' }]);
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
    assert.equal(await page.title(), '自动投递 · Tarvelo');
    // From another view too, the tab's title tells when an opener waits.
    await page.evaluate(() => { location.hash = '#dashboard'; });
    await eventually(async () => (await page.title()) === '概览 · Tarvelo', 'the view title');
    status = waiting;
    await eventually(async () => (await page.title()) === '待确认 · Tarvelo', 'the waiting title on another view', 15000);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a dry run lists its drafts with their jobs, scores and a copy button, and counts them', async () => {
    const { page, context, errors } = await openPage(browser, program, '#autosend',
      { permissions: ['clipboard-read', 'clipboard-write'] });
    const base = await program.json('/api/bridge/send-loop');
    const drafts = [
      { title: '嵌入式开发工程师', company: '星河科技', salary: '20-30K', url: 'https://example.invalid/job/7', score: 82, opener: '您好，我做过五年嵌入式开发' },
      { title: '游戏客户端工程师', company: '', salary: '25-40K', url: '', score: 75, opener: '您好，我熟悉 Unity' },
    ];
    const status = { ...base, active: false, state: 'finished', mode: 'dry', reason: '列表里没有新的职位了', drafts,
                     counts: { opened: 3, sent: 0, skipped: 1, failed: 0, unknown: 0, drafted: 2 } };
    await page.route('**/api/bridge/send-loop', (r) => r.fulfill({ json: status }));
    await page.reload();
    await page.waitForSelector('#as-drafts-card:not([hidden])');
    const items = await page.locator('#as-drafts li').allTextContents();
    assert.equal(items.length, 2);
    assert.ok(items[0].includes('嵌入式开发工程师 · 星河科技 · 20-30K · 匹配分 82') && items[0].includes('您好，我做过五年嵌入式开发'), items[0]);
    assert.ok(items[1].includes('游戏客户端工程师 · 25-40K · 匹配分 75'), items[1]);
    assert.equal(await page.textContent('#as-counts'), '3 · 2 · 1 · 0');
    assert.equal(await page.textContent('#as-counts-sub'), '已打开 · 已生成 · 跳过 · 失败');
    await page.locator('#as-drafts li').nth(1).locator('button').click();
    await eventually(async () => (await page.evaluate(() => navigator.clipboard.readText())) === '您好，我熟悉 Unity', 'the copied opener');
    await waitText(page, '#toast', '已复制到剪贴板');
    await screenshots(page, 'autosend-drafts');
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
