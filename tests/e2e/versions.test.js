'use strict';
// The resume's named versions as a job seeker meets them: P7's rewrite saved
// under a name from the step and from the job history, listed in 我的简历,
// shown, made the current resume (the one it replaces kept), renamed and
// deleted after a confirmation; a full store said in words.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Program } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { fakeBackend } = require('./support/fake');
const { waitState, waitText, texts } = require('./support/ui');

const RESUME = '李四\n六年 Go 后端开发 marker-ORIGINAL-3310';
const P7 = { sections: [
  { type: 'personal', content: '李四 / 138-0000-0000' },
  { type: 'summary', content: '六年 Go 后端，熟悉高并发 marker-REWRITE-8841' },
  { type: 'skills', content: 'Go、Kafka、PostgreSQL' },
], version: 2 };
const P7_TEXT = '个人信息\n李四 / 138-0000-0000\n\n职业摘要\n六年 Go 后端，熟悉高并发 marker-REWRITE-8841\n\n技能\nGo、Kafka、PostgreSQL';

const post = (program, route, body) => program.fetch(route, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());

// A Fernet token over `plain` under `key` (32 bytes): a versions file as
// another computer, or a key that is gone, would have written it.
function fernetToken(key, plain) {
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-128-cbc', key.subarray(16), iv);
  const stamp = Buffer.alloc(8);
  stamp.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000)));
  const body = Buffer.concat([Buffer.from([0x80]), stamp, iv, cipher.update(plain, 'utf8'), cipher.final()]);
  const mac = crypto.createHmac('sha256', key.subarray(0, 16)).update(body).digest();
  return Buffer.concat([body, mac]).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
}

// Every file of the program's folder that holds `needle` in clear.
function filesHolding(dir, needle) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (fs.readFileSync(p).includes(needle) && !e.name.startsWith('.program-output')) out.push(e.name);
    }
  };
  walk(dir);
  return out;
}

describe('resume versions', { timeout: 600000 }, () => {
  let backend, program, browser;
  before(async () => {
    backend = await fakeBackend();
    backend.on('POST', '/v1/generate_resume', { json: P7 });
    program = await new Program({ api: backend.url }).start();
    assert.deepEqual(await post(program, '/api/bridge/save-setting', { key: 'resume_text', value: RESUME }), { ok: true });
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
    await backend?.close();
  });

  test('P7\'s rewrite is saved under a name, listed, shown, made current, renamed and deleted', async () => {
    const { page, context, errors } = await openPage(browser, program, '#steps', { permissions: ['clipboard-read', 'clipboard-write'] });
    await page.click('#tab-generate_resume');
    await page.fill('#generate_resume-jd_text', '\n招聘 Go 后端工程师（甲科技）\n要求：五年 Go');
    await page.click('#panel-generate_resume button.run');
    await waitState(page, '#result-generate_resume .state', 'ok');

    // Saved from the step's result, under a name suggested from the job.
    await page.click('#result-generate_resume .save-version-open');
    const suggested = await page.inputValue('#result-generate_resume .version-name');
    assert.match(suggested, /^定制简历 · 招聘 Go 后端工程师（甲科技） \d\d-\d\d \d\d:\d\d$/);
    await page.fill('#result-generate_resume .version-name', '甲科技 Go 后端');
    await page.click('#result-generate_resume .version-save');
    assert.match(await waitState(page, '#result-generate_resume .save-version .state', 'ok'), /已保存为简历版本“甲科技 Go 后端”/);
    assert.equal(await page.getAttribute('#result-generate_resume a.to-versions', 'href'), '#resume');
    await screenshots(page, 'step-p7-saved');
    // The same name again is refused in words.
    await page.click('#result-generate_resume .save-version-open');
    await page.fill('#result-generate_resume .version-name', '甲科技 Go 后端');
    await page.click('#result-generate_resume .version-save');
    assert.match(await waitState(page, '#result-generate_resume .save-version .state', 'error'), /已经有一个叫“甲科技 Go 后端”的简历版本了/);

    // 我的简历 lists it with its time, its length and where it came from.
    await page.click('nav a[data-view="resume"]');
    await page.waitForFunction(() => document.querySelector('#view-resume').classList.contains('active'));
    await page.waitForFunction(() => document.querySelectorAll('#versions-rows tr').length === 1);
    const row = await page.$$eval('#versions-rows tr td', (tds) => tds.map((td) => td.textContent));
    assert.equal(row[0], '甲科技 Go 后端');
    assert.match(row[1], /^\d\d:\d\d:\d\d$/, 'saved today: the time');
    assert.equal(row[2], String([...P7_TEXT].length));
    assert.equal(row[3], 'P7 定制简历');

    // Shown whole.
    await page.click('#versions-rows button.link');
    await waitText(page, '#version-detail-title', '甲科技 Go 后端');
    assert.equal(await page.textContent('#version-text'), P7_TEXT);
    await screenshots(page, 'resume-version');

    // Made current after a confirmation; the resume it replaces is kept, nothing is lost.
    await page.click('#version-use');
    await page.click('#confirm-cancel');
    assert.deepEqual(await program.json('/api/bridge/resume'), { text: RESUME }, 'cancelled: nothing changed');
    await page.click('#version-use');
    await page.click('#confirm-ok');
    assert.match(await waitState(page, '#version-state', 'ok'), /已设为当前简历；原来的简历已存为版本“替换前的简历 20\d\d-/);
    assert.deepEqual(await program.json('/api/bridge/resume'), { text: P7_TEXT }, 'the steps now get the rewrite');
    assert.equal(await page.inputValue('#resume_text'), P7_TEXT);
    await page.waitForFunction(() => document.querySelectorAll('#versions-rows tr').length === 2);
    assert.deepEqual(await texts(page, '#versions-rows tr.current-row td:first-child button'), ['甲科技 Go 后端']);
    assert.match(await page.textContent('#versions-rows'), /当前使用/);
    assert.equal(await page.isDisabled('#version-use'), true, 'it is the current one now');

    // Renamed.
    await page.click('#version-rename');
    await page.fill('#version-new-name', '甲科技定制版');
    await page.click('#version-rename-save');
    // The state line still says the last step's success until the answer comes.
    await waitText(page, '#version-state', /已改名为“甲科技定制版”/);
    assert.match(await page.getAttribute('#version-state', 'class'), /\bok\b/);
    await page.waitForFunction(() => document.querySelector('#versions-rows').textContent.includes('甲科技定制版'));

    // Deleted only after a confirmation that says what goes; the current resume stays.
    await page.click('#version-delete');
    // The dialog opens once the program has said what would go.
    await page.waitForSelector('#confirm-dialog[open]');
    assert.match(await page.textContent('#confirm-text'), /删除简历版本“甲科技定制版”.*删除后无法恢复.*当前简历不受影响/);
    await page.click('#confirm-cancel');
    assert.equal((await program.json('/api/bridge/resume/versions')).versions.length, 2);
    await page.click('#version-delete');
    await page.click('#confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('#versions-rows tr').length === 1);
    assert.equal(await page.isVisible('#version-detail'), false);
    assert.deepEqual(await program.json('/api/bridge/resume'), { text: P7_TEXT });

    // The kept original comes back in two clicks.
    await page.click('#versions-rows button.link');
    await waitText(page, '#version-text', 'marker-ORIGINAL-3310');
    await page.click('#version-use');
    await page.click('#confirm-ok');
    // The rewrite's version was deleted: the rewrite, now replaced, is kept again.
    assert.match(await waitState(page, '#version-state', 'ok'), /已设为当前简历；原来的简历已存为版本/);
    assert.deepEqual(await program.json('/api/bridge/resume'), { text: RESUME });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the resume on the page is saved as a version, and P7\'s result in the job history can be saved too', async () => {
    const { page, context, errors } = await openPage(browser, program, '#resume');
    await page.waitForFunction(() => !document.querySelector('#resume-state').classList.contains('loading'));
    await page.fill('#version-name-current', '通用版');
    await page.click('#version-save-current');
    assert.match(await waitState(page, '#versions-state', 'ok'), /已存为简历版本“通用版”/);
    await page.waitForFunction(() => document.querySelector('#versions-rows').textContent.includes('通用版'));

    await page.goto(`${program.url}/#history`);
    await page.waitForFunction(() => document.querySelectorAll('#hist-rows tr').length > 0);
    await page.click('#hist-rows tr:first-child button.link');
    const run = page.locator('#hist-detail .hist-run[data-kind="generate_resume"]').first();
    await run.locator('.save-version-open').click();
    assert.match(await run.locator('.version-name').inputValue(), /^定制简历 · /);
    await run.locator('.version-name').fill('从记录里保存');
    await run.locator('.version-save').click();
    await page.waitForFunction(() => [...document.querySelectorAll('#hist-detail .save-version .state')].some((e) => e.classList.contains('ok')));
    // Its link leads to the list, where the new version is.
    await run.locator('a.to-versions').click();
    await page.waitForFunction(() => document.querySelector('#view-resume').classList.contains('active') &&
      document.querySelector('#versions-rows').textContent.includes('从记录里保存'));
    const names = (await program.json('/api/bridge/resume/versions')).versions.map((v) => v.name);
    assert.ok(names.includes('从记录里保存') && names.includes('通用版'), names);

    // Nothing of a text or a name is in clear in any file of the program.
    for (const secret of ['marker-REWRITE-8841', 'marker-ORIGINAL-3310', '从记录里保存', '甲科技定制版'])
      assert.deepEqual(filesHolding(program.appDir, secret).filter((f) => f !== 'history.db' && !f.startsWith('history.db')), [], secret);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a full store is said in words, and the list tells when the versions cannot be read', async () => {
    const have = (await program.json('/api/bridge/resume/versions')).versions.length;
    for (let i = have; i < 50; i++) assert.equal((await post(program, '/api/bridge/resume/versions/save', { name: `填充 ${i}`, text: `简历 ${i}` })).ok, true);
    const { page, context } = await openPage(browser, program, '#steps');
    await page.click('#tab-generate_resume');
    await page.fill('#generate_resume-jd_text', '招聘 Rust 工程师');
    await page.click('#panel-generate_resume button.run');
    await waitState(page, '#result-generate_resume .state', 'ok');
    await page.click('#result-generate_resume .save-version-open');
    await page.click('#result-generate_resume .version-save');
    assert.match(await waitState(page, '#result-generate_resume .save-version .state', 'error'), /最多保存 50 个，已经满了：请先在“我的简历”里删除不用的版本/);

    // A damaged file: the list says so and keeps it; nothing is written over it.
    fs.writeFileSync(program.file('.resume_versions'), 'damaged');
    await page.goto(`${program.url}/#resume`);
    assert.match(await waitState(page, '#versions-state', 'error'), /以前保存的简历版本无法解密.*文件没有删除/);
    assert.equal(program.readFile('.resume_versions'), 'damaged');
    await screenshots(page, 'resume-versions-damaged');

    // Versions written under another key: the same, and the next save puts the file aside whole and says where.
    const foreign = fernetToken(crypto.randomBytes(32), JSON.stringify({ format: 1, versions: [
      { id: '0123456789abcdef', name: '别处的版本', text: '别处的简历', created: 1, updated: 1, source: 'resume' }] }));
    fs.writeFileSync(program.file('.resume_versions'), foreign);
    await page.reload();
    assert.match(await waitState(page, '#versions-state', 'error'), /以前保存的简历版本无法解密.*文件没有删除/);
    assert.equal(await page.isVisible('#versions-wrap'), false, 'no list to act on');
    assert.deepEqual(await post(program, '/api/bridge/resume/versions/use', { id: '0123456789abcdef' }),
      { error: '以前保存的简历版本无法解密（文件损坏，或者是在别的电脑、别的账户或旧的密钥下保存的）。' });
    assert.equal(program.readFile('.resume_versions'), foreign, 'nothing was written over it');
    const resume = await program.json('/api/bridge/resume');
    await page.waitForFunction(() => !document.querySelector('#resume-state').classList.contains('loading'));
    await page.fill('#version-name-current', '新的开始');
    await page.click('#version-save-current');
    const said = await waitState(page, '#versions-state', 'ok');
    assert.match(said, /^已存为简历版本“新的开始”（\d+ 个字）。以前无法读取的版本文件没有删除，已原样另存为数据目录里的 \.resume_versions\.damaged-\d{8}-\d{6}(-\d+)?$/);
    const kept = said.match(/\.resume_versions\.damaged-[\d-]+$/)[0];
    assert.equal(program.readFile(kept), foreign, 'the unreadable file is kept byte for byte');
    assert.deepEqual((await program.json('/api/bridge/resume/versions')).versions.map((v) => v.name), ['新的开始']);
    assert.deepEqual(await program.json('/api/bridge/resume'), resume, 'the current resume is untouched');
    await screenshots(page, 'resume-versions-set-aside');
    await context.close();
  });
});
