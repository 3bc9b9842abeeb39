'use strict';
// Waiting on what the page shows, never on the clock.

// Waits until the element's text contains `expected` (text or RegExp); its text.
async function waitText(page, selector, expected, timeout = 60000) {
  const isRe = expected instanceof RegExp;
  try {
    await page.waitForFunction(([sel, src, flags, re]) => {
      const e = document.querySelector(sel);
      if (!e) return false;
      const t = e.textContent || '';
      return re ? new RegExp(src, flags).test(t) : t.includes(src);
    }, [selector, isRe ? expected.source : expected, isRe ? expected.flags : '', isRe], { timeout });
  } catch (e) {
    const now = await page.locator(selector).first().textContent().catch(() => '(absent)');
    throw new Error(`${selector} never showed ${expected}; it shows: ${now}`);
  }
  return page.locator(selector).first().textContent();
}

// Waits until a state line is of `kind` (ok, error, empty, loading); its text.
async function waitState(page, selector, kind, timeout = 60000) {
  try {
    await page.waitForFunction(([sel, k]) => {
      const e = document.querySelector(sel);
      return e && e.classList.contains('state') && e.classList.contains(k) && e.textContent !== '';
    }, [selector, kind], { timeout });
  } catch (e) {
    const now = await page.locator(selector).first().evaluate((n) => `${n.className}: ${n.textContent}`).catch(() => '(absent)');
    throw new Error(`${selector} never reached the state ${kind}; it is ${now}`);
  }
  return page.locator(selector).first().textContent();
}

async function texts(page, selector) {
  return page.locator(selector).allTextContents();
}

module.exports = { waitText, waitState, texts };
