// The flame graph of the callers on a history written by hand (map-view
// check finds that all its rules hold). Its frames are in a module whose
// file is not on this machine, so each is named by its offset:
//
//   main fixture+0x3030 calls alloc_a fixture+0x1010 (100 B, freed at
//   record 4), alloc_b fixture+0x2020 (200 B, shrunk to 150 in place by
//   record 5 from worker, then live to the end; 50 B at record 6, freed at
//   record 7) and worker fixture+0x4040, which calls alloc_a (300 B, live
//   to the end).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch, makeTimeline, openTimeline, program } from './driver.mjs';
import { MAP_VIEW, record, run, scratch, text } from './support.mjs';

const HISTORY = fileURLToPath(new URL('fixtures/callers.history', import.meta.url));
const M = 'fixture+0x3030', A = 'fixture+0x1010', B = 'fixture+0x2020', W = 'fixture+0x4040';
const at = (...frames) => frames.join(';');

// The bytes under each frame at each step, from the comment above; a frame
// with none is not drawn. The root, '', holds them all.
const tree = (entries) => Object.fromEntries(entries.filter(([, bytes]) => bytes > 0));
const live = {
  1: tree([['', 100], [M, 100], [at(M, A), 100]]),
  3: tree([['', 600], [M, 600], [at(M, A), 100], [at(M, B), 200], [at(M, W), 300], [at(M, W, A), 300]]),
  4: tree([['', 500], [M, 500], [at(M, B), 200], [at(M, W), 300], [at(M, W, A), 300]]),
  5: tree([['', 450], [M, 450], [at(M, B), 150], [at(M, W), 300], [at(M, W, A), 300]]),
  6: tree([['', 500], [M, 500], [at(M, B), 200], [at(M, W), 300], [at(M, W, A), 300]]),
  8: tree([['', 450], [M, 450], [at(M, B), 150], [at(M, W), 300], [at(M, W, A), 300]]),
};
// realloc asks from worker; the block it shrinks stays alloc_b's.
const asked = {
  1: live[1],
  4: tree([['', 600], [M, 600], [at(M, A), 100], [at(M, B), 200], [at(M, W), 300], [at(M, W, A), 300]]),
  5: tree([['', 750], [M, 750], [at(M, A), 100], [at(M, B), 200], [at(M, W), 450], [at(M, W, A), 300]]),
  8: tree([['', 800], [M, 800], [at(M, A), 100], [at(M, B), 250], [at(M, W), 450], [at(M, W, A), 300]]),
};
// What is live at the end, from the record that placed it on.
const leaks = {
  1: {},
  2: tree([['', 150], [M, 150], [at(M, B), 150]]),
  3: tree([['', 450], [M, 450], [at(M, B), 150], [at(M, W), 300], [at(M, W, A), 300]]),
  8: tree([['', 450], [M, 450], [at(M, B), 150], [at(M, W), 300], [at(M, W, A), 300]]),
};

// The peak of bytes mapped is the one region, from record 1 on: its 3912
// bytes that alloc_a's first block does not use are that block's to keep,
// whatever the step.
const pinnedAtPeak = tree([['', 3912], [M, 3912], [at(M, A), 3912]]);
const pinned = { 1: pinnedAtPeak, 4: pinnedAtPeak, 8: pinnedAtPeak };

let work, browser, page;

const go = (t) => page.evaluate((t) => window.timeline.go(t), t);
const frames = () => page.evaluate(() => window.timeline.flame());
const weights = async () => Object.fromEntries((await frames()).map((f) => [f.path, f.bytes]));
const marked = () => page.evaluate(() => [...document.querySelectorAll('#map g.block[data-marked]')].map((g) => g.dataset.start));
const weigh = (value) => page.click(`input[name="weight"][value="${value}"]`);
async function clickFrame(path) {
  const f = (await frames()).find((f) => f.path === path);
  assert.ok(f, `no frame ${path}`);
  await page.mouse.click(f.x + f.width / 2, f.y + f.height / 2);
}

before(async () => {
  work = scratch('timeline-flame');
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

describe('the frames and their bytes at a step, for each weight', () => {
  for (const [weight, steps] of Object.entries({ live, asked, leaks, pinned })) {
    for (const [t, expected] of Object.entries(steps)) {
      test(`${weight} at step ${t}`, async () => {
        await weigh(weight);
        await go(Number(t));
        assert.deepEqual(await weights(), expected);
      });
    }
  }

  test("each frame's width is its share of the root's, and lies inside its caller's", async () => {
    await weigh('live');
    await go(3);
    const all = await frames(), byPath = new Map(all.map((f) => [f.path, f]));
    const root = byPath.get('');
    for (const f of all) {
      assert.ok(Math.abs(f.width - root.width * f.bytes / root.bytes) < 1e-6, f.path);
      if (!f.path) continue;
      const caller = byPath.get(f.path.split(';').slice(0, -1).join(';'));
      assert.equal(f.y, caller.y + f.height, f.path);
      assert.ok(f.x >= caller.x - 1e-6 && f.x + f.width <= caller.x + caller.width + 1e-6, f.path);
    }
    const callees = all.filter((f) => f.path.split(';').length === 2).sort((a, b) => a.x - b.x);
    for (let k = 1; k < callees.length; k++) assert.ok(callees[k].x >= callees[k - 1].x + callees[k - 1].width - 1e-6);
  });
});

describe('the flame graph follows the step', () => {
  test('the slider and the keys', async () => {
    await weigh('live');
    await page.fill('#slider', '3');
    assert.deepEqual(await weights(), live[3]);
    const keys = [['ArrowRight', 4], ['ArrowRight', 5], ['ArrowRight', 6], ['ArrowLeft', 5], ['End', 8], ['Home', 0],
      ['ArrowRight', 1], ['Shift+ArrowRight', 8]];
    for (const [key, t] of keys) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => window.timeline.step), t, key);
      assert.deepEqual(await weights(), live[t] || (t === 0 ? {} : live[t]), `${key} to ${t}`);
    }
  });
});

describe('a frame marks its blocks, a block its stack', () => {
  const cases = [
    [3, at(M, A), ['0x7f0000020000']],
    [3, at(M, W), ['0x7f00000201d0']],
    [3, at(M, W, A), ['0x7f00000201d0']],
    [3, M, ['0x7f0000020000', '0x7f00000200b8', '0x7f00000201d0']],
    [6, at(M, B), ['0x7f0000020000', '0x7f00000200b8']],
  ];
  for (const [t, path, blocks] of cases) {
    test(`${path} at step ${t}`, async () => {
      await page.keyboard.press('Escape');
      await weigh('live');
      await go(t);
      await clickFrame(path);
      assert.deepEqual((await marked()).sort(), blocks);
      assert.equal((await frames()).find((f) => f.marked).path, path);
      assert.match(await text(page, 'flame-info'), new RegExp(`${blocks.length} blocks? in the map under it`));
      // Marks hold as the step moves, on the blocks still placed from there.
      await go(8);
      const held = { [at(M, A)]: [], [at(M, W)]: ['0x7f00000201d0'], [at(M, W, A)]: ['0x7f00000201d0'],
        [M]: ['0x7f00000200b8', '0x7f00000201d0'], [at(M, B)]: ['0x7f00000200b8'] };
      assert.deepEqual((await marked()).sort(), held[path]);
      await page.keyboard.press('Escape');
      assert.deepEqual(await marked(), []);
    });
  }

  test('a click on the marked frame lets it go', async () => {
    await go(3);
    await clickFrame(M);
    await clickFrame(M);
    assert.deepEqual(await marked(), []);
  });

  test("a block shows its whole stack in its life and in the flame graph, a resize its caller's", async () => {
    await go(5);
    await page.click('#map g.block[data-start="0x7f00000200b8"]');
    const life = await text(page, 'life-body');
    assert.match(life, /record 2 allocated by malloc\(200\), usage 280 *0x402020 {2}fixture\+0x2020\n0x403030 {2}fixture\+0x3030/);
    assert.match(life, /record 5 resized in place: usage 280 → 232 *0x404040 {2}fixture\+0x4040\n0x403030 {2}fixture\+0x3030/);
    assert.deepEqual((await frames()).filter((f) => f.onStack).map((f) => f.path), ['', M, at(M, B)]);
    await page.keyboard.press('Escape');
    assert.deepEqual((await frames()).filter((f) => f.onStack), []);
  });
});

// A program recorded for real, whose call tree its source gives.
describe('a program with a known call tree', () => {
  const SOURCE = fileURLToPath(new URL('flame_probe.c', import.meta.url));
  let probe, history;
  const chain = (n, ...frames) => Object.fromEntries(frames.map((_, k) => [frames.slice(0, k + 1).join(';'), n]));
  const left = (n) => chain(n, 'left', 'inlined_helper', 'wrapper');
  const right = (n) => chain(n, 'right', 'wrapper');
  const recurse = (n) => chain(n, 'recurse', 'recurse', 'recurse', 'recurse', 'wrapper');
  // The frames under main, named from main on.
  const underMain = async () => {
    const all = await probe.evaluate(() => window.timeline.flame());
    const main = all.find((f) => f.path.split(';').at(-1) === 'main');
    assert.ok(main, all.map((f) => f.path).join('\n'));
    return Object.fromEntries(all.filter((f) => f.path.startsWith(main.path))
      .map((f) => [f.path.slice(main.path.length + 1), f.bytes]));
  };

  before(async () => {
    const recorded = record(work.dir, program('with-allocator', 'WITH_ALLOCATOR'), [program('flame_probe', 'FLAME_PROBE')],
      { ALLOCATOR_HISTORY_FRAMES: '16' });
    assert.equal(recorded.status, 0, recorded.stderr.slice(-2000));
    history = recorded.histories.find((h) => /flame_probe/.test(h.program));
    probe = await browser.page();
    const opened = await openTimeline(probe, makeTimeline(history.path, work.path('probe.html')));
    assert.ok(opened.ready, opened.error);
  });
  after(() => assert.deepEqual(probe.errors || [], [], 'the page threw'));

  // The record that placed left()'s last block, and the end.
  const lastLeft = () => Number([...history.text.matchAll(/^(\d+) \S+ \S+ malloc size=1000 /gm)].at(-1)[1]);
  const cases = [
    ['live', lastLeft, { '': 8000, ...left(8000) }],
    ['leaks', lastLeft, { '': 4000, ...left(4000) }],
    ['asked', lastLeft, { '': 8000, ...left(8000) }],
    ['live', () => Infinity, { '': 5977, ...left(4000), ...right(1200), ...recurse(777) }],
    ['asked', () => Infinity, { '': 9977, ...left(8000), ...right(1200), ...recurse(777) }],
  ];
  for (const [weight, step, expected] of cases) {
    test(`${weight} at ${step === lastLeft ? "left()'s last block" : 'the end'}`, async () => {
      await probe.click(`input[name="weight"][value="${weight}"]`);
      await probe.evaluate((t) => window.timeline.go(t), Math.min(step(), 1e9));
      assert.deepEqual(await underMain(), expected);
    });
  }

  // A record's frames, innermost first: its st= node's path through the
  // history's stack lines, or its frames inline.
  const framesOf = (line) => {
    const inline = / at=(\S+)$/.exec(line);
    if (inline) return inline[1].split(',');
    const parents = new Map([...history.text.matchAll(/^stack (\d+) (\d+) (0x[0-9a-f]+)$/gm)]
      .map((m) => [m[1], { parent: m[2], address: m[3] }]));
    const frames = [];
    for (let id = / st=(\d+)$/.exec(line)?.[1]; id && id !== '0'; id = parents.get(id).parent)
      frames.push(parents.get(id).address);
    return frames;
  };

  test("right()'s two call sites are two stacks of the history and one frame of the flame graph", async () => {
    const sites = new Set([...history.text.matchAll(/^.* malloc size=300 .*$/gm)].map((m) => framesOf(m[0])[1]));
    assert.equal(sites.size, 2);
    await probe.click('input[name="weight"][value="live"]');
    await probe.evaluate(() => window.timeline.go(window.timeline.records));
    const frames = await probe.evaluate(() => window.timeline.flame());
    assert.deepEqual(frames.filter((f) => /;main;right$/.test(f.path)).map((f) => f.bytes), [1200]);
  });

  test('stacks as long as the frames recorded hang under a frame that says they were cut', async () => {
    const dir = scratch('timeline-flame-cut');
    try {
      const recorded = record(dir.dir, program('with-allocator', 'WITH_ALLOCATOR'), [program('flame_probe', 'FLAME_PROBE')],
        { ALLOCATOR_HISTORY_FRAMES: '4' });
      const cut = recorded.histories.find((h) => /flame_probe/.test(h.program));
      const page = await browser.page();
      const opened = await openTimeline(page, makeTimeline(cut.path, dir.path('cut.html')));
      assert.ok(opened.ready, opened.error);
      const frames = await page.evaluate(() => window.timeline.flame());
      const outermost = frames.filter((f) => f.path && !f.path.includes(';'));
      assert.deepEqual(outermost.map((f) => [f.path, f.bytes]), [['[stack cut at 4 frames]', 5977]]);
      assert.equal(frames.find((f) => /;recurse;recurse;recurse;wrapper$/.test(f.path)).path,
        '[stack cut at 4 frames];recurse;recurse;recurse;wrapper');
      assert.deepEqual(page.errors || [], []);
    } finally {
      dir.remove();
    }
  });

  test('a block shows its stack, the call inlined at a return address as a frame of its own', async () => {
    const lines = readFileSync(SOURCE, 'utf8').split('\n');
    const line = (text) => lines.findIndex((l) => l.includes(text)) + 1;
    await probe.evaluate((t) => window.timeline.go(t), lastLeft());
    await probe.click('#map g.block[data-touched="created"]');
    const life = await text(probe, 'life-body');
    const file = SOURCE.replace(/[.]/g, '\\.');
    assert.match(life, new RegExp(`0x[0-9a-f]+ {2}wrapper at ${file}:${line('void *wrapper(size_t n)')}\n` +
      `\\(inlined\\) +inlined_helper at ${file}:${line('void *inlined_helper(size_t n)')}\n` +
      `0x[0-9a-f]+ {2}left at ${file}:${line('void left(int i)')}\n0x[0-9a-f]+ {2}main at ${file}:\\d+\n`));
  });
});
