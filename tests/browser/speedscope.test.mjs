// map-view callers --speedscope opened in speedscope itself (the npm
// package's own page, served from node_modules on a loopback port, nothing
// fetched from elsewhere): the tree probe's history, recorded with whole
// stacks, loads as its three profiles and names the probe's functions.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import { launch, program } from './driver.mjs';
import { MAP_VIEW, record, run, scratch } from './support.mjs';

const SPEEDSCOPE = resolve(new URL('./node_modules/speedscope/dist/release/', import.meta.url).pathname);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.wasm': 'application/wasm', '.woff2': 'font/woff2', '.png': 'image/png', '.ico': 'image/x-icon' };

let work, browser, server, base, profile;

// speedscope's files, and the profile at /profile.json.
function serve(profilePath) {
  return new Promise((done) => {
    server = createServer((req, res) => {
      const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      const file = path === '/profile.json' ? profilePath : join(SPEEDSCOPE, normalize(path === '/' ? '/index.html' : path));
      if (!file.startsWith(SPEEDSCOPE) && file !== profilePath || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
      res.end(readFileSync(file));
    });
    server.listen(0, '127.0.0.1', () => done(`http://127.0.0.1:${server.address().port}`));
  });
}

before(async () => {
  work = scratch('speedscope');
  const probe = program('callers_tree_probe', 'TREE_PROBE');
  const recorded = record(work.dir, program('with-allocator', 'WITH_ALLOCATOR'), [probe],
    { ALLOCATOR_HISTORY_FRAMES: '16' });
  assert.equal(recorded.status, 0, recorded.stderr);
  const history = recorded.histories.find((h) => h.program === probe);
  assert.ok(history, 'no history of the probe');
  const path = work.path('probe.speedscope.json');
  const exported = run(MAP_VIEW(), ['callers', '--speedscope', path, history.path]);
  assert.equal(exported.status, 0, exported.stderr);
  profile = JSON.parse(readFileSync(path, 'utf8'));
  base = await serve(path);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (work) work.remove();
});

describe('speedscope', () => {
  test('loads the export and names the probe functions', async () => {
    const page = await browser.page();
    await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(`${base}/profile.json`)}`);
    // The first profile, by its name, and the count of them.
    await page.getByText(profile.profiles[0].name, { exact: false }).first().waitFor();
    await page.getByText(`1/${profile.profiles.length}`).first().waitFor();
    // The sandwich view lists every function in a table of text.
    await page.getByText('Sandwich').first().click();
    for (const name of ['xalloc(unsigned long)', 'parse_a()', 'parse_b()', 'fill_ordered(int)', 'worker()'])
      await page.getByText(name, { exact: true }).first().waitFor();
    assert.deepEqual(page.errors || [], []);
  });
});
