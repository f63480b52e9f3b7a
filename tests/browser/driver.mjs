// Debian's Chromium, headless, driven by playwright-core: shared by the
// browser tests, the timeline benchmark and the screenshots in docs/.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

// This machine has no network: nothing may try to reach one.
const FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  const found = spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim();
  if (!found) throw new Error('no chromium on PATH (scripts/install-deps installs it), nor CHROMIUM set');
  return found;
}

// A browser with a profile of its own, removed on close.
export async function launch({ width = 1600, height = 1000 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'timeline-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, args: FLAGS, viewport: { width, height },
  });
  return {
    context,
    async page() {
      const page = await context.newPage();
      page.setDefaultTimeout(15000);
      page.on('pageerror', (e) => { page.errors = (page.errors || []).concat(String(e)); });
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a timeline page: its script runs while the page loads, so by the
// load event it has drawn its first step, or shown why it cannot.
export async function openTimeline(page, file) {
  await page.goto(pathToFileURL(resolve(file)).href, { timeout: 120000 });
  return page.evaluate(() => window.timeline
    ? { ready: window.timeline.ready, error: window.timeline.error || null }
    : { ready: false, error: 'the page has no timeline script' });
}

// Where the built programs are: MAP_VIEW and the others from the
// environment (CTest sets them), else build/bin.
export function program(name, variable) {
  const path = process.env[variable] || resolve(new URL('../../build/bin/', import.meta.url).pathname, name);
  if (!existsSync(path)) throw new Error(`${path} is missing: build first, or set ${variable}`);
  return path;
}

// Runs map-view timeline; the page's path, or throws with its message.
export function makeTimeline(history, out) {
  execFileSync('sh', ['-c', '"$0" timeline "$1" > "$2"', program('map-view', 'MAP_VIEW'), history, out],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  return out;
}
