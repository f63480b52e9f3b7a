// reuse-mixed's timeline, recorded under ALLOCATOR_HISTORY, against what
// reuse-mixed printed itself and what map-view replay rebuilds at each step.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, makeTimeline, openTimeline, program } from './driver.mjs';
import { MAP_VIEW, pageMap, parseMap, record, run, scratch, text } from './support.mjs';

let work, browser, page, history, printed, records, replayed;

const step = () => page.evaluate(() => window.timeline.step);
const hex = (n) => '0x' + n.toString(16);
// The block with this header in a map from parseMap.
const blockAt = (map, header) => map.flatMap((r) => r.blocks).find((b) => b.start === header);

before(async () => {
  work = scratch('timeline-reuse-mixed');
  const recorded = record(work.dir, program('reuse-mixed', 'REUSE_MIXED'), []);
  assert.equal(recorded.status, 0, recorded.stderr);
  assert.equal(recorded.histories.length, 1);
  history = recorded.histories[0];
  printed = parseMap(recorded.stdout);
  records = history.text.split('\n').filter((l) => /^\d+ /.test(l));
  replayed = [];
  for (let t = 0; t <= records.length; t++) {
    const r = run(MAP_VIEW(), ['replay', history.path, '--at', String(t)]);
    assert.equal(r.status, 0, r.stderr);
    replayed.push(parseMap(r.stdout));
  }
  makeTimeline(history.path, work.path('page.html'));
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

describe('the map at each step', () => {
  test('at the end it is the map reuse-mixed printed', async () => {
    await page.keyboard.press('Home');
    await page.keyboard.press('End');
    assert.equal(await step(), records.length);
    assert.ok(printed.length === 2 && printed[0].blocks.length === 7, 'reuse-mixed printed its usual map');
    assert.deepEqual(await pageMap(page), printed);
  });

  test('stepping forward and back again, every step is the list map-view replay rebuilds there', async () => {
    await page.keyboard.press('Home');
    for (let t = 0; t <= records.length; t++) {
      assert.equal(await step(), t);
      assert.deepEqual(await pageMap(page), replayed[t], `forward, step ${t}`);
      await page.keyboard.press('ArrowRight');
    }
    for (let t = records.length; t >= 0; t--) {
      assert.equal(await step(), t);
      assert.deepEqual(await pageMap(page), replayed[t], `back, step ${t}`);
      await page.keyboard.press('ArrowLeft');
    }
  });
});

describe('the record in words', () => {
  // The records that reuse a released block: one takes it whole, the next
  // two split the free tails that leaves.
  const reuses = () => records.map((line, i) => ({ line, t: i + 1 }))
    .filter(({ line }) => / take=| split=/.test(line) && !/ map=/.test(line));

  test('a block taken whole is named, with its id and size, and the real size asked for', async () => {
    const take = reuses().find(({ line }) => / take=/.test(line));
    const header = / take=(0x[0-9a-f]+)/.exec(take.line)[1], real = Number(/ real=(\d+)/.exec(take.line)[1]);
    const before = blockAt(replayed[take.t - 1], header), after = blockAt(replayed[take.t], header);
    await page.evaluate((t) => window.timeline.go(t), take.t);
    assert.match(await text(page, 'record-text'), new RegExp(
      `first fit visited \\d+ blocks; free block ${header} \\(id ${before.id}\\) of ${before.size} bytes > ${real}: ` +
      `taken whole, now id ${after.id}`));
  });

  test('a split names the block chosen, its free tail and the new block', async () => {
    const splits = reuses().filter(({ line }) => / split=/.test(line) && records.slice(0, 7).every((l) => l !== line));
    assert.ok(splits.length >= 2, 'reuse-mixed splits after its releases');
    for (const { line, t } of splits) {
      const header = / split=(0x[0-9a-f]+)/.exec(line)[1], real = Number(/ real=(\d+)/.exec(line)[1]);
      const chosen = blockAt(replayed[t - 1], header);
      const created = hex(BigInt(header) + BigInt(chosen.usage));
      const made = blockAt(replayed[t], created);
      await page.evaluate((t) => window.timeline.go(t), t);
      assert.match(await text(page, 'record-text'), new RegExp(
        `block ${header} \\(id ${chosen.id}\\) has a free tail of ${chosen.size - chosen.usage} > ${real}: ` +
        `split, new block id ${made.id} at ${created}`), `record ${t}`);
      const touched = await page.evaluate(() => Object.fromEntries(
        [...document.querySelectorAll('#map g.block[data-touched]')].map((g) => [g.dataset.start, g.dataset.touched])));
      assert.deepEqual(touched, { [header]: 'chosen', [created]: 'created' }, `record ${t}`);
    }
  });

  test('a region mapped is marked on the map and said', async () => {
    const t = records.findLastIndex((l) => / map=/.test(l)) + 1;
    const base = / map=(0x[0-9a-f]+):(\d+)/.exec(records[t - 1]);
    await page.evaluate((t) => window.timeline.go(t), t);
    assert.match(await text(page, 'record-text'), new RegExp(`mapped a region of ${base[2]} bytes at ${base[1]}`));
    const region = await page.evaluate((base) => {
      const g = document.querySelector(`#map g.region[data-start="${base}"]`);
      return { caption: g.querySelector('text.caption').textContent, marked: !!g.querySelector('rect.region-mark') };
    }, base[1]);
    assert.match(region.caption, /mapped by this record/);
    assert.ok(region.marked);
  });
});

describe('navigation', () => {
  test('arrows, Home, End and a typed record number', async () => {
    const cases = [
      [['Home'], 0], [['ArrowRight', 'ArrowRight', 'ArrowRight'], 3], [['ArrowLeft'], 2],
      [['1', '0', 'Enter'], 10], [['Shift+ArrowRight'], records.length], [['Shift+ArrowLeft'], 0],
      [['End'], records.length], [['4', 'Escape', 'ArrowLeft'], records.length - 1], [['5', 'Enter'], 5],
    ];
    for (const [keys, expected] of cases) {
      for (const key of keys) await page.keyboard.press(key);
      assert.equal(await step(), expected, keys.join(' '));
      assert.deepEqual(await pageMap(page), replayed[expected], keys.join(' '));
    }
    assert.match(await text(page, 'record-head'), /^Record 5 of /);
  });

  test('the buttons and the slider', async () => {
    const cases = [['#first', 0], ['#forward', 1], ['#forward-far', records.length], ['#back', records.length - 1],
      ['#back-far', 0], ['#last', records.length]];
    for (const [button, expected] of cases) {
      await page.click(button);
      assert.equal(await step(), expected, button);
    }
    await page.fill('#slider', '6');
    assert.equal(await step(), 6);
    assert.deepEqual(await pageMap(page), replayed[6]);
  });

  test('the chart runs by time: a click goes to the newest record at the time under it, hovering names it', async () => {
    // The plot, inside the chart's axes.
    const box = await page.evaluate(() => window.timeline.chartPlot());
    const times = records.map((l) => Number(l.split(' ')[1])), end = times[times.length - 1];
    const xOf = (ns) => box.x + ns / end * box.width;
    // Halfway between two records' times, where they stand pixels apart.
    const between = [];
    for (let k = 1; k < times.length; k++)
      if (xOf(times[k]) - xOf(times[k - 1]) > 6) between.push([(times[k - 1] + times[k]) / 2, k]);
    // Up to three gaps wide enough, however the run's pauses fell: the
    // widest of its few gaps always is.
    assert.ok(between.length >= 1, 'the records stand apart in time');
    const picked = [...new Set([0, Math.floor(between.length / 2), between.length - 1])].map((i) => between[i]);
    const cases = [[0, 0], ...picked, [end, records.length]];
    for (const [ns, expected] of cases) {
      const x = xOf(ns);
      await page.mouse.move(x, box.y + box.height / 2);
      const tip = await text(page, 'tip');
      assert.match(tip, new RegExp(`^record ${expected} \u00b7 `), `the tip at ${ns} of ${end}, record ${expected}`);
      assert.match(tip, / in use, .* mapped/);
      await page.mouse.click(x, box.y + box.height / 2);
      assert.equal(await step(), expected, `at ${ns} ns of ${end}`);
      assert.deepEqual(await pageMap(page), replayed[expected]);
    }
  });
});

describe("a block's life", () => {
  const clickBlock = async (label) => {
    await page.evaluate((n) => window.timeline.go(n), records.length);
    await page.click(`#map g.block[data-label="${label}"]`);
    return text(page, 'life-body');
  };

  test('a block allocated and then split: by whom, and when', async () => {
    const life = await clickBlock('Test Allocation: 5');
    const t = records.findIndex((l) => l.includes('label="Test Allocation: 5"')) + 1;
    assert.match(life, new RegExp(`record ${t} allocated by malloc_name\\(600, "Test Allocation: 5"\\), usage 680`));
    assert.match(life, new RegExp(`record ${t + 1} its free tail split off as block id 6`));
    assert.match(life, /still in use after the last record/);
    // The caller: main in reuse-mixed, by name where llvm-symbolizer reads
    // it, else as the module and offset.
    assert.match(life, /main at \S*reuse-mixed\.cpp:\d+|reuse-mixed\+0x[0-9a-f]+/);
  });

  test('a block released: allocated at one record, released at another', async () => {
    const life = await clickBlock('Test Allocation: 3');
    const allocated = records.findIndex((l) => l.includes('label="Test Allocation: 3"')) + 1;
    const released = records.findIndex((l, i) => i >= allocated && / free=/.test(l) && l.includes(' ptr=' +
      / -> (0x[0-9a-f]+)/.exec(records[allocated - 1])[1])) + 1;
    assert.match(life, new RegExp(`record ${allocated} allocated by malloc_name\\(290, "Test Allocation: 3"\\)`));
    assert.match(life, new RegExp(`record ${released} released by free\\(`));
    assert.match(life, /still free after the last record/);
    await page.click(`#life button.jump[data-record="${released}"]`);
    assert.equal(await step(), released);
    assert.ok(await page.evaluate(() => document.querySelectorAll('#map .selected').length) > 0, 'the block is marked');
    await page.keyboard.press('Escape');
    assert.equal(await text(page, 'life-head'), 'Block life');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#map .selected').length), 0);
  });
});
