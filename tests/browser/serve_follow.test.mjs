// map-view serve --follow in Chromium, on the history of a program still
// recording: growing-probe allocates a phase of blocks for each line it
// reads, so the test says when the history grows. The page's chart and
// record count follow the file, and "follow" keeps the step on the newest
// record until the reader steps away; the exit record ends the following,
// and the page stops asking. The console stays clean throughout: no error,
// no answer refused or missing (the page's Content-Security-Policy refuses
// what is not its own origin's, and says so in the console).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, program } from './driver.mjs';
import { MAP_VIEW, scratch } from './support.mjs';

let work, probe, server, browser, page;
// What the console said as errors, and the answers that were errors.
const complaints = [];
// The page's data as it was fetched: each /window asked for, and its size.
const windows = [];

// The records in the history file so far (whole lines that start with a
// number).
const recordsIn = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => /^\d+ /.test(l)).length;

async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const got = await check();
    if (got) return got;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// What the page shows: the step, the records counted and charted, whether
// it stays on the newest, and the record drawn with the return addresses
// of its stack, innermost first.
const state = () => page.evaluate(() => ({ at: window.timeline.step, records: window.timeline.records,
  chart: window.timeline.chartRecords, follow: document.getElementById('newest').checked,
  head: document.getElementById('record-head').textContent, words: document.getElementById('record-text').textContent,
  stack: (document.querySelector('#record-frames .frames') || { textContent: '' }).textContent.split('\n').map((l) => l.trim().split(/\s+/)[0])
    .filter((a) => /^0x/.test(a)),
  reading: document.getElementById('reading').textContent, ended: window.timeline.ended }));

// The return addresses of record `seq`'s stack, innermost first, from the
// file: its at= frames, or its st= node and the parents up the table.
function stackIn(path, seq) {
  const lines = readFileSync(path, 'utf8').split('\n');
  const nodes = new Map();
  for (const l of lines) {
    const m = /^stack (\d+) (\d+) (0x[0-9a-f]+)$/.exec(l);
    if (m) nodes.set(m[1], { parent: m[2], address: m[3] });
  }
  const line = lines.find((l) => l.startsWith(`${seq} `));
  const inline = / at=(\S+)$/.exec(line);
  if (inline) return inline[1].split(',');
  const frames = [];
  for (let id = (/ st=(\d+)$/.exec(line) || [])[1]; id && id !== '0'; id = nodes.get(id).parent)
    frames.push(nodes.get(id).address);
  return frames;
}

// One phase of the probe: `blocks` allocations and a third released; waits
// until the history holds them.
async function phase(history, blocks) {
  const had = recordsIn(history);
  probe.stdin.write(`${blocks}\n`);
  await until(`the probe's phase of ${blocks}`, () => recordsIn(history) >= had + blocks);
  return recordsIn(history);
}

before(async () => {
  work = scratch('serve-follow');
  probe = spawn(program('with-allocator', 'WITH_ALLOCATOR'), [program('growing-probe', 'GROWING_PROBE')],
    { env: { ...process.env, ALLOCATOR_HISTORY: work.path('h.%p') }, stdio: ['pipe', 'ignore', 'ignore'] });
  // The history starts at the first allocation: the first phase's.
  probe.stdin.write('8\n');
  const history = await until('the probe\'s history', () => {
    const found = readdirSync(work.dir).filter((f) => f.startsWith('h.'));
    return found.length && recordsIn(join(work.dir, found[0])) >= 8 ? join(work.dir, found[0]) : null;
  });
  work.history = history;

  server = spawn(MAP_VIEW(), ['serve', history, '--follow'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  server.stderr.on('data', (d) => { said += d; });
  const port = await until('the server\'s address', () => (/http:\/\/127\.0\.0\.1:(\d+)\//.exec(said) || [])[1]);
  browser = await launch({ width: 1200, height: 800 });
  page = await browser.page();
  page.on('console', (m) => { if (m.type() === 'error') complaints.push(`console: ${m.text()}`); });
  page.on('response', (r) => { if (r.status() >= 400) complaints.push(`${r.status()} ${r.url()}`); });
  page.on('requestfailed', (r) => complaints.push(`failed: ${r.url()}`));
  page.on('response', async (r) => {
    if (new URL(r.url()).pathname === '/window') windows.push({ url: r.url(), bytes: (await r.body()).length });
  });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForFunction(() => window.timeline && window.timeline.ready && window.timeline.steps > 0);
});

after(async () => {
  // Everything stopped and removed first, whatever the checks say.
  const threw = page ? page.errors || [] : [];
  if (browser) await browser.close();
  if (server) server.kill();
  if (probe && probe.exitCode === null) probe.kill();
  work.remove();
  assert.deepEqual(threw, [], 'the page threw');
  assert.deepEqual(complaints, [], 'the console is clean');
});

test('the chart and the record count grow with the history, and follow stays on the newest record', async () => {
  let s = await until('the first phase on the page', async () => { const s = await state(); return s.records >= 8 && s; });
  assert.equal(s.follow, true, 'a followed history opens with follow on');
  for (const blocks of [12, 30]) {
    const records = await phase(work.history, blocks);
    s = await until(`${records} records on the page`, async () => {
      const s = await state();
      return s.records === records && s.at === records && s.chart === records && s;
    });
    assert.match(s.head, new RegExp(`^Record ${records} of ${records} `), 'the newest record is the one shown');
    const frames = stackIn(work.history, records);
    assert.ok(frames.length > 0, 'the probe records its stacks');
    assert.deepEqual(s.stack, frames);
    assert.match(s.reading, /^following: /);
  }
});

test('a step away lets follow go; ticking it again goes to the newest record', async () => {
  const before = await state();
  await page.keyboard.press('ArrowLeft');
  let s = await until('the step back', async () => { const s = await state(); return s.at === before.records - 1 && s; });
  assert.equal(s.follow, false);
  const records = await phase(work.history, 5);
  s = await until('the new records counted and charted', async () => {
    const s = await state();
    return s.records === records && s.chart === records && s;
  });
  assert.equal(s.at, before.records - 1, 'the step stays where the reader left it');
  await page.check('#newest');
  s = await until('the newest record', async () => { const s = await state(); return s.at === records && s; });
  assert.match(s.head, new RegExp(`^Record ${records} of ${records} `));
});

test('the program\'s exit shows up as its last record', async () => {
  probe.stdin.end();
  await until('the probe\'s exit', () => probe.exitCode !== null);
  const records = recordsIn(work.history);
  const s = await until('the exit record on the page', async () => {
    const s = await state();
    return s.at === records && /^exit — /.test(s.words) && s.ended && s;
  });
  assert.equal(s.records, records);
  assert.match(s.reading, new RegExp(`^the program has ended: ${records} records`));
  // Polling stops: no request goes out once the end is shown.
  const asked = [];
  page.on('request', (r) => asked.push(r.url()));
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(asked, []);
});

test('each fetch after the first brings only the new records, and ends where a fresh page starts', async () => {
  const fetched = await page.evaluate(() => window.timeline.fetched);
  assert.ok(fetched.length >= 4, `one fetch for each time the history grew: ${JSON.stringify(fetched)}`);
  assert.equal(fetched[0].delta, false, 'the first fetch is whole');
  // A fresh page on the finished history fetches it whole; its state is the
  // one the followed page reached by adding what was new.
  const port = new URL(page.url()).port;
  const fresh = await browser.page();
  await fresh.goto(`http://127.0.0.1:${port}/`);
  await fresh.waitForFunction(() => window.timeline && window.timeline.ready && window.timeline.ended);
  const whole = await fresh.evaluate(() => window.timeline.fetched);
  assert.equal(whole.length, 1);
  const records = whole[0].records;
  // The requests as they went: after the first, each names the body held.
  assert.deepEqual(windows.map((w) => w.bytes), fetched.map((f) => f.bytes));
  windows.slice(1).forEach((w, i) => assert.match(w.url, new RegExp(`have=${fetched[i].records}&check=\\d+$`)));
  // Each answer keeps every record the page held, and sends the others.
  fetched.slice(1).forEach((f, i) => {
    assert.equal(f.delta, true, `fetch at ${f.at}`);
    assert.equal(f.recordBytesKept, fetched[i].recordBytes, `fetch at ${f.at}`);
    assert.ok(f.bytes < whole[0].bytes, `fetch at ${f.at}: ${f.bytes} bytes, the whole history ${whole[0].bytes}`);
  });
  const seen = async (p) => p.evaluate(async (N) => {
    const t = window.timeline, words = [];
    for (const T of [1, Math.floor(N / 2), N]) { await t.go(T); words.push(document.getElementById('record-text').textContent); }
    return { records: t.records, held: t.held, figures: [1, Math.floor(N / 2), N].map((T) => t.figures(T)),
      flame: t.flameView().total, callers: t.callers, words };
  }, records);
  assert.deepEqual(await seen(page), await seen(fresh));
  assert.deepEqual(fresh.errors || [], [], 'the fresh page threw');
  await fresh.close();
});
