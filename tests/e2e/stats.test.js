'use strict';
// The statistics view as a user sees it: a clear empty state first; then,
// over a history of greetings and replies, charts that are drawn, ranges that
// change the figures, a narrow window, and no script beyond the page's own
// and its chart library.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { Program, eventually } = require('./support/program');
const { launch, openPage, screenshots } = require('./support/browser');
const { waitText } = require('./support/ui');

const DAY = 86400;

// Rows as the send loop and the reply desk write them, put into the running
// program's history by Python's sqlite3 (an independent writer). Each job:
// [key, site, title, days ago, send state, score, variant or null, replies].
const JOBS = [
  ['card:a', 'boss', 'Go 后端工程师', 0, 'sent', 85, 'B', 1],
  ['card:b', 'boss', '数据工程师', 2, 'sent', 72, 'A', 0],
  ['card:c', 'lagou', '平台工程师', 3, 'unknown', 66, null, 0],
  ['card:d', 'lagou', '运维开发', 12, 'sent', 91, 'A', 1],
  ['card:e', 'zhilian', '测试开发', 45, 'sent', 55, null, 2],
];
const SEED = `
import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30)
now = time.time()
for key, site, title, ago, state, score, variant, replies in json.loads(sys.argv[2]):
    t = now - ago * 86400
    result = {"experiment": {"experiment_id": "opener-test", "variant_id": variant}} if variant else {}
    db.execute("INSERT INTO jobs (key, site, title, company, fields_key, first_seen, last_seen, score, send_state, send_state_at)"
               " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", (key, site, title, title + "公司", key, t - 60, t, score, state, t))
    db.execute("INSERT INTO runs (job_key, at, kind, result, opener, score, send_state, send_state_at)"
               " VALUES (?, ?, 'send', ?, '您好', ?, ?, ?)", (key, t - 60, json.dumps(result), score, state, t))
    for i in range(replies):
        db.execute("INSERT INTO replies (at, site, recruiter, company, title, text, job_key, digest)"
                   " VALUES (?, ?, '王女士', ?, ?, '您好，方便聊聊吗', ?, ?)", (t + 600 + i, site, title + "公司", title, key, key + str(i)))
db.execute("INSERT INTO replies (at, site, text, digest) VALUES (?, 'boss', '没对上职位的回复', 'unmatched')", (now - 300,))
db.commit()
`;

describe('the statistics view', { timeout: 600000 }, () => {
  let program, browser;
  before(async () => {
    program = await new Program().start();
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  // Whether a canvas has anything drawn on it.
  const drawn = (page, id) => page.evaluate((i) => {
    const c = document.getElementById(i);
    if (!c || !c.width || !c.height) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let k = 3; k < d.length; k += 4) if (d[k] !== 0) return true;
    return false;
  }, id);
  // The rows of a figures table, as lists of cell texts.
  const rows = (page, id) => page.evaluate((i) => [...document.querySelectorAll(`#${i} tbody tr`)]
    .map((tr) => [...tr.cells].map((c) => c.textContent)), id);
  const CHARTS = ['stats-daily-chart', 'stats-site-chart', 'stats-score-chart', 'stats-variant-chart'];

  test('empty first, then charts of the range chosen, on a wide and a narrow window', async () => {
    const { page, errors } = await openPage(browser, program, '');
    // Every policy violation the page meets.
    await page.evaluate(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.blockedURI + ' ' + e.violatedDirective));
    });
    assert.equal(await page.evaluate(() => typeof Chart), 'undefined', 'the chart library waits for its view');
    await page.click('nav a[data-view="stats"]');
    await page.waitForSelector('#stats-empty', { state: 'visible' }).catch(async (e) => {
      throw new Error(`no empty state; the state line says: ${await page.textContent('#stats-state')}`);
    });
    assert.match(await page.textContent('#stats-empty'), /这段时间还没有打过招呼/);
    assert.equal(await page.isVisible('#stats-charts'), false, 'no empty charts');
    assert.equal(await page.textContent('#stats-greetings'), '0');
    assert.equal(await page.textContent('#stats-rate'), '—');
    assert.equal(await page.evaluate(() => typeof Chart), 'function', 'the chart library loaded');
    await screenshots(page, 'stats-empty');

    const db = program.file('history.db');
    await eventually(() => fs.existsSync(db), 'the history to be made');
    const seeded = spawnSync('python3', ['-c', SEED, db, JSON.stringify(JOBS)], { encoding: 'utf8' });
    assert.equal(seeded.status, 0, seeded.stderr);

    // Entering the view counts afresh: the last 7 days are a, b (sent) and c (unknown).
    await page.click('nav a[data-view="history"]');
    await page.click('nav a[data-view="stats"]');
    await waitText(page, '#stats-greetings', '2');
    assert.match(await page.textContent('#stats-greetings-sub'), /另有 1 次结果未知（不计入）/);
    assert.equal(await page.textContent('#stats-replies'), '1');
    assert.match(await page.textContent('#stats-replies-sub'), /另有 1 条没对上/);
    assert.equal(await page.textContent('#stats-rate'), '50%');
    assert.equal(await page.textContent('#stats-rate-sub'), '1 / 2 个打过招呼的职位有回复');
    assert.equal(await page.isVisible('#stats-empty'), false);
    for (const id of CHARTS) assert.equal(await drawn(page, id), true, `${id} is drawn`);
    assert.deepEqual(await rows(page, 'stats-site-table'), [['BOSS直聘', '2', '1', '50%']]);
    assert.deepEqual(await rows(page, 'stats-score-table'), [['60 分以下', '0', '0', '—'], ['60–69 分', '0', '0', '—'],
      ['70–79 分', '1', '0', '0%'], ['80–89 分', '1', '1', '100%'], ['90 分及以上', '0', '0', '—']]);
    assert.deepEqual(await rows(page, 'stats-variant-table'),
      [['实验 opener-test · 版本 A', '1', '0', '0%'], ['实验 opener-test · 版本 B', '1', '1', '100%']]);
    assert.equal(await page.getAttribute('#stats-range button[data-range="7"]', 'aria-pressed'), 'true');

    // 30 days add d; everything adds e.
    await page.click('#stats-range button[data-range="30"]');
    await waitText(page, '#stats-greetings', '3');
    assert.equal(await page.getAttribute('#stats-range button[data-range="30"]', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#stats-range button[data-range="7"]', 'aria-pressed'), 'false');
    assert.equal(await page.textContent('#stats-rate'), '66.7%');
    assert.deepEqual(await rows(page, 'stats-site-table'), [['BOSS直聘', '2', '1', '50%'], ['拉勾招聘', '1', '1', '100%']],
      'c ended unknown: not among the greeted');
    await page.click('#stats-range button[data-range="all"]');
    await waitText(page, '#stats-greetings', '4');
    assert.equal(await page.textContent('#stats-replies'), '4');
    assert.equal(await page.textContent('#stats-rate'), '75%');
    assert.deepEqual((await rows(page, 'stats-variant-table')).at(-1), ['没有参加实验的开场白', '1', '1', '100%'],
      'e greeted without an experiment (c ended unknown: not counted)');
    for (const id of CHARTS) assert.equal(await drawn(page, id), true, `${id} is drawn again`);
    await screenshots(page, 'stats-all');

    // A narrow window: the charts follow its width and are drawn anew.
    await page.setViewportSize({ width: 400, height: 800 });
    await eventually(() => page.evaluate(() => {
      const c = document.getElementById('stats-daily-chart');
      return c.getBoundingClientRect().width > 200 && c.getBoundingClientRect().width <= 400;
    }), 'the daily chart to fit the narrow window', 10000);
    for (const id of CHARTS) assert.equal(await drawn(page, id), true, `${id} at 400 px`);
    await page.setViewportSize({ width: 1280, height: 800 });

    // Back to the page after greeting elsewhere: the view counts afresh.
    const more = spawnSync('python3', ['-c', SEED.replace(/^db\.execute\("INSERT INTO replies \(at, site, text, digest\).*$/m, ''), db,
      JSON.stringify([['card:f', 'liepin', '后端开发', 0, 'sent', 88, null, 0]])], { encoding: 'utf8' });
    assert.equal(more.status, 0, more.stderr);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await waitText(page, '#stats-greetings', '5');

    assert.deepEqual(await page.evaluate(() => window.__violations), [], 'no policy violation');
    assert.deepEqual(errors, []);

    // The policy lets in the chart library and nothing else of the bridge.
    await page.evaluate(() => new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = '/third-party-notices.txt';
      s.onerror = resolve;
      s.onload = resolve;
      document.head.appendChild(s);
    }));
    const refused = await page.evaluate(() => window.__violations);
    assert.equal(refused.length, 1, JSON.stringify(refused));
    assert.match(refused[0], /third-party-notices\.txt script-src/);

    // Without the library (a damaged install) the figures still show, as tables, with the reason.
    fs.rmSync(program.file('tray/chart.umd.js'));
    const bare = await openPage(browser, program, '#stats');
    await bare.page.waitForSelector('#stats-no-charts', { state: 'visible' });
    assert.match(await bare.page.textContent('#stats-no-charts'), /统计图无法显示/);
    assert.equal(await bare.page.textContent('#stats-greetings'), '3');
    assert.deepEqual(await rows(bare.page, 'stats-site-table'), [['BOSS直聘', '2', '1', '50%'], ['猎聘', '1', '0', '0%']]);
    assert.equal(await bare.page.isVisible('#stats-daily-chart'), false);
    assert.deepEqual(bare.errors, []);
  });
});
