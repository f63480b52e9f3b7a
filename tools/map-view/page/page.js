'use strict';
(function () {
const $ = (id) => document.getElementById(id);

class DataError extends Error {}

function fail(text) {
  $('message-text').textContent = text;
  $('message').hidden = false;
  document.body.classList.add('failed');
  window.timeline = { ready: false, error: text };
}

// ---- The embedded data -------------------------------------------------

const CALLS = ['malloc', 'malloc_name', 'calloc', 'realloc', 'reallocarray', 'posix_memalign',
  'aligned_alloc', 'memalign', 'valloc', 'pvalloc', 'free', 'malloc_usable_size', 'reuse',
  'print_memory', 'exit', 'munmap'];
const C = Object.fromEntries(CALLS.map((name, i) => [name, i]));
const ALLOCATING = new Set([C.malloc, C.malloc_name, C.calloc, C.realloc, C.reallocarray,
  C.posix_memalign, C.aligned_alloc, C.memalign, C.valloc, C.pvalloc]);

// Record flags, as timeline.cpp writes them.
const F = { size: 1 << 0, count: 1 << 1, align: 1 << 2, ptr: 1 << 3, label: 1 << 4, how: 1 << 5,
  via: 1 << 6, real: 1 << 7, search: 1 << 8, errno: 1 << 9, base: 1 << 10, mapped: 1 << 11,
  unmapped: 1 << 12, refused: 1 << 13, mmapFailed: 1 << 14, misuse: 1 << 15, move: 1 << 16,
  name: 1 << 17 };
// The parts a block plays in a record; START marks a block the history starts with.
const ROLE = { chosen: 0, created: 1, lead: 2, released: 3, resized: 4, moved: 5, start: 7 };
const RESULT = { pointer: 0, null: 1, ok: 2, number: 3, abort: 4, failed: 5 };

class Reader {
  constructor(bytes, from, to, what) { this.u = bytes; this.p = from; this.end = to; this.what = what; }
  number() {
    const u = this.u;
    let b = u[this.p++], x = b & 127, scale = 128;
    while (b >= 128) {
      b = u[this.p++];
      x += (b & 127) * scale;
      scale *= 128;
    }
    if (this.p > this.end || b === undefined) throw new DataError(`its ${this.what} run past their end`);
    return x;
  }
  signed() { const x = this.number(); return x % 2 === 0 ? x / 2 : -(x + 1) / 2; }
}

function decodeBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 16777619);
  return h >>> 0;
}

function growInt(a, n) { const b = new a.constructor(Math.max(n, a.length * 2)); b.set(a); return b; }

// Everything the page knows about the history, rebuilt from the data.
const H = {};

// The data as the timeline holds it in the page: its description and the
// sections' bytes in base64; null when the page holds none (serve's).
function embedded() {
  const metaElement = $('timeline-meta'), dataElement = $('timeline-data');
  if (!metaElement || !dataElement) return null;
  let meta;
  try { meta = JSON.parse(metaElement.textContent); } catch (e) {
    throw new DataError(`its description of the history is not valid JSON (${e.message}).`);
  }
  return { meta, data: dataElement.textContent.trim() };
}

// The sections' bytes, checked against what the description says of them;
// `data` is the bytes, or their base64 as the timeline holds them.
function checkedBytes(meta, data) {
  if (!meta || meta.version !== 2 || !Array.isArray(meta.strings) || !meta.sections || !meta.layout)
    throw new DataError('its description of the history is not one this page reads.');
  let bytes = data;
  if (typeof data === 'string') {
    try { bytes = decodeBase64(data); } catch (e) {
      throw new DataError('its record data is not valid base64.');
    }
  }
  if (bytes.length !== meta.bytes)
    throw new DataError(`its record data holds ${bytes.length} bytes where ${meta.bytes} were written.`);
  if (fnv1a(bytes) !== meta.check)
    throw new DataError('its record data is damaged (the checksum does not match).');
  return bytes;
}

// A reader of the section `name`, as the description places it.
function sectionReader(meta, bytes) {
  return (name) => {
    const s = meta.sections[name];
    if (!Array.isArray(s) || s[0] + s[1] > bytes.length) throw new DataError(`its ${name} section is missing.`);
    return new Reader(bytes, s[0], s[0] + s[1], name);
  };
}

// Regions: mapping order is list order, so a region's index orders it.
function loadRegions(r, R, N) {
  H.baseHi = new Float64Array(R); H.baseLo = new Float64Array(R); H.regLen = new Float64Array(R);
  H.mapT = new Int32Array(R); H.unmapT = new Int32Array(R).fill(N + 1);
  for (let i = 0; i < R; i++) { H.baseHi[i] = r.number(); H.baseLo[i] = r.number(); H.regLen[i] = r.number(); }
}

function loadSlots(r, S, R) {
  H.slotReg = new Int32Array(S); H.slotOff = new Float64Array(S); H.createT = new Int32Array(S);
  let region = 0;
  for (let i = 0; i < S; i++) {
    region += r.signed();
    if (!(region >= 0 && region < R)) throw new DataError('a block lies in a region it does not hold.');
    H.slotReg[i] = region; H.slotOff[i] = r.number();
  }
}

// Each record's caller node; the reader, whose end is checked once the
// records are read.
function loadRecordCallers(callers, N) {
  H.recNode = new Int32Array(N + 1);
  for (let t = 1; t <= N; t++) {
    const n = callers.number();
    if (!(n < H.nodeCount)) throw new DataError('a record names a caller it does not hold.');
    H.recNode[t] = n;
  }
  return callers;
}

// Who holds each block: the stack of the record that placed it (a resize
// in place keeps it), and the bytes that record asked for. Per record, the
// bytes it begins to hold and ends holding, by flame graph node.
function newHolds(S, N) {
  const NONE = H.flameCount;
  return { flameOf: H.flameOf, NONE,
    slotStack: new Int32Array(S).fill(-1), slotBytes: new Float64Array(S), slotFirst: new Int32Array(S),
    addN: new Int32Array(N + 1).fill(NONE), addB: new Float64Array(N + 1),
    subN: new Int32Array(N + 1).fill(NONE), subB: new Float64Array(N + 1),
    askN: new Int32Array(N + 1).fill(NONE), askB: new Float64Array(N + 1) };
}

function holdBegin(h, s, node, bytes, t) {
  h.addN[t] = h.flameOf[node]; h.addB[t] = bytes;
  h.slotStack[s] = node; h.slotBytes[s] = bytes;
}

function holdEnd(h, s, t) {
  if (h.slotStack[s] < 0) return;
  if (h.subN[t] !== h.NONE) throw new DataError('a record releases two blocks.');
  h.subN[t] = h.flameOf[h.slotStack[s]]; h.subB[t] = h.slotBytes[s];
  h.slotStack[s] = -1;
}

const ALLOCATES = new Uint8Array(CALLS.length);
for (const call of ALLOCATING) ALLOCATES[call] = 1;

// What record t holds and lets go of.
function holdRecord(h, rec, t) {
  for (let k = 0; k < rec.touched; k++) if (rec.role[k] === ROLE.released) holdEnd(h, rec.slot[k], t);
  if (!(ALLOCATES[rec.call] && rec.result === RESULT.pointer && rec.value >= 0)) return;
  const s = rec.value, bytes = askedBytes(rec), node = H.recNode[t];
  h.askN[t] = h.flameOf[node]; h.askB[t] = bytes;
  let resized = false;
  for (let k = 0; k < rec.touched; k++) if (rec.role[k] === ROLE.resized && rec.slot[k] === s) resized = true;
  if (!resized) { holdBegin(h, s, node, bytes, t); h.slotFirst[s] = t; }
  else if (h.slotStack[s] >= 0) { const owner = h.slotStack[s]; holdEnd(h, s, t); holdBegin(h, s, owner, bytes, t); }
}

// What a stretch of a larger history inherits from the records before it
// (serve_before.h): who holds the blocks it starts with, and each weight's
// bytes and blocks per flame graph node at its step 0.
function loadBefore(h) {
  const b = H.meta.before;
  H.weightBase = {};
  H.placedBy = new Map();
  if (!b) return;
  const nodeOf = (k) => {
    if (!(k < b.stacks.length && b.stacks[k] < H.nodeCount)) throw new DataError('it names a stack it does not hold.');
    return b.stacks[k];
  };
  const live = [];
  for (let i = 0; i + 3 < b.held.length; i += 4) {
    const s = b.held[i], node = nodeOf(b.held[i + 1]);
    if (!(s < H.meta.snapshotSlots)) throw new DataError('it names a held block it does not hold.');
    h.slotStack[s] = node; h.slotBytes[s] = b.held[i + 2];
    H.placedBy.set(s, { record: b.held[i + 3], node, bytes: b.held[i + 2], resizes: [], told: null, asked: false });
    live.push(h.flameOf[node], b.held[i + 2], 1);
  }
  for (let i = 0; i + 2 < b.resized.length; i += 3) {
    const placed = H.placedBy.get(b.resized[i]);
    if (!placed) throw new DataError('it resizes a block no one holds.');
    placed.resizes.push({ record: b.resized[i + 1], node: nodeOf(b.resized[i + 2]) });
  }
  const byNode = (list) => {
    const out = [];
    for (let i = 0; i + 2 < list.length; i += 3) out.push(h.flameOf[nodeOf(list[i])], list[i + 1], list[i + 2]);
    return out;
  };
  H.weightBase = { live, asked: byNode(b.asked), leaks: byNode(b.leaks.before) };
}

// What is still held at the end, counted from the record that placed it:
// of a stretch, at the last record serve has read.
function keepHolds(h, S, N) {
  const leakN = new Int32Array(N + 1).fill(h.NONE), leakB = new Float64Array(N + 1);
  const leaks = H.meta.before && H.meta.before.leaks;
  if (leaks) {
    for (let i = 0; i + 1 < leaks.within.length; i += 2) {
      const t = leaks.within[i];
      if (!(t >= 1 && t <= N)) throw new DataError('it names a held block no record of it placed.');
      leakN[t] = h.flameOf[H.recNode[t]]; leakB[t] = leaks.within[i + 1];
    }
  } else {
    for (let s = 0; s < S; s++) {
      if (h.slotStack[s] >= 0) { leakN[h.slotFirst[s]] = h.flameOf[h.slotStack[s]]; leakB[h.slotFirst[s]] = h.slotBytes[s]; }
    }
  }
  Object.assign(H, { addN: h.addN, addB: h.addB, subN: h.subN, subB: h.subB, askN: h.askN, askB: h.askB,
    leakN, leakB });
}

// Per-slot state as the records change it, the bytes in use and mapped,
// and every change of a slot as an event.
function newChanges(S, N) {
  const cap = Math.max(16, S + 2 * N);
  return { usage: new Float64Array(S), id: new Float64Array(S), name: new Int32Array(S),
    inUse: 0, mapped: 0, E: 0, cap,
    evSlot: new Int32Array(cap), evT: new Int32Array(cap), evRole: new Uint8Array(cap),
    evUsage: new Float64Array(cap), evId: new Float64Array(cap), evName: new Int32Array(cap),
    evStack: new Int32Array(cap) };
}

function addEvent(c, slot, t, role, stack) {
  if (c.E === c.cap) {
    const cap = c.cap *= 2;
    c.evSlot = growInt(c.evSlot, cap); c.evT = growInt(c.evT, cap); c.evRole = growInt(c.evRole, cap);
    c.evUsage = growInt(c.evUsage, cap); c.evId = growInt(c.evId, cap); c.evName = growInt(c.evName, cap);
    c.evStack = growInt(c.evStack, cap);
  }
  const E = c.E++;
  c.evSlot[E] = slot; c.evT[E] = t; c.evRole[E] = role;
  c.evUsage[E] = c.usage[slot]; c.evId[E] = c.id[slot]; c.evName[E] = c.name[slot]; c.evStack[E] = stack;
}

// The blocks the history starts with. A block inherited over fork was
// placed by no record here: it has no stack; one a stretch starts with has
// the stack serve says placed it.
function loadSnapshot(r, meta, c, h, S) {
  const startSlots = meta.snapshotSlots;
  if (!(startSlots <= S)) throw new DataError('its snapshot does not match its blocks.');
  for (let i = 0; i < meta.snapshotRegions; i++) c.mapped += H.regLen[i];
  // The first events, one for each slot of the list, written in place: newChanges
  // makes room for them.
  for (let s = 0; s < startSlots; s++) {
    const usage = r.number(), id = r.number(), name = H.str(r.number());
    c.usage[s] = usage; c.id[s] = id; c.name[s] = name;
    c.inUse += usage;
    c.evSlot[s] = s; c.evT[s] = 0; c.evRole[s] = ROLE.start;
    c.evUsage[s] = usage; c.evId[s] = id; c.evName[s] = name; c.evStack[s] = h.slotStack[s];
  }
  c.E = startSlots;
  H.inUse[0] = c.inUse; H.mapped[0] = c.mapped;
}

// What record t changed of the slots it touched.
function changeSlots(c, h, rec, t) {
  for (let k = 0; k < rec.touched; k++) {
    const s = rec.slot[k], ch = rec.changes[k];
    if (rec.role[k] === ROLE.created) { H.createT[s] = t; c.usage[s] = 0; }
    if (ch & 1) { c.inUse += rec.usage[k] - c.usage[s]; c.usage[s] = rec.usage[k]; }
    if (ch & 2) c.id[s] = rec.id[k];
    if (ch & 4) c.name[s] = rec.name[k];
    addEvent(c, s, t, rec.role[k], h.slotStack[s]);
  }
}

// The records, once through: where each starts, and what it changed.
function loadRecords(records, meta, c, h) {
  const N = meta.records;
  H.recordsReader = records;
  H.recOff = new Float64Array(N + 1);
  H.tid = new Float64Array(N + 1); H.ns = new Float64Array(N + 1);
  H.slot0 = new Int32Array(N + 2); H.region0 = new Int32Array(N + 2);
  const rec = newRecord();
  const ctx = { slot: meta.snapshotSlots, region: meta.snapshotRegions, id: Number(meta.nextId) - 1 };
  let tid = 0, ns = 0;
  for (let t = 1; t <= N; t++) {
    H.recOff[t] = records.p;
    H.slot0[t] = ctx.slot; H.region0[t] = ctx.region;
    decodeRecord(records, rec, ctx);
    tid += rec.tidDelta; ns += rec.nsDelta;
    H.tid[t] = tid; H.ns[t] = ns;
    if (rec.flags & F.mapped) { H.mapT[rec.mappedRegion] = t; c.mapped += H.regLen[rec.mappedRegion]; }
    holdRecord(h, rec, t);
    changeSlots(c, h, rec, t);
    if (rec.flags & F.unmapped) { H.unmapT[rec.unmappedRegion] = t; c.mapped -= H.regLen[rec.unmappedRegion]; }
    H.inUse[t] = c.inUse; H.mapped[t] = c.mapped;
  }
  return ctx;
}

// The list the replay ends in, against the one map-view replayed.
function checkFinal(meta, c, ctx) {
  const S = meta.slotCount, R = meta.regionCount, N = meta.records;
  if (ctx.slot !== S || ctx.region !== R) throw new DataError('its records create other blocks than it lists.');
  let blocks = 0, regions = 0;
  for (let i = 0; i < R; i++) if (H.unmapT[i] > N) { regions++; }
  for (let s = 0; s < S; s++) if (H.unmapT[H.slotReg[s]] > N) blocks++;
  const f = meta.final;
  if (c.inUse !== f.inUse || c.mapped !== f.mapped || blocks !== f.blocks || regions !== f.regions)
    throw new DataError('replaying its records does not end in the list map-view replayed.');
}

// Events grouped by slot, in record order within each: each put straight
// into its place, in one pass (a stretch's are mostly its list's, one a
// slot, already in slot order).
function groupEvents(c, S) {
  const E = c.E, evSlot = c.evSlot, evStart = new Int32Array(S + 1);
  for (let e = 0; e < E; e++) evStart[evSlot[e] + 1]++;
  for (let s = 0; s < S; s++) evStart[s + 1] += evStart[s];
  const fill = evStart.slice(0, S);
  const evT = new Int32Array(E), evRole = new Uint8Array(E), evUsage = new Float64Array(E),
    evId = new Float64Array(E), evName = new Int32Array(E), evStack = new Int32Array(E);
  for (let e = 0; e < E; e++) {
    const i = fill[evSlot[e]]++;
    evT[i] = c.evT[e]; evRole[i] = c.evRole[e]; evUsage[i] = c.evUsage[e];
    evId[i] = c.evId[e]; evName[i] = c.evName[e]; evStack[i] = c.evStack[e];
  }
  Object.assign(H, { evStart, evT, evRole, evUsage, evId, evName, evStack });
}

// Each region's slots by offset: the order its blocks tile it in.
function groupRegionSlots(S, R) {
  const regStart = new Int32Array(R + 1);
  for (let s = 0; s < S; s++) regStart[H.slotReg[s] + 1]++;
  for (let i = 0; i < R; i++) regStart[i + 1] += regStart[i];
  const at = regStart.slice(0, R), regSlots = new Int32Array(S);
  for (let s = 0; s < S; s++) regSlots[at[H.slotReg[s]]++] = s;
  // The snapshot's slots come in address order, and a stretch creates few:
  // most regions need no sort.
  const off = H.slotOff;
  for (let i = 0; i < R; i++) {
    const from = regStart[i], to = regStart[i + 1];
    let sorted = true;
    for (let k = from + 1; k < to && sorted; k++) sorted = off[regSlots[k - 1]] <= off[regSlots[k]];
    if (!sorted) regSlots.subarray(from, to).sort((a, b) => off[a] - off[b]);
  }
  H.regStart = regStart; H.regSlots = regSlots;
}

// `data` is the sections' bytes, or their base64 as the timeline holds them.
function load({ meta, data }) {
  const started = performance.now();
  const bytes = checkedBytes(meta, data);
  const decoded = performance.now();
  view.bpr = meta.layout.bytesPerRow * Math.pow(2, view.zoom);
  Object.assign(H, { meta, bytes, strings: meta.strings, L: meta.layout, N: meta.records,
    first: meta.first || 0, total: Math.max(meta.total || 0, (meta.first || 0) + meta.records) });
  const section = sectionReader(meta, bytes);
  const S = meta.slotCount, R = meta.regionCount, N = meta.records;
  H.str = (i) => { if (!(i < H.strings.length)) throw new DataError('it names a string it does not hold.'); return i; };

  loadRegions(section('regions'), R, N);
  loadSlots(section('slots'), S, R);
  loadCallers(section);
  const callers = loadRecordCallers(section('callers'), N);
  const holds = newHolds(S, N), changes = newChanges(S, N);
  H.inUse = new Float64Array(N + 1); H.mapped = new Float64Array(N + 1);
  loadBefore(holds);
  loadSnapshot(section('snapshot'), meta, changes, holds, S);
  const records = section('records');
  const ctx = loadRecords(records, meta, changes, holds);
  if (records.p !== records.end) throw new DataError('its records do not end where their data does.');
  if (callers.p !== callers.end) throw new DataError('its callers do not end where their data does.');
  keepHolds(holds, S, N);
  checkFinal(meta, changes, ctx);
  groupEvents(changes, S);
  groupRegionSlots(S, R);
  H.times = { decodeMs: decoded - started, buildMs: performance.now() - decoded };
}

function newRecord() {
  const n = 8;
  return { touched: 0, role: new Uint8Array(n), slot: new Int32Array(n), changes: new Uint8Array(n),
    usage: new Float64Array(n), id: new Float64Array(n), name: new Int32Array(n), lastId: 0 };
}

// A block reference: its slot, or -1 and the address as text.
function readRef(r, rec, key) {
  const k = r.number();
  if (k > 0) {
    if (k - 1 >= H.meta.slotCount) throw new DataError('a record names a block it does not hold.');
    rec[key] = k - 1; rec[key + 'Text'] = null;
  } else {
    rec[key] = -1; rec[key + 'Text'] = H.strings[H.str(r.number())];
  }
}
function readWide(r) { const x = r.number(); return x > 0 ? x - 1 : H.strings[H.str(r.number())]; }

// One record, in the order timeline.cpp writes its fields. `ctx` counts the
// slots and regions created so far, and ids.
function decodeRecord(r, rec, ctx) {
  rec.call = r.number();
  if (!(rec.call < CALLS.length)) throw new DataError('a record has a call this page does not know.');
  const f = rec.flags = r.number();
  rec.tidDelta = r.signed(); rec.nsDelta = r.signed();
  rec.size = f & F.size ? readWide(r) : 0;
  rec.count = f & F.count ? readWide(r) : 0;
  rec.align = f & F.align ? readWide(r) : 0;
  if (f & F.ptr) readRef(r, rec, 'ptr');
  rec.label = f & F.label ? H.str(r.number()) : -1;
  rec.how = f & F.how ? H.str(r.number()) : -1;
  rec.base = f & F.base ? H.str(r.number()) : -1;
  rec.length = f & F.base ? readWide(r) : 0;
  if (f & F.move) readRef(r, rec, 'move');
  if (f & F.mapped) rec.mappedRegion = ctx.region++;
  rec.real = f & F.real ? readWide(r) : 0;
  if (f & F.search) { rec.visited = r.number(); rec.chosenTail = r.number(); }
  rec.mmapFailed = f & F.mmapFailed ? readWide(r) : 0;
  rec.misuse = f & F.misuse ? H.str(r.number()) : -1;
  rec.freshName = f & F.name ? H.str(r.number()) : -1;
  const n = rec.touched = r.number();
  if (n > rec.role.length) {
    const bigger = newRecord();
    for (const key of ['role', 'slot', 'changes', 'usage', 'id', 'name']) rec[key] = new bigger[key].constructor(n);
  }
  for (let k = 0; k < n; k++) {
    const rc = r.number(), role = rc & 7, ch = rc >> 3;
    if (role > ROLE.moved) throw new DataError('a record gives a block a part this page does not know.');
    rec.role[k] = role; rec.changes[k] = ch;
    const slot = role === ROLE.created ? ctx.slot++ : r.number();
    if (slot >= H.meta.slotCount) throw new DataError('a record names a block it does not hold.');
    rec.slot[k] = slot;
    if (ch & 1) rec.usage[k] = r.number();
    if (ch & 2) { ctx.id += r.signed(); rec.id[k] = ctx.id; }
    if (ch & 4) rec.name[k] = H.str(r.number());
  }
  rec.result = r.number();
  if (rec.result === RESULT.pointer) readRef(r, rec, 'value');
  else if (rec.result === RESULT.number) rec.value = readWide(r);
  else if (rec.result > RESULT.failed) throw new DataError('a record has a result this page does not know.');
  rec.errno = f & F.errno ? H.str(r.number()) : -1;
  if (f & F.unmapped) {
    rec.unmappedRegion = r.number();
    if (!(rec.unmappedRegion < ctx.region)) throw new DataError('a record unmaps a region it does not hold.');
  }
  if (ctx.region > H.meta.regionCount) throw new DataError('its records map more regions than it lists.');
}

// The record at t (1-based), decoded again for display.
// Its ids are not kept: a block's id at any step is in its events.
function recordAt(t) {
  const r = new Reader(H.bytes, H.recOff[t], H.recordsReader.end, 'records');
  const ctx = { slot: H.slot0[t], region: H.region0[t], id: 0 };
  const rec = newRecord();
  decodeRecord(r, rec, ctx);
  rec.stack = H.recNode[t];
  return rec;
}

// ---- The list at any step ----------------------------------------------
// Step t is the list after record t; step 0 the list the history starts from.

// The event that gives the slot its state at t, or -1 before it exists.
function eventAt(s, t) {
  let lo = H.evStart[s], hi = H.evStart[s + 1] - 1, found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (H.evT[mid] <= t) { found = mid; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

// The blocks of region i at t, in address order, with their sizes.
function regionBlocks(i, t) {
  const out = [];
  const from = H.regStart[i], to = H.regStart[i + 1];
  for (let k = from; k < to; k++) {
    const s = H.regSlots[k];
    if (H.createT[s] > t) continue;
    const e = eventAt(s, t);
    if (e < 0) continue;
    out.push({ slot: s, offset: H.slotOff[s], usage: H.evUsage[e], id: H.evId[e], name: H.evName[e], stack: H.evStack[e],
      size: 0 });
  }
  for (let k = 0; k < out.length; k++)
    out[k].size = (k + 1 < out.length ? out[k + 1].offset : H.regLen[i]) - out[k].offset;
  return out;
}

function liveRegions(t) {
  const out = [];
  for (let i = 0; i < H.meta.regionCount && H.mapT[i] <= t; i++) if (H.unmapT[i] > t) out.push(i);
  return out;
}

function hexAddress(hi, lo, offset) {
  let low = lo + offset;
  const carry = Math.floor(low / 4294967296);
  low -= carry * 4294967296;
  const high = hi + carry;
  return high === 0 ? '0x' + low.toString(16) : '0x' + high.toString(16) + low.toString(16).padStart(8, '0');
}
const regionAddress = (i, offset) => hexAddress(H.baseHi[i], H.baseLo[i], offset);
const slotAddress = (s, plus = 0) => regionAddress(H.slotReg[s], H.slotOff[s] + plus);

// ---- Drawing, as map-view draws a map ------------------------------------

const escapeXml = (text) => String(text).replace(/[&<>"']/g, (c) =>
  ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
const eighths = (x) => x / 8;
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const fmt = (n) => Number(n).toLocaleString('en-US');
// One unit style everywhere on the page: bytes under 1 KiB as they are,
// then KiB, MiB and GiB (powers of 1024).
function bytesText(n) {
  if (typeof n !== 'number') return `${n} B`;
  const a = Math.abs(n);
  if (a < 1024) return `${n} B`;
  if (a < 1048576) return `${(n / 1024).toFixed(1)} KiB`;
  if (a < 1073741824) return `${(n / 1048576).toFixed(1)} MiB`;
  return `${(n / 1073741824).toFixed(2)} GiB`;
}
const CHART_MAPPED = '#9ecae1', CHART_IN_USE = '#0072B2';

const LABEL_ROWS = 20;
// Every state a different colour of the Okabe-Ito palette, which readers
// with any of the common colour-vision deficiencies tell apart; a block
// under the marked frame is filled solid, not tinted, so that it cannot be
// taken for another state.
const PALETTE = { header: '#000000', used: '#0072B2', tail: '#E69F00', free: '#009E73' };
const MARK = '#D55E00', SELECTED = '#000000', FLAME_MARK = '#CC79A7', FRAME_EDGE = '#000000';

function geometry() {
  const L = H.L;
  return {
    column: (offset) => L.margin * 8 + (offset % view.bpr) * 8 * ppb(),
    rowTop: (top, offset) => top + Math.floor(offset / view.bpr) * L.rowPitch,
    rows: (length) => Math.ceil(length / view.bpr),
    height: (length) => L.captionHeight + Math.ceil(length / view.bpr) * L.rowPitch -
      (L.rowPitch - L.rowHeight) + L.regionGap,
  };
}

// The figures of the whole list at t, walking every block without keeping
// any: only the bands in view get their blocks as objects (blocksOf).
function summarize(regions, t) {
  const s = { regions: regions.length, blocks: 0, free: 0, mapped: 0, inUse: 0, tails: 0, freeBytes: 0,
    largestTail: 0, largestFree: 0, labels: new Map(), counts: [], marked: 0 };
  const evUsage = H.evUsage, evName = H.evName, createT = H.createT, regSlots = H.regSlots, slotOff = H.slotOff;
  const evStack = H.evStack, marking = flame.marked !== null;
  const add = (size, usage, name) => {
    s.blocks++;
    if (usage === 0) {
      s.free++; s.freeBytes += size; if (size > s.largestFree) s.largestFree = size;
      return;
    }
    s.inUse += usage;
    const tail = size - usage;
    s.tails += tail; if (tail > s.largestTail) s.largestTail = tail;
    const use = s.labels.get(name);
    if (use) { use.blocks++; use.bytes += usage; } else s.labels.set(name, { blocks: 1, bytes: usage });
  };
  for (const i of regions) {
    s.mapped += H.regLen[i];
    const before = s.blocks;
    // A block's size is known once the next one in the region is found.
    let offset = -1, usage = 0, name = 0;
    for (let k = H.regStart[i], end = H.regStart[i + 1]; k < end; k++) {
      const slot = regSlots[k];
      if (createT[slot] > t) continue;
      const e = eventAt(slot, t);
      if (e < 0) continue;
      if (offset >= 0) add(slotOff[slot] - offset, usage, name);
      offset = slotOff[slot]; usage = evUsage[e]; name = evName[e];
      if (marking && stackMarked(evStack[e])) s.marked++;
    }
    if (offset >= 0) add(H.regLen[i] - offset, usage, name);
    s.counts.push(s.blocks - before);
  }
  s.labelRows = [...s.labels].map(([name, use]) => ({ label: H.strings[name], ...use }))
    .sort((a, b) => a.bytes !== b.bytes ? b.bytes - a.bytes : (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  return s;
}

// A band's blocks as objects, made when it is first drawn or pointed at.
function blocksOf(band) {
  if (!band.blocks) band.blocks = regionBlocks(band.region, band.at);
  return band.blocks;
}

const percent = (share) => `${(share * 100).toFixed(1)} %`;

// The map's heading, as HTML above it at the page's own size however the
// map is scaled: where it stands, its figures, the legend of what it draws
// and the labels that hold the most bytes.
function headPart(s, t, out) {
  const where = t === 0 && H.first === 0 ? (H.meta.snapshot ? ' at the start (the snapshot the fork child inherited)' : ' at the start')
    : ` after record ${fmt(H.first + t)}`;
  out.push(`<h2>Memory map${escapeXml(where)}</h2>`);
  const lines = [
    `${s.regions} regions, ${s.blocks} blocks (${s.free} free), ${bytesText(s.mapped)} mapped`,
    `${bytesText(s.inUse)} in use, headers included (${percent(s.mapped ? s.inUse / s.mapped : 0)} of the mapped bytes), ` +
      `${bytesText(s.tails)} in free tails, ${bytesText(s.freeBytes)} in free blocks`,
    `largest free tail ${bytesText(s.largestTail)}, largest free block ${bytesText(s.largestFree)}`,
  ];
  // The figures as numbers too, for whoever reads the page's elements.
  const figures = `data-regions="${s.regions}" data-blocks="${s.blocks}" data-free="${s.free}" data-mapped="${s.mapped}" ` +
    `data-in-use="${s.inUse}"`;
  lines.forEach((line, k) => out.push(`<div class="summary"${k === 0 ? ' ' + figures : ''}>${escapeXml(line)}</div>`));
  const swatch = (attrs) => `<svg width="14" height="14" aria-hidden="true"><rect x="1" y="1" width="12" height="12" ${attrs}/></svg>`;
  const keys = [['header', `fill="${PALETTE.header}"`, `header (${H.L.headerBytes} bytes)`], ['used', `fill="${PALETTE.used}"`, 'in use'],
    ['tail', `fill="${PALETTE.tail}"`, 'free tail'], ['free', `fill="${PALETTE.free}"`, 'free block'],
    ['mark', `fill="none" stroke="${MARK}" stroke-width="2.5"`, 'touched by this record'],
    ['frame-mark', `fill="${FLAME_MARK}" stroke="${FRAME_EDGE}" stroke-width="1"`, 'under the frame marked in the flame graph'],
    ['selected', `fill="none" stroke="${SELECTED}" stroke-width="1.5" stroke-dasharray="4 2"`, 'the block selected']];
  out.push('<div class="legend">' + keys.map(([kind, attrs, text]) =>
    `<span class="key" data-kind="${kind}">${swatch(attrs)}${text}</span>`).join('') + '</div>');
  // The labels with the most bytes; the others summed in one line, so that
  // the map stays near the top however many labels a program uses.
  const rows = s.labelRows.slice(0, LABEL_ROWS), rest = s.labelRows.slice(LABEL_ROWS);
  if (rest.length) rows.push({ rest: rest.length, blocks: rest.reduce((n, u) => n + u.blocks, 0),
    bytes: rest.reduce((n, u) => n + u.bytes, 0) });
  out.push('<details class="labels"><summary>labels in use</summary><table><tr><th>label</th><th>blocks in use</th>' +
    '<th>bytes in use, headers included</th></tr>');
  for (const use of rows) {
    const name = use.rest ? `<i>${use.rest} more labels</i>` : use.label === '' ? '<i>(no label)</i>' : escapeXml(use.label);
    out.push(`<tr><td>${name}</td><td>${fmt(use.blocks)}</td><td>${bytesText(use.bytes)}</td></tr>`);
  }
  out.push('</table></details>');
  return H.L.margin;
}

function tooltip(i, b) { return `<title>${escapeXml(tooltipText(i, b))}</title>`; }

// `bytes` bytes of a region from `offset` on, one rectangle per row they cross.
// The part of `bytes` bytes from `offset` whose rows meet the part of the map
// being drawn (view.clip, in the map's pixels): a block of many rows draws
// the few in the window.
function clipped(top, offset, bytes) {
  const L = H.L, clip = view.clip;
  if (!clip) return [offset, bytes];
  const firstRow = Math.floor((clip.from - top) / L.rowPitch);
  if (firstRow > 0 && firstRow * view.bpr > offset) {
    const skip = Math.min(bytes, firstRow * view.bpr - offset);
    offset += skip; bytes -= skip;
  }
  const lastRow = Math.floor((clip.to - top) / L.rowPitch) + 1;
  return [offset, Math.max(0, Math.min(bytes, lastRow * view.bpr - offset))];
}

function span(out, g, kind, colour, top, offset, bytes, extra = '') {
  const L = H.L;
  [offset, bytes] = clipped(top, offset, bytes);
  while (bytes > 0) {
    const piece = Math.min(bytes, view.bpr - offset % view.bpr);
    out.push(`<rect class="${kind}" x="${eighths(g.column(offset))}" y="${g.rowTop(top, offset)}" ` +
      `width="${eighths(piece * 8 * ppb())}" height="${L.rowHeight}" ${colour ? `fill="${colour}"` : ''}${extra}/>`);
    bytes -= piece; offset += piece;
  }
}

function drawBlock(out, g, i, b, before, top, cls, marks) {
  const L = H.L, label = H.strings[b.name];
  out.push(`<g class="${cls}" data-slot="${b.slot}" data-start="${regionAddress(i, b.offset)}" ` +
    `data-offset="${b.offset}" data-size="${b.size}" data-usage="${b.usage}" data-id="${b.id}" ` +
    `data-label="${escapeXml(label)}"${marks.role ? ` data-touched="${marks.role}"` : ''}` +
    `${marks.frame ? ' data-marked="frame"' : ''}>`);
  out.push(tooltip(i, b));
  if (b.usage === 0) {
    span(out, g, 'free', PALETTE.free, top, b.offset, b.size);
    if (before && before.usage === 0)
      out.push(`<rect class="edge" x="${eighths(g.column(b.offset))}" y="${g.rowTop(top, b.offset)}" width="1" height="${L.rowHeight}" fill="#ffffff"/>`);
  } else {
    span(out, g, 'header', PALETTE.header, top, b.offset, L.headerBytes);
    span(out, g, 'used', PALETTE.used, top, b.offset + L.headerBytes, b.usage - L.headerBytes);
    span(out, g, 'tail', PALETTE.tail, top, b.offset + b.usage, b.size - b.usage);
  }
  if (label !== '') {
    const firstRow = Math.min(b.size, view.bpr - b.offset % view.bpr);
    if ([...label].length * L.charWidth + 2 * L.labelPadding <= firstRow * ppb())
      out.push(`<text class="label" fill="${b.usage === 0 ? '#000000' : '#ffffff'}" ` +
        `x="${eighths(g.column(b.offset) + L.labelPadding * 8)}" y="${g.rowTop(top, b.offset) + L.rowHeight / 2 + 4}">${escapeXml(label)}</text>`);
  }
  // The bytes the block holds; its free tail is no caller's.
  if (marks.frame) span(out, g, 'frame-mark', '', top, b.offset, b.usage,
    ` fill="${FLAME_MARK}" stroke="${FRAME_EDGE}" stroke-width="1"`);
  if (marks.role) span(out, g, 'mark', '', top, b.offset, b.size, ` fill="none" stroke="${MARK}" stroke-width="${touchWidth()}"`);
  if (marks.selected) span(out, g, 'selected', '', top, b.offset, b.size, ` fill="none" stroke="${SELECTED}" stroke-width="1.5" stroke-dasharray="4 2"`);
  out.push('</g>');
}

const ROLE_WORDS = ['chosen', 'created', 'lead', 'released', 'resized', 'moved'];

// The state of the view: the step shown, the block selected, what is drawn.
// bpr: the bytes a row of the map holds, 4096 unless zoomed (zoomMap).
const view = { t: 0, selected: -1, drawn: null, layout: null, scale: 1, bpr: 4096, zoom: 0 };
// Pixels a byte takes: a row is as wide however many bytes it holds.
const ppb = () => H.L.rowWidth / view.bpr;

// Zoom from a row of 16 MiB (a heap of gigabytes in a few screens) down to
// a row of 64 bytes (24 pixels a byte): each step halves or doubles it.
const ZOOM_OUT = 12, ZOOM_IN = -6;
function zoomMap(step) {
  view.zoom = step === 0 ? 0 : Math.max(ZOOM_IN, Math.min(ZOOM_OUT, view.zoom + step));
  view.bpr = H.L.bytesPerRow * Math.pow(2, view.zoom);
  const per = view.bpr >= 1048576 ? `${view.bpr / 1048576} MiB` : view.bpr >= 1024 ? `${view.bpr / 1024} KiB` : `${view.bpr} B`;
  $('zoom-level').textContent = `${per} a row`;
  // Where the window is in the map, kept as a share of its height.
  const share = view.layout ? (window.scrollY - view.place.svgTop) / Math.max(1, view.layout.height * view.scale) : 0;
  show(view.t, { scroll: false });
  if (share > 0) window.scrollTo(0, view.place.svgTop + share * view.layout.height * view.scale);
  show(view.t, { scroll: true });
}

function layoutStep(t) {
  const regions = liveRegions(t);
  const summary = summarize(regions, t);
  const rec = t > 0 ? recordAt(t) : null;
  const touched = new Map();
  if (rec) for (let k = 0; k < rec.touched; k++) if (!touched.has(rec.slot[k])) touched.set(rec.slot[k], ROLE_WORDS[rec.role[k]]);
  // A region the record unmapped is drawn where it stood in the list.
  const bands = regions.map((i, k) => ({ region: i, at: t, count: summary.counts[k], blocks: null, ghost: false }));
  if (rec && rec.flags & F.unmapped) {
    const i = rec.unmappedRegion;
    let k = 0;
    while (k < bands.length && bands[k].region < i) k++;
    // As it went back to the kernel: every block free, the released one too.
    const blocks = regionBlocks(i, t - 1).map((b) => ({ ...b, usage: 0 }));
    bands.splice(k, 0, { region: i, at: t - 1, count: blocks.length, blocks, ghost: true });
  }
  const g = geometry();
  const head = [];
  let y = headPart(summary, t, head);
  for (const band of bands) { band.y = y; y += g.height(H.regLen[band.region]); }
  return { t, summary, rec, touched, bands, head, height: y + H.L.margin, g };
}

// The blocks of a band whose rows meet [from, to], each with the one in
// front of it.
function blocksIn(lay, band, from, to) {
  const L = H.L, g = lay.g, top = band.y + L.captionHeight, out = [];
  let before = null;
  for (const b of blocksOf(band)) {
    const first = g.rowTop(top, b.offset), last = g.rowTop(top, b.offset + b.size - 1) + L.rowHeight;
    if (last >= from && first <= to) out.push([b, before]);
    before = b;
  }
  return out;
}

// A touched block's outline, 2.5 pixels on the screen however the map is scaled.
const touchWidth = () => 2.5 / view.scale;

// Captions at a size that stays readable when the map is drawn smaller.
const captionFont = () => Math.round(Math.max(11, 9 / view.scale));

function bandWords(lay, band) {
  const i = band.region, n = band.count;
  const caption = `region ${regionAddress(i, 0)}-${regionAddress(i, H.regLen[i])}, ${bytesText(H.regLen[i])}, ${n} ${n === 1 ? 'block' : 'blocks'}`;
  let note = '';
  if (band.ghost) note = ' \u2014 unmapped by this record: returned to the kernel';
  else if (lay.rec && lay.rec.flags & F.mapped && lay.rec.mappedRegion === i) note = ' \u2014 mapped by this record';
  return { caption, note };
}

function regionMark(lay, band) {
  const L = H.L, rows = lay.g.rows(H.regLen[band.region]);
  return { x: L.margin - 3, y: band.y + L.captionHeight - 3, width: L.rowWidth + 6,
    height: rows * L.rowPitch - (L.rowPitch - L.rowHeight) + 6 };
}

function drawBand(out, lay, band, blocks) {
  const L = H.L, g = lay.g, i = band.region, y = band.y;
  const { caption, note } = bandWords(lay, band);
  out.push(`<g class="${band.ghost ? 'ghost-region' : 'region'}" data-start="${regionAddress(i, 0)}" data-length="${H.regLen[i]}"` +
    `${band.ghost ? ' opacity="0.45"' : ''}>`);
  out.push(`<text x="${L.margin}" y="${y + 14}" class="caption" font-size="${captionFont()}">${escapeXml(caption)}` +
    (note ? `<tspan fill="${MARK}" font-weight="bold">${escapeXml(note)}</tspan>` : '') + '</text>');
  const top = y + L.captionHeight;
  if (note) {
    const m = regionMark(lay, band);
    out.push(`<rect class="region-mark" x="${m.x}" y="${m.y}" width="${m.width}" height="${m.height}" fill="none" ` +
      `stroke="${MARK}" stroke-width="2"${band.ghost ? ' stroke-dasharray="6 4"' : ''}/>`);
  }
  for (const [b, before] of blocks) {
    const marks = { role: lay.touched.get(b.slot), selected: !band.ghost && b.slot === view.selected,
      frame: !band.ghost && stackMarked(b.stack) };
    drawBlock(out, g, i, b, before, top, band.ghost ? 'ghost-block' : 'block', marks);
  }
  out.push('</g>');
}

// `bytes` bytes of a region from `offset` on, as the rectangles of the rows
// they cross.
function pieces(g, top, offset, bytes, paint) {
  const L = H.L;
  [offset, bytes] = clipped(top, offset, bytes);
  while (bytes > 0) {
    const piece = Math.min(bytes, view.bpr - offset % view.bpr);
    paint(g.column(offset) / 8, g.rowTop(top, offset), piece * ppb(), L.rowHeight);
    bytes -= piece; offset += piece;
  }
}

// The same picture on a canvas, for a window too full of blocks for the DOM
// to redraw at once.
function paintBand(c, lay, band, blocks) {
  const L = H.L, g = lay.g, top = band.y + L.captionHeight;
  const { caption, note } = bandWords(lay, band);
  c.globalAlpha = band.ghost ? 0.45 : 1;
  c.font = `${captionFont()}px monospace`;
  c.fillStyle = '#000000';
  c.fillText(caption, L.margin, band.y + 14);
  if (note) {
    const x = L.margin + c.measureText(caption).width;
    c.font = `bold ${captionFont()}px monospace`; c.fillStyle = MARK;
    c.fillText(note, x, band.y + 14);
    c.font = '11px monospace';
    const m = regionMark(lay, band);
    c.strokeStyle = MARK; c.lineWidth = 2; c.setLineDash(band.ghost ? [6, 4] : []);
    c.strokeRect(m.x, m.y, m.width, m.height);
    c.setLineDash([]);
  }
  const fill = (colour) => (x, y, w, h) => { c.fillStyle = colour; c.fillRect(x, y, w, h); };
  for (const [b, before] of blocks) {
    if (b.usage === 0) {
      pieces(g, top, b.offset, b.size, fill(PALETTE.free));
      if (before && before.usage === 0) fill('#ffffff')(g.column(b.offset) / 8, g.rowTop(top, b.offset), 1, L.rowHeight);
    } else {
      pieces(g, top, b.offset, L.headerBytes, fill(PALETTE.header));
      pieces(g, top, b.offset + L.headerBytes, b.usage - L.headerBytes, fill(PALETTE.used));
      pieces(g, top, b.offset + b.usage, b.size - b.usage, fill(PALETTE.tail));
    }
    const label = H.strings[b.name];
    if (label !== '') {
      const firstRow = Math.min(b.size, view.bpr - b.offset % view.bpr);
      if ([...label].length * L.charWidth + 2 * L.labelPadding <= firstRow * ppb()) {
        c.fillStyle = b.usage === 0 ? '#000000' : '#ffffff';
        c.fillText(label, g.column(b.offset) / 8 + L.labelPadding, g.rowTop(top, b.offset) + L.rowHeight / 2 + 4);
      }
    }
    if (!band.ghost && stackMarked(b.stack)) {
      c.fillStyle = FLAME_MARK;
      pieces(g, top, b.offset, b.usage, (x, y, w, h) => c.fillRect(x, y, w, h));
      c.strokeStyle = FRAME_EDGE; c.lineWidth = 1;
      pieces(g, top, b.offset, b.usage, (x, y, w, h) => c.strokeRect(x, y, w, h));
    }
    if (lay.touched.has(b.slot)) {
      c.strokeStyle = MARK; c.lineWidth = touchWidth();
      pieces(g, top, b.offset, b.size, (x, y, w, h) => c.strokeRect(x, y, w, h));
    }
    if (!band.ghost && b.slot === view.selected) {
      c.strokeStyle = SELECTED; c.lineWidth = 1.5; c.setLineDash([4, 2]);
      pieces(g, top, b.offset, b.size, (x, y, w, h) => c.strokeRect(x, y, w, h));
      c.setLineDash([]);
    }
  }
  c.globalAlpha = 1;
}

// Up to this many blocks in the window are drawn as SVG elements, each with
// its data and tooltip; more go on a canvas. window.timeline.svgBlocks
// changes it.
let SVG_BLOCKS = 400;

// Draws the part of the map near the window, whose top is `mapTop` pixels
// below the viewport's; the rest waits for a scroll. Reads no layout.
// The map is laid out in its own pixels and drawn view.scale times as big,
// so that its rows fit beside the side panel; the part drawn, [from, to], is
// in its own pixels.
function draw(mapTop) {
  const lay = view.layout, canvas = $('map-canvas'), scale = view.scale;
  const width = H.L.margin * 2 + H.L.rowWidth, screen = view.place.screen / scale;
  const from = Math.max(0, -mapTop / scale - screen / 2), to = Math.max(from, -mapTop / scale + 1.5 * screen);
  const shown = [];
  let count = 0;
  for (const band of lay.bands) {
    const end = band.y + lay.g.height(H.regLen[band.region]);
    if (end < from || band.y > to) continue;
    const blocks = blocksIn(lay, band, from, to);
    count += blocks.length;
    shown.push([band, blocks]);
  }
  const painted = count > SVG_BLOCKS;
  const out = [];
  view.clip = { from, to };
  if (!painted) for (const [band, blocks] of shown) drawBand(out, lay, band, blocks);
  $('map-bands').innerHTML = out.join('\n');
  canvas.hidden = !painted;
  if (painted) {
    // A canvas of at most two windows' height, however tall the map.
    const ratio = (window.devicePixelRatio || 1) * scale, height = Math.ceil(to - from);
    canvas.style.top = `${from * scale}px`; canvas.style.width = `${width * scale}px`; canvas.style.height = `${height * scale}px`;
    const w = Math.round(width * ratio), h = Math.round(height * ratio);
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    const c = canvas.getContext('2d');
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, w, h);
    c.setTransform(ratio, 0, 0, ratio, 0, -from * ratio);
    for (const [band, blocks] of shown) paintBand(c, lay, band, blocks);
  }
  view.clip = null;
  view.drawn = { from, to, painted };
  paintOverview();
}

function onScroll() {
  if (!view.layout || view.pending) return;
  view.pending = true;
  requestAnimationFrame(() => {
    view.pending = false;
    const top = view.place.svgTop - window.scrollY;
    const from = -top / view.scale, to = from + window.innerHeight / view.scale;
    if (!view.drawn || from < view.drawn.from || to > view.drawn.to) draw(top);
    else paintOverview();
  });
}

// The block under a point of the page, found from the layout: the canvas
// has no elements to ask.
function blockAt(clientX, clientY) {
  const lay = view.layout, L = H.L, box = $('map').getBoundingClientRect();
  const x = (clientX - box.left) / view.scale, y = (clientY - box.top) / view.scale;
  let lo = 0, hi = lay.bands.length - 1, k = -1;
  while (lo <= hi) { const mid = (lo + hi) >> 1; if (lay.bands[mid].y <= y) { k = mid; lo = mid + 1; } else hi = mid - 1; }
  if (k < 0 || lay.bands[k].ghost) return null;
  const band = lay.bands[k], inside = y - band.y - L.captionHeight;
  if (inside < 0 || inside % L.rowPitch >= L.rowHeight) return null;
  const column = Math.floor((x - L.margin) / ppb());
  if (column < 0 || column >= view.bpr) return null;
  const offset = Math.floor(inside / L.rowPitch) * view.bpr + column;
  if (offset >= H.regLen[band.region]) return null;
  const blocks = blocksOf(band);
  lo = 0; hi = blocks.length - 1; k = -1;
  while (lo <= hi) { const mid = (lo + hi) >> 1; if (blocks[mid].offset <= offset) { k = mid; lo = mid + 1; } else hi = mid - 1; }
  return k < 0 ? null : { region: band.region, block: blocks[k] };
}

function tooltipText(i, b) {
  let text = `${regionAddress(i, b.offset)}-${regionAddress(i, b.offset + b.size)} (offset ${b.offset})\n` +
    `id ${b.id}, label '${H.strings[b.name]}'\nsize ${b.size}, usage ${b.usage}, usable ${b.usage ? b.usage - H.L.headerBytes : 0}`;
  if (b.usage === 0) text += '\nfree block';
  else if (b.size > b.usage) text += `\nfree tail ${b.size - b.usage}`;
  return text;
}

// ---- The record in words -------------------------------------------------

function stateOf(s, t) {
  const e = eventAt(s, t);
  return e < 0 ? null : { usage: H.evUsage[e], id: H.evId[e], name: H.evName[e], role: H.evRole[e], t: H.evT[e],
    stack: H.evStack[e] };
}
function blockSize(s, t) {
  const i = H.slotReg[s];
  for (const b of regionBlocks(i, t)) if (b.slot === s) return b.size;
  return 0;
}
const quoted = (text) => `"${text}"`;
const blockName = (s, t) => {
  const st = stateOf(s, t);
  return st && H.strings[st.name] !== '' ? `, '${H.strings[st.name]}'` : '';
};
function pointerText(rec, key, plus) {
  return rec[key] >= 0 ? slotAddress(rec[key], plus) : rec[key + 'Text'];
}
function strategyWords(rec) {
  const how = rec.how >= 0 ? H.strings[rec.how] : 'first_fit';
  if (how === 'first_fit') return 'first fit';
  if (how === 'best_fit') return 'best fit';
  if (how === 'worst_fit') return 'worst fit';
  return null;
}

function callText(rec) {
  const name = CALLS[rec.call];
  const ptr = () => pointerText(rec, 'ptr', H.L.headerBytes);
  switch (rec.call) {
    case C.malloc: case C.valloc: case C.pvalloc: case C.reuse: return `${name}(${rec.size})`;
    case C.malloc_name: return `${name}(${rec.size}, ${quoted(rec.labelText ?? H.strings[rec.label])})`;
    case C.calloc: return `${name}(${rec.count}, ${rec.size})`;
    case C.realloc: return `${name}(${ptr()}, ${rec.size})`;
    case C.reallocarray: return `${name}(${ptr()}, ${rec.count}, ${rec.size})`;
    case C.posix_memalign: case C.aligned_alloc: case C.memalign: return `${name}(${rec.align}, ${rec.size})`;
    case C.free: case C.malloc_usable_size: return `${name}(${ptr()})`;
    case C.print_memory: return 'print_memory()';
    case C.munmap: return `${name}(${H.strings[rec.base]}, ${rec.length})`;
    default: return 'exit';
  }
}

function resultText(rec) {
  switch (rec.result) {
    case RESULT.pointer: return pointerText(rec, 'value', rec.call === C.reuse ? 0 : H.L.headerBytes);
    case RESULT.null: return rec.errno >= 0 ? `null (${H.strings[rec.errno]})` : 'null';
    case RESULT.number: return String(rec.value);
    case RESULT.abort: return 'abort';
    case RESULT.failed: return rec.errno >= 0 ? `failed (${H.strings[rec.errno]})` : 'failed';
    default: return 'ok';
  }
}

// How a placement went, from the blocks the record touched.
function placementText(rec, t) {
  const parts = [];
  const strategy = strategyWords(rec);
  const chosen = [], created = [];
  let lead = -1;
  for (let k = 0; k < rec.touched; k++) {
    if (rec.role[k] === ROLE.chosen) chosen.push(rec.slot[k]);
    if (rec.role[k] === ROLE.created) created.push(rec.slot[k]);
    if (rec.role[k] === ROLE.lead) lead = rec.slot[k];
  }
  const aligned = lead >= 0 ? created.pop() : -1;
  const real = rec.real;
  const search = !strategy ? `no reuse (how=${H.strings[rec.how]})`
    : rec.visited === 0 ? `${strategy} found the list empty` : `${strategy} visited ${plural(rec.visited, 'block')}`;
  const placedNew = created.length ? created[created.length - 1] : -1;
  if (chosen.length && placedNew >= 0) {
    const c = chosen[0], before = stateOf(c, t);
    const which = strategy === 'best fit' ? ', the smallest that fits,' : strategy === 'worst fit' ? ', the largest,' : '';
    parts.push(`${search}; block ${slotAddress(c)} (id ${before.id}) has a free tail of ${rec.chosenTail}${which} > ${real}: ` +
      `split, new block id ${stateOf(placedNew, t).id} at ${slotAddress(placedNew)}`);
  } else if (chosen.length) {
    const c = chosen[0], before = stateOf(c, t - 1), after = stateOf(c, t);
    const which = strategy === 'best fit' ? ', the smallest that fits,' : strategy === 'worst fit' ? ', the largest,' : '';
    parts.push(`${search}; free block ${slotAddress(c)} (id ${before.id}) of ${rec.chosenTail} bytes${which} > ${real}: ` +
      `taken whole, now id ${after.id}`);
  } else if (rec.flags & F.mapped) {
    const i = rec.mappedRegion;
    parts.push(`${search}${strategy && rec.visited ? `, none has a free tail > ${real}` : ''}: mapped a region of ` +
      `${H.regLen[i]} bytes at ${regionAddress(i, 0)}, new block id ${stateOf(placedNew, t).id}`);
  } else if (rec.flags & F.mmapFailed) {
    parts.push(`${search}${strategy && rec.visited ? `, none has a free tail > ${real}` : ''}: the kernel refused a mapping of ${rec.mmapFailed} bytes`);
  }
  if (aligned >= 0)
    parts.push(`the aligned block ${slotAddress(aligned)} (id ${stateOf(aligned, t).id}) is cut out of it; ` +
      `the ${H.slotOff[aligned] - H.slotOff[lead]} bytes in front stay a free block`);
  return parts.join('; ');
}

function releaseText(rec, t, s) {
  const st = stateOf(s, t - 1);
  let text = `block ${slotAddress(s)} (id ${st.id}${blockName(s, t - 1)}) marked free`;
  const i = H.slotReg[s];
  if (rec.flags & F.unmapped)
    text += `; every block of its region ${regionAddress(i, 0)}-${regionAddress(i, H.regLen[i])} was free then: ` +
      `the region went back to the kernel (unmapped, ${H.regLen[i]} bytes)`;
  else text += '; its region still holds blocks in use: nothing went back to the kernel';
  return text;
}

function describe(rec, t) {
  let text = callText(rec);
  const words = [];
  const find = (role) => { for (let k = 0; k < rec.touched; k++) if (rec.role[k] === role) return rec.slot[k]; return -1; };
  if (rec.flags & F.misuse) {
    words.push(`misuse: ${H.strings[rec.misuse]}; the process aborts here`);
  } else if (rec.flags & F.refused) {
    words.push('the size would wrap: refused before any mapping');
  } else if (ALLOCATING.has(rec.call)) {
    const resized = find(ROLE.resized), released = find(ROLE.released);
    if (resized >= 0) {
      const before = stateOf(resized, t - 1), after = stateOf(resized, t);
      words.push(`block ${slotAddress(resized)} (id ${before.id}) of ${blockSize(resized, t)} bytes holds the new real size ` +
        `${after.usage}: kept in place, usage ${before.usage} \u2192 ${after.usage}`);
    } else if (released >= 0) {
      words.push(`a size of 0 releases: ${releaseText(rec, t, released)}`);
    } else {
      if (rec.flags & F.move)
        words.push(`the new real size ${rec.real} does not fit block ${pointerText(rec, 'move', 0)}` +
          (rec.move >= 0 ? ` (size ${blockSize(rec.move, t)})` : '') + ': moved');
      const placed = placementText(rec, t);
      if (placed) words.push(placed);
      else if (rec.result === RESULT.null) words.push('nothing placed');
      if (rec.call === C.malloc_name && rec.result === RESULT.pointer) words.push(`labelled ${quoted(H.strings[rec.label])}`);
      if (rec.flags & F.name)
        words.push(rec.flags & F.mapped ? `the fresh region's block is named ${quoted(H.strings[rec.freshName])}`
          : `the block keeps its name ${quoted(H.strings[rec.freshName])}`);
      if (rec.flags & F.move) words.push('the old block is released by the next record');
    }
  } else if (rec.call === C.free) {
    const released = find(ROLE.released);
    if (released >= 0) words.push((rec.flags & F.via ? 'the old block of a moving realloc: ' : '') + releaseText(rec, t, released));
    else words.push('a null pointer: nothing to do');
  } else if (rec.call === C.malloc_usable_size) {
    if (rec.ptr >= 0) words.push(`block ${slotAddress(rec.ptr)} (id ${stateOf(rec.ptr, t).id}) has ${rec.value} usable bytes`);
  } else if (rec.call === C.reuse) {
    const strategy = strategyWords(rec);
    if (!strategy) words.push(`no reuse (how=${H.strings[rec.how]}): no block`);
    else if (rec.value >= 0) words.push(`${strategy} visited ${plural(rec.visited, 'block')}; it would pick block ` +
      `${slotAddress(rec.value)} (id ${stateOf(rec.value, t).id}), free tail ${rec.chosenTail} > ${rec.real || rec.size + H.L.headerBytes}`);
    else words.push(`${strategy} visited ${plural(rec.visited, 'block')}: none fits`);
  } else if (rec.call === C.print_memory) {
    words.push('the map as print_memory printed it');
  } else if (rec.call === C.munmap) {
    words.push(`the kernel refused to unmap the region at ${H.strings[rec.base]}, ${rec.length} bytes: ` +
      `${rec.errno >= 0 ? H.strings[rec.errno] : 'no reason given'}; nothing in the list changes`);
  } else {
    words.push('the process exits: the map written at exit');
  }
  if (rec.result !== RESULT.ok && rec.result !== RESULT.abort && rec.result !== RESULT.failed) words.push(`returns ${resultText(rec)}`);
  return `${text} \u2014 ${words.join('; ')}`;
}

function timeText(ns) {
  if (ns < 1e3) return `${ns} ns`;
  if (ns < 1e6) return `${(ns / 1e3).toFixed(1)} \u00b5s`;
  if (ns < 1e9) return `${(ns / 1e6).toFixed(2)} ms`;
  return `${(ns / 1e9).toFixed(3)} s`;
}

function showRecord(lay) {
  const t = lay.t, rec = lay.rec;
  if (!rec) {
    $('record-head').textContent = `Step 0 of ${fmt(H.total)}: before the first record`;
    $('record-text').textContent = H.meta.snapshot
      ? `This process is a child of fork: its history starts from the list it inherited (${plural(H.meta.snapshotSlots, 'block')} in ${plural(H.meta.snapshotRegions, 'region')}), next id ${H.meta.nextId}.`
      : 'The list is empty.';
    $('record-frames').textContent = '';
    return;
  }
  $('record-head').textContent = `Record ${fmt(H.first + t)} of ${fmt(H.total)} \u00b7 thread ${H.tid[t]} \u00b7 at ${timeText(H.ns[t])}`;
  $('record-text').textContent = describe(rec, t);
  const frames = framesText(rec.stack);
  $('record-frames').innerHTML = frames ? '<div class="quiet">called from</div>' : '';
  if (frames) { const div = document.createElement('div'); div.className = 'frames'; div.textContent = frames; $('record-frames').append(div); }
}

// ---- A block's life ------------------------------------------------------

function jumpButton(t) {
  const b = document.createElement('button');
  b.className = 'jump'; b.textContent = `record ${H.first + t}`; b.dataset.record = H.first + t;
  return b;
}

// A block a stretch starts with, held since a record before it: that record
// and each resize in place since, as serve re-reads them (serve_block.h).
// Until they come, the record's number and stack alone.
function placedEntries(s, placed) {
  const told = placed.told, at = (record) => record - H.first;
  if (!told) {
    if (!placed.asked) askPlaced(s, placed);
    return [{ t: at(placed.record), words: `allocated at record ${fmt(placed.record)}, asked for ${plural(placed.bytes, 'byte')}`,
      stack: placed.node }];
  }
  const asRecord = (r) => ({ call: r.call, size: r.size, count: r.count, align: r.align, ptr: -1, ptrText: r.ptr, labelText: r.label });
  const items = [{ t: at(told.placed.record), words: `allocated by ${callText(asRecord(told.placed))}, usage ${told.placed.usage}`,
    stack: placed.node }];
  let usage = told.placed.usage;
  told.resized.forEach((r, i) => {
    items.push({ t: at(r.record), words: `resized in place: usage ${usage} \u2192 ${r.usage}`, stack: placed.resizes[i].node });
    usage = r.usage;
  });
  return items;
}

function askPlaced(s, placed) {
  placed.asked = true;
  const first = H.first;
  getJSON(`/block?at=${first}&addr=${slotAddress(s)}`).then((told) => {
    if (H.first !== first || told.resized.length !== placed.resizes.length) return;
    placed.told = told;
    if (view.selected === s) showLife();
  }, (e) => showProblem(`the life of block ${slotAddress(s)} before record ${fmt(first)}: ${e.message}`));
}

function lifeEntries(s, t) {
  const here = eventAt(s, t);
  if (here < 0) return null;
  const id = H.evId[here];
  let first = here, last = here;
  while (first > H.evStart[s] && H.evId[first - 1] === id) first--;
  while (last + 1 < H.evStart[s + 1] && H.evId[last + 1] === id) last++;
  const items = [];
  for (let e = first; e <= last; e++) {
    const at = H.evT[e], role = H.evRole[e];
    const prev = e > H.evStart[s] ? e - 1 : -1;
    let words;
    const placed = role === ROLE.start && H.placedBy.get(s);
    if (placed) {
      items.push(...placedEntries(s, placed));
      // Once its records before the stretch are in, its life runs on from them.
      if (placed.told) continue;
    }
    if (role === ROLE.start) words = H.first > 0 ? `in the list after record ${fmt(H.first)}, where the records this page holds begin`
      : H.meta.snapshot ? 'in use when the history starts: inherited over fork' : 'in the list at the start';
    else if (e === first) {
      const rec = recordAt(at);
      words = `allocated by ${callText(rec)}, usage ${H.evUsage[e]}`;
      items.push({ t: at, words, stack: rec.stack });
      continue;
    } else if (role === ROLE.resized) {
      words = `resized in place: usage ${H.evUsage[prev]} \u2192 ${H.evUsage[e]}`;
      items.push({ t: at, words, stack: H.recNode[at] });
      continue;
    }
    else if (role === ROLE.released) {
      const rec = recordAt(at);
      words = `released by ${callText(rec)}` + (rec.flags & F.unmapped ? '; its region went back to the kernel' : '');
    } else if (role === ROLE.chosen) {
      const rec = recordAt(at);
      let made = -1;
      for (let k = 0; k < rec.touched; k++) if (rec.role[k] === ROLE.created) made = rec.slot[k];
      words = made >= 0 ? `its free tail split off as block id ${stateOf(made, at).id} (${callText(rec)})` : `chosen by ${callText(rec)}`;
    } else if (role === ROLE.lead) words = 'left free in front of an aligned block';
    else words = ROLE_WORDS[role];
    items.push({ t: at, words, stack: -1 });
  }
  const next = last + 1 < H.evStart[s + 1] ? last + 1 : -1;
  return { id, items, next, stillThere: H.unmapT[H.slotReg[s]] > H.N };
}

function showLife() {
  const s = view.selected, body = $('life-body');
  body.textContent = '';
  body.className = '';
  if (s < 0) {
    $('life-head').textContent = 'Block life';
    body.className = 'quiet'; body.textContent = 'Click a block to see its life; Escape lets it go.';
    return;
  }
  const life = lifeEntries(s, Math.max(view.t, H.createT[s]));
  const st = stateOf(s, Math.max(view.t, H.createT[s]));
  $('life-head').textContent = `Block ${slotAddress(s)} \u00b7 id ${life.id}` +
    (H.strings[st.name] ? ` \u00b7 '${H.strings[st.name]}'` : '') +
    ` \u00b7 offset ${H.slotOff[s]} in region ${regionAddress(H.slotReg[s], 0)}`;
  const list = document.createElement('ul');
  for (const item of life.items) {
    const li = document.createElement('li');
    if (item.t !== 0) li.append(jumpButton(item.t), ' ');
    li.append(item.words);
    const frames = framesText(item.stack);
    if (frames) { const div = document.createElement('div'); div.className = 'frames'; div.textContent = frames; li.append(div); }
    list.append(li);
  }
  const li = document.createElement('li');
  if (life.next >= 0) { li.append(jumpButton(H.evT[life.next]), ` taken again as id ${H.evId[life.next]}`); }
  else if (H.unmapT[H.slotReg[s]] <= H.N) { li.append(jumpButton(H.unmapT[H.slotReg[s]]), ' its region was unmapped'); }
  else li.append(st.usage ? 'still in use after the last record' : 'still free after the last record');
  list.append(li);
  body.append(list);
}

// The records' callers: each return address, its frames (an address with
// calls inlined at it has one frame for each of them), and the tree of
// frames every stack is a path of, as timeline.cpp writes them. The flame
// graph merges the tree's nodes by function: two call sites in one function
// are one frame there, two in the map's stacks.
function loadCallers(section) {
  const meta = H.meta, A = meta.addressCount, FR = meta.frameCount, NN = meta.nodeCount + 1;
  let r = section('addresses');
  H.addrHi = new Float64Array(A); H.addrLo = new Float64Array(A);
  for (let a = 0; a < A; a++) { H.addrHi[a] = r.number(); H.addrLo[a] = r.number(); }
  r = section('frames');
  H.frameAddr = new Int32Array(FR); H.frameInlined = new Uint8Array(FR);
  H.frameFunc = new Int32Array(FR); H.frameWhere = new Int32Array(FR);
  for (let f = 0; f < FR; f++) {
    const x = r.number(), address = Math.floor(x / 2);
    if (!(address < A)) throw new DataError('a frame names an address it does not hold.');
    H.frameAddr[f] = address; H.frameInlined[f] = x % 2;
    H.frameFunc[f] = H.str(r.number()); H.frameWhere[f] = H.str(r.number());
  }
  r = section('nodes');
  H.nodeCount = NN;
  H.nodeParent = new Int32Array(NN).fill(-1); H.nodeFrame = new Int32Array(NN).fill(-1);
  const flameOf = H.flameOf = new Int32Array(NN);
  const parent = [-1], func = [-1], depth = [0], index = new Map(), scale = H.strings.length + 1;
  for (let n = 1; n < NN; n++) {
    const back = r.number(), f = r.number();
    if (!(back >= 1 && back <= n)) throw new DataError('a caller lies under one it does not hold.');
    if (!(f < FR)) throw new DataError('a caller names a frame it does not hold.');
    H.nodeParent[n] = n - back; H.nodeFrame[n] = f;
    const p = flameOf[n - back], key = p * scale + H.frameFunc[f];
    let g = index.get(key);
    if (g === undefined) {
      g = parent.length; index.set(key, g);
      parent.push(p); func.push(H.frameFunc[f]); depth.push(depth[p] + 1);
    }
    flameOf[n] = g;
  }
  const F = H.flameCount = parent.length;
  H.fParent = Int32Array.from(parent); H.fFunc = Int32Array.from(func); H.fDepth = Int32Array.from(depth);
  H.fMaxDepth = depth.reduce((m, d) => Math.max(m, d), 0);
  // Children as runs of one array; a run is sorted by name when first drawn.
  const kidStart = new Int32Array(F + 1);
  for (let g = 1; g < F; g++) kidStart[H.fParent[g] + 1]++;
  for (let g = 0; g < F; g++) kidStart[g + 1] += kidStart[g];
  const at = kidStart.slice(0, F), kids = new Int32Array(Math.max(0, F - 1));
  for (let g = 1; g < F; g++) kids[at[H.fParent[g]]++] = g;
  Object.assign(H, { fKidStart: kidStart, fKids: kids, fSorted: new Uint8Array(F) });
  // Pre-order numbers: g is under m when pre[m] <= pre[g] < end[m].
  const pre = H.fPre = new Int32Array(F), endAt = H.fEnd = new Int32Array(F);
  const stack = [0];
  let next = 0;
  while (stack.length) {
    const g = stack.pop();
    if (g < 0) { endAt[~g] = next; continue; }
    pre[g] = next++;
    stack.push(~g);
    for (let k = kidStart[g]; k < kidStart[g + 1]; k++) stack.push(kids[k]);
  }
}

// The bytes an allocating record asked for.
function askedBytes(rec) {
  const n = rec.call === C.calloc || rec.call === C.reallocarray ? Number(rec.count) * Number(rec.size) : Number(rec.size);
  return n;
}

const addressText = (a) => hexAddress(H.addrHi[a], H.addrLo[a], 0);

// A stack in words, innermost frame first: one line per frame, a call
// inlined at an address marked so in place of the address, and the marker
// of a cut stack as its words alone.
function framesText(node) {
  const lines = [];
  for (let n = node; n > 0; n = H.nodeParent[n]) {
    const f = H.nodeFrame[n], where = H.strings[H.frameWhere[f]], address = addressText(H.frameAddr[f]);
    if (H.addrHi[H.frameAddr[f]] === 0 && H.addrLo[H.frameAddr[f]] === 0) lines.push(where);
    else if (H.frameInlined[f]) lines.push(`${'(inlined)'.padEnd(address.length)}  ${where}`);
    else lines.push(where === address ? address : `${address}  ${where}`);
  }
  return lines.join('\n');
}

// ---- The flame graph ------------------------------------------------------
// An icicle: the outermost frames on top, each frame as wide as the bytes
// under it; inverted, the frames that allocated on top and their callers
// below. The weight shown is kept per node and moved from step to step by
// the records between, so a step costs the records it crosses, not the
// history; another weight starts again from step 0.
//
// Zoom, the marked frame and the search are kept as paths of function names
// from the top row, not as nodes: they hold across steps, windows of a
// served history and the two orientations' trees.

const FLAME_ROW = 17, FLAME_MATCH = '#56B4E9';
// The weights, each with what it counts and the records that move it: per
// record the node and bytes it gains, and loses. A weight is one entry here.
const WEIGHTS = [
  { key: 'live', label: 'bytes live now', words: () => 'live now', records: () => [H.addN, H.addB, H.subN, H.subB] },
  { key: 'asked', label: 'bytes asked for up to now', words: () => 'asked for up to now',
    records: () => [H.askN, H.askB, null, null] },
  { key: 'leaks', label: 'bytes still live at the end', records: () => [H.leakN, H.leakB, null, null],
    words: () => { const end = H.meta.before ? H.meta.before.leaks.at : H.first + H.N;
      return end < H.total ? `still live at record ${end}` : 'still live at exit'; } },
  // One step's, the same at every step: the bytes mapped and unused at the
  // peak of bytes mapped, by the stacks of the blocks that kept them mapped.
  { key: 'pinned', label: 'bytes pinned at the peak mapped', fixed: () => H.meta.pinned.nodes,
    words: () => `pinned at record ${H.meta.pinned.at || H.first}, the peak of bytes mapped` },
];
const weightOf = (key) => WEIGHTS.find((w) => w.key === key) || WEIGHTS[0];
const flame = { weight: 'live', t: 0, self: null, selfCount: null, tot: null, count: null, tree: null,
  inverted: false, zoom: [], marked: null, search: '', rects: [], hover: -1, width: 0, onStack: new Set(),
  markedNode: -1, zoomNode: 0, found: { frames: 0, bytes: 0 } };

function flameInit() {
  flame.self = new Float64Array(H.flameCount + 1);
  flame.selfCount = new Float64Array(H.flameCount + 1);
  flame.tot = new Float64Array(H.flameCount);
  flame.count = new Float64Array(H.flameCount);
  flame.t = 0;
  // A frame's place in the source: its first call site's.
  H.fWhere = new Int32Array(H.flameCount).fill(-1);
  for (let n = 1; n < H.nodeCount; n++) if (H.fWhere[H.flameOf[n]] < 0) H.fWhere[H.flameOf[n]] = H.frameWhere[H.nodeFrame[n]];
}

function setWeight(weight) {
  const w = weightOf(weight);
  flame.weight = w.key;
  flame.self.fill(0);
  flame.selfCount.fill(0);
  flame.t = 0;
  if (w.fixed) {
    const nodes = w.fixed();
    for (let k = 0; k + 1 < nodes.length; k += 2) flame.self[H.flameOf[nodes[k]]] += nodes[k + 1];
  }
  // A stretch starts from what the records before it left.
  const base = H.weightBase[w.key] || [];
  for (let k = 0; k + 2 < base.length; k += 3) { flame.self[base[k]] += base[k + 1]; flame.selfCount[base[k]] += base[k + 2]; }
}

// The self weights at step t, from those at flame.t; each record moves one
// block, so the counts move by one.
function weightsTo(t) {
  if (weightOf(flame.weight).fixed) return;
  const self = flame.self, count = flame.selfCount, [gainN, gainB, lossN, lossB] = weightOf(flame.weight).records();
  const NONE = H.flameCount;
  let k = flame.t;
  const move = (n, bytes, sign) => { if (n !== NONE) { self[n] += sign * bytes; count[n] += sign; } };
  for (; k < t; k++) { move(gainN[k + 1], gainB[k + 1], 1); if (lossN) move(lossN[k + 1], lossB[k + 1], -1); }
  for (; k > t; k--) { move(gainN[k], gainB[k], -1); if (lossN) move(lossN[k], lossB[k], 1); }
  flame.t = t;
}

function sortedKids(g) {
  const from = H.fKidStart[g], to = H.fKidStart[g + 1];
  if (!H.fSorted[g] && to - from > 1) {
    const name = (k) => H.strings[H.fFunc[k]];
    H.fKids.subarray(from, to).sort((a, b) => { const x = name(a), y = name(b); return x < y ? -1 : x > y ? 1 : 0; });
  }
  H.fSorted[g] = 1;
  return H.fKids.subarray(from, to);
}

// The callers' tree, outermost frames first, with each node's weight and
// blocks and everything under it: a child comes after its parent.
function callerTree() {
  const tot = flame.tot, count = flame.count, parent = H.fParent;
  tot.set(flame.self.subarray(0, tot.length));
  count.set(flame.selfCount.subarray(0, count.length));
  for (let g = tot.length - 1; g > 0; g--) { tot[parent[g]] += tot[g]; count[parent[g]] += count[g]; }
  return { size: tot.length, parent, func: H.fFunc, depth: H.fDepth, tot, count, kids: sortedKids,
    where: (v) => H.fWhere[v], maxDepth: H.fMaxDepth };
}

// The same weights bottom-up: a node per path from an allocating frame out
// through its callers, so that what a function allocates, wherever it is
// called from, is one frame on the top row.
function invertedTree() {
  const self = flame.self, selfCount = flame.selfCount, scale = H.strings.length + 1;
  const parent = [-1], func = [-1], depth = [0], tot = [0], count = [0], where = [-1], index = new Map();
  for (let g = 1; g < H.flameCount; g++) {
    if (self[g] === 0 && selfCount[g] === 0) continue;
    tot[0] += self[g]; count[0] += selfCount[g];
    let v = 0;
    for (let up = g; up > 0; up = H.fParent[up]) {
      const key = v * scale + H.fFunc[up];
      let next = index.get(key);
      if (next === undefined) {
        next = parent.length; index.set(key, next);
        parent.push(v); func.push(H.fFunc[up]); depth.push(depth[v] + 1); tot.push(0); count.push(0); where.push(H.fWhere[up]);
      }
      tot[next] += self[g]; count[next] += selfCount[g];
      v = next;
    }
  }
  const kids = Array.from(parent, () => []);
  for (let v = 1; v < parent.length; v++) kids[parent[v]].push(v);
  const name = (v) => H.strings[func[v]];
  for (const list of kids) list.sort((a, b) => { const x = name(a), y = name(b); return x < y ? -1 : x > y ? 1 : 0; });
  return { size: parent.length, parent, func, depth, tot, count, kids: (v) => kids[v], where: (v) => where[v],
    maxDepth: depth.reduce((m, d) => Math.max(m, d), 0) };
}

const nodeName = (tree, v) => v === 0 ? 'all' : H.strings[tree.func[v]];
function pathOf(tree, v) {
  const path = [];
  for (; v > 0; v = tree.parent[v]) path.unshift(tree.func[v]);
  return path;
}
// The node a path names in a tree, or -1 when it has none there.
function nodeOfPath(tree, path) {
  let v = 0;
  for (const f of path) {
    const next = [...tree.kids(v)].find((k) => tree.func[k] === f);
    if (next === undefined) return -1;
    v = next;
  }
  return v;
}

const underFrame = (m, g) => H.fPre[m] <= H.fPre[g] && H.fPre[g] < H.fEnd[m];

// Whether a block's stack passes through the marked frame: under it in the
// callers' tree, or, inverted, allocated by the marked path's innermost
// frame through its callers in order.
function stackMarked(stack) {
  const m = flame.marked;
  if (!m || stack < 0) return false;
  const g = H.flameOf[stack];
  if (!m.inverted) return m.node >= 0 && underFrame(m.node, g);
  let up = g;
  for (const f of m.path) {
    if (up <= 0 || H.fFunc[up] !== f) return false;
    up = H.fParent[up];
  }
  return true;
}

function markPath(path) {
  flame.marked = path ? { inverted: flame.inverted, path, node: flame.inverted ? -1 : nodeOfPath(callerTree(), path) } : null;
}

// Warm colours, one of a few per function name, so that a frame keeps its
// colour from step to step and the rectangles of one colour fill at once.
const FLAME_COLOURS = Array.from({ length: 12 }, (_, k) => `hsl(${8 + k * 4}, ${66 + k % 3 * 8}%, ${60 + k % 4 * 4}%)`);
const frameColour = (tree, v) => (tree.func[v] * 2654435761 >>> 0) % FLAME_COLOURS.length;

// Lays the frames out from the top down, the zoomed frame as wide as the
// graph and its callers above it as wide; what is too narrow to see is
// skipped.
function flameLayout(tree, zoom, width) {
  const rects = [], tot = tree.tot;
  if (!(tot[zoom] > 0)) return rects;
  for (let v = tree.parent[zoom]; v >= 0; v = tree.parent[v]) rects.push({ g: v, x: 0, y: tree.depth[v] * FLAME_ROW, w: width });
  const scale = width / tot[zoom], todo = [zoom, 0];
  while (todo.length) {
    const x = todo.pop(), v = todo.pop(), w = tot[v] * scale;
    rects.push({ g: v, x, y: tree.depth[v] * FLAME_ROW, w });
    let at = x;
    for (const k of tree.kids(v)) {
      const kw = tot[k] * scale;
      if (kw >= 0.75) todo.push(k, at);
      at += kw;
    }
  }
  return rects;
}

// The graph is as tall as its rows, up to most of a window, and the reader
// may drag its box taller or shorter (flame.view, once dragged).
const flameRows = () => Math.min((flame.tree ? flame.tree.maxDepth : H.fMaxDepth) + 1, 1800);

function measureFlame() {
  const height = flameRows() * FLAME_ROW;
  const view = flame.dragged ? flame.dragged : Math.min(height, Math.max(FLAME_ROW * 8, Math.round(window.innerHeight * 0.45)));
  $('flame-scroll').style.height = `${view}px`;
  $('flame-space').style.height = `${height}px`;
  flame.view = view;
  flame.width = Math.max(1, $('flame-scroll').clientWidth);
  const canvas = $('flame'), ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(flame.width * ratio); canvas.height = Math.round(view * ratio);
  canvas.style.width = `${flame.width}px`; canvas.style.height = `${view}px`;
}

// The frames whose names hold the search text, and their share: a match
// under another counts once.
function searchMatches(tree) {
  const q = flame.search.toLowerCase(), matched = new Uint8Array(tree.size);
  let frames = 0, bytes = 0;
  if (!q) return { matched, frames, bytes };
  const inside = new Uint8Array(tree.size);
  for (let v = 1; v < tree.size; v++) {
    const p = tree.parent[v];
    inside[v] = inside[p];
    if (tree.tot[v] !== 0 && H.strings[tree.func[v]].toLowerCase().includes(q)) {
      matched[v] = 1; frames++;
      if (!inside[v]) bytes += tree.tot[v];
      inside[v] = 1;
    }
  }
  return { matched, frames, bytes };
}

function drawFlame() {
  weightsTo(view.t);
  const callers = callerTree(), tree = flame.tree = flame.inverted ? invertedTree() : callers;
  if (flame.marked && !flame.marked.inverted) flame.marked.node = nodeOfPath(callers, flame.marked.path);
  let zoom = nodeOfPath(tree, flame.zoom);
  if (zoom < 0 || !(tree.tot[zoom] > 0)) zoom = 0;
  flame.zoomNode = zoom;
  if ($('flame-space').style.height !== `${flameRows() * FLAME_ROW}px`) measureFlame();
  flame.rects = flameLayout(tree, zoom, flame.width);
  flame.markedNode = flame.marked && flame.marked.inverted === flame.inverted ? nodeOfPath(tree, flame.marked.path) : -1;
  const search = searchMatches(tree);
  flame.matched = search.matched;
  flame.found = { frames: search.frames, bytes: search.bytes };
  const held = view.selected >= 0 ? stateOf(view.selected, view.t) : null;
  const path = flame.onStack = new Set();
  if (held && held.stack >= 0) {
    if (!flame.inverted) for (let g = H.flameOf[held.stack]; g >= 0; g = H.fParent[g]) path.add(g);
    else {
      let v = 0;
      path.add(0);
      for (let g = H.flameOf[held.stack]; g > 0 && v >= 0; g = H.fParent[g]) {
        v = [...tree.kids(v)].find((k) => tree.func[k] === H.fFunc[g]) ?? -1;
        if (v >= 0) path.add(v);
      }
    }
  }
  $('flame-back').disabled = flame.zoom.length === 0;
  paintFlame();
  flameInfo();
}

// The laid out frames in the rows in view.
function paintFlame() {
  const canvas = $('flame'), ratio = window.devicePixelRatio || 1, top = flame.scrollTop || 0, tree = flame.tree;
  const width = flame.width, c = canvas.getContext('2d');
  c.setTransform(ratio, 0, 0, ratio, 0, 0);
  c.clearRect(0, 0, width, flame.view);
  c.setTransform(ratio, 0, 0, ratio, 0, -top * ratio);
  c.font = '11px monospace'; c.textBaseline = 'middle';
  const rects = flame.rects.filter((r) => r.y + FLAME_ROW > top && r.y < top + flame.view);
  if (!flame.rects.length) {
    c.fillStyle = '#595959';
    c.fillText(`no bytes ${weightOf(flame.weight).words()} at this step`, 6, top + FLAME_ROW / 2);
  }
  // One path per colour: the marked frame and what is under it, the
  // search's matches, the root, and the rest by name.
  const paths = FLAME_COLOURS.map(() => new Path2D()), marked = new Path2D(), root = new Path2D(), found = new Path2D();
  const markedInTree = (v) => flame.markedNode >= 0 && (v === flame.markedNode ||
    (!flame.inverted ? underFrame(flame.markedNode, v) : isUnder(tree, flame.markedNode, v)));
  for (const r of rects) {
    const to = markedInTree(r.g) ? marked : flame.matched[r.g] ? found : r.g === 0 ? root : paths[frameColour(tree, r.g)];
    to.rect(r.x, r.y, Math.max(r.w - 0.5, 0.5), FLAME_ROW - 1);
  }
  paths.forEach((path, k) => { c.fillStyle = FLAME_COLOURS[k]; c.fill(path); });
  c.fillStyle = '#bdbdbd'; c.fill(root);
  c.fillStyle = FLAME_MATCH; c.fill(found);
  c.fillStyle = FLAME_MARK; c.fill(marked);
  // The selected block's stack, outlined.
  c.strokeStyle = SELECTED; c.lineWidth = 2;
  for (const r of rects) if (flame.onStack.has(r.g)) c.strokeRect(r.x + 1, r.y + 1, Math.max(r.w - 2.5, 0.5), FLAME_ROW - 3);
  // A label only where it fits: whole, or cut to at least six characters.
  c.fillStyle = '#000000';
  for (const r of rects) {
    const fit = Math.floor((r.w - 6) / H.L.charWidth), name = nodeName(tree, r.g);
    if (name.length <= fit) c.fillText(name, r.x + 3, r.y + FLAME_ROW / 2);
    else if (fit >= 7) c.fillText(name.slice(0, fit - 1) + '\u2026', r.x + 3, r.y + FLAME_ROW / 2);
  }
}

function isUnder(tree, m, v) {
  for (; v >= 0; v = tree.parent[v]) if (v === m) return true;
  return false;
}

function flameAt(clientX, clientY) {
  const box = $('flame-space').getBoundingClientRect(), x = clientX - box.left, y = clientY - box.top;
  for (const r of flame.rects) if (y >= r.y && y < r.y + FLAME_ROW && x >= r.x && x < r.x + r.w) return r.g;
  return -1;
}

function frameWords(v) {
  const tree = flame.tree, share = tree.tot[0] ? tree.tot[v] / tree.tot[0] : 0;
  return `${nodeName(tree, v)} \u2014 ${bytesText(tree.tot[v])} ${weightOf(flame.weight).words()} in ` +
    `${plural(tree.count[v], 'block')} (${percent(share)} of all)`;
}

// The tooltip: the frame's figures and where it is in the source.
function frameTip(v) {
  const tree = flame.tree, where = v > 0 && tree.where(v) >= 0 ? H.strings[tree.where(v)] : '';
  return frameWords(v) + (where && where !== nodeName(tree, v) ? `\n${where}` : '') +
    (v > 0 ? '\nclick: zoom to it and mark its blocks in the map' : '');
}

function flameInfo() {
  const info = $('flame-info'), tree = flame.tree;
  const g = flame.hover >= 0 ? flame.hover : flame.markedNode;
  const q = flame.search;
  $('flame-found').textContent = q ? `${plural(flame.found.frames, 'frame')} match \u00b7 ${bytesText(flame.found.bytes)}, ` +
    `${percent(tree.tot[0] ? flame.found.bytes / tree.tot[0] : 0)} of the bytes ${weightOf(flame.weight).words()}` : '';
  info.className = g >= 0 ? '' : 'quiet';
  if (g < 0) {
    info.textContent = `${bytesText(tree.tot[0])} ${weightOf(flame.weight).words()} (bytes asked for, headers not counted). ` +
      'Click a frame to zoom to it and mark its blocks in the map.';
    return;
  }
  const marked = g === flame.markedNode && view.layout ? ` \u00b7 ${plural(view.layout.summary.marked, 'block')} in the map under it` : '';
  info.textContent = (g === flame.markedNode ? 'marked: ' : '') + frameWords(g) + marked;
}

// A click zooms to the frame and marks it; a click on the frame zoomed to,
// or on the top row, goes back out.
function clickFrame(v) {
  if (v < 0) return;
  const tree = flame.tree;
  if (v === 0 || v === flame.zoomNode) { flameBack(); return; }
  if (flame.zoomNode !== 0 && isUnder(tree, v, flame.zoomNode)) {
    // One of the zoomed frame's callers, above it: out to that one.
    flame.zoom = pathOf(tree, v);
    markPath(flame.zoom);
    return;
  }
  flame.history = flame.history || [];
  flame.history.push(flame.zoom);
  flame.zoom = pathOf(tree, v);
  markPath(flame.zoom);
}

function flameBack() {
  const back = flame.history && flame.history.length ? flame.history.pop() : [];
  flame.zoom = back;
  markPath(back.length ? back : null);
}

function flameReset() {
  flame.zoom = []; flame.history = []; markPath(null);
}

// ---- The chart -------------------------------------------------------------
// Bytes in use and mapped over the run, a point per pixel column: the most
// of each over the records the column covers, and the time of its last
// record. The timeline makes the points from its own records; serve sends
// them for the whole history (/chart), however much of it the page holds.

const CHART = { left: 62, right: 8, top: 4, bottom: 15 };
// The chart runs by time: each point covers the records after `first - 1`
// up to `last`, from time ns0 to ns (of its last record), with the most
// bytes in use and mapped over that time and the last of each.
const chart = { base: null, points: [], records: 0, endNs: 0 };

// A point per column of time, from the page's records; a column without a
// record has none, its level held from the one before.
function localPoints(columns) {
  const points = [], N = H.N, end = N > 0 ? H.ns[N] : 0;
  let t = 1;
  for (let x = 0; x < columns && t <= N; x++) {
    const hi = x + 1 === columns ? end : (x + 1) / columns * end;
    if (H.ns[t] > hi) continue;
    const first = t;
    // The level held as the column begins counts too.
    let inUse = H.inUse[t - 1], mapped = H.mapped[t - 1];
    for (; t <= N && H.ns[t] <= hi; t++) {
      if (H.inUse[t] > inUse) inUse = H.inUse[t];
      if (H.mapped[t] > mapped) mapped = H.mapped[t];
    }
    const last = t - 1;
    points.push({ first, last, ns0: x / columns * end, ns: H.ns[last], inUse, mapped,
      lastInUse: H.inUse[last], lastMapped: H.mapped[last] });
  }
  return points;
}

// serve's points hold equal numbers of records; each runs from the time
// of the one before.
async function servedPoints(columns) {
  const body = await getJSON(`/chart?from=1&to=${source.total}&width=${columns}`);
  let ns0 = 0;
  const points = body.points.map((p) => {
    const point = { first: p[0], last: p[1], ns0, ns: p[8], inUse: p[3], mapped: p[6], lastInUse: p[4], lastMapped: p[7] };
    ns0 = p[8];
    return point;
  });
  return { records: body.records, points };
}

// Round steps of bytes for the axis: 1, 2 or 5 times a power of 1024's unit.
function byteTicks(top, count) {
  const raw = top / count, unit = raw >= 1 << 30 ? 1 << 30 : raw >= 1 << 20 ? 1 << 20 : raw >= 1024 ? 1024 : 1;
  const scaled = raw / unit, pow = Math.pow(10, Math.floor(Math.log10(Math.max(scaled, 1e-9))));
  const step = [1, 2, 5, 10].map((m) => m * pow * unit).find((s) => s >= raw) || raw;
  const ticks = [];
  for (let v = step; v <= top; v += step) ticks.push(v);
  return ticks;
}

// Round steps of time, 1, 2 or 5 times a power of ten nanoseconds, about
// `count` of them up to `end`.
function timeTicks(end, count) {
  const raw = Math.max(1, end / count), pow = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw);
  const ticks = [];
  for (let v = 0; v <= end; v += step) ticks.push(v);
  return { step, ticks };
}

// A tick's time in the unit of its size, with the decimals its step needs.
function tickText(ns, step) {
  if (ns === 0) return '0 s';
  const [unit, name] = ns >= 1e9 ? [1e9, 's'] : ns >= 1e6 ? [1e6, 'ms'] : ns >= 1e3 ? [1e3, '\u00b5s'] : [1, 'ns'];
  const decimals = Math.max(0, Math.ceil(-Math.log10(step / unit) - 1e-9));
  return `${(ns / unit).toFixed(decimals)} ${name}`;
}

function plotBox() {
  const w = chart.cssW, h = chart.cssH;
  return { x0: CHART.left, x1: w - CHART.right, y0: CHART.top, y1: h - CHART.bottom };
}
const chartX = (box, ns) => box.x0 + (chart.endNs ? ns / chart.endNs : 0) * (box.x1 - box.x0);

// The point whose time holds `ns`: the first that ends at or after it.
function pointAtTime(ns) {
  const points = chart.points;
  let lo = 0, hi = points.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (points[mid].ns < ns) lo = mid + 1; else hi = mid;
  }
  return points[lo];
}

// The time of record T: as the page holds it, else in proportion within
// the chart's point that covers it.
function recordTime(T) {
  const t = T - H.first;
  if (T === 0) return 0;
  if (t >= 1 && t <= H.N) return H.ns[t];
  const p = chart.points.find((q) => q.last >= T);
  if (!p) return chart.endNs;
  return p.ns0 + (p.ns - p.ns0) * (T - p.first + 1) / (p.last - p.first + 1);
}

// The newest record at or before time `ns`: from the page's records where
// it holds them, else in proportion within the chart's point there.
function recordAtTime(ns) {
  const held = H.N > 0 && ns >= H.ns[1] && ns <= H.ns[H.N];
  if (held || (H.first === 0 && H.N > 0 && ns < H.ns[1])) {
    let lo = 0, hi = H.N;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (H.ns[mid] <= ns) lo = mid; else hi = mid - 1;
    }
    return H.first + lo;
  }
  const p = pointAtTime(ns);
  if (!p || ns <= p.ns0) return p ? p.first - 1 : 0;
  return Math.min(p.last, p.first - 1 + Math.floor((ns - p.ns0) / Math.max(1, p.ns - p.ns0) * (p.last - p.first + 1)));
}

// The curves and axes are drawn once per size and per new data; a step only
// moves the cursor.
function paintChartBase() {
  const ratio = window.devicePixelRatio || 1, w = chart.cssW, h = chart.cssH;
  const base = document.createElement('canvas');
  base.width = Math.round(w * ratio); base.height = Math.round(h * ratio);
  const c = base.getContext('2d');
  c.scale(ratio, ratio);
  c.fillStyle = '#ffffff'; c.fillRect(0, 0, w, h);
  const box = plotBox(), points = chart.points;
  let peak = 0, peakInUse = 0;
  for (const p of points) { peak = Math.max(peak, p.mapped); peakInUse = Math.max(peakInUse, p.inUse); }
  const top = peak || 1, yOf = (v) => box.y1 - v / top * (box.y1 - box.y0);
  for (const [key, last, colour] of [['mapped', 'lastMapped', CHART_MAPPED], ['inUse', 'lastInUse', CHART_IN_USE]]) {
    c.fillStyle = colour;
    let before = null;
    for (const p of points) {
      const x0 = chartX(box, p.ns0), x1 = Math.max(x0 + 1, chartX(box, p.ns)), y = yOf(p[key]);
      // Between records the level holds.
      if (before && p.ns0 > before.ns) {
        const from = chartX(box, before.ns), held = yOf(before[last]);
        c.fillRect(from, held, x0 - from, box.y1 - held);
      }
      c.fillRect(x0, y, x1 - x0, box.y1 - y);
      before = p;
    }
  }
  c.strokeStyle = '#595959'; c.lineWidth = 1; c.fillStyle = '#333333'; c.font = '10px system-ui, sans-serif';
  c.beginPath(); c.moveTo(box.x0 - 0.5, box.y0); c.lineTo(box.x0 - 0.5, box.y1 + 0.5); c.lineTo(box.x1, box.y1 + 0.5); c.stroke();
  c.textAlign = 'right'; c.textBaseline = 'middle';
  for (const v of byteTicks(top, 3)) {
    const y = Math.round(yOf(v)) + 0.5;
    c.fillText(bytesText(v), box.x0 - 4, y);
    c.strokeStyle = '#e0e0e0'; c.beginPath(); c.moveTo(box.x0, y); c.lineTo(box.x1, y); c.stroke();
  }
  // The time axis, in round steps of time.
  c.textBaseline = 'top';
  const { step, ticks } = timeTicks(chart.endNs, Math.max(2, Math.floor((box.x1 - box.x0) / 110)));
  for (const v of points.length ? ticks : []) {
    const x = chartX(box, v);
    c.fillStyle = '#595959'; c.fillRect(Math.round(x), box.y1, 1, 3);
    c.fillStyle = '#333333';
    c.textAlign = v === 0 ? 'left' : x > box.x1 - 30 ? 'right' : 'center';
    c.fillText(tickText(v, step), x, box.y1 + 3);
  }
  chart.base = base;
  $('chart-peak').textContent = points.length ? `peaks ${bytesText(peakInUse)} in use, ${bytesText(peak)} mapped` : '';
}

function drawChart() {
  const canvas = $('chart'), ratio = window.devicePixelRatio || 1;
  if (!chart.base) {
    const box = canvas.getBoundingClientRect();
    chart.cssW = Math.max(1, Math.round(box.width)); chart.cssH = Math.max(1, Math.round(box.height));
    paintChartBase();
  }
  const w = chart.base.width, h = chart.base.height;
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const c = canvas.getContext('2d');
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.drawImage(chart.base, 0, 0);
  c.scale(ratio, ratio);
  const box = plotBox(), x = chartX(box, recordTime(H.first + view.t));
  c.fillStyle = MARK; c.fillRect(Math.round(x) - 1, box.y0, 2, box.y1 - box.y0);
}

// New points: at the page's width, from the page's records or serve's.
async function loadChart() {
  const columns = Math.max(1, Math.round($('chart').getBoundingClientRect().width - CHART.left - CHART.right));
  if (source.served) {
    const got = await servedPoints(columns);
    chart.points = got.points; chart.records = got.records;
  } else {
    chart.points = localPoints(columns); chart.records = H.N;
  }
  const points = chart.points;
  chart.endNs = points.length ? points[points.length - 1].ns : 0;
  api.chartRecords = points.length ? points[points.length - 1].last : 0;
  chart.base = null;
  if (view.layout) drawChart();
}

// The time under a point of the chart, the record then and the chart's
// point there.
function chartAt(event) {
  const rect = $('chart').getBoundingClientRect(), box = plotBox();
  const share = Math.min(1, Math.max(0, (event.clientX - rect.left - box.x0) / (box.x1 - box.x0)));
  const ns = share * chart.endNs, record = recordAtTime(ns);
  return { ns, record, point: chart.points.length ? pointAtTime(ns) : null };
}

function chartTip(event) {
  const { record, point } = chartAt(event), tip = $('tip');
  if (!point) { tip.hidden = true; return; }
  const t = record - H.first, known = t >= 0 && t <= H.N;
  const time = timeText(recordTime(record));
  const figures = known ? `${bytesText(H.inUse[t])} in use, ${bytesText(H.mapped[t])} mapped`
    : `up to ${bytesText(point.inUse)} in use, ${bytesText(point.mapped)} mapped (records ${fmt(point.first)}\u2013${fmt(point.last)})`;
  tip.textContent = `record ${fmt(record)} \u00b7 ${time}\n${figures}\nclick to go there`;
  tip.hidden = false;
  tip.style.left = `${Math.min(event.clientX + 14, window.innerWidth - 330)}px`; tip.style.top = `${event.clientY + 14}px`;
}

// ---- Stepping --------------------------------------------------------------

// Where in the map the record's change is: the first block it touched, or
// the region it mapped or unmapped; null when it changed nothing.
function focusOf(lay) {
  const rec = lay.rec;
  if (!rec) return null;
  const L = H.L;
  for (let k = 0; k < rec.touched; k++) {
    const s = rec.slot[k], band = lay.bands.find((b) => b.region === H.slotReg[s] && !b.ghost);
    if (band) {
      const top = lay.g.rowTop(band.y + L.captionHeight, H.slotOff[s]);
      return { top, bottom: top + L.rowHeight };
    }
  }
  const band = lay.bands.find((b) => b.ghost);
  return band ? { top: band.y, bottom: band.y + L.captionHeight + L.rowHeight } : null;
}

// Where the page is to scroll so that the change shows below the controls:
// where it is, when the change shows already.
function followed(lay, now) {
  const focus = focusOf(lay);
  if (!focus || !$('follow').checked) return now;
  const { svgTop, covered, screen } = view.place, seen = screen - covered, k = view.scale;
  const top = svgTop + focus.top * k, bottom = svgTop + focus.bottom * k;
  if (top >= now + covered && bottom <= now + screen) return now;
  return Math.max(0, Math.min(top - covered - seen / 3, svgTop + lay.height * k - screen));
}

// The flame graph's box, then the map's place in the page, the height the
// controls cover and the window's: fixed while the window keeps its size.
function measure() {
  const covered = $('top').offsetHeight, side = $('side');
  side.style.top = `${covered}px`;
  side.style.maxHeight = `${window.innerHeight - covered}px`;
  measureFlame();
  const room = $('map-box').clientWidth - OVERVIEW_WIDTH - 4;
  view.scale = Math.min(1, Math.max(0.25, room / (H.L.margin * 2 + H.L.rowWidth)));
  view.place = { svgTop: $('map').getBoundingClientRect().top + window.scrollY, covered, screen: window.innerHeight };
  const box = $('map-box').getBoundingClientRect(), strip = $('overview');
  strip.style.left = `${box.right - OVERVIEW_WIDTH}px`; strip.style.top = `${covered}px`;
  strip.style.height = `${window.innerHeight - covered}px`; strip.style.width = `${OVERVIEW_WIDTH}px`;
}

// ---- The overview --------------------------------------------------------
// A strip beside the map that holds the whole list, each region as tall as
// its rows (so to scale: rows hold the same bytes everywhere), the regions
// the record touched in the colour of a touch, and the part of the map in
// the window outlined. A click there scrolls the map to it.

const OVERVIEW_WIDTH = 18;

function paintOverview() {
  const lay = view.layout, strip = $('overview');
  if (!lay) return;
  const ratio = window.devicePixelRatio || 1, w = OVERVIEW_WIDTH, h = Math.max(1, window.innerHeight - view.place.covered);
  if (strip.width !== Math.round(w * ratio) || strip.height !== Math.round(h * ratio)) {
    strip.width = Math.round(w * ratio); strip.height = Math.round(h * ratio);
  }
  const c = strip.getContext('2d');
  c.setTransform(ratio, 0, 0, ratio, 0, 0);
  c.fillStyle = '#f2f2f2'; c.fillRect(0, 0, w, h);
  const scale = h / Math.max(1, lay.height);
  const touched = new Set();
  if (lay.rec) for (let k = 0; k < lay.rec.touched; k++) touched.add(H.slotReg[lay.rec.slot[k]]);
  lay.bands.forEach((band, k) => {
    const y = band.y * scale, hh = Math.max(1, lay.g.height(H.regLen[band.region]) * scale - (scale > 0.05 ? 1 : 0));
    c.fillStyle = touched.has(band.region) || band.ghost ? MARK : k % 2 ? PALETTE.used : '#56B4E9';
    c.fillRect(3, y, w - 6, hh);
  });
  const top = (window.scrollY - view.place.svgTop + view.place.covered) / view.scale;
  const shown = (window.innerHeight - view.place.covered) / view.scale;
  c.strokeStyle = '#000000'; c.lineWidth = 2;
  c.strokeRect(1, Math.max(1, top * scale), w - 2, Math.max(4, shown * scale));
}

function overviewClick(e) {
  const lay = view.layout;
  if (!lay) return;
  const box = $('overview').getBoundingClientRect(), share = (e.clientY - box.top) / box.height;
  const y = share * lay.height * view.scale + view.place.svgTop - view.place.covered - (window.innerHeight - view.place.covered) / 2;
  window.scrollTo(0, Math.max(0, y));
}

// The step t of the records the page holds (0 to H.N): the list after
// record H.first + t of the history.
function show(t, { scroll = true } = {}) {
  const begun = performance.now();
  t = Math.max(0, Math.min(H.N, Math.round(Number(t)) || 0));
  // Read before anything is written: reading it after would lay the page
  // out again.
  const scrolled = window.scrollY;
  view.t = t;
  view.layout = layoutStep(t);
  // The heading stands above the map: when it changes, the map may move.
  const head = view.layout.head.join('\n');
  if (head !== view.head) {
    $('map-head').innerHTML = head;
    view.head = head;
    view.place.svgTop = $('map').getBoundingClientRect().top + scrolled;
  }
  const svg = $('map'), width = H.L.margin * 2 + H.L.rowWidth;
  svg.setAttribute('width', width * view.scale);
  svg.setAttribute('height', view.layout.height * view.scale);
  svg.setAttribute('viewBox', `0 0 ${width} ${view.layout.height}`);
  // Drawn for the place the page scrolls to, and scrolled after: the one
  // layout that scrolling needs is the one the new map needs anyway.
  const to = scroll ? followed(view.layout, scrolled) : scrolled;
  draw(view.place.svgTop - to);
  if (to !== scrolled) window.scrollTo(0, to);
  showRecord(view.layout);
  showLife();
  const flameBegun = performance.now();
  drawFlame();
  api.lastFlameMs = performance.now() - flameBegun;
  $('slider').value = H.first + t;
  $('position').textContent = `${fmt(H.first + t)} of ${fmt(H.total)}`;
  if (document.activeElement !== $('goto')) $('goto').value = '';
  drawChart();
  api.steps++;
  api.lastStepMs = performance.now() - begun;
}

// ---- Where the records come from ---------------------------------------
// The timeline holds them all in the page. serve sends them in stretches
// (/window?at=N): a small history whole, a larger one as the records around
// the step asked for, each fetched when a step leaves the one held.

const source = { served: false, total: 0, wanted: -1, loading: null, ended: false };
const api = { ready: false, steps: 0, chartRecords: 0, error: null, served: false, fetched: [] };
// The sections of the page's data in the order serve writes them.
const PAGE_SECTIONS = ['regions', 'slots', 'snapshot', 'records', 'addresses', 'frames', 'nodes', 'callers'];

async function getJSON(path) {
  const r = await fetch(path, { cache: 'no-store' });
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || r.statusText);
  return body;
}

// The stretch around record T: its description, a newline, its bytes. A
// page that holds the history whole asks for what is new since its body,
// which serve sends when it still has that body (serve_newest.h).
async function getStretch(T) {
  const since = H.meta && H.first === 0 ? `&have=${H.N}&check=${H.meta.check}` : '';
  const r = await fetch(`/window?at=${T}${since}`, { cache: 'no-store' });
  if (!r.ok) {
    const body = await r.json().catch(() => ({}));
    throw new Error(body.error || r.statusText);
  }
  const all = new Uint8Array(await r.arrayBuffer()), cut = all.indexOf(10);
  if (cut < 0) throw new DataError('serve sent a stretch with no description.');
  let meta;
  try { meta = JSON.parse(new TextDecoder().decode(all.subarray(0, cut))); } catch (e) {
    throw new DataError(`serve's description of the stretch is not valid JSON (${e.message}).`);
  }
  const data = all.subarray(cut + 1);
  // The last few answers, for whoever watches what the page fetches.
  if (api.fetched.length === 64) api.fetched.shift();
  api.fetched.push({ at: T, bytes: all.length, records: meta.records, delta: !!meta.delta,
    recordBytes: meta.sections.records[1], recordBytesKept: meta.delta ? meta.delta.keep[3] : 0 });
  return meta.delta ? withHeld(meta, data) : { meta, data };
}

// A body sent as what it adds to the one the page holds: per section, the
// bytes it shares with it and then those sent; the strings as runs of
// those it holds ([first, count]) among new ones.
function withHeld(meta, added) {
  if (!H.meta || meta.delta.base !== H.meta.check) throw new DataError('serve sent records after a body the page does not hold.');
  const bytes = new Uint8Array(meta.bytes);
  let from = 0;
  PAGE_SECTIONS.forEach((name, i) => {
    const [at, length] = meta.sections[name], keep = meta.delta.keep[i], held = H.meta.sections[name];
    if (!(keep <= length && keep <= held[1] && from + length - keep <= added.length))
      throw new DataError(`serve's new ${name} do not follow those the page holds.`);
    bytes.set(H.bytes.subarray(held[0], held[0] + keep), at);
    bytes.set(added.subarray(from, from + length - keep), at + keep);
    from += length - keep;
  });
  if (from !== added.length) throw new DataError('serve sent more records than it describes.');
  const strings = [];
  for (const s of meta.strings) {
    if (typeof s === 'string') { strings.push(s); continue; }
    if (!(s[0] + s[1] <= H.strings.length)) throw new DataError('serve names strings the page does not hold.');
    for (let k = s[0]; k < s[0] + s[1]; k++) strings.push(H.strings[k]);
  }
  return { meta: { ...meta, strings }, data: bytes };
}

// Whether record T's step is among those the page holds; a stretch's step 0
// is the list before its first record, which a step to it shows from the
// stretch before.
const holds = (T) => T === H.first ? H.first === 0 : T > H.first && T <= H.first + H.N;

// Takes a stretch of records as the page's own.
function adopt(body) {
  const same = H.meta && body.meta.first === H.first;
  load({ meta: body.meta, data: body.data });
  H.total = Math.max(H.total, source.total);
  flameInit();
  setWeight(flame.weight);
  // A block is known by its place among the stretch's blocks.
  if (!same) view.selected = -1;
}

// Fetches the stretch around record T; while one is on its way, the newest
// step asked for wins.
function fetchStretch(T) {
  source.wanted = T;
  if (source.loading) return source.loading;
  source.loading = (async () => {
    for (;;) {
      const want = source.wanted;
      adopt(await getStretch(want));
      if (source.wanted === want || holds(source.wanted)) return;
    }
  })().finally(() => { source.loading = null; });
  return source.loading;
}

// Goes to the list after record T of the history: at once when the page
// holds it, else once serve has sent its stretch.
async function go(T, options) {
  T = Math.max(0, Math.min(H.total, Math.round(Number(T)) || 0));
  if (holds(T) && !source.loading) { show(T - H.first, options); return T; }
  try {
    await fetchStretch(T);
    const now = source.wanted;
    if (holds(now)) show(now - H.first, options);
    showProblem(null);
  } catch (e) {
    showProblem(`record ${fmt(T)}: ${e.message}`);
  }
  return H.first + view.t;
}

function showProblem(text) {
  api.error = text;
  $('problem').textContent = text || '';
  $('problem').hidden = !text;
}

// How far serve's reading is, and whether the history still grows: polled
// until it is read whole and not followed, or the program has ended.
async function poll() {
  let s;
  try { s = await getJSON('/status'); } catch (e) {
    showProblem(`the server does not answer: ${e.message}`);
    return setTimeout(poll, 1000);
  }
  api.status = s;
  if (s.failed) { showProblem(s.error); $('reading').textContent = ''; return; }
  const grew = s.records !== source.total;
  source.total = s.records;
  if (H.meta) H.total = Math.max(H.total, s.records);
  $('slider').max = source.total;
  if (grew) await loadChart().catch((e) => showProblem(e.message));
  if (grew && $('newest').checked) await go(source.total, { scroll: true });
  else if (grew && H.meta) $('position').textContent = `${fmt(H.first + view.t)} of ${fmt(H.total)}`;
  source.ended = s.ended === true || (s.following && endsInExit());
  const reading = $('reading');
  if (!s.done && !s.following) {
    reading.textContent = `reading: ${fmt(s.records)} records, ${(s.bytes / 1e6).toFixed(1)} of ${(s.file_bytes / 1e6).toFixed(1)} MB`;
  } else if (s.following) {
    reading.textContent = source.ended ? `the program has ended: ${fmt(s.records)} records` : `following: ${fmt(s.records)} records`;
  } else reading.textContent = '';
  api.ended = source.ended;
  if (!source.ended && (s.following || !s.done)) setTimeout(poll, s.following ? 300 : 200);
}

// Whether the history's last record, held by the page, is the process's exit.
function endsInExit() {
  return H.meta && H.first + H.N === source.total && H.N > 0 && recordAt(H.N).call === C.exit;
}

// The keys, shown by ? and hidden by ? or Escape.
function toggleKeys(show = $('keys').hidden) { $('keys').hidden = !show; }

function describeHistory() {
  const m = H.meta;
  $('about').textContent = ` ${m.program} \u00b7 pid ${m.pid}` +
    (m.snapshot && m.first === 0 ? ` \u00b7 child of ${m.ppid}, from its snapshot` : '') +
    ` \u00b7 ${plural(H.total, 'record')} \u00b7 started ${m.start}`;
  document.title = `Timeline: ${m.program.split('/').pop()} (${m.pid})`;
}

function weightButtons() {
  const box = $('flame-weights');
  for (const w of WEIGHTS) {
    const label = document.createElement('label'), input = document.createElement('input');
    input.type = 'radio'; input.name = 'weight'; input.value = w.key; input.checked = w.key === flame.weight;
    label.append(input, ` ${w.label}`);
    box.append(label);
    input.addEventListener('change', () => { setWeight(input.value); drawFlame(); });
  }
}

function listen() {
  const buttons = { first: () => 0, last: () => H.total, back: () => H.first + view.t - 1, forward: () => H.first + view.t + 1,
    'back-far': () => H.first + view.t - 100, 'forward-far': () => H.first + view.t + 100 };
  for (const [id, to] of Object.entries(buttons)) $(id).addEventListener('click', () => pick(to()));
  $('slider').addEventListener('input', () => pick($('slider').value));
  $('chart-box').addEventListener('click', (e) => pick(chartAt(e).record));
  $('chart-box').addEventListener('mousemove', chartTip);
  $('chart-box').addEventListener('mouseleave', () => { $('tip').hidden = true; });
  $('map').addEventListener('click', (e) => {
    const g = e.target.closest('g.block');
    if (!g) return;
    view.selected = Number(g.dataset.slot);
    show(view.t, { scroll: false });
  });
  $('map-canvas').addEventListener('click', (e) => {
    const hit = blockAt(e.clientX, e.clientY);
    if (!hit) return;
    view.selected = hit.block.slot;
    show(view.t, { scroll: false });
  });
  $('map-canvas').addEventListener('mousemove', (e) => {
    const hit = blockAt(e.clientX, e.clientY), tip = $('tip');
    tip.hidden = !hit;
    if (!hit) return;
    tip.textContent = tooltipText(hit.region, hit.block);
    tip.style.left = `${e.clientX + 14}px`; tip.style.top = `${e.clientY + 14}px`;
  });
  $('map-canvas').addEventListener('mouseleave', () => { $('tip').hidden = true; });
  flameListeners();
  document.addEventListener('click', (e) => {
    const b = e.target.closest('button.jump');
    if (b) pick(b.dataset.record);
  });
  $('goto').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); pick($('goto').value); $('goto').blur(); }
    else if (e.key === 'Escape') { $('goto').value = ''; $('goto').blur(); }
  });
  $('newest').addEventListener('change', (e) => { if (e.target.checked) go(source.total); });
  $('keys-close').addEventListener('click', () => toggleKeys(false));
  $('overview').addEventListener('click', overviewClick);
  $('zoom-in').addEventListener('click', () => zoomMap(-1));
  $('zoom-out').addEventListener('click', () => zoomMap(1));
  $('zoom-fit').addEventListener('click', () => zoomMap(0));
  document.addEventListener('keydown', onKey);
  window.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('resize', () => { measure(); loadChart().catch(() => {}); show(view.t, { scroll: false }); });
}

function onKey(e) {
  if (e.target === $('goto') || e.target === $('flame-search') || e.ctrlKey || e.metaKey || e.altKey) return;
  const far = e.shiftKey ? 100 : 1, T = H.first + view.t;
  const keys = { ArrowLeft: () => T - far, ArrowRight: () => T + far, Home: () => 0, End: () => H.total };
  if (keys[e.key]) { e.preventDefault(); pick(keys[e.key]()); return; }
  if (e.key === '?') { e.preventDefault(); toggleKeys(); return; }
  if (e.key === '/') { e.preventDefault(); $('flame-search').focus(); return; }
  if (e.key === 'i') { e.preventDefault(); $('flame-inverted').click(); return; }
  if (e.key === '+' || e.key === '=') { e.preventDefault(); zoomMap(-1); return; }
  if (e.key === '-') { e.preventDefault(); zoomMap(1); return; }
  if (/^[0-9]$/.test(e.key)) { e.preventDefault(); $('goto').value += e.key; return; }
  if (e.key === 'Backspace' && $('goto').value) { e.preventDefault(); $('goto').value = $('goto').value.slice(0, -1); return; }
  if (e.key === 'Enter' && $('goto').value) { e.preventDefault(); pick($('goto').value); $('goto').value = ''; return; }
  if (e.key === 'Escape') {
    $('goto').value = '';
    if (!$('keys').hidden) { toggleKeys(false); return; }
    if (view.selected >= 0 || flame.marked || flame.zoom.length) { view.selected = -1; flameReset(); show(view.t, { scroll: false }); }
  }
}

function flameListeners() {
  $('flame').addEventListener('click', (e) => { clickFrame(flameAt(e.clientX, e.clientY)); show(view.t, { scroll: false }); });
  $('flame').addEventListener('mousemove', (e) => {
    const g = flameAt(e.clientX, e.clientY), tip = $('tip');
    tip.hidden = g < 0;
    if (g >= 0) {
      tip.textContent = frameTip(g);
      tip.style.left = `${Math.min(e.clientX + 14, window.innerWidth - 420)}px`; tip.style.top = `${e.clientY + 14}px`;
    }
    if (g === flame.hover) return;
    flame.hover = g;
    flameInfo();
  });
  $('flame').addEventListener('mouseleave', () => { flame.hover = -1; $('tip').hidden = true; flameInfo(); });
  $('flame-scroll').addEventListener('scroll', () => {
    flame.scrollTop = $('flame-scroll').scrollTop;
    if (flame.pending) return;
    flame.pending = true;
    requestAnimationFrame(() => { flame.pending = false; paintFlame(); });
  }, { passive: true });
  // The box dragged taller or shorter by its corner.
  new ResizeObserver(() => {
    const h = $('flame-scroll').clientHeight;
    if (!flame.view || Math.abs(h - flame.view) < 2) return;
    flame.dragged = h;
    measureFlame();
    paintFlame();
  }).observe($('flame-scroll'));
  $('flame-back').addEventListener('click', () => { flameBack(); show(view.t, { scroll: false }); });
  $('flame-reset').addEventListener('click', () => { flameReset(); show(view.t, { scroll: false }); });
  $('flame-inverted').addEventListener('change', (e) => {
    flame.inverted = e.target.checked; flame.zoom = []; flame.history = [];
    if (flame.marked && flame.marked.inverted !== flame.inverted) flame.marked = null;
    flame.scrollTop = 0; $('flame-scroll').scrollTop = 0;
    show(view.t, { scroll: false });
  });
  $('flame-search').addEventListener('input', (e) => { flame.search = e.target.value; drawFlame(); });
  $('flame-search').addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.target.value = ''; flame.search = ''; e.target.blur(); drawFlame(); } });
}

// A step the reader takes away from the newest record lets "stay on the
// newest" go.
function pick(T) {
  if (source.served && Number(T) < source.total) $('newest').checked = false;
  return go(T);
}

function exposeApi() {
  // Getters and setters as they are, not their values now.
  Object.defineProperties(api, Object.getOwnPropertyDescriptors({ go: pick, times: H.times,
    get step() { return H.first + view.t; }, get records() { return H.total; }, get first() { return H.first; },
    get held() { return H.N; },
    get callers() { return { nodes: H.nodeCount - 1, frames: H.meta.frameCount, flameNodes: H.flameCount - 1,
      bytes: ['addresses', 'frames', 'nodes', 'callers'].reduce((n, name) => n + H.meta.sections[name][1], 0) }; },
    figures: (T) => holds(T) ? { inUse: H.inUse[T - H.first], mapped: H.mapped[T - H.first] } : null,
    set svgBlocks(n) { SVG_BLOCKS = n; show(view.t, { scroll: false }); },
    // The map's zoom: steps from 4096 bytes a row, each halving (<0) or
    // doubling (>0) it.
    zoom(step) { zoomMap(step - view.zoom); return view.bpr; },
    // Where the first row of the block with this header is drawn, in the
    // window's coordinates, however it is drawn.
    blockBox(header) {
      const lay = view.layout, L = H.L, box = $('map').getBoundingClientRect();
      for (const band of lay.bands) {
        if (band.ghost) continue;
        const b = blocksOf(band).find((b) => regionAddress(band.region, b.offset) === header);
        const k = view.scale;
        if (b) return { x: box.left + lay.g.column(b.offset) / 8 * k, y: box.top + lay.g.rowTop(band.y + L.captionHeight, b.offset) * k,
          width: Math.min(b.size, view.bpr - b.offset % view.bpr) * ppb() * k, height: L.rowHeight * k };
      }
      return null;
    },
    select(slot) { view.selected = slot; show(view.t, { scroll: false }); },
    // The block with this header at the step selected, as a click on it
    // selects it, wherever it is drawn; false when the list has none there.
    selectBlock(header) {
      for (const band of view.layout.bands) {
        const b = band.ghost ? null : blocksOf(band).find((b) => regionAddress(band.region, b.offset) === header);
        if (b) { view.selected = b.slot; show(view.t, { scroll: false }); return true; }
      }
      return false;
    },
    // The blocks a stretch starts with that a record before it placed.
    heldBefore: () => [...H.placedBy].map(([s, p]) => ({ header: slotAddress(s), record: p.record })),
    // The frames the flame graph draws: each with its path of names from the
    // top row, its weight and blocks and its box in the window's coordinates.
    flame() {
      const box = $('flame-space').getBoundingClientRect(), tree = flame.tree;
      return flame.rects.map((r) => ({ path: pathOf(tree, r.g).map((f) => H.strings[f]).join(';'), bytes: tree.tot[r.g],
        blocks: tree.count[r.g], x: box.left + r.x, y: box.top + r.y, width: r.w, height: FLAME_ROW,
        marked: flame.markedNode === r.g, onStack: flame.onStack.has(r.g), matched: !!flame.matched[r.g],
        label: r.w - 6 >= nodeName(tree, r.g).length * H.L.charWidth }));
    },
    flameView: () => ({ inverted: flame.inverted, zoom: flame.zoom.map((f) => H.strings[f]).join(';'),
      found: { ...flame.found }, total: flame.tree.tot[0] }),
    // The chart's points: per column the records it covers, the most bytes
    // in use and mapped over them, the time of the last.
    chart: () => chart.points.map((p) => ({ ...p })),
    // The chart's plot, inside its axes, in the window's coordinates.
    chartPlot() {
      const rect = $('chart').getBoundingClientRect(), box = plotBox();
      return { x: rect.left + box.x0, y: rect.top + box.y0, width: box.x1 - box.x0, height: box.y1 - box.y0 };
    },
    get weight() { return flame.weight; } }));
}

// Opens on the newest record: the end of a finished history, where most is
// live, or the newest of one still growing.
async function start() {
  window.timeline = api;
  const inside = embedded();
  source.served = !inside && /^https?:$/.test(location.protocol);
  api.served = source.served;
  if (!inside && !source.served)
    throw new DataError('the page holds no history data. Make it with "map-view timeline HISTORY > page.html".');
  weightButtons();
  if (inside) {
    load(inside);
    source.total = H.total;
  } else {
    $('newest-box').hidden = false;
    let s;
    for (;;) {
      s = await getJSON('/status');
      if (s.failed) throw new Error(s.error);
      if (s.header && (s.records > 0 || s.done)) break;
      $('reading').textContent = 'reading the history\u2026';
      await new Promise((r) => setTimeout(r, 100));
    }
    source.total = s.records;
    $('newest').checked = !!s.following;
    adopt(await getStretch(s.records));
  }
  if (!H.flameCount || !flame.self) flameInit();
  setWeight(flame.weight);
  describeHistory();
  $('slider').max = H.total;
  exposeApi();
  listen();
  measure();
  await loadChart();
  show(H.N);
  api.ready = true;
  api.openMs = performance.now();
  if (source.served) poll();
}

start().catch((e) => {
  fail(e instanceof DataError ? `The page's embedded history cannot be read: ${e.message}`
    : `The page failed while reading its history: ${e && e.message ? e.message : e}`);
});
})();
