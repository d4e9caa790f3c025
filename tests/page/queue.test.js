// The batch queue, the folder dialogs, drag and drop, the watch list and the progress display.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { usePage, settle, until, calls, stored, text } = require('./harness');

// The page gathers its watch folders again every minute.
const WATCH_SCAN_MS = 60 * 1000;

const withPage = usePage();

const drag = async (page, type, paths) => {
  await page.evaluate(([t, p]) => __double.drag(t, p), [type, paths]);
  await settle(page);
};
const emit = async (page, name, payload) => {
  await page.evaluate(([n, p]) => __double.emit(n, p), [name, payload]);
  await settle(page);
};
const release = async (page, k = 0, error) => {
  await page.evaluate(([k, e]) => __double.release(k, e ?? undefined), [k, error ?? null]);
  await settle(page);
};
const cancelShown = (page) => page.locator('#cancel').isVisible();
const rowsOf = (page) =>
  page.$$eval('#list > div', (rs) =>
    rs.map((r) => ({ cls: r.className, cells: [...r.children].map((c) => c.className + ':' + c.textContent) }))
  );
const barWidth = (page) => page.$eval('#bar > div', (d) => d.style.width);

test('drag reports set and clear the drop zone highlight; a drop queues its paths unfiltered', () =>
  withPage({ holds: ['process'] }, async (page) => {
    const over = () => page.$eval('#drop', (d) => d.classList.contains('over'));
    await drag(page, 'enter', ['/a.mp3']);
    assert.equal(await over(), true);
    await drag(page, 'over');
    assert.equal(await over(), true);
    await drag(page, 'leave');
    assert.equal(await over(), false);
    await drag(page, 'enter', ['/a.mp3']);
    await drag(page, 'drop', ['/Musik/Album', '/Musik/cover.jpg', '/Musik/a.mp3']);
    assert.equal(await over(), false);
    assert.deepEqual(await calls(page, 'process'), [
      { paths: ['/Musik/Album', '/Musik/cover.jpg', '/Musik/a.mp3'], target: null, lufs: -9.5, auto: false },
    ]);
  }));

test('two drops during a batch become two further calls, one at a time, in drop order', () =>
  withPage({ holds: ['process'] }, async (page) => {
    assert.equal(await cancelShown(page), false);
    await drag(page, 'drop', ['/one']);
    assert.equal(await cancelShown(page), true);
    await drag(page, 'drop', ['/two.flac']);
    await drag(page, 'drop', ['/three', '/four.mp3']);
    const sent = async () => (await calls(page, 'process')).map((c) => c.paths);
    assert.deepEqual(await sent(), [['/one']]);
    await release(page);
    assert.deepEqual(await sent(), [['/one'], ['/two.flac']]);
    assert.equal(await cancelShown(page), true);
    await release(page);
    assert.deepEqual(await sent(), [['/one'], ['/two.flac'], ['/three', '/four.mp3']]);
    assert.equal(await cancelShown(page), true);
    await release(page);
    assert.equal(await cancelShown(page), false);
    assert.equal((await calls(page, 'process')).length, 3);
  }));

test('a scan while anything runs does nothing; the next minute tries again', () =>
  withPage({ holds: ['process'], stored: { watch: ['/w1', '/w2'] } }, async (page) => {
    // The scan at load.
    assert.deepEqual(await calls(page, 'process'), [{ paths: ['/w1', '/w2'], target: null, lufs: -9.5, auto: true }]);
    await page.clock.runFor(WATCH_SCAN_MS);
    await settle(page);
    assert.equal((await calls(page, 'process')).length, 1, 'no scan while the first runs');
    await release(page);
    // A drop batch running: the minute's scan is skipped, not queued.
    await drag(page, 'drop', ['/d']);
    await page.clock.runFor(WATCH_SCAN_MS);
    await settle(page);
    await release(page);
    assert.deepEqual((await calls(page, 'process')).map((c) => c.paths), [['/w1', '/w2'], ['/d']]);
    await page.clock.runFor(WATCH_SCAN_MS);
    await settle(page);
    assert.deepEqual((await calls(page, 'process')).at(-1), { paths: ['/w1', '/w2'], target: null, lufs: -9.5, auto: true });
  }));

test('source dialog: title, several folders, a cancelled dialog changes nothing', () =>
  withPage({ answers: { 'plugin:dialog|open': ['/A', '/B'] } }, async (page) => {
    await page.click('#pick');
    await settle(page);
    assert.deepEqual(await calls(page, 'plugin:dialog|open'), [
      { options: { directory: true, multiple: true, title: 'Ordner wählen' } },
    ]);
    assert.deepEqual(await calls(page, 'process'), [{ paths: ['/A', '/B'], target: null, lufs: -9.5, auto: false }]);
    await page.evaluate(() => __double.answer('plugin:dialog|open', null));
    await page.click('#pick');
    await page.click('#watchAdd');
    await settle(page);
    assert.equal((await calls(page, 'process')).length, 1);
    assert.deepEqual((await stored(page)).watch, []);
  }));

test('watch folders: added, added twice, removed', () =>
  withPage({ answers: { 'plugin:dialog|open': ['/W1'] } }, async (page) => {
    const listed = () => page.$$eval('#watch .v', (vs) => vs.map((v) => [v.textContent, v.title]));
    await page.click('#watchAdd');
    await settle(page);
    assert.deepEqual((await calls(page, 'plugin:dialog|open'))[0], {
      options: { directory: true, multiple: true, title: 'Auto-Ordner hinzufügen' },
    });
    assert.deepEqual(await listed(), [['/W1', '/W1']]);
    assert.deepEqual((await stored(page)).watch, ['/W1']);
    assert.deepEqual(await calls(page, 'process'), [{ paths: ['/W1'], target: null, lufs: -9.5, auto: true }]);

    // The same folder again (one path, not a list): nothing added, list rebuilt, a scan tried.
    await page.evaluate(() => __double.answer('plugin:dialog|open', '/W1'));
    await page.evaluate(() => document.querySelector('#watch .row').classList.add('old'));
    await page.click('#watchAdd');
    await settle(page);
    assert.deepEqual(await listed(), [['/W1', '/W1']]);
    assert.equal(await page.locator('#watch .old').count(), 0, 'list rebuilt');
    assert.deepEqual((await stored(page)).watch, ['/W1']);
    assert.equal((await calls(page, 'process')).length, 2);

    await page.evaluate(() => __double.answer('plugin:dialog|open', ['/W2', '/W1', '/W3']));
    await page.click('#watchAdd');
    await settle(page);
    assert.deepEqual((await stored(page)).watch, ['/W1', '/W2', '/W3']);
    assert.deepEqual((await calls(page, 'process')).at(-1).paths, ['/W1', '/W2', '/W3']);

    await page.locator('#watch .row').nth(1).locator('button.x').click();
    assert.deepEqual(await listed(), [['/W1', '/W1'], ['/W3', '/W3']]);
    assert.deepEqual((await stored(page)).watch, ['/W1', '/W3']);
  }));

test('paths with names that are not UTF-8: sent and kept as the shell gave them, shown with U+FFFD', () => {
  // The shell's text form: each byte that is not UTF-8 as U+0000 and two hex digits.
  const watched = '/Archiv/M\u0000fcsik';
  const target = '/Ziel/Fertig \u0000e4\u0000f6';
  const dropped = ['/Archiv/K\u0000e4se/Lied \u0000fc.mp3', '/Archiv/\u00c4rger'];
  return withPage(
    { answers: { 'plugin:dialog|open': [watched] }, holds: ['process'], stored: { target } },
    async (page) => {
      assert.equal(await text(page, '#target'), '/Ziel/Fertig \ufffd\ufffd');
      await page.click('#watchAdd');
      await settle(page);
      assert.deepEqual(
        await page.$$eval('#watch .v', (vs) => vs.map((v) => [v.textContent, v.title])),
        [['/Archiv/M\ufffdsik', '/Archiv/M\ufffdsik']]
      );
      assert.deepEqual((await stored(page)).watch, [watched]);
      await drag(page, 'drop', dropped);
      await release(page);
      assert.deepEqual(await calls(page, 'process'), [
        { paths: [watched], target, lufs: -9.5, auto: true },
        { paths: dropped, target, lufs: -9.5, auto: false },
      ]);
      // Rows are keyed by the path's form: two names that differ only in such bytes, two rows.
      await emit(page, 'start', { auto: false, skipped: 0, total: 2 });
      for (const b of ['fc', 'e4']) {
        await emit(page, 'file', { path: `/A/L\u0000${b}.mp3`, name: 'L\ufffd.mp3', status: 'measure', info: '' });
      }
      assert.deepEqual((await rowsOf(page)).map((r) => r.cells[1]), ['n:L\ufffd.mp3', 'n:L\ufffd.mp3']);
    }
  );
});

test('cancel with two requests queued: the running batch ends cancelled, the queue goes on', () =>
  withPage({ holds: ['process'] }, async (page) => {
    for (const p of ['/a', '/b', '/c']) await drag(page, 'drop', [p]);
    await page.click('#cancel');
    await settle(page);
    assert.equal((await calls(page, 'cancel')).length, 1);
    await emit(page, 'end', { cancelled: true, done: 1, errors: 0, skipped: 2 });
    assert.equal(await text(page, '#count'), '✓ 1 verarbeitet · 2 übersprungen · 0 Fehler · abgebrochen');
    await release(page);
    assert.deepEqual((await calls(page, 'process')).map((c) => c.paths), [['/a'], ['/b']]);
    assert.equal(await cancelShown(page), true);
    await release(page);
    assert.equal(await cancelShown(page), true);
    await release(page);
    assert.equal(await cancelShown(page), false);
    assert.equal((await calls(page, 'process')).length, 3);
  }));

test('a failed process call shows "Fehler: " and the text, and the queue goes on', () =>
  withPage({ holds: ['process'] }, async (page) => {
    await drag(page, 'drop', ['/a']);
    await drag(page, 'drop', ['/b']);
    await release(page, 0, 'invalid args: lufs');
    assert.equal(await text(page, '#count'), 'Fehler: invalid args: lufs');
    assert.equal((await calls(page, 'process')).length, 2);
    assert.equal(await cancelShown(page), true);
    await release(page);
    assert.equal(await cancelShown(page), false);
  }));

test('a target and loudness changed while requests wait are sent with the waiting requests', () =>
  withPage({ holds: ['process'], answers: { 'plugin:dialog|open': '/Ziel' } }, async (page) => {
    await drag(page, 'drop', ['/a']);
    await drag(page, 'drop', ['/b']);
    await page.click('#targetChange');
    await page.fill('#lufs', '-14');
    await page.dispatchEvent('#lufs', 'change');
    await settle(page);
    await release(page);
    assert.deepEqual(await calls(page, 'process'), [
      { paths: ['/a'], target: null, lufs: -9.5, auto: false },
      { paths: ['/b'], target: '/Ziel', lufs: -14, auto: false },
    ]);
  }));

test('start texts, and a watch scan with nothing new leaves list and bar', () =>
  withPage({}, async (page) => {
    await emit(page, 'start', { auto: false, skipped: 2, total: 3 });
    assert.equal(await text(page, '#count'), '0 / 3');
    await emit(page, 'file', { info: '', name: 'a.mp3', path: '/m/a.mp3', status: 'measure' });
    await emit(page, 'file', { info: '-9.5 LUFS', name: 'a.mp3', path: '/m/a.mp3', status: 'done' });
    assert.equal(await text(page, '#count'), '1 / 3');
    const width = await barWidth(page);
    assert.ok(Math.abs(parseFloat(width) - 100 / 3) < 1e-3, width);
    await emit(page, 'end', { cancelled: false, done: 1, errors: 0, skipped: 2 });

    // A scan with nothing new: start ignored, list, bar kept; the summary still shown.
    await emit(page, 'start', { auto: true, skipped: 4, total: 0 });
    assert.equal(await text(page, '#count'), '✓ 1 verarbeitet · 2 übersprungen · 0 Fehler');
    await emit(page, 'end', { cancelled: false, done: 0, errors: 0, skipped: 4 });
    assert.equal(await text(page, '#count'), '✓ 0 verarbeitet · 4 übersprungen · 0 Fehler');
    assert.equal((await rowsOf(page)).length, 1);
    assert.equal(await barWidth(page), width);

    // A drop with nothing new: its own text, list and bar reset, then the summary.
    await emit(page, 'start', { auto: false, skipped: 5, total: 0 });
    assert.equal(await text(page, '#count'), 'Nichts Neues (5 bereits verarbeitet)');
    assert.equal((await rowsOf(page)).length, 0);
    assert.equal(parseFloat(await barWidth(page)), 0);
    await emit(page, 'end', { cancelled: false, done: 0, errors: 0, skipped: 5 });
    assert.equal(await text(page, '#count'), '✓ 0 verarbeitet · 5 übersprungen · 0 Fehler');

    // A scan that found something is shown like any batch.
    await emit(page, 'start', { auto: true, skipped: 0, total: 7 });
    assert.equal(await text(page, '#count'), '0 / 7');
  }));

test('end summaries', () =>
  withPage({}, async (page) => {
    const cases = [
      [{ cancelled: false, done: 12, errors: 1, skipped: 3 }, '✓ 12 verarbeitet · 3 übersprungen · 1 Fehler'],
      [{ cancelled: true, done: 0, errors: 0, skipped: 0 }, '✓ 0 verarbeitet · 0 übersprungen · 0 Fehler · abgebrochen'],
    ];
    for (const [payload, want] of cases) {
      await emit(page, 'end', payload);
      assert.equal(await text(page, '#count'), want);
    }
  }));

test('the bar: a 3 px track across the column; its fill follows the count over 0.2 s, far or by less than a pixel', () =>
  withPage({}, async (page) => {
    const bar = () =>
      page.evaluate(() => {
        const track = document.getElementById('bar').getBoundingClientRect();
        const fill = document.querySelector('#bar > div');
        const f = fill.getBoundingClientRect();
        const list = document.getElementById('list').getBoundingClientRect();
        const t = getComputedStyle(fill);
        return {
          track: [track.left, track.width, track.height],
          list: [list.left, list.width],
          fill: [f.left - track.left, f.width, f.height],
          transition: [t.transitionProperty, t.transitionDuration],
        };
      });
    const fillReaches = (width) =>
      until(async () => {
        const b = await bar();
        return Math.abs(b.fill[1] - width) < 0.5 && b;
      }, 5000, `fill ${width} px wide`);
    // Each half of a batch's events arrives in one go, as events queued while the page was busy do.
    const finish = (from, to) =>
      page.evaluate(
        ([from, to]) => {
          for (let k = from; k < to; k++) {
            const f = { info: '', name: `${k}.mp3`, path: `/m/${k}.mp3`, status: 'measure' };
            __double.emit('file', f);
            __double.emit('file', { ...f, info: '-9.5 LUFS', status: 'done' });
          }
        },
        [from, to]
      );
    // Two files move the fill by half the track; 600 by less than a pixel each.
    for (const total of [2, 600]) {
      await emit(page, 'start', { auto: false, skipped: 0, total });
      let b = await fillReaches(0);
      assert.deepEqual(b.track.slice(0, 2), b.list, 'track as wide as the list');
      assert.equal(b.track[2], 3);
      assert.deepEqual(b.transition, ['width', '0.2s']);
      await finish(0, total / 2);
      b = await fillReaches(b.track[1] / 2);
      assert.deepEqual([b.fill[0], b.fill[2]], [0, 3], 'fill from the left end, full height');
      await finish(total / 2, total);
      await fillReaches(b.track[1]);
      assert.equal(await text(page, '#count'), `${total} / ${total}`);
      const rows = await rowsOf(page);
      assert.equal(rows.length, total);
      assert.ok(rows.every((r, i) => r.cls === 'done' && r.cells[1] === `n:${total - 1 - i}.mp3`));
    }
  }));

test('rows: one per path, newest on top, updated in place, failed files in red', () =>
  withPage({}, async (page) => {
    await emit(page, 'start', { auto: false, skipped: 0, total: 4 });
    await emit(page, 'file', { info: '', name: 'a.mp3', path: '/m/a.mp3', status: 'measure' });
    await emit(page, 'file', { info: '', name: 'b.flac', path: '/m/b.flac', status: 'measure' });
    await emit(page, 'file', { info: '-9.5 LUFS', name: 'ignored', path: '/m/a.mp3', status: 'done' });
    await emit(page, 'file', { info: 'Song ist stumm', name: 'b.flac', path: '/m/b.flac', status: 'error' });
    await emit(page, 'file', { info: 'x', name: 'c.wav', path: '/m/c.wav', status: 'encode' });
    await emit(page, 'file', { info: 'y', name: 'd.ogg', path: '/m/d.ogg', status: 'weird' });
    assert.deepEqual(await rowsOf(page), [
      { cls: 'weird', cells: ['s:·', 'n:d.ogg', 'i:y'] },
      { cls: 'encode', cells: ['s:⟳', 'n:c.wav', 'i:x'] },
      { cls: 'error', cells: ['s:✕', 'n:b.flac', 'i:Song ist stumm'] },
      { cls: 'done', cells: ['s:✓', 'n:a.mp3', 'i:-9.5 LUFS'] },
    ]);
    assert.equal(await text(page, '#count'), '2 / 4');
    assert.equal(parseFloat(await barWidth(page)), 50);
    const colours = await page.evaluate(() => {
      const c = (sel) => getComputedStyle(document.querySelector(sel)).color;
      return {
        errorInfo: c('#list > .error .i'),
        doneName: c('#list > .done .n'),
        doneIcon: c('#list > .done .s'),
      };
    });
    assert.deepEqual(colours, {
      errorInfo: 'rgb(255, 69, 58)',
      doneName: 'rgb(142, 142, 147)',
      doneIcon: 'rgb(48, 209, 88)',
    });
    // A new batch forgets the rows.
    await emit(page, 'start', { auto: false, skipped: 0, total: 1 });
    await emit(page, 'file', { info: '', name: 'a.mp3', path: '/m/a.mp3', status: 'measure' });
    assert.deepEqual(await rowsOf(page), [{ cls: 'measure', cells: ['s:◌', 'n:a.mp3', 'i:'] }]);
  }));

test('a long error message is cut, leaves the name room and the list never scrolls sideways', () =>
  withPage({}, async (page) => {
    const info = '/tmp/Musik/Ein sehr langer Ordnername/noch einer/bad.wav: ' + 'Invalid data found '.repeat(8);
    await emit(page, 'start', { auto: false, skipped: 0, total: 1 });
    await emit(page, 'file', { info, name: 'bad.wav', path: '/m/bad.wav', status: 'error' });
    const box = await page.evaluate(() => {
      const list = document.getElementById('list');
      const row = list.firstElementChild;
      return {
        overflow: list.scrollWidth - list.clientWidth,
        nameWidth: row.querySelector('.n').getBoundingClientRect().width,
        title: row.querySelector('.i').title,
      };
    });
    assert.equal(box.overflow, 0);
    assert.ok(box.nameWidth >= 60, `name cell ${box.nameWidth}px wide`);
    assert.equal(box.title, info);
  }));

test('file names, infos and error texts with markup are shown literally', () =>
  withPage({ holds: ['process'] }, async (page) => {
    const name = '<img src=x onerror="window.__pwned=1">&amp; <b>Song</b>.mp3';
    const info = '<i>kaputt</i> &lt;';
    await emit(page, 'start', { auto: false, skipped: 0, total: 1 });
    await emit(page, 'file', { info, name, path: '/m/' + name, status: 'error' });
    assert.deepEqual(await rowsOf(page), [{ cls: 'error', cells: ['s:✕', 'n:' + name, 'i:' + info] }]);
    assert.equal(await page.locator('#list img, #list b, #list i').count(), 0);
    await drag(page, 'drop', ['/x']);
    await release(page, 0, '<b>nein</b>');
    assert.equal(await text(page, '#count'), 'Fehler: <b>nein</b>');
    assert.equal(await page.locator('#count b').count(), 0);
  }));
