// What the browser tests share: running the built programs, recording
// histories, and reading a memory map from print_memory's text or from a
// timeline page's DOM, in the same shape so that the two compare.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { program } from './driver.mjs';

export const MAP_VIEW = () => program('map-view', 'MAP_VIEW');

export function run(command, args, { env = {}, input } = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, ...env }, input,
    maxBuffer: 1 << 28 });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

export function scratch(name) {
  const dir = mkdtempSync(join(tmpdir(), `${name}-`));
  return { dir, path: (file) => join(dir, file), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs a command with ALLOCATOR_HISTORY set to <dir>/h.%p; its output and
// the histories it left, each with the program its header names.
export function record(dir, command, args, env = {}) {
  const result = run(command, args, { env: { ...env, ALLOCATOR_HISTORY: join(dir, 'h.%p') } });
  const histories = readdirSync(dir).filter((f) => f.startsWith('h.')).map((f) => {
    const path = join(dir, f), text = readFileSync(path, 'utf8');
    return { path, text, program: (/^program "(.*)"$/m.exec(text) || [])[1], snapshot: /^snapshot /m.test(text) };
  });
  return { ...result, histories };
}

// The last map in print_memory's format in `text`: its regions in list
// order, each with its blocks.
export function parseMap(text) {
  const maps = text.split('-- Current Memory State --\n');
  const regions = [];
  for (const line of maps[maps.length - 1].split('\n')) {
    let m = /^\[REGION\] (0x[0-9a-f]+)-(0x[0-9a-f]+) (\d+)$/.exec(line);
    if (m) { regions.push({ start: m[1], length: Number(m[3]), blocks: [] }); continue; }
    m = /^\[BLOCK\]  (0x[0-9a-f]+)-(0x[0-9a-f]+) \((\d+)\) '(.*)' (\d+) (\d+) (\d+)$/.exec(line);
    if (m) {
      const region = regions[regions.length - 1];
      regions[regions.length - 1].blocks.push({ start: m[1], offset: Number(BigInt(m[1]) - BigInt(region.start)),
        id: Number(m[3]), label: m[4], size: Number(m[5]), usage: Number(m[6]) });
    }
  }
  return regions;
}

// The map the page draws, from the data of its region and block elements.
export function pageMap(page) {
  return page.evaluate(() => [...document.querySelectorAll('#map g.region')].map((g) => ({
    start: g.dataset.start, length: Number(g.dataset.length),
    blocks: [...g.querySelectorAll('g.block')].map((b) => ({ start: b.dataset.start, offset: Number(b.dataset.offset),
      id: Number(b.dataset.id), label: b.dataset.label, size: Number(b.dataset.size), usage: Number(b.dataset.usage) })),
  })));
}

export const text = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);
