// Shared set-up of the page's browser tests: one Chromium per test file, a fresh context per case,
// the page loaded from file:// with the shell double injected before its script, a paused clock,
// and every network request answered locally (pictures of the fake site) or refused.
'use strict';
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const PAGE_URL = pathToFileURL(path.join(ROOT, 'src', 'index.html')).href;
const DOUBLE = path.join(__dirname, 'shell-double.js');
const SITE = 'https://velmora.example';
// The product version comes from the build (tests/page/CMakeLists.txt sets VELMORA_VERSION).
const VERSION = process.env.VELMORA_VERSION;
if (!VERSION) throw new Error('VELMORA_VERSION must be set to the product version');
const INFO = { cores: 8, ffmpeg: '5.1.6', site: SITE, version: VERSION };
const START = Date.parse('2026-03-10T12:00:00Z');

// A 2 × 2 grey PNG served for pictures under SITE + "/img/ok".
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGNkYGBgZGBgYGBgAAAAJAAFfm2nMwAAAABJRU5ErkJggg==',
  'base64'
);

async function launch() {
  return chromium.launch({
    executablePath: process.env.VELMORA_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Opens the page in a fresh context.
//   stored:    text (or object, JSON-encoded) put under "vlm" before the first load; omitted: nothing
//   answers, failures, holds: the double's initial set-up (info defaults to INFO)
//   time:      the clock's start (ms since the epoch); the clock stays paused until the test moves it
//   timezoneId, viewport: passed to the context
async function openPage(browser, opts = {}) {
  const context = await browser.newContext({
    timezoneId: opts.timezoneId || 'Europe/Berlin',
    viewport: opts.viewport || { width: 560, height: 840 },
  });
  const requests = [];
  const heldPictures = []; // routes of SITE + "/img/held…", answered when the test says
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('file:')) return route.continue();
    requests.push(url);
    if (url.startsWith(SITE + '/img/held')) return heldPictures.push(route);
    if (url.startsWith(SITE + '/img/ok')) {
      return route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
    }
    return route.abort();
  });
  const time = opts.time ?? START;
  await context.clock.install({ time });
  await context.clock.pauseAt(time + 5);
  const setup = {
    answers: Object.assign({ info: INFO }, opts.answers || {}),
    failures: opts.failures || {},
    holds: opts.holds || [],
  };
  const stored =
    opts.stored === undefined ? null : typeof opts.stored === 'string' ? opts.stored : JSON.stringify(opts.stored);
  await context.addInitScript(
    ({ setup, stored }) => {
      window.__doubleSetup = setup;
      // Seed the settings once per tab, so that a reload finds what the page wrote.
      if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        localStorage.clear();
        if (stored !== null) localStorage.setItem('vlm', stored);
      }
    },
    { setup, stored }
  );
  await context.addInitScript({ path: DOUBLE });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(PAGE_URL, { waitUntil: 'domcontentloaded' });
  await settle(page);
  return { context, page, errors, requests, heldPictures };
}

// Lets pending promise callbacks of the page run.
// (A message-channel round trip: the paused clock holds every timer of the page.)
async function settle(page) {
  await page.evaluate(
    () =>
      new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      })
  );
}

// Polls fn until it returns a truthy value; fails with the last value after `ms`.
async function until(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const calls = (page, cmd) => page.evaluate((c) => __double.of(c), cmd);
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('vlm')));
const text = (page, sel) => page.locator(sel).textContent();

// One browser for the test file, a fresh context per case. The returned withPage(opts, fn) runs
// fn(page, handle) and then checks that the page raised no script error and ran no markup.
function usePage() {
  const { before, after } = require('node:test');
  const assert = require('node:assert/strict');
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser.close();
  });
  return async function withPage(opts, fn) {
    const h = await openPage(browser, opts);
    try {
      await fn(h.page, h);
      assert.deepEqual(h.errors, [], 'no script errors on the page');
      assert.equal(await h.page.evaluate(() => window.__pwned), undefined, 'no markup was run');
    } finally {
      await h.context.close();
    }
  };
}

module.exports = { usePage, launch, openPage, settle, until, calls, stored, text, SITE, INFO, START, ROOT };
