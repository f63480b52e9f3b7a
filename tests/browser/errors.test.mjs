// Histories map-view cannot make a page of, and pages whose data is damaged.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch, makeTimeline, openTimeline } from './driver.mjs';
import { MAP_VIEW, run, scratch } from './support.mjs';

const GOOD = readFileSync(fileURLToPath(new URL('fixtures/every-kind.history', import.meta.url)), 'utf8');
const lines = GOOD.split('\n');

let work, browser;

before(async () => {
  work = scratch('timeline-errors');
  browser = await launch();
});

after(async () => {
  await browser.close();
  work.remove();
});

describe('map-view timeline refuses a history it cannot replay, with one line and no page', () => {
  const cases = [
    ['an unknown version', GOOD.replace('allocator-history 1', 'allocator-history 7'), /^map-view: \S+: line 1: unknown history version 7/],
    ['a block taken that is in use', GOOD.replace('real=96 map=0x7f0000030000:4096', 'real=96 take=0x7f0000010000'),
      /^map-view: \S+: record 7 \(line 15\): take=0x7f0000010000: the block is in use/],
    ['a region unmapped with a block in use',
      lines.slice(0, 16).join('\n') + '\n9 800 100 free ptr=0x7f0000030050 -> ok free=0x7f0000030000 unmap=0x7f0000010000:8192\n',
      /^map-view: \S+: record 9 \(line 17\): unmap=0x7f0000010000:8192: the region still holds 1 block\(s\) in use/],
  ];
  for (const [what, history, message] of cases) {
    test(what, () => {
      writeFileSync(work.path('bad.history'), history);
      const r = run(MAP_VIEW(), ['timeline', work.path('bad.history')]);
      assert.equal(r.status, 1, r.stderr);
      assert.equal(r.stdout, '', 'no page');
      assert.match(r.stderr, message);
      assert.equal(r.stderr.trimEnd().split('\n').length, 1, r.stderr);
    });
  }

  test('a history that cannot be read, and no history at all, are usage errors', () => {
    const missing = run(MAP_VIEW(), ['timeline', work.path('no-such-history')]);
    assert.equal(missing.status, 2);
    assert.match(missing.stderr, /^map-view: cannot open \S*no-such-history: No such file or directory\n$/);
    const none = run(MAP_VIEW(), ['timeline']);
    assert.equal(none.status, 2);
    assert.match(none.stderr, /^map-view: timeline: no history given\n/);
    assert.equal(none.stdout + missing.stdout, '');
  });
});

describe('a page whose data is damaged says so', () => {
  let page, made;
  before(async () => {
    writeFileSync(work.path('good.history'), GOOD);
    made = readFileSync(makeTimeline(work.path('good.history'), work.path('good.html')), 'utf8');
    page = await browser.page();
  });

  const data = (html) => /<script id="timeline-data" type="text\/plain">([^<]*)<\/script>/.exec(html)[1];
  const cases = [
    ['a byte of the records changed', (html) => {
      const d = data(html), at = d.length >> 1;
      return html.replace(d, d.slice(0, at) + (d[at] === 'A' ? 'B' : 'A') + d.slice(at + 1));
    }, /embedded history cannot be read: its record data is damaged \(the checksum does not match\)/],
    ['the records cut short', (html) => html.replace(data(html), data(html).slice(0, 40)),
      /embedded history cannot be read: its record data holds 30 bytes where \d+ were written/],
    ['the records not base64', (html) => html.replace(data(html), '#' + data(html)),
      /embedded history cannot be read: its record data is not valid base64/],
    ['the description cut', (html) => html.replace('"records":12,', '"records":12'),
      /embedded history cannot be read: its description of the history is not valid JSON/],
    ['the data removed', (html) => html.replace(/<script id="timeline-(meta|data)"[^]*?<\/script>\n/g, ''),
      /embedded history cannot be read: the page holds no history data/],
    ['a record count that does not match the records', (html) => html.replace('"records":12,', '"records":11,'),
      /embedded history cannot be read: its records do not end where their data does/],
  ];
  for (const [what, damage, message] of cases) {
    test(what, async () => {
      const html = damage(made);
      assert.notEqual(html, made);
      writeFileSync(work.path('damaged.html'), html);
      const opened = await openTimeline(page, work.path('damaged.html'));
      assert.equal(opened.ready, false);
      const shown = await page.evaluate(() => ({ visible: !document.getElementById('message').hidden,
        text: document.getElementById('message').textContent,
        mapHidden: getComputedStyle(document.getElementById('map-box')).display === 'none' }));
      assert.ok(shown.visible && shown.mapHidden, JSON.stringify(shown));
      assert.match(shown.text, /^This timeline cannot be shown/);
      assert.match(shown.text, message);
      assert.deepEqual(page.errors || [], []);
    });
  }

  test('the undamaged page opens', async () => {
    assert.deepEqual(await openTimeline(page, work.path('good.html')), { ready: true, error: null });
  });
});
