// The notice cards: update card, message filters and order, pictures, rotation, closing, the option.
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { usePage, settle, until, calls, stored, SITE, INFO } = require('./harness');

const SIX_HOURS = 6 * 3600 * 1000;

const withPage = usePage();

// The app version the feed's versions below are compared with: data of these tests, not the
// product's version, so that the comparisons hold whatever the product's version is.
const APP_VERSION = '1.2.1';
const feedPage = (feed, opts = {}) => ({
  ...opts,
  answers: { info: { ...INFO, version: APP_VERSION }, feed, ...(opts.answers || {}) },
});
const msg = (id, extra = {}) => ({ id, title: 'T' + id, text: 'Text ' + id, ...extra });

const cards = (page) =>
  page.$$eval('#notice > .card', (cs) =>
    cs.map((c) => ({
      kind: ['update', 'ad', 'msg'].find((k) => c.classList.contains(k)),
      on: c.classList.contains('on'),
      tag: c.querySelector('.tag > span').textContent,
      title: c.querySelector('.title')?.textContent ?? null,
      text: c.querySelector('.text')?.textContent ?? null,
      img: c.querySelector('img')?.getAttribute('src') ?? null,
      acts: [...c.querySelectorAll('.acts > *')].map((a) => a.textContent),
    }))
  );
const titles = async (page) => (await cards(page)).map((c) => c.title);
const visible = async (page) => (await cards(page)).find((c) => c.on)?.title ?? null;
const dots = (page) => page.$$eval('#notice .dots > span', (ds) => ds.map((d) => d.classList.contains('on')));
const hasTimer = (page) => page.evaluate(() => rot.timer !== null);
const areaShown = (page) => page.$eval('#notice', (n) => getComputedStyle(n).display !== 'none');
const tick = async (page, ms) => {
  await page.clock.runFor(ms);
  await settle(page);
};
const closeCard = async (page, title) => {
  await page.locator('#notice > .card.on', { hasText: title }).locator('.tag button.x').click();
  await settle(page);
};

test('update card: shown exactly for a newer version (first three pieces as numbers)', async () => {
  const cases = [
    ['1.2.10', '1.2.9', true],
    ['1.3', '1.2.1', true],
    ['2', '1.9.9', true],
    ['1.2.1.9', '1.2.1', false],
    ['1.2.1', '1.2.1', false],
    ['1.2.0', '1.2.1', false],
    ['1.2.1-beta', '1.2.0', false], // "1-beta" counts as 0
    ['1.2.x', '1.2.1', false],
    ['', '0', false],
  ];
  for (const [latest, app, shown] of cases) {
    const opts = feedPage({ latest: { version: latest, notes: 'Neu' } }, { answers: { info: { ...INFO, version: app } } });
    await withPage(opts, async (page) => {
      const c = await cards(page);
      assert.equal(c.length, shown ? 1 : 0, `${latest} against ${app}`);
      if (shown) {
        assert.deepEqual(c[0], {
          kind: 'update', on: true, tag: 'UPDATE VERFÜGBAR', title: 'Version ' + latest, text: 'Neu',
          img: null, acts: ['Jetzt laden', 'Was ist neu?'],
        });
      }
    });
  }
});

test('update card buttons open download, url or the site', async () => {
  const cases = [
    [{ download: 'https://dl.example/v', url: 'https://n.example/' }, ['https://dl.example/v', 'https://n.example/']],
    [{ url: 'https://n.example/' }, ['https://n.example/', 'https://n.example/']],
    [{}, [SITE, SITE]],
  ];
  for (const [links, want] of cases) {
    await withPage(feedPage({ latest: { version: '9.0', ...links } }), async (page) => {
      const c = await cards(page);
      assert.equal(c[0].text, null, 'no notes, no text');
      assert.equal(await page.locator('#notice button.primary').textContent(), 'Jetzt laden');
      await page.click('#notice button:text("Jetzt laden")');
      await page.click('#notice button:text("Was ist neu?")');
      await settle(page);
      assert.deepEqual((await calls(page, 'plugin:opener|open_url')).map((c) => c.url), want);
    });
  }
});

test('seven advertisements and three notices: six advertisements, in feed order', () => {
  const messages = [msg('n1'), msg('a1', { ad: true, sponsor: 'Firma' }), msg('n2')];
  for (let k = 2; k <= 7; k++) messages.push(msg('a' + k, { ad: true }));
  messages.push(msg('n3'));
  return withPage(feedPage({ messages }), async (page) => {
    const c = await cards(page);
    assert.deepEqual(c.map((x) => x.title), ['Ta1', 'Ta2', 'Ta3', 'Ta4', 'Ta5', 'Ta6']);
    assert.ok(c.every((x) => x.kind === 'ad' && x.tag === 'ANZEIGE'));
    assert.deepEqual(c[0].acts, ['Werbung von Firma']);
    assert.deepEqual(c[1].acts, ['Werbung']);
  });
});

test('advertisements first, then notices, each in feed order; ad as the text "true" is a notice', () =>
  withPage(
    feedPage({
      latest: { version: '1.2.2' },
      messages: [msg('n1', { ad: 'true', url: 'https://x.example/' }), msg('a1', { ad: true, url: 'https://y.example/', cta: 'Ansehen' }), msg('n2')],
    }),
    async (page) => {
      const c = await cards(page);
      assert.deepEqual(c.map((x) => [x.kind, x.tag, x.title, x.acts]), [
        ['update', 'UPDATE VERFÜGBAR', 'Version 1.2.2', ['Jetzt laden', 'Was ist neu?']],
        ['ad', 'ANZEIGE', 'Ta1', ['Ansehen', 'Werbung']],
        ['msg', 'HINWEIS', 'Tn1', ['Mehr erfahren']],
        ['msg', 'HINWEIS', 'Tn2', []],
      ]);
    }
  ));

test('identifiers: 0, empty, null and missing are never shown; dismissed compares value and type', () =>
  withPage(
    feedPage({
      messages: [msg(0), msg(''), msg(null), { title: 'ohne id' }, 'text', null, [1], msg(7), msg('8'), msg(9)],
    }, { stored: { dismissed: ['7', 8, 9] } }),
    async (page) => {
      assert.deepEqual(await titles(page), ['T7', 'T8']);
    }
  ));

test('identifiers: only a non-empty text or a non-zero number lets a message through', () => {
  const cases = [
    [false, false],
    [true, false],
    [{}, false],
    [{ id: 1 }, false],
    [[], false],
    [[1], false],
    [null, false],
    ['', false],
    [0, false],
    [-0, false],
    ['x', true],
    ['0', true],
    [5, true],
    [-3, true],
    [0.25, true],
  ];
  const messages = cases.map(([id], k) => ({ id, title: 'Fall ' + k }));
  return withPage(feedPage({ messages }), async (page) => {
    const want = cases.flatMap(([, shown], k) => (shown ? ['Fall ' + k] : []));
    assert.deepEqual(await titles(page), want);
  });
});

test('date window in UTC: until and from at 23:59 and 00:01 UTC, far from UTC locally', async () => {
  const cases = [
    ['2026-03-10T23:59:00Z', { until: '2026-03-10' }, true],
    ['2026-03-11T00:01:00Z', { until: '2026-03-10' }, false],
    ['2026-03-10T23:59:00Z', { from: '2026-03-11' }, false],
    ['2026-03-11T00:01:00Z', { from: '2026-03-11' }, true],
    ['2026-03-11T00:01:00Z', { from: '2026-03-11', until: '2026-03-11' }, true],
    ['2026-03-11T00:01:00Z', { from: '', until: '' }, true],
  ];
  for (const [zone, [time, window, shown]] of [
    ...cases.map((c) => ['Pacific/Kiritimati', c]),
    ...cases.map((c) => ['America/Los_Angeles', c]),
  ]) {
    await withPage(feedPage({ messages: [msg(1, window)] }, { time: Date.parse(time), timezoneId: zone }), async (page) => {
      assert.equal((await cards(page)).length, shown ? 1 : 0, `${zone} ${time} ${JSON.stringify(window)}`);
    });
  }
});

test('min_version: equal or older shown, newer not', () =>
  withPage(
    feedPage({ messages: [msg(1, { min_version: '1.2.1' }), msg(2, { min_version: '1.2.2' }), msg(3, { min_version: '1.1' }), msg(4, { min_version: '2' })] }),
    async (page) => {
      assert.deepEqual(await titles(page), ['T1', 'T3']);
    }
  ));

test('pictures only from the site; one without title and text passed over but using a place', () =>
  withPage(
    feedPage({
      messages: [
        { id: 1, image: 'https://evil.example/x.png' },
        msg(2, { image: 'https://evil.example/x.png' }),
        msg(3, { image: SITE + '.evil.example/x.png' }),
        msg(4, { image: SITE + '/img/ok.png', url: 'https://x.example/4' }),
        { id: 5, image: SITE + '/img/ok2.png' },
        msg(6),
        msg(7),
      ],
    }),
    async (page, h) => {
      const c = await cards(page);
      assert.deepEqual(c.map((x) => [x.title, x.img]), [
        ['T2', null],
        ['T3', null],
        ['T4', SITE + '/img/ok.png'],
        [null, SITE + '/img/ok2.png'],
        ['T6', null],
      ]);
      assert.ok(h.requests.every((u) => u.startsWith(SITE + '/')), h.requests.join(' '));
      const img = page.locator('#notice img').first();
      assert.equal(await img.getAttribute('alt'), 'T4');
      assert.equal(await img.getAttribute('class'), 'link');
      assert.equal(await page.locator('#notice img').nth(1).getAttribute('alt'), 'HINWEIS');
      await page.locator('#notice .dots > span').nth(2).click();
      await img.click();
      await settle(page);
      assert.deepEqual(await calls(page, 'plugin:opener|open_url'), [{ url: 'https://x.example/4' }]);
    }
  ));

test('a picture that fails: removed; an empty card leaves without being recorded as closed', () =>
  withPage(
    feedPage({
      messages: [{ id: 1, image: SITE + '/img/missing.png' }, msg(2, { image: SITE + '/img/missing.png' }), msg(3)],
    }),
    async (page) => {
      await until(async () => (await cards(page)).length === 2 && (await page.locator('#notice img').count()) === 0,
        5000, 'failed pictures handled');
      assert.deepEqual(await titles(page), ['T2', 'T3']);
      assert.deepEqual((await stored(page)).dismissed, []);
      await tick(page, SIX_HOURS);
      assert.equal((await calls(page, 'feed')).length, 2);
      assert.ok((await page.$$eval('#notice > .card', (c) => c.length)) >= 2);
    }
  ));

test('a picture failing after its card was replaced by a later check leaves the new cards alone', () =>
  withPage(feedPage({ messages: [{ id: 1, image: SITE + '/img/held.png' }, msg(2)] }), async (page, h) => {
    await until(() => h.heldPictures.length === 1, 5000, 'picture requested');
    // Notes when the old picture's error has been handled (listeners run after the page's own).
    await page.evaluate(() =>
      document.querySelector('#notice img').addEventListener('error', () => (window.__staleFailed = true))
    );
    await page.evaluate((m) => __double.answer('feed', { messages: m }), [msg(4), msg(5), msg(6)]);
    await tick(page, SIX_HOURS);
    assert.deepEqual(await titles(page), ['T4', 'T5', 'T6']);
    await h.heldPictures[0].abort();
    await until(() => page.evaluate(() => window.__staleFailed === true), 5000, 'picture failed');
    await settle(page);
    assert.deepEqual(await titles(page), ['T4', 'T5', 'T6']);
    assert.equal(await visible(page), 'T4');
  }));

test('closing a 51st message pushes the oldest id out, and that message shows again', () => {
  const dismissed = Array.from({ length: 50 }, (_, k) => k + 1);
  return withPage(feedPage({ messages: [msg(1), msg(51)] }, { stored: { dismissed } }), async (page) => {
    assert.deepEqual(await titles(page), ['T51']);
    await closeCard(page, 'T51');
    const d = (await stored(page)).dismissed;
    assert.equal(d.length, 50);
    assert.equal(d[0], 2);
    assert.equal(d.at(-1), 51);
    assert.deepEqual(await titles(page), []);
    await tick(page, SIX_HOURS);
    assert.deepEqual(await titles(page), ['T1']);
  });
});

test('a closed update card stays away until reload; a different newer version shows again', () =>
  withPage(feedPage({ latest: { version: '1.3.0' }, messages: [msg(1)] }), async (page) => {
    assert.deepEqual(await titles(page), ['Version 1.3.0', 'T1']);
    await closeCard(page, 'Version 1.3.0');
    assert.deepEqual(await titles(page), ['T1']);
    assert.deepEqual((await stored(page)).dismissed, []);
    await tick(page, SIX_HOURS);
    assert.deepEqual(await titles(page), ['T1']);
    await page.evaluate(() => __double.answer('feed', { latest: { version: '1.3.1' } }));
    await tick(page, SIX_HOURS);
    assert.deepEqual(await titles(page), ['Version 1.3.1']);
    await page.evaluate(() => __double.answer('feed', { latest: { version: '1.3.0' } }));
    await page.reload({ waitUntil: 'domcontentloaded' });
    await settle(page);
    // The reloaded page gets the feed of the start again.
    assert.deepEqual(await titles(page), ['Version 1.3.0', 'T1']);
  }));

test('one card: no dots and no timer', () =>
  withPage(feedPage({ messages: [msg(1)] }), async (page) => {
    assert.deepEqual(await dots(page), []);
    assert.equal(await hasTimer(page), false);
    assert.equal(await visible(page), 'T1');
    await tick(page, 8000);
    assert.equal(await visible(page), 'T1');
  }));

test('several cards: dots, a change every 8 s, paused under the pointer, a dot click', () =>
  withPage(feedPage({ messages: [msg(1), msg(2), msg(3)] }), async (page) => {
    assert.deepEqual(await dots(page), [true, false, false]);
    assert.equal(await visible(page), 'T1');
    await tick(page, 7999);
    assert.equal(await visible(page), 'T1');
    await tick(page, 1);
    assert.equal(await visible(page), 'T2');
    assert.deepEqual(await dots(page), [false, true, false]);
    // All cards share one cell: the area keeps its height and only the visible card shows.
    const vis = await page.$$eval('#notice > .card', (cs) => cs.map((c) => getComputedStyle(c).visibility));
    assert.deepEqual(vis, ['hidden', 'visible', 'hidden']);

    await page.hover('#notice');
    await tick(page, 16000);
    assert.equal(await visible(page), 'T2');
    await page.mouse.move(5, 830);
    await tick(page, 8000);
    assert.equal(await visible(page), 'T3');
    await tick(page, 8000);
    assert.equal(await visible(page), 'T1', 'after the last, the first');

    await tick(page, 5000);
    await page.locator('#notice .dots > span').nth(2).click();
    await page.mouse.move(5, 830);
    assert.equal(await visible(page), 'T3');
    await tick(page, 7000);
    assert.equal(await visible(page), 'T3', 'the next change is 8 s after the click');
    await tick(page, 1000);
    assert.equal(await visible(page), 'T1');
  }));

test('closing the visible, the last and the only card', () =>
  withPage(feedPage({ messages: [msg(1), msg(2), msg(3), msg(4)] }), async (page) => {
    await closeCard(page, 'T1');
    assert.deepEqual(await titles(page), ['T2', 'T3', 'T4']);
    assert.equal(await visible(page), 'T2', 'the card that followed');
    await page.locator('#notice .dots > span').nth(2).click();
    await closeCard(page, 'T4');
    assert.equal(await visible(page), 'T3', 'the one before the last');
    await closeCard(page, 'T3');
    assert.deepEqual(await titles(page), ['T2']);
    assert.deepEqual(await dots(page), []);
    assert.equal(await hasTimer(page), false);
    await closeCard(page, 'T2');
    assert.equal(await areaShown(page), false);
    assert.equal(await hasTimer(page), false);
    assert.deepEqual((await stored(page)).dismissed, [1, 4, 3, 2]);
  }));

test('option off clears at once, a tick while off does nothing, on again fetches at once', () =>
  withPage(feedPage({ messages: [msg(1), msg(2)] }), async (page) => {
    assert.deepEqual(await titles(page), ['T1', 'T2']);
    await page.click('#check');
    await settle(page);
    assert.equal(await areaShown(page), false);
    assert.equal(await hasTimer(page), false);
    assert.equal((await stored(page)).check, false);
    await tick(page, SIX_HOURS);
    assert.equal((await calls(page, 'feed')).length, 1);
    await page.click('#check');
    await settle(page);
    assert.equal((await calls(page, 'feed')).length, 2);
    assert.deepEqual(await titles(page), ['T1', 'T2']);
    assert.equal((await stored(page)).check, true);
  }));

test('option off at start: no feed request at all', () =>
  withPage(feedPage({ messages: [msg(1)] }, { stored: { check: false } }), async (page) => {
    assert.equal(await page.isChecked('#check'), false);
    await tick(page, SIX_HOURS);
    assert.equal((await calls(page, 'feed')).length, 0);
    assert.equal(await areaShown(page), false);
  }));

test('an answer arriving after the option was turned off shows nothing', () =>
  withPage(feedPage({ messages: [msg(1)] }, { holds: ['feed'] }), async (page) => {
    await page.click('#check');
    await page.evaluate(() => __double.release(0));
    await settle(page);
    assert.equal(await areaShown(page), false);
  }));

test('a failed check after a good one removes the cards; answers of the wrong shape show none', () =>
  withPage(feedPage({ latest: { version: '2.0' }, messages: [msg(1)] }), async (page) => {
    assert.equal((await cards(page)).length, 2);
    await page.evaluate(() => __double.fail('feed', 'update.json unlesbar: x'));
    await tick(page, SIX_HOURS);
    assert.equal(await areaShown(page), false);
    assert.equal(await hasTimer(page), false);
    for (const answer of ['text', [msg(1)], 3, { latest: 'x', messages: { 0: msg(1) } }, { latest: [], messages: 'x' }]) {
      await page.evaluate((a) => __double.answer('feed', a), answer);
      await tick(page, SIX_HOURS);
      assert.equal(await areaShown(page), false, JSON.stringify(answer));
    }
  }));

test('feed texts with markup are shown literally', () => {
  const bad = '<img src=x onerror="window.__pwned=1"><b>fett</b>';
  return withPage(
    feedPage({
      latest: { version: '2.0<b>', notes: bad },
      messages: [msg(1, { title: bad, text: bad, ad: true, sponsor: bad, url: 'https://x.example/', cta: bad })],
    }),
    async (page) => {
      const c = await cards(page);
      assert.deepEqual(c.map((x) => [x.title, x.text, x.acts]), [
        ['Version 2.0<b>', bad, ['Jetzt laden', 'Was ist neu?']],
        [bad, bad, [bad, 'Werbung von ' + bad]],
      ]);
      assert.equal(await page.locator('#notice b').count(), 0);
      assert.equal(await page.locator('#notice img').count(), 0);
    }
  );
});

test('screenshot with a batch and cards', () =>
  withPage(
    feedPage({
      latest: { version: '1.3.0', notes: 'Schnellere Messung und neue Formate.' },
      messages: [msg(1, { ad: true, sponsor: 'Klangwerk', url: 'https://x.example/', cta: 'Ansehen', image: SITE + '/img/ok.png' }), msg(2)],
    }, { stored: { watch: ['/Users/anna/Musik/Eingang'] } }),
    async (page) => {
      await page.evaluate(() => {
        __double.drag('drop', ['/Users/anna/Musik/Album']);
        __double.emit('start', { auto: false, skipped: 1, total: 4 });
        const f = (n, s, i) => __double.emit('file', { name: n, path: '/m/' + n, status: s, info: i });
        f('01 Intro.flac', 'measure', '');
        f('01 Intro.flac', 'done', '-9.5 LUFS');
        f('02 Lied mit einem sehr langen Namen, der abgeschnitten wird.mp3', 'done', '-9.5 LUFS');
        f('03 Stille.wav', 'error', 'Song ist stumm');
        f('04 Outro.m4a', 'measure', '');
      });
      await settle(page);
      const out = process.env.VELMORA_SHOTS;
      if (out) await page.screenshot({ path: path.join(out, 'page-batch-cards.png'), animations: 'disabled' });
      // What the first picture shows: the newest row first, three of four files through, the
      // update card in front of the advertisement and the notice.
      const rows = await page.$$eval('#list > div', (rs) =>
        rs.map((r) => [r.className, r.querySelector('.n').textContent, r.querySelector('.i').textContent])
      );
      assert.deepEqual(rows, [
        ['measure', '04 Outro.m4a', ''],
        ['error', '03 Stille.wav', 'Song ist stumm'],
        ['done', '02 Lied mit einem sehr langen Namen, der abgeschnitten wird.mp3', '-9.5 LUFS'],
        ['done', '01 Intro.flac', '-9.5 LUFS'],
      ]);
      assert.equal(await page.locator('#count').textContent(), '3 / 4');
      assert.deepEqual(
        (await cards(page)).map((c) => [c.kind, c.title, c.on]),
        [['update', 'Version 1.3.0', true], ['ad', 'T1', false], ['msg', 'T2', false]]
      );
      await tick(page, 8000);
      await until(() => page.$eval('#notice img', (i) => i.complete && i.naturalWidth > 0), 5000, 'picture');
      if (out) await page.screenshot({ path: path.join(out, 'page-batch-cards-2.png'), animations: 'disabled' });
      // The second: the advertisement with its picture has come to the front.
      assert.equal(await visible(page), 'T1');
    }
  ));
