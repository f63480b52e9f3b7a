// The one page, written by map-view timeline and served by map-view serve:
// the two show the same at every step; a large map paints whatever part of
// it is in the window; the flame graph zooms, searches and turns bottom-up.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch, makeTimeline, openTimeline, program } from './driver.mjs';
import { MAP_VIEW, pageMap, run, scratch } from './support.mjs';

const fixture = (name) => fileURLToPath(new URL(`fixtures/${name}`, import.meta.url));
const M = 'fixture+0x3030', A = 'fixture+0x1010', B = 'fixture+0x2020', W = 'fixture+0x4040';
const at = (...frames) => frames.join(';');

let work, browser;
const servers = [];

// map-view serve on a history; its page opened once it has drawn a step.
async function serve(history, page = null, options = []) {
  const server = spawn(MAP_VIEW(), ['serve', history, ...options], { stdio: ['ignore', 'ignore', 'pipe'] });
  servers.push(server);
  let said = '';
  server.stderr.on('data', (d) => { said += d; });
  for (let i = 0; i < 400 && !/127\.0\.0\.1:\d+/.test(said); i++) await new Promise((r) => setTimeout(r, 25));
  const port = /127\.0\.0\.1:(\d+)/.exec(said)[1];
  page = page || await browser.page();
  // Every console error, and every answer that is not a success, with its
  // address: the page asks only for what serve has.
  page.failures = [];
  page.on('console', (m) => { if (m.type() === 'error') page.failures.push(`${m.text()} ${m.location().url}`); });
  page.on('response', (r) => { if (r.status() >= 400) page.failures.push(`${r.status()} ${r.url()}`); });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => window.timeline && (window.timeline.ready || window.timeline.error), null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => window.timeline.error || null), null);
  return page;
}

// The served page under a policy that allows its own origin alone, as serve
// is to send: every answer gets the header on its way to the page.
async function serveStrict(history) {
  const page = await browser.page();
  await page.route('**/*', async (route) => {
    const answer = await route.fetch();
    await route.fulfill({ response: answer, headers: { ...answer.headers(),
      'content-security-policy': "default-src 'self'; frame-ancestors 'none'" } });
  });
  return page;
}

// What a step shows, read from the page the way a reader sees it.
const shown = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id).textContent;
  return { head: $('record-head'), words: $('record-text'), frames: $('record-frames'), life: $('life-body'),
    summary: { ...document.querySelector('#map-head .summary').dataset }, legend: $('map-head').replace(/\s+/g, ' '),
    flame: window.timeline.flame().map((f) => [f.path, f.bytes, f.blocks]) };
});

// favicon.ico is the server's to answer, not the page's to ask for.
const failures = (page) => page.failures.filter((f) => !/\/favicon\.ico/.test(f));

before(async () => {
  work = scratch('page');
  browser = await launch({ width: 1366, height: 768 });
});

after(async () => {
  for (const s of servers) s.kill();
  await browser.close();
  work.remove();
});

describe('written and served, the same page', () => {
  for (const name of ['callers.history', 'every-kind.history']) {
    test(name, async () => {
      const written = await browser.page();
      const opened = await openTimeline(written, makeTimeline(fixture(name), work.path(`${name}.html`)));
      assert.ok(opened.ready, opened.error);
      const served = await serve(fixture(name));
      const records = await written.evaluate(() => window.timeline.records);
      assert.equal(await served.evaluate(() => window.timeline.records), records);
      for (let t = 0; t <= records; t++) {
        for (const page of [written, served]) await page.evaluate((t) => window.timeline.go(t), t);
        const [w, s] = [await shown(written), await shown(served)];
        assert.deepEqual(s, w, `step ${t}`);
        assert.deepEqual(await pageMap(served), await pageMap(written), `the map at step ${t}`);
      }
      // The chart by time: hovering gives the same record, time and bytes.
      const tips = async (page) => {
        const box = await page.evaluate(() => window.timeline.chartPlot()), out = [];
        for (const share of [0, 0.25, 0.5, 0.75, 1]) {
          await page.mouse.move(box.x + share * box.width, box.y + box.height / 2);
          out.push(await page.evaluate(() => document.getElementById('tip').textContent.split('\n').slice(0, 2).join(' / ')));
        }
        return out;
      };
      const writtenTips = await tips(written);
      assert.deepEqual(await tips(served), writtenTips);
      assert.match(writtenTips[writtenTips.length - 1], new RegExp(`^record ${records} \u00b7 \\d.* in use, .* mapped$`));
      // A block's life, clicked on each.
      const start = await written.evaluate(() => document.querySelector('#map g.block').dataset.start);
      for (const page of [written, served]) await page.click(`#map g.block[data-start="${start}"]`);
      assert.equal((await shown(served)).life, (await shown(written)).life);
      assert.match((await shown(served)).life, /allocated by/);
      assert.deepEqual(failures(served), []);
      assert.deepEqual([...(written.errors || []), ...(served.errors || [])], []);
      await written.close();
      await served.close();
    });
  }
});

test('served under a Content-Security-Policy of its own origin, the page runs whole', async () => {
  const page = await serve(fixture('callers.history'), await serveStrict());
  await page.evaluate(() => window.timeline.go(3));
  assert.match(await page.textContent('#record-head'), /^Record 3 of 8 /);
  assert.ok((await page.evaluate(() => window.timeline.flame())).length > 1, 'the flame graph drawn');
  // A click handled, a key, the chart's tooltip: no handler is inline.
  await page.click('#back');
  assert.equal(await page.evaluate(() => window.timeline.step), 2);
  await page.keyboard.press('?');
  assert.equal(await page.isVisible('#keys'), true);
  assert.deepEqual(failures(page), []);
  assert.deepEqual(page.errors || [], []);
  await page.close();
});

// The share of the canvas's pixels in the window that are painted (not the
// white of the page), and the canvas's height in pixels.
const painted = (page) => page.evaluate(() => {
  const canvas = document.getElementById('map-canvas');
  if (canvas.hidden) return { share: 0, height: 0 };
  const box = canvas.getBoundingClientRect(), ratio = canvas.width / box.width;
  const top = Math.max(0, (document.getElementById('top').getBoundingClientRect().bottom - box.top) * ratio);
  const bottom = Math.min(canvas.height, (window.innerHeight - box.top) * ratio);
  const pixels = canvas.getContext('2d').getImageData(0, top, canvas.width, Math.max(1, bottom - top)).data;
  let coloured = 0;
  for (let i = 0; i < pixels.length; i += 4) if (pixels[i + 3] > 0 && (pixels[i] < 240 || pixels[i + 1] < 240 || pixels[i + 2] < 240)) coloured++;
  return { share: coloured / (pixels.length / 4), height: canvas.height, colours: new Set(
    Array.from({ length: 64 }, (_, k) => { const i = Math.floor(k / 64 * pixels.length / 4) * 4; return pixels.slice(i, i + 3).join(','); })).size };
});

async function scrollMap(page, share) {
  await page.evaluate(async (share) => {
    window.scrollTo(0, (document.body.scrollHeight - window.innerHeight) * share);
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  }, share);
}

describe('a large map paints what is in the window', () => {
  test('a heap of over 10^5 blocks', async () => {
    const history = work.path('many.history');
    const made = run(program('serve_make_history', 'MAKE_HISTORY'), ['--records', '180000', '--live', '150000', '-o', history]);
    assert.equal(made.status, 0, made.stderr);
    const page = await serve(history);
    // The page opens while serve still reads: on to the end once it is read.
    await page.waitForFunction(() => window.timeline.status && window.timeline.status.done, null, { timeout: 60000 });
    await page.evaluate(() => window.timeline.go(window.timeline.records));
    const blocks = Number(await page.evaluate(() => document.querySelector('#map-head .summary').dataset.blocks));
    assert.ok(blocks > 100000, `${blocks} blocks`);
    await page.evaluate(() => { window.timeline.svgBlocks = 0; });
    for (const share of [0, 0.3, 0.6, 1]) {
      await scrollMap(page, share);
      const p = await painted(page);
      assert.ok(p.share > 0.3, `at ${share} of the map, ${(p.share * 100).toFixed(1)} % painted`);
      assert.ok(p.height <= 8192, `a canvas ${p.height} px tall`);
    }
    assert.deepEqual(failures(page), []);
    await page.close();
  });

  test('one block of 500 MiB', async () => {
    const history = work.path('one.history');
    writeFileSync(history, ['allocator-history 1', 'pid 300', 'ppid 1', 'program "/usr/bin/sort"', 'page-size 4096',
      'start 2026-12-22T09:10:11.123456Z', 'frames 1',
      '1 100 100 malloc size=1000 how=first_fit -> 0x7f0000020050 real=1080 map=0x7f0000020000:4096 id=0 usage=1080 at=0x401010',
      '2 200 100 malloc size=524288000 how=first_fit -> 0x7f1000000050 real=524288080 map=0x7f1000000000:524292096 id=1 usage=524288080 at=0x402020',
      '3 300 100 malloc size=2000 how=first_fit -> 0x7f0000020488 real=2080 split=0x7f0000020000 id=2 usage=2080 at=0x401010',
      ''].join('\n'));
    const page = await serve(history);
    await page.evaluate(() => { window.timeline.svgBlocks = 0; });
    for (const share of [0.5, 0.99]) {
      await scrollMap(page, share);
      const p = await painted(page);
      // The block's used bytes fill its rows: one colour, and the gaps between rows.
      assert.ok(p.share > 0.6, `at ${share} of the block, ${(p.share * 100).toFixed(1)} % painted`);
      assert.ok(p.height <= 8192, `a canvas ${p.height} px tall`);
    }
    // Zoomed out, the whole heap is in a few windows and still paints;
    // zoomed in, a row holds 64 bytes, so the block after the first 1080
    // bytes starts 16 rows below it.
    const cases = [[12, 16 << 20, 0], [0, 4096, 0], [-6, 64, 16]];
    for (const [step, bytesPerRow, rowsBetween] of cases) {
      assert.equal(await page.evaluate((step) => window.timeline.zoom(step), step), bytesPerRow);
      await scrollMap(page, 0);
      const geometry = await page.evaluate(() => {
        const [a, b] = ['0x7f0000020000', '0x7f0000020438'].map((h) => window.timeline.blockBox(h));
        return { rows: Math.round((b.y - a.y) / (a.height * 32 / 28)), tall: document.body.scrollHeight / window.innerHeight };
      });
      assert.equal(geometry.rows, rowsBetween, `${bytesPerRow} bytes a row`);
      if (step === 12) {
        assert.ok(geometry.tall < 3, `the whole heap ${geometry.tall.toFixed(1)} windows tall`);
        assert.ok((await painted(page)).share > 0.3, 'zoomed out, the map paints');
      }
    }
    await page.close();
  });
});

// A history served in stretches of 4,096 records (--whole 1000), against
// the same sent whole: far into it, the flame graph of each weight and the
// lives of blocks placed before the stretch are the same up to the step.
describe('a history sent in stretches shows what it shows sent whole', () => {
  const T = 25000;
  let whole, stretched;
  before(async () => {
    const history = work.path('stretches.history');
    const made = run(program('serve_make_history', 'MAKE_HISTORY'), ['--records', '30000', '--live', '2000', '--how', 'mixed', '-o', history]);
    assert.equal(made.status, 0, made.stderr);
    [whole, stretched] = [await serve(history), await serve(history, null, ['--whole', '1000'])];
    for (const page of [whole, stretched]) {
      await page.waitForFunction(() => window.timeline.status && window.timeline.status.done, null, { timeout: 60000 });
      await page.evaluate((t) => window.timeline.go(t), T);
    }
    assert.equal(await whole.evaluate(() => window.timeline.first), 0);
    assert.ok(await stretched.evaluate(() => window.timeline.first) > 20000);
  });
  after(async () => {
    for (const page of [whole, stretched]) { assert.deepEqual(failures(page), []); await page.close(); }
  });

  for (const weight of ['live', 'asked', 'leaks']) {
    test(`the flame graph of ${weight}`, async () => {
      const graph = async (page) => {
        await page.click(`input[name="weight"][value="${weight}"]`);
        return page.evaluate(() => ({ total: window.timeline.flameView().total, words: document.getElementById('flame-info').textContent,
          frames: window.timeline.flame().map((f) => [f.path, f.bytes, f.blocks]) }));
      };
      const [w, s] = [await graph(whole), await graph(stretched)];
      assert.ok(w.total > 0 && w.frames.length > 10, `${w.frames.length} frames`);
      assert.deepEqual(s, w);
    });
  }

  test('a block placed before the stretch, its life up to the step', async () => {
    // Its entries up to the step; the last line says what comes after the
    // records the page holds, which for a stretch is not the history's end.
    const life = (page) => page.evaluate((T) => [...document.querySelectorAll('#life-body li')].slice(0, -1)
      .map((li) => ({ record: Number(li.querySelector('button.jump')?.dataset.record), text: li.textContent }))
      .filter((item) => !(item.record > T)), T);
    const held = await stretched.evaluate(() => window.timeline.heldBefore());
    assert.ok(held.length > 1000, `${held.length} blocks held from before the stretch`);
    let resized = 0;
    for (const { header } of held.slice(0, 30)) {
      for (const page of [whole, stretched]) assert.ok(await page.evaluate((h) => window.timeline.selectBlock(h), header));
      await stretched.waitForFunction(() => /allocated by/.test(document.getElementById('life-body').textContent));
      const [w, s] = [await life(whole), await life(stretched)];
      assert.deepEqual(s, w, `block ${header}`);
      if (w.some((item) => /resized in place/.test(item.text))) resized++;
    }
    assert.ok(resized > 0, 'no block resized in place among them');
  });
});

describe('the flame graph, served', () => {
  let page;
  const frames = () => page.evaluate(() => window.timeline.flame());
  const weights = async () => Object.fromEntries((await frames()).map((f) => [f.path, f.bytes]));
  const flameView = () => page.evaluate(() => window.timeline.flameView());
  async function clickFrame(path) {
    const f = (await frames()).find((f) => f.path === path);
    assert.ok(f, `no frame ${path}`);
    await page.mouse.click(f.x + f.width / 2, f.y + f.height / 2);
  }
  before(async () => {
    page = await serve(fixture('callers.history'));
    await page.evaluate(() => window.timeline.go(3));
  });
  after(async () => {
    assert.deepEqual(page.errors || [], []);
    await page.close();
  });

  test('a click zooms to the frame, its callers above it; back goes out again', async () => {
    const whole = (await frames()).find((f) => f.path === '').width;
    await clickFrame(at(M, W));
    assert.equal((await flameView()).zoom, at(M, W));
    const zoomed = await frames();
    assert.deepEqual(zoomed.map((f) => f.path).sort(), ['', M, at(M, W), at(M, W, A)]);
    for (const f of zoomed) assert.ok(Math.abs(f.width - whole) < 1e-6, `${f.path} as wide as the graph`);
    assert.equal(zoomed.find((f) => f.marked).path, at(M, W));
    await page.click('#flame-back');
    assert.equal((await flameView()).zoom, '');
    assert.deepEqual(await weights(), { '': 600, [M]: 600, [at(M, A)]: 100, [at(M, B)]: 200, [at(M, W)]: 300, [at(M, W, A)]: 300 });
    await page.keyboard.press('Escape');
  });

  test('the tooltip gives the bytes, blocks and share', async () => {
    const f = (await frames()).find((f) => f.path === at(M, W));
    await page.mouse.move(f.x + f.width / 2, f.y + f.height / 2);
    assert.match(await page.textContent('#tip'), /^fixture\+0x4040 — 300 B live now in 1 block \(50\.0 % of all\)/);
    await page.mouse.move(0, 0);
  });

  const searches = [
    [false, '0x1010', [at(M, A), at(M, W, A)], 400],
    [false, '0x3030', [M], 600],
    [true, '0x3030', [at(A, M), at(A, W, M), at(B, M)], 600],
    [true, '0x4040', [at(A, W)], 300],
    [false, 'no such frame', [], 0],
  ];
  for (const [inverted, query, matched, bytes] of searches) {
    test(`search ${inverted ? 'inverted' : 'top-down'} for "${query}"`, async () => {
      if ((await flameView()).inverted !== inverted) await page.click('#flame-inverted');
      await page.fill('#flame-search', query);
      assert.deepEqual((await frames()).filter((f) => f.matched).map((f) => f.path).sort(), matched.sort());
      assert.deepEqual((await flameView()).found, { frames: matched.length, bytes });
      assert.match(await page.textContent('#flame-found'),
        new RegExp(`^${matched.length} frames? match · ${bytes} B, ${(bytes / 6).toFixed(1)} % of the bytes live now`));
      await page.fill('#flame-search', '');
    });
  }

  test('inverted, the frames that allocated are on top with their callers under them', async () => {
    if (!(await flameView()).inverted) await page.click('#flame-inverted');
    assert.deepEqual(await weights(), { '': 600, [A]: 400, [at(A, M)]: 100, [at(A, W)]: 300, [at(A, W, M)]: 300,
      [B]: 200, [at(B, M)]: 200 });
    // A frame marked there marks the blocks allocated through that path.
    await clickFrame(at(A, W));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#map g.block[data-marked]')].map((g) => g.dataset.start)),
      ['0x7f00000201d0']);
    await page.keyboard.press('Escape');
    await page.click('#flame-inverted');
    assert.equal((await flameView()).inverted, false);
  });

  test('? shows the keys, and Escape hides them', async () => {
    await page.keyboard.press('?');
    assert.equal(await page.isVisible('#keys'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#keys'), false);
  });
});
