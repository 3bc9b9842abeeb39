'use strict';
// The seven AI steps from their forms: what the page sends, what reaches the
// backend (or the provider), and how each scripted answer is shown.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Program } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { fakeBackend, fakeProvider, chatReply } = require('./support/fake');
const { waitState, texts } = require('./support/ui');

const STORED_RESUME = '李四\n六年 Go 后端开发，负责过日活百万的订单系统。';

const ANSWERS = {
  flash_screen: { level: 'HIGH', reason: '技能匹配，经验在3-5年内，薪资合理' },
  jd_parse: {
    core_skills: [{ name: 'Go', required: true, weight: 10 }, { name: 'PostgreSQL', required: false, weight: 3 }],
    important_skills: [{ name: 'API 开发', required: false, weight: 4 }],
    bonus_skills: ['大模型训练经验'],
    tools: ['Docker', 'Kubernetes', 'Redis'],
    summary: '三年以上 Go 后端 API 开发',
  },
  semantic_bridge: {
    matched_skills: [{ skill: 'Go', evidence: '六年 Go 后端开发' }, { skill: 'PostgreSQL', evidence: '订单系统数据库' }],
    gap_skills: ['Kubernetes'],
    match_score: 75, skip: false, skip_reason: '',
    highlight_points: ['主导过日活百万的后端系统', '熟悉高并发'],
  },
  generate_opener: { opener: '您好，我有六年 Go 后端经验。贵司岗位看重高并发，我主导过日活百万的订单系统。期待和您聊聊，简历附上供参考。', version: 2,
                     stats: { total_chars: 60, a_chars: 15, b_chars: 30, c_chars: 15 } },
  harness_check: { passed: false, score: 62, issues: ['太笼统，缺少JD关键词', '缺少C段'], suggestion: '加入 Kubernetes 相关经历' },
  check_reply: { intent: 'interested', confidence: 91, summary: 'HR约面试时间' },
  generate_resume: { sections: [
    { type: 'personal', content: '李四 / 138-0000-0000 / li@example.com' },
    { type: 'summary', content: '六年 Go 后端开发' },
    { type: 'experience', content: 'S：订单系统 T：扩容 A：重构 R：延迟降低一半' },
    { type: 'education', content: '某大学 计算机 本科' },
    { type: 'skills', content: 'Go、PostgreSQL、Docker' },
  ], version: 2 },
};

describe('the AI steps', { timeout: 600000 }, () => {
  let backend, provider, program, browser, page, context, errors;
  before(async () => {
    backend = await fakeBackend();
    provider = await fakeProvider();
    for (const [step, answer] of Object.entries(ANSWERS)) backend.on('POST', `/v1/${step}`, { json: answer });
    program = await new Program({ api: backend.url }).start();
    const saved = await program.fetch(`/api/bridge/save-setting`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key: 'resume_text', value: STORED_RESUME }) });
    assert.equal(saved.status, 200);
    browser = await launch();
    ({ page, context, errors } = await openPage(browser, program, '#steps', { permissions: ['clipboard-read', 'clipboard-write'] }));
  });
  after(async () => {
    await context?.close();
    await browser?.close();
    await program?.stop();
    await backend?.close();
    await provider?.close();
  });

  // Runs a step from its panel; the request the page sent, parsed.
  async function run(step) {
    await page.click(`#tab-${step}`);
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/api/bridge/pipeline-step')),
      page.click(`#panel-${step} button.run`),
    ]);
    await waitState(page, `#result-${step} .state`, 'ok');
    assert.equal(req.headers()['content-type'], 'application/json');
    const body = JSON.parse(req.postData());
    assert.equal(body.step, step);
    assert.equal(typeof body.data, 'string', 'data travels as a JSON text');
    return JSON.parse(body.data);
  }
  const lastBody = (step) => backend.seen('POST', `/v1/${step}`).at(-1).json;

  test('P1 sends the card fields and shows the level and the reason', async () => {
    await page.fill('#flash_screen-card_fields-title', '高级 Go 开发');
    await page.fill('#flash_screen-card_fields-salary', '25-50K');
    await page.fill('#flash_screen-card_fields-exp', '3-5年');
    const data = await run('flash_screen');
    assert.deepEqual(data, { card_fields: { title: '高级 Go 开发', salary: '25-50K', exp: '3-5年' } });
    assert.deepEqual(lastBody('flash_screen').fields, data.card_fields);
    assert.equal(await page.getAttribute('#result-flash_screen [data-level]', 'data-level'), 'HIGH');
    assert.match(await page.textContent('#result-flash_screen .out'), /高匹配/);
    assert.match(await page.textContent('#result-flash_screen .out'), /技能匹配，经验在3-5年内，薪资合理/);
    // The raw answer is one click away.
    assert.equal(await page.isVisible('#result-flash_screen details.raw pre'), false);
    await page.click('#result-flash_screen details.raw summary');
    assert.deepEqual(JSON.parse(await page.textContent('#result-flash_screen details.raw pre')), ANSWERS.flash_screen);
  });

  test('P2 shows the skills as tables, the bonus items, the tools and the summary', async () => {
    await page.click('#tab-jd_parse');
    await page.fill('#jd_parse-jd_text', '岗位要求：三年以上 Go 开发经验，熟悉 PostgreSQL。加分：大模型训练经验。');
    const data = await run('jd_parse');
    assert.deepEqual(Object.keys(data), ['jd_text'], 'no resume is sent for P2');
    assert.match(lastBody('jd_parse').jd, /三年以上 Go/);
    const rows = await page.$$eval('#result-jd_parse table', (tables) => tables.map((t) => [t.caption.textContent,
      [...t.tBodies[0].rows].map((r) => [...r.cells].map((c) => c.textContent))]));
    assert.deepEqual(rows, [
      ['核心技能', [['Go', '是', '10'], ['PostgreSQL', '否', '3']]],
      ['重要技能（隐含要求）', [['API 开发', '否', '4']]],
    ]);
    const out = await page.textContent('#result-jd_parse .out');
    for (const s of ['大模型训练经验', 'Docker', 'Kubernetes', 'Redis', '三年以上 Go 后端 API 开发']) assert.ok(out.includes(s), s);
    await screenshots(page, 'step-p2');
  });

  test('P3 takes P2\'s result in one click, uses the stored resume when left empty, and shows score, skills and highlights', async () => {
    await page.click('#tab-semantic_bridge');
    // A broken JSON field is refused on the page; nothing is sent.
    const before = backend.seen('POST', '/v1/semantic_bridge').length;
    await page.fill('#semantic_bridge-jd_parsed', '{"core_skills": [');
    await page.click('#panel-semantic_bridge button.run');
    assert.match(await waitState(page, '#result-semantic_bridge .state', 'error'), /不是有效的 JSON/);
    assert.equal(backend.seen('POST', '/v1/semantic_bridge').length, before);

    assert.equal(await page.getAttribute('#semantic_bridge-resume_text', 'placeholder'), `留空则使用已保存的简历（${[...STORED_RESUME].length} 个字）`);
    await page.click('#panel-semantic_bridge >> text=填入上一步的结果');
    const data = await run('semantic_bridge');
    assert.deepEqual(data, { jd_parsed: ANSWERS.jd_parse }, 'the empty resume field is not sent');
    assert.deepEqual(lastBody('semantic_bridge').jd, ANSWERS.jd_parse);
    assert.equal(lastBody('semantic_bridge').resume, STORED_RESUME, 'the stored resume stood in');
    assert.equal(await page.textContent('#result-semantic_bridge .match-score'), '75');
    assert.deepEqual(await texts(page, '#result-semantic_bridge table tbody tr'), ['Go六年 Go 后端开发', 'PostgreSQL订单系统数据库']);
    assert.deepEqual(await texts(page, '#result-semantic_bridge .chips.miss li'), ['Kubernetes']);
    const out = await page.textContent('#result-semantic_bridge .out');
    assert.ok(out.includes('主导过日活百万的后端系统') && out.includes('熟悉高并发') && out.includes('可以投递'));
    await screenshots(page, 'step-p3');
  });

  test('P4 writes the opener from P3\'s material and copies it with one click', async () => {
    await page.click('#tab-generate_opener');
    await page.click('#panel-generate_opener >> text=填入上一步的结果');
    await page.fill('#generate_opener-resume_text', '另一份简历：七年 Java');
    const data = await run('generate_opener');
    assert.deepEqual(data, { material: ANSWERS.semantic_bridge, resume_text: '另一份简历：七年 Java' });
    assert.equal(lastBody('generate_opener').resume, '另一份简历：七年 Java', 'a typed resume wins over the stored one');
    assert.equal(await page.textContent('#result-generate_opener .opener'), ANSWERS.generate_opener.opener);
    await page.click('#result-generate_opener button.copy');
    await waitState(page, '#result-generate_opener .state', 'ok');
    await page.waitForFunction((t) => navigator.clipboard.readText().then((c) => c === t), ANSWERS.generate_opener.opener);
    await screenshots(page, 'step-p4');
  });

  test('P5 checks P4\'s opener and shows passed, score, issues and the suggestion', async () => {
    await page.click('#tab-harness_check');
    await page.click('#panel-harness_check >> text=填入 P4 的开场白');
    const data = await run('harness_check');
    assert.deepEqual(data, { opener: ANSWERS.generate_opener.opener });
    const out = await page.textContent('#result-harness_check .out');
    for (const s of ['未通过', '62', '太笼统，缺少JD关键词', '缺少C段', '加入 Kubernetes 相关经历']) assert.ok(out.includes(s), s);
  });

  test('P6 sends the reply with its context and shows intent, confidence and summary', async () => {
    await page.click('#tab-check_reply');
    await page.fill('#check_reply-reply_text', '您好，方便明天下午面试吗？');
    await page.fill('#check_reply-context', '{"sent": "您好，我有六年经验"}');
    const data = await run('check_reply');
    assert.deepEqual(data, { reply_text: '您好，方便明天下午面试吗？', context: { sent: '您好，我有六年经验' } });
    assert.deepEqual(lastBody('check_reply').context, { sent: '您好，我有六年经验' });
    assert.equal(await page.getAttribute('#result-check_reply [data-intent]', 'data-intent'), 'interested');
    const out = await page.textContent('#result-check_reply .out');
    for (const s of ['有意向', '置信度 91', 'HR约面试时间']) assert.ok(out.includes(s), s);
  });

  test('P7 shows the rewritten resume section by section', async () => {
    await page.click('#tab-generate_resume');
    await page.fill('#generate_resume-jd_text', '招聘 Go 后端工程师');
    const data = await run('generate_resume');
    assert.deepEqual(data, { jd_text: '招聘 Go 后端工程师' });
    assert.equal(lastBody('generate_resume').resume, STORED_RESUME);
    assert.deepEqual(await texts(page, '#result-generate_resume .resume-section .sub-h'), ['个人信息', '职业摘要', '工作经历', '教育背景', '技能']);
    assert.match(await page.textContent('#result-generate_resume .out'), /S：订单系统 T：扩容 A：重构 R：延迟降低一半/);
    await screenshots(page, 'step-p7');
  });

  test('a step can be run from the keyboard alone', async () => {
    // The page has its key already: a change of the hash, as the page's own links do.
    await page.goto(`${program.url}/#dashboard`);
    await page.focus('a[data-view="steps"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#view-steps').classList.contains('active'));
    await page.focus('#tab-flash_screen');
    await page.keyboard.press('ArrowRight');  // P2
    await page.keyboard.press('Tab');         // into the panel: the description field
    assert.equal(await page.evaluate(() => document.activeElement.id), 'jd_parse-jd_text');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('招聘 Rust 工程师');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '填入示例职位');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '运行 P2');
    await page.keyboard.press('Enter');
    await waitState(page, '#result-jd_parse .state', 'ok');
    assert.equal(backend.seen('POST', '/v1/jd_parse').at(-1).json.jd, '招聘 Rust 工程师');
  });

  test('a required field left empty is asked for on the page', async () => {
    await page.click('#tab-check_reply');
    await page.fill('#check_reply-reply_text', '  ');
    await page.click('#panel-check_reply button.run');
    assert.match(await waitState(page, '#result-check_reply .state', 'error'), /HR 的回复/);
  });

  test('P3\'s input that is not JSON is told in Chinese, where it goes wrong, with the browser\'s words in the details', async () => {
    await page.click('#tab-semantic_bridge');
    const before = backend.seen('POST', '/v1/semantic_bridge').length;
    for (const [raw, where] of [['{"core_skills": [}', /第 1 行第 \d+ 个字附近有错/], ['{\n  "summary": "Go 后端",\n  oops\n}', /第 3 行第 3 个字附近有错/],
                                ['{"summary": "Go', /第 1 行|内容不完整/]]) {
      await page.fill('#semantic_bridge-jd_parsed', raw);
      await page.click('#panel-semantic_bridge button.run');
      const text = await waitState(page, '#result-semantic_bridge .state', 'error');
      assert.match(text, /^“[^”]+”不是有效的 JSON：/);
      assert.match(text, where, text);
      assert.match(text, /请粘贴完整的 JSON 对象，或点“[^”]+”。$/, 'the way to a good value');
      assert.doesNotMatch(text, /Unexpected|Expected|position|token|column/i, 'no English of the parser');
      const tech = page.locator('#result-semantic_bridge .state + details.tech');
      assert.equal(await tech.isVisible(), true);
      assert.match(await tech.locator('pre').textContent(), /JSON/);
    }
    assert.equal(backend.seen('POST', '/v1/semantic_bridge').length, before, 'nothing was sent');
  });

  test('with a provider key the step goes to the provider; a reply that is not JSON is shown as text', async () => {
    const cfg = { provider: 'deepseek', api_key: 'sk-direct-e2e', model: '', api_base: provider.url };
    await program.fetch(`/api/bridge/config`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(cfg) });
    provider.on('POST', '/chat/completions', [chatReply({ level: 'LOW', reason: '经验要求超出五年' }), chatReply('抱歉，我无法判断。')]);
    const backendCalls = backend.seen('POST', '/v1/flash_screen').length;

    await run('flash_screen');
    const call = provider.seen('POST', '/chat/completions').at(-1);
    assert.equal(call.headers.authorization, 'Bearer sk-direct-e2e');
    assert.equal(call.json.model, 'deepseek-chat');
    assert.equal(backend.seen('POST', '/v1/flash_screen').length, backendCalls, 'the backend is not asked');
    assert.equal(await page.getAttribute('#result-flash_screen [data-level]', 'data-level'), 'LOW');
    assert.match(await page.textContent('#result-flash_screen .out'), /不匹配/);

    await page.click('#panel-flash_screen button.run');
    assert.match(await waitState(page, '#result-flash_screen .state', 'error'), /不是约定的 JSON 格式/);
    assert.match(await page.textContent('#result-flash_screen .out'), /抱歉，我无法判断。/);
    assert.deepEqual(errors, []);
  });
});
