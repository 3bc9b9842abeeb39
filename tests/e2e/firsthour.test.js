'use strict';
// A new job seeker's first hour with the page: nothing happens before a
// service is chosen, the whole road from choosing DeepSeek to 投递记录 meets no
// code word, no stale text and no address the user did not type, nothing stays
// stale after a new run, a change or a restart, and the small things that
// trip a first user (the checklist, a sample job, a local model's name,
// checkboxes, the narrow window, the account, the steps' inputs, waiting).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Program, eventually } = require('./support/program');
const { launch, openPage, screenshots, gotoPage, SHOT_DIR } = require('./support/browser');
const { fakeProvider, chatReply } = require('./support/fake');
const { waitState, waitText } = require('./support/ui');

const RESUME = '陈晨，五年 Go 后端开发，做过支付结算系统，熟悉 MySQL、Redis 和 Kafka。';
const OPENERS = ['您好，我做了五年 Go 后端，主导过支付结算系统，和贵司的岗位很贴合，期待和您聊聊。',
  '您好，我在支付结算系统上用 Go 做了五年，熟悉 MySQL、Redis 和 Kafka，想和您聊聊这个岗位。'];

// Which step a chat request is, from the user message the program builds.
function stepOf(body) {
  const msgs = body.messages || [];
  if (msgs.length === 1) return 'test';
  const user = String(msgs[1].content);
  if (user.startsWith('JD解析结果')) return 'P3';
  if (user.startsWith('匹配素材')) return 'P4';
  if (user.startsWith('目标JD')) return 'P7';
  if (user.startsWith('{')) return 'P1';
  if (/岗位职责|任职要求|招聘/.test(user)) return 'P2';
  return 'P5';
}
// A model that answers each step as a good one would.
function goodModel() {
  let openers = 0;
  return (req) => {
    switch (stepOf(req.json)) {
      case 'test': return chatReply('你好');
      case 'P1': return chatReply({ level: 'HIGH', reason: '方向和年限都对得上' });
      case 'P2': return chatReply({ core_skills: [{ name: 'Go', required: true, weight: 9 }], important_skills: [{ name: 'MySQL', required: true, weight: 7 }],
        bonus_skills: ['Kubernetes'], tools: ['Redis', 'Kafka'], summary: '支付方向的 Go 后端' });
      case 'P3': return chatReply({ match_score: 86, skip: false, skip_reason: '', matched_skills: [{ skill: 'Go', evidence: '五年 Go 后端' }],
        gap_skills: ['Kubernetes'], highlight_points: ['做过支付结算系统'] });
      case 'P4': return chatReply({ opener: OPENERS[Math.min(openers++, OPENERS.length - 1)] });
      case 'P5': return chatReply({ passed: true, score: 92, issues: [], suggestion: '' });
      default: return chatReply({ sections: [{ type: 'summary', content: '五年 Go 后端' }] });
    }
  };
}

// Words of the code that a person must never meet on the page.
const CODE_WORDS = /\b(null|undefined|NaN|true|false|HIGH|MED|LOW|custom|none|breaker_open|flash_screen|jd_parse|semantic_bridge|generate_opener|harness_check|match_score|skip_reason|process_job|send_state)\b|\[object |\{"|api\.tarvelo\.example/;
// What the active view shows (closed <details> and hidden parts are not shown).
const shownText = (page) => page.evaluate(() => document.querySelector('.view.active').innerText + '\n' + document.querySelector('header').innerText);
// Every address on the view is one the user typed (`typed`, host:port), or the page's own.
async function assertPlain(page, typed, where) {
  const text = await shownText(page);
  const code = CODE_WORDS.exec(text);
  assert.equal(code, null, `${where}: a code word "${code && code[0]}" in: ${text}`);
  for (const m of text.matchAll(/(?:https?:\/\/)?((?:[a-z0-9-]+\.)+[a-z]{2,}|\d+\.\d+\.\d+\.\d+)(:\d+)?/gi)) {
    if (/^\d+(\.\d+)+$/.test(m[1]) && !m[2] && !/^127\./.test(m[1])) continue;  // a version number, not an address
    assert.ok(typed.includes(m[1] + (m[2] || '')), `${where}: an address the user did not type: ${m[0]}`);
  }
}

describe('the first hour of a new job seeker', { timeout: 900000 }, () => {
  let provider, program, browser;
  before(async () => {
    provider = await fakeProvider();
    provider.on('POST', '/v1/chat/completions', goodModel());
    program = await new Program({}).start();  // as installed: no backend, nothing chosen
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await provider?.close();
  });

  test('from the start to 投递记录: DeepSeek chosen, tested, a resume, the sample job, a new opener', async () => {
    const { page, context, errors } = await openPage(browser, program, '');
    const typed = [new URL(provider.url).host, new URL(program.url).host];
    await page.waitForFunction(() => !document.querySelector('main').classList.contains('booting'));
    // Nothing chosen: said so, and a step answers it without going anywhere.
    await waitText(page, '#dash-road', 'AI 步骤不会运行');
    assert.equal(await page.textContent('#dash-provider'), '还没有选择');
    await assertPlain(page, typed, '概览 before a choice');
    await screenshots(page, 'first-hour-start');
    await gotoPage(page, program, '#steps');
    await page.click('#tab-jd_parse');
    await page.click('#panel-jd_parse button.sample');
    await page.click('#panel-jd_parse button.run');
    assert.equal(await waitState(page, '#result-jd_parse .state', 'error'), '还没有选择 AI 服务：请到“设置”选择一个。 去“设置”选择 AI 服务');
    assert.equal(await page.getAttribute('#result-jd_parse .state a', 'href'), '#settings');
    assert.equal(provider.requests.length, 0);
    await assertPlain(page, typed, 'a step before a choice');
    await screenshots(page, 'first-hour-no-service');

    // 设置: 未选择 first, the backend apart from 其他兼容服务.
    await page.click('#result-jd_parse .state a');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    assert.equal(await page.$eval('#provider', (s) => s.selectedOptions[0].textContent), '未选择');
    assert.deepEqual(await page.$$eval('#provider optgroup', (g) => g.map((x) => [x.label, [...x.children].map((o) => o.textContent)])), [
      ['AI 服务商', ['DeepSeek', '智谱 AI（GLM）', '阿里云百炼（通义千问）', '火山方舟（豆包）']],
      ['自己的模型或其他服务', ['本地模型（Ollama、LM Studio 等）', '其他兼容服务（OpenAI 兼容）']],
      ['自建服务器', ['Tarvelo 后端（自建服务器）']]]);
    assert.equal(await page.isDisabled('#test_provider'), true);
    await page.selectOption('#provider', 'deepseek');
    await page.fill('#api_key', 'sk-first-hour');
    await page.fill('#api_base', `${provider.url}/v1`);
    await page.click('#test_provider');
    assert.match(await waitState(page, '#test-state', 'ok'), /连接成功：deepseek-chat 回答了“你好”。别忘了点“保存设置”/);
    await page.click('#save_settings');
    await waitState(page, '#settings-state', 'ok');
    assert.ok(!(await page.textContent('#test-state')).includes('别忘了'), 'the reminder goes once saved');
    await page.waitForFunction(() => document.querySelector('#first-run-settings').hidden, null, { timeout: 10000 });
    await assertPlain(page, typed, '设置');
    await gotoPage(page, program, '');
    await waitText(page, '#dash-road', `直连 ${typed[0]}`);
    assert.equal(await page.textContent('#dash-provider'), 'DeepSeek');
    await assertPlain(page, typed, '概览 with DeepSeek');

    // The resume, then 整份职位 on the sample.
    await gotoPage(page, program, '#resume');
    await page.fill('#resume_text', RESUME);
    await page.click('#save_resume');
    await waitState(page, '#resume-state', 'ok');
    await gotoPage(page, program, '#job');
    await page.click('#job-sample');
    assert.match(await page.inputValue('#job-jd'), /岗位职责/);
    await page.click('#job-run');
    assert.match(await waitState(page, '#job-result .state', 'ok'), /处理完成/);
    assert.equal(await page.inputValue('#job-opener'), OPENERS[0]);
    await assertPlain(page, typed, '整份职位 done');
    await page.click('#job-regenerate');
    await waitText(page, '#job-result .out .state', '已换成新的开场白');
    assert.equal(await page.inputValue('#job-opener'), OPENERS[1]);
    await assertPlain(page, typed, '整份职位 after 换一个');
    await screenshots(page, 'first-hour-job');

    // 投递记录: the job of the sample, with its company and result.
    await gotoPage(page, program, '#history');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length === 1);
    const row = await page.textContent('#hist-rows tr');
    assert.ok(row.includes('星河数科（示例）') && row.includes('通过'), row);
    await page.click('#hist-rows tr button.link');
    await waitText(page, '#hist-detail-title', '星河数科（示例）');
    await page.waitForFunction(() => document.querySelector('#hist-detail-state').textContent === '');
    await assertPlain(page, typed, '投递记录');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('nothing stale: a new run, 运行日志, an open job, and 概览 before the settings are in', async () => {
    const { page, context } = await openPage(browser, program, '#steps');
    // A P3 verdict, then a new run that stops at a bad input: the old verdict goes.
    await page.click('#tab-semantic_bridge');
    await page.click('#panel-semantic_bridge button.fill');
    assert.match(await page.textContent('#panel-semantic_bridge .fill-state'), /还没有 P2 解析职位描述 的结果/);
    await page.fill('#semantic_bridge-jd_parsed', '{"core_skills": [{"name": "Go"}]}');
    await page.click('#panel-semantic_bridge button.run');
    await waitState(page, '#result-semantic_bridge .state', 'ok');
    assert.equal(await page.textContent('#result-semantic_bridge .match-score'), '86');
    await screenshots(page, 'first-hour-p3');
    await page.fill('#semantic_bridge-jd_parsed', '{不是 JSON');
    await page.click('#panel-semantic_bridge button.run');
    assert.match(await waitState(page, '#result-semantic_bridge .state', 'error'), /不是有效的 JSON/);
    assert.equal(await page.locator('#result-semantic_bridge .out > *').count(), 0, 'the old verdict is gone');
    await page.fill('#semantic_bridge-jd_parsed', '');
    await page.click('#panel-semantic_bridge button.run');
    assert.match(await waitState(page, '#result-semantic_bridge .state', 'error'), /请先运行 P2 解析职位描述，再点“填入上一步的结果”/);

    // Fenced JSON brings its advice; a new run drops it at once, while it waits.
    provider.on('POST', '/v1/chat/completions', [{ ...chatReply('```json\n{"summary": "包起来了"}\n```') },
      { ...chatReply({ core_skills: [], important_skills: [], bonus_skills: [], tools: [], summary: '第二次' }), delayMs: 1500 }]);
    await page.click('#tab-jd_parse');
    await page.fill('#jd_parse-jd_text', '招聘 Go 工程师');
    await page.click('#panel-jd_parse button.run');
    await waitState(page, '#result-jd_parse .state', 'error');
    assert.equal(await page.locator('#result-jd_parse .content-notice').count(), 1);
    await page.click('#panel-jd_parse button.run');
    await waitState(page, '#result-jd_parse .state', 'loading');
    assert.equal(await page.locator('#result-jd_parse .out > *').count(), 0, 'no advice of the last run during the new one');
    assert.equal(await page.isVisible('#result-jd_parse details.raw'), false);
    await waitState(page, '#result-jd_parse .state', 'ok');
    provider.on('POST', '/v1/chat/completions', goodModel());

    // 运行日志: the latest lines when entered, and then on its own.
    await gotoPage(page, program, '#logs');
    await waitState(page, '#log-state', 'ok');
    await gotoPage(page, program, '#dashboard');
    fs.appendFileSync(program.file('tarvelo.log'), '[test] written-while-away\n');
    await gotoPage(page, program, '#logs');
    await waitText(page, '#log-output', 'written-while-away', 10000);
    fs.appendFileSync(program.file('tarvelo.log'), '[test] written-while-watching\n');
    await waitText(page, '#log-output', 'written-while-watching', 20000);

    // An open job in 投递记录 reads its new run when the view comes back.
    await gotoPage(page, program, '#history');
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length >= 1);
    await page.click('#hist-rows tr:has-text("星河数科") button.link');
    // The whole job of the test before and its 换一个, which is kept as a run of its own.
    await waitText(page, '#hist-detail-body', '运行记录（2 次');
    // Through the menu, as a person goes: the page stays loaded.
    await page.click('nav a[data-view="job"]');
    await page.click('#job-sample');
    await page.click('#job-run');
    await waitState(page, '#job-result .state', 'ok');
    await page.click('nav a[data-view="history"]');
    await waitText(page, '#hist-detail-body', '运行记录（3 次', 10000);
    await context.close();

    // 概览 says nothing about the service until the settings are in.
    const late = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const p2 = await late.newPage();
    let release;
    const held = new Promise((r) => { release = r; });
    await p2.route('**/api/bridge/config', async (route) => { await held; await route.continue().catch(() => {}); });
    await gotoPage(p2, program, '');
    await p2.waitForFunction(() => document.querySelector('#dash-version').textContent !== '—');
    assert.equal(await p2.textContent('#dash-provider'), '—');
    assert.equal((await p2.textContent('#dash-road')).trim(), '');
    release();
    await waitText(p2, '#dash-road', `直连 ${new URL(provider.url).host}`);
    await late.close();
  });

  test('a tab left open across a restart reads the new run\'s settings and shows its damaged-file notice', async () => {
    const { page, context } = await openPage(browser, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    assert.equal(await page.inputValue('#provider'), 'deepseek');
    await program.kill();
    fs.writeFileSync(program.file('config.json'), '{"provider": "deepseek", ');  // a hand edit gone wrong
    await program.start();
    await waitText(page, '#damaged-list', 'config.json', 30000);
    assert.equal(await page.isVisible('#damaged-notice'), true);
    await page.waitForFunction(() => document.querySelector('#provider').value === 'none');
    await waitText(page, '#dash-provider', '还没有选择');
    // Once more, with an edit not yet saved: it stays on the page.
    await page.selectOption('#provider', 'deepseek');
    await page.fill('#model', 'deepseek-reasoner');
    await program.kill();
    await program.start();
    await waitText(page, '#settings-state', '你还没保存的修改仍在页面上', 30000);
    assert.equal(await page.inputValue('#provider'), 'deepseek');
    assert.equal(await page.inputValue('#model'), 'deepseek-reasoner');
    await screenshots(page, 'restart-damaged');
    // Put back for what follows.
    const saved = await program.json('/api/bridge/config', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ provider: 'deepseek', api_key: 'sk-first-hour', api_base: `${provider.url}/v1` }) });
    assert.equal(saved.ok, true);
    await context.close();
  });

  test('the small ones: the checklist back, a local model\'s name, the account under 高级, waiting cancelled', async () => {
    const { page, context } = await openPage(browser, program, '');
    await page.waitForFunction(() => !document.querySelector('main').classList.contains('booting'));
    // The checklist: put away, and brought back, also after a reload.
    if (await page.isVisible('#first-run-dash')) await page.click('#checklist-hide');
    assert.equal(await page.isVisible('#first-run-dash'), false);
    await screenshots(page, 'first-hour-checklist-away');
    await page.click('#checklist-show');
    assert.equal(await page.isVisible('#first-run-dash'), true);
    await page.reload();
    await page.waitForFunction(() => !document.querySelector('main').classList.contains('booting'));
    assert.equal(await page.isVisible('#first-run-dash'), true);

    // A local model without a model name: the page says which field, and saves nothing.
    await gotoPage(page, program, '#settings');
    await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1');
    await page.selectOption('#provider', 'local');
    await page.click('#test_provider');
    assert.match(await waitState(page, '#test-state', 'error'), /本地模型要填写“模型名称”/);
    await page.click('#save_settings');
    assert.match(await waitState(page, '#settings-state', 'error'), /本地模型要填写“模型名称”/);
    assert.equal((await program.json('/api/bridge/config')).provider, 'deepseek');
    await page.click('#reload_settings');
    await waitState(page, '#settings-state', 'ok');

    // 账号 is not in the main menu: it is under 高级, and says what it is for.
    assert.deepEqual(await page.$$eval('nav.views a', (a) => a.map((x) => x.textContent).filter((t) => t === '账号')), []);
    await gotoPage(page, program, '#account');
    await page.waitForFunction(() => document.querySelector('#view-advanced').classList.contains('active'));
    assert.match(await page.textContent('#account-card'), /给自己搭建的 Tarvelo 后端准备的/);
    assert.match(await page.textContent('#account-card'), /用 AI 服务商或本地模型时不需要它/);
    await screenshots(page, 'first-hour-advanced');

    // A single step's wait can be cancelled.
    provider.on('POST', '/v1/chat/completions', { ...chatReply({ summary: '很慢' }), delayMs: 20000 });
    await gotoPage(page, program, '#steps');
    await page.click('#tab-jd_parse');
    await page.fill('#jd_parse-jd_text', '招聘 Rust 工程师');
    await page.click('#panel-jd_parse button.run');
    await waitState(page, '#result-jd_parse .state', 'loading');
    assert.equal(await page.isDisabled('#panel-jd_parse button.run'), true);
    await page.click('#panel-jd_parse button.cancel');
    assert.match(await waitState(page, '#result-jd_parse .state', 'empty'), /^已取消：不再等 P2 的结果/);
    assert.equal(await page.isDisabled('#panel-jd_parse button.run'), false);
    assert.equal(await page.isVisible('#panel-jd_parse button.cancel'), false);
    provider.on('POST', '/v1/chat/completions', goodModel());
    await context.close();
  });

  test('layout: checkboxes on their text\'s first line, 投递状态 at 400 px, dark mode', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { page, context } = await openPage(browser, program, '#settings', { colorScheme });
      await page.waitForFunction(() => document.querySelector('#settings-form').dataset.loaded === '1' && !document.querySelector('main').classList.contains('booting'));
      for (const width of [1280, 400]) {
        await page.setViewportSize({ width, height: 800 });
        for (const id of ['json_mode', 'dry_run']) {
          // The box's middle is on the middle of the first line of its words.
          const off = await page.evaluate((i) => {
            const box = document.getElementById(i).getBoundingClientRect();
            const words = document.getElementById(i).nextElementSibling;
            const range = document.createRange();
            range.selectNodeContents(words);
            const first = range.getClientRects()[0];
            return Math.abs((box.top + box.bottom) / 2 - (first.top + first.bottom) / 2);
          }, id);
          assert.ok(off <= 3, `${id} at ${width}px is ${off}px off its first line`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: `${SHOT_DIR}/first-hour-settings-${colorScheme}.png`, fullPage: true });
      await gotoPage(page, program, '#history');
      await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length >= 1);
      await page.setViewportSize({ width: 400, height: 800 });
      const cell = await page.evaluate(() => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector('#hist-rows tr:first-child td:nth-child(6)'));
        const r = range.getBoundingClientRect();
        return r.width > 0 ? { x: r.x, width: r.width } : null;
      });
      const wrap = await page.locator('#hist-table').evaluate((t) => t.closest('.table-wrap').scrollWidth - t.closest('.table-wrap').clientWidth);
      assert.ok(cell && cell.x + cell.width <= 400 && wrap <= 0, `投递状态 is out of sight at 400 px: ${JSON.stringify(cell)}, ${wrap}px to scroll`);
      await page.screenshot({ path: `${SHOT_DIR}/first-hour-history-400-${colorScheme}.png`, fullPage: true });
      await context.close();
    }
  });
});
