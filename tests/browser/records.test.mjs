// The record in words and the marks on the map, for each kind of record, on
// a history written by hand (map-view check finds that all its rules hold).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch, makeTimeline, openTimeline } from './driver.mjs';
import { MAP_VIEW, pageMap, parseMap, run, scratch, text } from './support.mjs';

// Every kind of record: aligned, resized, moved, refused, unmapped, reuse.
const HISTORY = fileURLToPath(new URL('fixtures/every-kind.history', import.meta.url));
// The same records as version 2 writes them (stack lines, records by st=,
// one by at=, the names placements give), and after record 11 the kernel's
// refusal to unmap the region that record released.
const HISTORY_2 = fileURLToPath(new URL('fixtures/every-kind-2.history', import.meta.url));

let work, browser, page;

const go = (t) => page.evaluate((t) => window.timeline.go(t), t);
const touched = (p = page) => p.evaluate(() => Object.fromEntries([...document.querySelectorAll('#map [data-touched]')]
  .map((g) => [g.dataset.start, g.dataset.touched])));

before(async () => {
  work = scratch('timeline-records');
  const checked = run(MAP_VIEW(), ['check', HISTORY]);
  assert.equal(checked.status, 0, checked.stdout + checked.stderr);
  makeTimeline(HISTORY, work.path('page.html'));
  browser = await launch();
  page = await browser.page();
  const opened = await openTimeline(page, work.path('page.html'));
  assert.ok(opened.ready, opened.error);
});

after(async () => {
  assert.deepEqual(page.errors || [], [], 'the page threw');
  await browser.close();
  work.remove();
});

describe('each record in words, with the blocks it touched marked', () => {
  const cases = [
    [1, 'a region mapped for an empty list',
      'malloc(100) — first fit found the list empty: mapped a region of 4096 bytes at 0x7f0000020000, new block id 0; returns 0x7f0000020050',
      { '0x7f0000020000': 'created' }],
    [2, 'an aligned block cut out of a split, its lead left free',
      'posix_memalign(64, 10) — first fit visited 1 block; block 0x7f0000020000 (id 0) has a free tail of 3912 > 240: split, ' +
      'new block id 1 at 0x7f00000200b8; the aligned block 0x7f0000020130 (id 2) is cut out of it; the 120 bytes in front stay a free block; ' +
      'returns 0x7f0000020180',
      { '0x7f0000020000': 'chosen', '0x7f00000200b8': 'created', '0x7f0000020130': 'created' }],
    [3, 'realloc kept in place',
      'realloc(0x7f0000020050, 16) — block 0x7f0000020000 (id 0) of 184 bytes holds the new real size 96: kept in place, usage 184 → 96',
      { '0x7f0000020000': 'resized' }],
    [4, 'realloc moving to a new region',
      'realloc(0x7f0000020180, 5000) — the new real size 5080 does not fit block 0x7f0000020130 (size 3792): moved; first fit visited 3 blocks, ' +
      'none has a free tail > 5080: mapped a region of 8192 bytes at 0x7f0000010000, new block id 3; the old block is released by the next record',
      { '0x7f0000020130': 'moved', '0x7f0000010000': 'created' }],
    [5, "the moved block's release",
      'free(0x7f0000020180) — the old block of a moving realloc: block 0x7f0000020130 (id 2) marked free; its region still holds blocks in use: ' +
      'nothing went back to the kernel', { '0x7f0000020130': 'released' }],
    [6, 'a size refused', 'malloc(18446744073709551615) — the size would wrap: refused before any mapping; returns null (ENOMEM)', {}],
    [7, 'no strategy', 'malloc(10) — no reuse (how=none): mapped a region of 4096 bytes at 0x7f0000030000, new block id 4',
      { '0x7f0000030000': 'created' }],
    [8, 'a release that unmaps',
      'free(0x7f0000020050) — block 0x7f0000020000 (id 0) marked free; every block of its region 0x7f0000020000-0x7f0000021000 was free then: ' +
      'the region went back to the kernel (unmapped, 4096 bytes)', { '0x7f0000020000': 'released' }],
    [9, 'reuse asks without taking',
      'reuse(96) — best fit visited 2 blocks; it would pick block 0x7f0000010000 (id 3), free tail 3112 > 176; returns 0x7f0000010000', {}],
    [10, 'malloc_usable_size', 'malloc_usable_size(0x7f0000010050) — block 0x7f0000010000 (id 3) has 5000 usable bytes; returns 5000', {}],
    [12, 'exit', 'exit — the process exits: the map written at exit', {}],
  ];
  for (const [t, what, words, marks] of cases) {
    test(`record ${t}: ${what}`, async () => {
      await go(t);
      const said = await text(page, 'record-text');
      assert.ok(said.startsWith(words), `record ${t} says:\n${said}`);
      assert.deepEqual(await touched(), marks);
      const replayed = run(MAP_VIEW(), ['replay', HISTORY, '--at', String(t)]);
      assert.deepEqual(await pageMap(page), parseMap(replayed.stdout));
    });
  }
});

describe('regions', () => {
  test('a region unmapped is drawn where it stood, all free, and named as gone back to the kernel', async () => {
    await go(8);
    const ghost = await page.evaluate(() => [...document.querySelectorAll('#map g.ghost-region')].map((g) => ({
      start: g.dataset.start, caption: g.querySelector('text.caption').textContent,
      usages: [...g.querySelectorAll('g.ghost-block')].map((b) => Number(b.dataset.usage)),
      next: g.nextElementSibling && g.nextElementSibling.dataset.start,
    })));
    assert.deepEqual(ghost, [{ start: '0x7f0000020000', usages: [0, 0, 0], next: '0x7f0000010000',
      caption: 'region 0x7f0000020000-0x7f0000021000, 4.0 KiB, 3 blocks — unmapped by this record: returned to the kernel' }]);
    await go(9);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#map g.ghost-region').length), 0);
  });

  test("the chart's figures are the bytes in use and mapped at every step", async () => {
    for (let t = 0; t <= 12; t++) {
      const map = parseMap(run(MAP_VIEW(), ['replay', HISTORY, '--at', String(t)]).stdout);
      const expected = { inUse: map.flatMap((r) => r.blocks).reduce((sum, b) => sum + b.usage, 0),
        mapped: map.reduce((sum, r) => sum + r.length, 0) };
      assert.deepEqual(await page.evaluate((t) => window.timeline.figures(t), t), expected, `step ${t}`);
    }
  });
});

describe("a block's life", () => {
  test('resized in place, then released with its region', async () => {
    await go(7);
    await page.click('#map g.block[data-start="0x7f0000020000"]');
    const life = await text(page, 'life-body');
    assert.match(life, /record 1 allocated by malloc\(100\), usage 184/);
    assert.match(life, /record 3 resized in place: usage 184 → 96/);
    assert.match(life, /record 8 released by free\(0x7f0000020050\); its region went back to the kernel/);
    assert.match(life, /0x401234 {2}fixture\+0x1234/);
  });
});

describe('the same history in version 2 form', () => {
  let page2;
  const frameLines = (life) => life.split('\n').filter((line) => / {2}fixture\+0x/.test(line));
  const lifeOf = async (p, t, start) => {
    await p.evaluate((t) => window.timeline.go(t), t);
    await p.click(`#map g.block[data-start="${start}"]`);
    return text(p, 'life-body');
  };

  before(async () => {
    const checked = run(MAP_VIEW(), ['check', HISTORY_2]);
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    page2 = await browser.page();
    const opened = await openTimeline(page2, makeTimeline(HISTORY_2, work.path('page-2.html')));
    assert.ok(opened.ready, opened.error);
  });

  after(() => assert.deepEqual(page2.errors || [], [], 'the version 2 page threw'));

  test('each record says what its version 1 twin says, and the map is the replay', async () => {
    // Record 12 of version 2 is the refused unmapping; the exit follows it.
    for (const [t1, t2] of [...Array.from({ length: 11 }, (_, i) => [i + 1, i + 1]), [12, 13]]) {
      await go(t1);
      await page2.evaluate((t) => window.timeline.go(t), t2);
      assert.equal(await text(page2, 'record-text'), await text(page, 'record-text'), `record ${t2}`);
      assert.deepEqual(await touched(page2), await touched(), `record ${t2}`);
      assert.deepEqual(await pageMap(page2), parseMap(run(MAP_VIEW(), ['replay', HISTORY_2, '--at', String(t2)]).stdout));
    }
  });

  test('a refused unmapping is told in words and changes nothing', async () => {
    await page2.evaluate(() => window.timeline.go(12));
    assert.equal(await text(page2, 'record-text'), 'munmap(0x7f0000010000, 8192) \u2014 the kernel refused to unmap the region ' +
      'at 0x7f0000010000, 8192 bytes: EINVAL; nothing in the list changes');
    assert.deepEqual(await touched(page2), {});
    const before11 = await page2.evaluate(() => window.timeline.figures(11));
    assert.deepEqual(await page2.evaluate(() => window.timeline.figures(12)), before11);
    assert.deepEqual(await pageMap(page2), parseMap(run(MAP_VIEW(), ['replay', HISTORY_2, '--at', '11']).stdout));
  });

  test("a block's stack by stack lines shows the frames its version 1 twin's at= gives", async () => {
    // Record 1's two frames: node 2, then its parent, node 1.
    const one = frameLines(await lifeOf(page, 7, '0x7f0000020000'));
    const two = frameLines(await lifeOf(page2, 7, '0x7f0000020000'));
    assert.ok(one.some((line) => line.startsWith('0x401100  fixture+0x1100')), one.join('\n'));
    assert.deepEqual(two, one);
  });
});

describe('text from the history is shown as text', () => {
  test('a label and a program name holding markup, quotes, a newline and a byte that is not UTF-8', async () => {
    const history = work.path('labels.history');
    writeFileSync(history, ['allocator-history 1', 'pid 7', 'ppid 1', 'program "/usr/bin/<i>odd\\x22name"', 'page-size 4096',
      'start 2026-12-22T09:10:11.123456Z', 'frames 0',
      '1 100 7 malloc_name size=10 label="</script><b>x</b>&\\x22\\x0a\\xff" how=first_fit -> 0x7f0000020050 real=96 ' +
      'map=0x7f0000020000:4096 id=0 usage=96', ''].join('\n'));
    const labels = await browser.page();
    const opened = await openTimeline(labels, makeTimeline(history, work.path('labels.html')));
    assert.ok(opened.ready, opened.error);
    const shown = await labels.evaluate(() => ({
      label: document.querySelector('#map g.block').dataset.label,
      drawn: document.querySelector('#map g.block text.label').textContent,
      words: document.getElementById('record-text').textContent,
      about: document.getElementById('about').textContent,
      markup: document.querySelectorAll('#map b, #map i, #top b, #about i').length,
    }));
    assert.deepEqual(shown, { label: '</script><b>x</b>&"␊\ufffd', drawn: '</script><b>x</b>&"␊\ufffd',
      words: 'malloc_name(10, "</script><b>x</b>&"␊\ufffd") — first fit found the list empty: mapped a region of 4096 bytes ' +
        'at 0x7f0000020000, new block id 0; labelled "</script><b>x</b>&"␊\ufffd"; returns 0x7f0000020050',
      about: ' /usr/bin/<i>odd"name · pid 7 · 1 record · started 2026-12-22T09:10:11.123456Z', markup: 0 });
    assert.deepEqual(labels.errors || [], []);
  });
});

describe('a history that ends in misuse', () => {
  test('the last record says what was wrong and that the process aborts', async () => {
    const history = work.path('misuse.history');
    writeFileSync(history, ['allocator-history 1', 'pid 7', 'ppid 1', 'program "/usr/bin/x"', 'page-size 4096',
      'start 2026-12-22T09:10:11.123456Z', 'frames 0',
      '1 100 7 malloc size=10 how=first_fit -> 0x7f0000020050 real=96 map=0x7f0000020000:4096 id=0 usage=96',
      '2 200 7 malloc size=10 how=first_fit -> 0x7f00000200b0 real=96 split=0x7f0000020000 id=1 usage=96',
      '3 300 7 free ptr=0x7f0000020050 -> ok free=0x7f0000020000',
      '4 400 7 free ptr=0x7f0000020050 -> abort misuse="block is already free"', ''].join('\n'));
    const misuse = await browser.page();
    const opened = await openTimeline(misuse, makeTimeline(history, work.path('misuse.html')));
    assert.ok(opened.ready, opened.error);
    assert.equal(await text(misuse, 'record-text'),
      'free(0x7f0000020050) — misuse: block is already free; the process aborts here');
    assert.deepEqual(await pageMap(misuse), parseMap(run(MAP_VIEW(), ['replay', history]).stdout));
    assert.deepEqual(misuse.errors || [], []);
  });
});
