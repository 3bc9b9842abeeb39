'use strict';
// The view 回复 as a person uses it beside the site, in a narrow window: the
// desk's switch (a countdown to click the site's window; refused in words
// without one), its interval kept by the program; new replies listed newest
// first with their kind, the opener that earned them and the last messages; a
// drafted answer edited and sent after one more question, the send followed
// as it goes; ignoring one; accepting a resume request; a follow-up. The
// replies themselves and the desk's sends are scripted here (reading and
// typing on a real site is the desktop test's); the switch and the settings
// are the program's own.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program, eventually } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { waitState, waitText } = require('./support/ui');

const NOW = Math.floor(Date.now() / 1000);

function replies() {
  return [
    { id: 3, at: NOW - 60, company: '澄湖证券科技', recruiter: '李女士', title: '后端开发工程师', card: 'resume_request', kind: 'resume',
      kind_text: '要简历', opener: '您好，我做了五年 Go 后端，想和您聊聊', summary: '想看附件简历',
      conversation: [{ from: 'me', text: '您好，我做了五年 Go 后端，想和您聊聊' }, { from: 'recruiter', text: '您好' }, { from: 'recruiter', text: '对方想要一份您的附件简历' }] },
    { id: 2, at: NOW - 600, company: '星河科技', recruiter: '王先生', title: 'Go 开发', card: '', kind: 'interview', kind_text: '约面试',
      opener: '您好，我熟悉 Go 和 PostgreSQL', summary: '约周三面试',
      conversation: [{ from: 'me', text: '您好，我熟悉 Go 和 PostgreSQL' }, { from: 'recruiter', text: '周三下午来面试方便吗' }] },
    { id: 1, at: NOW - 3600, company: '乙集团', recruiter: '', title: '架构师', card: '', kind: 'declined', kind_text: '婉拒', opener: '',
      summary: '', conversation: [{ from: 'recruiter', text: '岗位已招满，抱歉' }] },
  ];
}

describe('the replies view', { timeout: 600000 }, () => {
  let program, browser;
  before(async () => {
    program = await new Program({ files: { 'config.json': JSON.stringify({ provider: 'custom', platform: 'boss' }) } }).start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  test('the desk\'s switch counts down for the site\'s window, refuses in words without one, and keeps its interval', async () => {
    const { page, context, errors, requests } = await openPage(browser, program, '#replies', { viewport: { width: 480, height: 860 } });
    await waitText(page, '#rd-switch', '开启');
    assert.equal(await page.inputValue('#rd-interval'), '30');
    assert.equal(await page.inputValue('#rd-days'), '3');
    await waitState(page, '#rd-list-line', 'empty');
    // The interval is checked on the page, then kept by the program.
    await page.fill('#rd-interval', '5');
    await page.click('#rd-save');
    assert.match(await waitState(page, '#rd-line', 'error'), /10 到 240/);
    await page.fill('#rd-interval', '45');
    await page.fill('#rd-days', '5');
    await page.click('#rd-save');
    assert.match(await waitState(page, '#rd-line', 'ok'), /每 45 分钟/);
    const kept = await program.json('/api/bridge/reply-desk');
    assert.equal(kept.interval_minutes, 45);
    assert.equal(kept.follow_up_days, 5);
    // Switching on: a countdown to click the site's window first; there is
    // no desktop here, so no window: said in words, and it stays off.
    const ons = () => requests.filter((u) => u.endsWith('/api/bridge/reply-desk')).length;
    const before = ons();
    await page.click('#rd-switch');
    assert.match(await waitText(page, '#rd-line', '秒后开启'), /请现在点一下招聘网站所在的浏览器窗口/);
    assert.match(await waitState(page, '#rd-line', 'error'), /窗口/);
    assert.ok(ons() > before);
    assert.equal((await program.json('/api/bridge/reply-desk')).on, false);
    await waitText(page, '#rd-switch', '开启');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('new replies: listed with their kind, drafted, edited, sent after one more question and followed; ignored; a resume request accepted', async () => {
    const { page, context, errors } = await openPage(browser, program, '#dashboard', { viewport: { width: 480, height: 860 } });
    let items = replies();
    const asked = [];
    let desk = { ...(await program.json('/api/bridge/reply-desk')), on: true, window: { title: '消息 - BOSS直聘 - Chromium' },
                 next_round: NOW + 1800, new_replies: 3, request: null,
                 last_round: { at: NOW - 60, outcome: 'done', opened: 3, recorded_count: 3, reason: '' } };
    await page.route('**/api/bridge/reply-desk', (r) => r.fulfill({ json: desk }));
    await page.route((url) => url.pathname === '/api/bridge/replies', (r) => {
      const q = new URL(r.request().url()).searchParams;
      const shown = q.get('status') === 'new' ? items : [];
      r.fulfill({ json: { ok: true, total: shown.length, items: shown } });
    });
    await page.route('**/api/bridge/follow-ups', (r) => r.fulfill({ json: { ok: true, items: [
      { job_key: 'job-9', site: 'boss', title: '数据工程师', company: '甲科技', opener: '您好，我做过数仓', greeted_at: NOW - 4 * 86400, state: '', text: '', reason: '' }] } }));
    await page.route('**/api/bridge/replies/*', (r) => {
      const what = r.request().url().split('/').pop();
      const body = r.request().postDataJSON();
      asked.push([what, body]);
      if (what === 'draft') return r.fulfill({ json: { text: body.id ? '您好，周三下午两点可以，谢谢！' : '您好，想再跟进一下这个职位' } });
      if (what === 'ignore') { items = items.filter((x) => x.id !== body.id); desk = { ...desk, new_replies: items.length }; }
      r.fulfill({ json: { ok: true } });
    });
    await page.reload();
    // The count beside the view's name, from any view.
    await waitText(page, '#rd-nav-count', '3');
    await page.click('nav a[data-view="replies"]');
    await page.waitForSelector('#rd-list li[data-id="2"]');
    const heads = await page.locator('#rd-list li .head').allTextContents();
    assert.match(heads[0], /^要简历澄湖证券科技 · 李女士/);
    assert.match(heads[1], /^约面试星河科技 · 王先生/);
    assert.match(heads[2], /^婉拒乙集团/);
    const interview = page.locator('#rd-list li[data-id="2"]');
    assert.match(await interview.textContent(), /你的开场白：您好，我熟悉 Go 和 PostgreSQL/);
    assert.match(await interview.textContent(), /对方：周三下午来面试方便吗/);
    assert.match(await page.locator('#rd-list li[data-id="1"]').textContent(), /投递记录里没有找到对应的职位/);
    await waitState(page, '#rd-line', 'ok');
    assert.match(await page.textContent('#rd-line'), /已开启：下次查看在/);
    // Only a resume request offers to send the resume.
    assert.equal(await page.locator('#rd-list li[data-id="3"] button', { hasText: '同意发送附件简历' }).count(), 1);
    assert.equal(await interview.locator('button', { hasText: '同意发送附件简历' }).count(), 0);
    await screenshots(page, 'replies-list');

    // A drafted answer, edited; it survives the view's next refresh.
    await interview.locator('button', { hasText: 'AI 写草稿' }).click();
    await eventually(async () => (await interview.locator('textarea').inputValue()) === '您好，周三下午两点可以，谢谢！', 'the draft');
    assert.deepEqual(asked.at(-1), ['draft', { id: 2 }]);
    await interview.locator('textarea').fill('您好，周三下午三点可以吗？谢谢！');
    desk = { ...desk, version: 99, last_round: { ...desk.last_round, at: NOW } };  // a new round: the list is drawn again
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(await interview.locator('textarea').inputValue(), '您好，周三下午三点可以吗？谢谢！');
    // A text of two lines is refused on the page.
    await interview.locator('textarea').fill('您好\n周三可以');
    await interview.locator('button', { hasText: '发送回复' }).click();
    assert.match(await waitState(page, '#rd-list li[data-id="2"] .state', 'error'), /只能有一行/);
    // 发送回复 asks once more; cancelled, nothing goes.
    await interview.locator('textarea').fill('您好，周三下午三点可以吗？谢谢！');
    await interview.locator('button', { hasText: '发送回复' }).click();
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /星河科技 · 王先生.*周三下午三点可以吗/);
    await page.click('#confirm-cancel');
    assert.equal(asked.filter(([w]) => w === 'send').length, 0);
    await interview.locator('button', { hasText: '发送回复' }).click();
    await page.waitForSelector('#confirm-dialog[open]');
    await page.click('#confirm-ok');
    await eventually(() => asked.some(([w]) => w === 'send'), 'the send');
    assert.deepEqual(asked.filter(([w]) => w === 'send'), [['send', { text: '您好，周三下午三点可以吗？谢谢！', id: 2 }]]);
    // The send as the desk does it, on the reply's own line.
    desk = { ...desk, request: { kind: 'answer', reply_id: 2, job_key: '', state: 'running', reason: '', at: NOW, ended: 0 } };
    await waitText(page, '#rd-list li[data-id="2"] .state', '正在招聘网站上发送');
    assert.equal(await interview.locator('button', { hasText: '发送回复' }).isDisabled(), true);
    desk = { ...desk, request: { ...desk.request, state: 'sent', ended: NOW + 5 } };
    assert.match(await waitState(page, '#rd-list li[data-id="2"] .state', 'ok'), /回复：已发送/);
    await waitText(page, '#toast', '回复：已发送');

    // Ignored: gone from the new ones, the count follows.
    await page.locator('#rd-list li[data-id="1"] button', { hasText: '忽略' }).click();
    await eventually(async () => (await page.locator('#rd-list li[data-id="1"]').count()) === 0, 'the ignored reply to go');
    assert.deepEqual(asked.filter(([w]) => w === 'ignore'), [['ignore', { id: 1 }]]);
    await waitText(page, '#rd-nav-count', '2');

    // The resume request: accepted only after the question.
    const resume = page.locator('#rd-list li[data-id="3"]');
    await resume.locator('button', { hasText: '同意发送附件简历' }).click();
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /附件简历/);
    await page.click('#confirm-ok');
    await eventually(() => asked.some(([w]) => w === 'accept-resume'), 'the acceptance');
    assert.deepEqual(asked.filter(([w]) => w === 'accept-resume'), [['accept-resume', { id: 3 }]]);

    // A follow-up: drafted, then sent on approval only.
    const follow = page.locator('#rd-follow li[data-key="job-9"]');
    assert.match(await follow.textContent(), /甲科技 · 数据工程师/);
    await follow.locator('button', { hasText: 'AI 写草稿' }).click();
    await eventually(async () => (await follow.locator('textarea').inputValue()) === '您好，想再跟进一下这个职位', 'the follow-up draft');
    assert.deepEqual(asked.at(-1), ['draft', { job_key: 'job-9' }]);
    await follow.locator('button', { hasText: '发送跟进' }).click();
    await page.waitForSelector('#confirm-dialog[open]');
    await page.click('#confirm-ok');
    await eventually(() => asked.some(([w, b]) => w === 'send' && b.job_key === 'job-9'), 'the follow-up');
    assert.deepEqual(asked.at(-1), ['send', { text: '您好，想再跟进一下这个职位', job_key: 'job-9' }]);
    await screenshots(page, 'replies-sent');

    // A desk that a round switched off says why.
    desk = { ...desk, on: false, off_reason: '网站出现了安全验证（“安全验证”）', window: null, next_round: null };
    assert.match(await waitState(page, '#rd-line', 'error'), /已停止：网站出现了安全验证/);
    await waitText(page, '#rd-switch', '开启');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
