// The page frame: settings, target row, loudness field, footer, links, start sequence.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { usePage, settle, until, calls, stored, text, SITE, INFO } = require('./harness');

const DEFAULT_TARGET = 'Neben dem Original im Unterordner „Normalised“';
const DEFAULTS = { target: null, watch: [], lufs: -9.5, check: true, dismissed: [] };

const withPage = usePage();

test('first start shows and writes the defaults', () =>
  withPage({}, async (page) => {
    assert.equal(await text(page, '#target'), DEFAULT_TARGET);
    assert.equal(await page.locator('#targetReset').isVisible(), false);
    assert.equal(await page.inputValue('#lufs'), '-9.5');
    assert.equal(await page.isChecked('#check'), true);
    assert.equal(await text(page, '#count'), 'Bereit');
    assert.equal(await page.locator('#cancel').isVisible(), false);
    assert.deepEqual(await stored(page), DEFAULTS);
    assert.equal(await page.title(), 'VELMORA');
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
  }));

test('start sequence: subscriptions, info, footer, legal links, one feed check after info', () =>
  withPage({}, async (page) => {
    const all = await page.evaluate(() => __double.calls.map((c) => c.cmd + ' ' + (c.args.event || '')));
    assert.deepEqual(all, [
      'plugin:event|listen start',
      'plugin:event|listen file',
      'plugin:event|listen end',
      'plugin:event|listen shell://drag-enter',
      'plugin:event|listen shell://drag-over',
      'plugin:event|listen shell://drag-drop',
      'plugin:event|listen shell://drag-leave',
      'info ',
      'feed ',
    ]);
    assert.equal(await text(page, '#foot'), `v${INFO.version} · 8 Kerne · ffmpeg 5.1.6`);
    assert.deepEqual(await page.locator('#legal a').allTextContents(), ['Impressum', 'Datenschutz', 'Lizenzen']);
    // Six hours later the feed is asked again.
    await page.clock.runFor(6 * 3600 * 1000);
    await settle(page);
    assert.equal((await calls(page, 'feed')).length, 2);
  }));

test('before info answers: empty footer, no links, no feed, but the first scan is already sent', () =>
  withPage({ holds: ['info', 'process'], stored: { watch: ['/w'] } }, async (page) => {
    assert.equal(await text(page, '#foot'), '');
    assert.equal(await page.locator('#legal a').count(), 0);
    assert.equal((await calls(page, 'feed')).length, 0);
    assert.deepEqual(await calls(page, 'process'), [{ paths: ['/w'], target: null, lufs: -9.5, auto: true }]);
    await page.evaluate(() => __double.release(0)); // info is the first held call
    await settle(page);
    assert.equal(await text(page, '#foot'), `v${INFO.version} · 8 Kerne · ffmpeg 5.1.6`);
    assert.equal((await calls(page, 'feed')).length, 1);
  }));

test('stored lufs -14 with noticeSeen: merged over the defaults, noticeSeen gone, unknown keys kept', () =>
  withPage({ stored: { lufs: -14, noticeSeen: true, later: { a: 1 } } }, async (page) => {
    assert.equal(await page.inputValue('#lufs'), '-14');
    assert.deepEqual(await stored(page), { ...DEFAULTS, lufs: -14, later: { a: 1 } });
  }));

test('stored settings the page cannot use fall back to defaults and the page still starts', async () => {
  const cases = [
    { stored: '{"lufs": -12,', want: DEFAULTS },
    { stored: 'undefined', want: DEFAULTS },
    { stored: '[1, 2]', want: DEFAULTS },
    { stored: '"text"', want: DEFAULTS },
    { stored: 'null', want: DEFAULTS },
    { stored: '{"watch": null, "dismissed": "x", "lufs": -11}', want: { ...DEFAULTS, lufs: -11 } },
    { stored: '{"target": null, "check": false}', want: { ...DEFAULTS, check: false } },
  ];
  for (const c of cases) {
    await withPage({ stored: c.stored }, async (page) => {
      assert.deepEqual(await stored(page), c.want, c.stored);
      assert.equal(await text(page, '#foot'), `v${INFO.version} · 8 Kerne · ffmpeg 5.1.6`, c.stored);
      assert.equal(await page.isChecked('#check'), c.want.check, c.stored);
    });
  }
});

test('loudness entries: any number but 0 is kept; 0, -0 and an empty entry become -9.5', () =>
  withPage({}, async (page) => {
    const cases = [
      ['-14', -14],
      ['0', -9.5],
      ['-45', -45],
      ['', -9.5],
      ['3', 3],
      ['-9.3', -9.3],
      ['-0', -9.5],
    ];
    for (const [entry, want] of cases) {
      await page.fill('#lufs', entry);
      await page.dispatchEvent('#lufs', 'change');
      assert.equal(await page.inputValue('#lufs'), String(want), `entry ${JSON.stringify(entry)}`);
      assert.equal((await stored(page)).lufs, want, `entry ${JSON.stringify(entry)}`);
    }
  }));

test('target: set through the dialog, a cancelled dialog, reset', () =>
  withPage({ answers: { 'plugin:dialog|open': '/Musik/Fertig' } }, async (page) => {
    await page.click('#targetChange');
    await settle(page);
    assert.deepEqual(await calls(page, 'plugin:dialog|open'), [
      { options: { directory: true, multiple: false, title: 'Zielordner wählen' } },
    ]);
    assert.equal(await text(page, '#target'), '/Musik/Fertig');
    assert.equal(await page.locator('#targetReset').isVisible(), true);
    assert.equal((await stored(page)).target, '/Musik/Fertig');

    await page.evaluate(() => __double.answer('plugin:dialog|open', null));
    await page.click('#targetChange');
    await settle(page);
    assert.equal(await text(page, '#target'), '/Musik/Fertig');
    assert.equal((await stored(page)).target, '/Musik/Fertig');

    await page.click('#targetReset');
    assert.equal(await text(page, '#target'), DEFAULT_TARGET);
    assert.equal(await page.locator('#targetReset').isVisible(), false);
    assert.equal((await stored(page)).target, null);
  }));

test('a stored target is shown at start with its reset button', () =>
  withPage({ stored: { target: '/Ziel <b>x</b>' } }, async (page) => {
    assert.equal(await text(page, '#target'), '/Ziel <b>x</b>');
    assert.equal(await page.locator('#target b').count(), 0);
    assert.equal(await page.locator('#targetReset').isVisible(), true);
  }));

test('"Datenschutz" opens the site page in the browser and the page stays', () =>
  withPage({}, async (page) => {
    const url = page.url();
    await page.click('#legal a:text("Datenschutz")');
    await settle(page);
    assert.deepEqual(await calls(page, 'plugin:opener|open_url'), [{ url: SITE + '/datenschutz.html' }]);
    assert.equal(page.url(), url);
  }));

test('open passes only lower-case http and https addresses', () =>
  withPage({}, async (page) => {
    await page.evaluate(() => {
      for (const u of ['HTTPS://velmora.example/', 'Http://x.example/', 'mailto:info@velmora.example',
        'tel:+4930', 'javascript:alert(1)', 'file:///etc/passwd', ' https://lead.example/', 42,
        'https://ok.example/a', 'http://ok.example/b']) open(u);
    });
    await settle(page);
    assert.deepEqual(await calls(page, 'plugin:opener|open_url'), [
      { url: 'https://ok.example/a' },
      { url: 'http://ok.example/b' },
    ]);
  }));

test('ffmpeg missing: the version line ends in "ffmpeg ?"', () =>
  withPage({ answers: { info: { ...INFO, ffmpeg: '?', cores: 2 } } }, async (page) => {
    assert.equal(await text(page, '#foot'), `v${INFO.version} · 2 Kerne · ffmpeg ?`);
  }));

test('the header is the drag region and the logo lets the pointer through', () =>
  withPage({}, async (page) => {
    const r = await page.evaluate(() => {
      const img = document.querySelector('header img');
      const b = img.getBoundingClientRect();
      const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
      const name = [...document.querySelectorAll('header *')].find((e) => e.textContent === 'VELMORA');
      return {
        header: document.querySelector('header').hasAttribute('data-shell-drag-region'),
        name: name.hasAttribute('data-shell-drag-region'),
        hit: hit.tagName,
        alt: img.getAttribute('alt'),
        size: [b.width, b.height],
      };
    });
    assert.deepEqual(r, { header: true, name: true, hit: 'HEADER', alt: '', size: [22, 22] });
  }));

test('the watch list takes space in the column only while it has rows', () =>
  withPage({ answers: { 'plugin:dialog|open': ['/W1'] }, holds: ['process'] }, async (page) => {
    // The space between the bottom of the "Auto-Ordner" row and the top of the loudness row,
    // and the watch list's own height, as laid out by the browser.
    const layout = () =>
      page.evaluate(() => {
        const rows = [...document.querySelectorAll('main > .row')];
        const label = (t) => rows.find((r) => r.querySelector('.k').textContent === t).getBoundingClientRect();
        const list = document.getElementById('watch').getBoundingClientRect();
        return { space: label('Ziel-Lautheit').top - label('Auto-Ordner').bottom, list: list.height };
      });
    const gap = 14;
    const empty = await layout();
    assert.deepEqual(empty, { space: gap, list: 0 }, 'no folder watched');

    await page.click('#watchAdd');
    await settle(page);
    const one = await layout();
    assert.ok(one.list >= 22, `one row at least 22 px high (${one.list})`);
    assert.equal(one.space, gap + one.list + gap, 'one folder watched');

    await page.locator('#watch button.x').click();
    assert.deepEqual(await layout(), { space: gap, list: 0 }, 'the last folder removed');
  }));

test('"Updates" toggled is saved', () =>
  withPage({}, async (page) => {
    await page.click('#check');
    assert.equal((await stored(page)).check, false);
    await page.click('#check');
    assert.equal((await stored(page)).check, true);
  }));

test('idle screenshot', () =>
  withPage({ stored: { watch: ['/Users/anna/Musik/Eingang'], target: '/Users/anna/Musik/Fertig' } }, async (page) => {
    const out = process.env.VELMORA_SHOTS;
    if (out) await page.screenshot({ path: require('node:path').join(out, 'page-idle.png') });
    await until(() => text(page, '#foot'));
    // What the picture shows: the stored folders, an idle queue, no cards.
    assert.equal(await text(page, '#target'), '/Users/anna/Musik/Fertig');
    assert.deepEqual(await page.locator('#watch .v').allTextContents(), ['/Users/anna/Musik/Eingang']);
    assert.equal(await text(page, '#count'), 'Bereit');
    assert.equal(await page.locator('#list > div').count(), 0);
    assert.equal(await page.locator('#notice').isVisible(), false);
    assert.equal(await text(page, '#foot'), `v${INFO.version} · 8 Kerne · ffmpeg 5.1.6`);
  }));
