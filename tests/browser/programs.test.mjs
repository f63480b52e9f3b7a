// Timelines of a real program: python3 under the launcher, building a dict
// and forking a child that allocates on its own, from the list it inherited.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, makeTimeline, openTimeline, program } from './driver.mjs';
import { MAP_VIEW, parseMap, record, run, scratch, text } from './support.mjs';

const SCRIPT = `
import os
d = {str(i): [i] * 3 for i in range(4000)}
pid = os.fork()
if pid == 0:
    x = [str(i) * 2 for i in range(2000)]
    os._exit(0)
os.waitpid(pid, 0)
print(len(d))
`;

let work, browser, parent, child;

// The map's figures: regions, blocks, free blocks, bytes mapped and in use.
const summary = (map) => {
  const blocks = map.flatMap((r) => r.blocks);
  return { regions: map.length, blocks: blocks.length, free: blocks.filter((b) => b.usage === 0).length,
    mapped: map.reduce((sum, r) => sum + r.length, 0), inUse: blocks.reduce((sum, b) => sum + b.usage, 0) };
};

async function open(history) {
  const page = await browser.page();
  const file = makeTimeline(history.path, `${history.path}.html`);
  const opened = await openTimeline(page, file);
  assert.ok(opened.ready, opened.error);
  const replay = (t) => parseMap(run(MAP_VIEW(), ['replay', history.path, '--at', String(t)]).stdout);
  return { ...history, page, replay, records: await page.evaluate(() => window.timeline.records) };
}

const shown = (page) => page.evaluate(() => ({ step: window.timeline.step,
  summary: Object.fromEntries(Object.entries(document.querySelector('#map-head .summary').dataset)
    .map(([key, value]) => [key, Number(value)])),
  words: document.getElementById('record-text').textContent }));

before(async () => {
  work = scratch('timeline-programs');
  const python = run('sh', ['-c', 'command -v python3']).stdout.trim();
  const recorded = record(work.dir, program('with-allocator', 'WITH_ALLOCATOR'), [python, '-c', SCRIPT]);
  assert.equal(recorded.status, 0, recorded.stderr.slice(-2000));
  assert.equal(recorded.stdout, '4000\n');
  const pythons = recorded.histories.filter((h) => /python/.test(h.program));
  const parents = pythons.filter((h) => !h.snapshot), children = pythons.filter((h) => h.snapshot);
  assert.equal(parents.length, 1, pythons.map((h) => h.path).join(' '));
  assert.equal(children.length, 1, pythons.map((h) => h.path).join(' '));
  browser = await launch();
  parent = await open(parents[0]);
  child = await open(children[0]);
});

after(async () => {
  for (const h of [parent, child]) if (h) assert.deepEqual(h.page.errors || [], [], `${h.path}: the page threw`);
  await browser.close();
  work.remove();
});

describe('python3', () => {
  test('opens at its end and steps back and forth by key, each step the list replay rebuilds', async () => {
    const { page, records, replay } = parent;
    assert.ok(records > 1000, `${records} records`);
    const keys = [['End', records], ['ArrowLeft', records - 1], ['Shift+ArrowLeft', records - 101], ['ArrowRight', records - 100],
      ['Home', 0], ['ArrowRight', 1], ['Shift+ArrowRight', 101]];
    for (const [key, t] of keys) {
      await page.keyboard.press(key);
      const now = await shown(page);
      assert.equal(now.step, t, key);
      assert.deepEqual(now.summary, summary(replay(t)), `${key} to ${t}`);
      assert.ok(t === 0 || /^(exit|[a-z_]+\(.*\)) — ./.test(now.words), now.words);
    }
  });

  test('every block drawn is the block replay has there, drawn as SVG or on the canvas', async () => {
    const { page, records, replay } = parent;
    const t = Math.floor(records / 2), map = replay(t);
    const byStart = new Map(map.flatMap((r) => r.blocks.map((b) => [b.start, b])));
    await page.evaluate((t) => { window.timeline.svgBlocks = Infinity; window.timeline.go(t, { scroll: false }); }, t);
    const drawn = await page.evaluate(() => [...document.querySelectorAll('#map g.block')].map((b) => ({ start: b.dataset.start,
      offset: Number(b.dataset.offset), id: Number(b.dataset.id), label: b.dataset.label, size: Number(b.dataset.size),
      usage: Number(b.dataset.usage) })));
    assert.ok(drawn.length > 20, `${drawn.length} blocks drawn`);
    for (const b of drawn) assert.deepEqual(b, byStart.get(b.start));

    // On the canvas, a click finds the block under the pointer.
    await page.evaluate(() => { window.timeline.svgBlocks = 0; window.scrollTo(0, 0); });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#map g.block').length), 0);
    for (const b of [map[0].blocks[0], map[map.length - 1].blocks[0]]) {
      // Scrolled to the middle of the window, where the canvas is drawn anew.
      const box = await page.evaluate(async (start) => {
        const at = window.timeline.blockBox(start);
        window.scrollBy(0, at.y - window.innerHeight / 2);
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        return window.timeline.blockBox(start);
      }, b.start);
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      assert.match(await text(page, 'life-head'), new RegExp(`^Block ${b.start} · id ${b.id}`));
    }
  });
});

describe('a child of fork', () => {
  test('starts from the snapshot it inherited', async () => {
    const { page, text: history, replay } = child;
    const blocks = history.split('\n').filter((l) => l.startsWith('block ')).length;
    const regions = history.split('\n').filter((l) => l.startsWith('region ')).length;
    await page.keyboard.press('Home');
    const now = await shown(page);
    assert.equal(now.step, 0);
    assert.deepEqual(now.summary, summary(replay(0)));
    assert.match(await text(page, 'record-text'),
      new RegExp(`child of fork: its history starts from the list it inherited \\(${blocks} blocks in ${regions} regions\\)`));
    assert.match(await text(page, 'about'), /child of \d+, from its snapshot/);
  });

  test('steps through its own records', async () => {
    const { page, records, replay } = child;
    for (const t of [1, 2, Math.floor(records / 2), records]) {
      await page.evaluate((t) => window.timeline.go(t), t);
      assert.deepEqual((await shown(page)).summary, summary(replay(t)), `step ${t}`);
    }
  });
});
