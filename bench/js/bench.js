'use strict';
// Warm reads through kivo-fs against the same reads of local disk, measured in one run: each
// operation through kivo-fs, through fs.promises (the asynchronous anchor: one hop to libuv's
// pool, as kivo-fs makes one to its runtime) and through the synchronous call (the floor that a
// thread hop cannot reach; the difference shows what the hop costs).
//
// A repetition of a row runs each side's calls in ten slices, the sides alternating slice by
// slice, so that a burst of load on a shared machine lands on all of them alike; a row's sample
// of a side is its time (or CPU) per call over the repetition. Every row is repeated at least
// KIVO_BENCH_REPS times (default 5), and again while the spread of its ratios is over 20 % of
// their median, up to KIVO_BENCH_MAX_REPS (default three times the least); a row that ends wider
// is marked "unsettled". The spread is the middle half (interquartile range) of the
// per-repetition ratios over their median: more repetitions estimate it better, while the
// lowest-highest range, printed beside it, only widens. A row prints the median of each side and
// the median of the per-repetition ratios kivo-fs / fs.promises and kivo-fs / synchronous. Lower
// is better. The machine's load and the CPUs this process may use are printed before and after
// the table; pin the process to compare runs (e.g. `taskset -c 2-5 node bench/js/bench.js`).
//
// On a loaded machine the widest row has been readdir of 1,000 entries: each call takes about
// half a millisecond on the main thread and on a worker on either side, and a few calls in a
// thousand wait tens to hundreds of milliseconds for a CPU; those few carry up to 40 % of a
// sample's time and fall on one side or the other. Collection takes 1 to 5 % of it, the first
// repetition is no slower than the rest, and neither side looks at an entry beyond its name
// (kivo-fs serves the cached listing, fs.promises one getdents pass). Slices and repetitions
// spread those waits over both sides.
//
// Rows: time per operation (sequential: one call after the other; concurrent: 64 in flight); CPU
// per operation (process.cpuUsage(), user + system of every thread, over sequential calls); the
// CPU an idle instance burns, in percent of one core (no anchor: the process would burn the same
// without kivo-fs).
const path = require('node:path');
const os = require('node:os');
const fsp = require('node:fs/promises');
const fs = require('node:fs');
// KIVO_MODULE: another build of the module (say, one to compare with).
const { KivoFileSystem } = process.env.KIVO_MODULE ? require(process.env.KIVO_MODULE) : require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const REPS = Math.max(1, Number(process.env.KIVO_BENCH_REPS || 5));
const MAX_REPS = Math.max(REPS, Number(process.env.KIVO_BENCH_MAX_REPS || 3 * REPS));
const SLICES = 10;
// A row is settled when the middle half of its ratios lies within this share of their median.
const SETTLED = 0.2;
// Scales every row's operation count (e.g. 0.1 for a quick look).
const SCALE = Number(process.env.KIVO_BENCH_SCALE || 1);
const CONCURRENCY = 64;
const IDLE_MS = Number(process.env.KIVO_BENCH_IDLE_MS || 1000);
const DIR_ENTRIES = 1000;
const SIDES = ['kivo', 'promises', 'sync'];

// `bytes` of ASCII text in lines of 64.
function asciiText(bytes) {
  const line = 'the quick brown fox jumps over the lazy dog 0123456789 abcdefgh\n';
  return line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes);
}

// About `bytes` of text in which 30 % of the characters take two to four bytes.
function multiByteText(bytes) {
  const wide = ['é', 'ü', 'ж', '€', '中', '😀'];
  let out = '';
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const c = i % 10 < 3 ? wide[i % wide.length] : String.fromCharCode(97 + (i % 26));
    out += c;
    size += Buffer.byteLength(c);
  }
  return out;
}

const FILES = {
  'one-kib.txt': 'x'.repeat(1023) + '\n',
  'ascii-64k.txt': asciiText(64 << 10),
  'multi-64k.txt': multiByteText(64 << 10),
  'ascii-1m.txt': asciiText(1 << 20),
  'multi-1m.txt': multiByteText(1 << 20),
};

// `rounds` calls of op, one after another: nanoseconds of wall time and of CPU per call.
async function sequential(op, rounds) {
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) await op();
  const ns = Number(process.hrtime.bigint() - start) / rounds;
  const used = process.cpuUsage(cpu);
  return { ns, cpuNs: ((used.user + used.system) * 1000) / rounds };
}

// `rounds` calls of op with `CONCURRENCY` in flight at all times.
async function concurrent(op, rounds) {
  let left = rounds;
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CONCURRENCY }, async () => {
    while (left-- > 0) await op();
  }));
  const ns = Number(process.hrtime.bigint() - start) / rounds;
  const used = process.cpuUsage(cpu);
  return { ns, cpuNs: ((used.user + used.system) * 1000) / rounds };
}

// `rounds` synchronous calls.
function synchronous(op, rounds) {
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) op();
  const ns = Number(process.hrtime.bigint() - start) / rounds;
  const used = process.cpuUsage(cpu);
  return { ns, cpuNs: ((used.user + used.system) * 1000) / rounds };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// The value below which a share `q` of the sorted `s` lies, interpolated between neighbours.
function quantile(s, q) {
  const at = (s.length - 1) * q;
  const lo = Math.floor(at);
  return lo + 1 < s.length ? s[lo] + (s[lo + 1] - s[lo]) * (at - lo) : s[lo];
}

// The interquartile range of xs over their median.
function spread(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return (quantile(s, 0.75) - quantile(s, 0.25)) / median(s);
}

const ratiosOf = (kivo, anchor) => kivo.map((k, i) => k / anchor[i]);

// The wider spread of a row's ratios to its anchors.
function rowSpread(row) {
  const s = row.samples;
  const anchors = ['promises', 'sync'].filter((a) => s[a].length);
  return Math.max(...anchors.map((a) => spread(ratiosOf(s.kivo, s[a]))));
}

function ratioCell(kivo, anchor) {
  if (!anchor.length) return ''.padEnd(32);
  const ratios = ratiosOf(kivo, anchor);
  const text = `${median(ratios).toFixed(2)}x (${Math.min(...ratios).toFixed(2)}-` +
    `${Math.max(...ratios).toFixed(2)}) iqr ${(100 * spread(ratios)).toFixed(0)} %`;
  return text.padEnd(32);
}

const loadLine = () => `load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ` +
  `${os.availableParallelism()} of ${os.cpus().length} CPUs usable`;

// One repetition of a row: each side's calls in SLICES slices, the sides alternating slice by
// slice in an order that turns, so that load that comes and goes falls on every side alike.
async function repetition(row, rep) {
  const present = SIDES.filter((side) => row[side]);
  const total = Object.fromEntries(present.map((side) => [side, 0]));
  const rounds = Math.ceil(row.rounds / SLICES);
  for (let slice = 0; slice < SLICES; slice++) {
    for (let k = 0; k < present.length; k++) {
      const side = present[(k + slice + rep) % present.length];
      const m = side === 'sync' ? synchronous(row.sync, rounds) : await row.mode(row[side], rounds);
      total[side] += m[row.metric || 'ns'];
    }
  }
  for (const side of present) row.samples[side].push(total[side] / SLICES);
}

async function main() {
  const dirFiles = {};
  for (let i = 0; i < DIR_ENTRIES; i++) dirFiles[`wide/entry-${String(i).padStart(4, '0')}.txt`] = 'e\n';
  const service = await startFakeService({ repos: { bench: { ...FILES, ...dirFiles } } });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-bench-'));
  for (const [name, content] of Object.entries(FILES)) fs.writeFileSync(path.join(dir, name), content);
  fs.mkdirSync(path.join(dir, 'wide'));
  for (const name of Object.keys(dirFiles)) fs.writeFileSync(path.join(dir, name), 'e\n');
  const remote = (name) => `/acme/bench/${name}`;
  const local = (name) => path.join(dir, name);
  try {
    const kfs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'bench' }] }));
    // Warm: every path walked and every blob and listing cached before any timing.
    for (const [name, content] of Object.entries(FILES)) {
      if ((await kfs.readText(remote(name))) !== content) throw new Error(`unexpected ${name}`);
      await kfs.stat(remote(name));
    }
    if ((await kfs.readdir(remote('wide'))).length !== DIR_ENTRIES) throw new Error('unexpected listing');

    const n = (count) => Math.max(10, Math.round(count * SCALE));
    const stat = {
      kivo: () => kfs.stat(remote('one-kib.txt')),
      promises: () => fsp.stat(local('one-kib.txt')),
      sync: () => fs.statSync(local('one-kib.txt')),
    };
    const readText = (name) => ({
      kivo: () => kfs.readText(remote(name)),
      promises: () => fsp.readFile(local(name), 'utf8'),
      sync: () => fs.readFileSync(local(name), 'utf8'),
    });
    const rows = [
      { name: 'stat, sequential', mode: sequential, rounds: n(10000), ...stat },
      { name: 'stat, CPU per call', mode: sequential, rounds: n(10000), metric: 'cpuNs', ...stat },
      { name: 'stat, 64 concurrent', mode: concurrent, rounds: n(10000), ...stat, sync: null },
      { name: 'readText 1 KiB, sequential', mode: sequential, rounds: n(10000), ...readText('one-kib.txt') },
      { name: 'readText 1 KiB, 64 concurrent', mode: concurrent, rounds: n(10000),
        ...readText('one-kib.txt'), sync: null },
      { name: 'readText 64 KiB ASCII', mode: sequential, rounds: n(3000), ...readText('ascii-64k.txt') },
      { name: 'readText 64 KiB multi-byte', mode: sequential, rounds: n(3000), ...readText('multi-64k.txt') },
      { name: 'readText 1 MiB ASCII', mode: sequential, rounds: n(300), ...readText('ascii-1m.txt') },
      { name: 'readText 1 MiB multi-byte', mode: sequential, rounds: n(300), ...readText('multi-1m.txt') },
      { name: 'readdir 1,000 entries', mode: sequential, rounds: n(2000),
        kivo: () => kfs.readdir(remote('wide')),
        promises: () => fsp.readdir(local('wide')),
        sync: () => fs.readdirSync(local('wide')) },
    ];
    for (const row of rows) {
      row.samples = { kivo: [], promises: [], sync: [] };
      for (const side of SIDES) {
        if (!row[side]) continue;
        if (side === 'sync') synchronous(row.sync, Math.ceil(row.rounds / 10));
        else await row.mode(row[side], Math.ceil(row.rounds / 10));
      }
    }
    const loadBefore = loadLine();
    const idle = [];
    for (let rep = 0; rep < MAX_REPS; rep++) {
      const open = rows.filter((row) => rep < REPS || rowSpread(row) > SETTLED);
      if (!open.length) break;
      for (const row of open) await repetition(row, rep);
      if (rep >= REPS) continue;
      // An idle instance: nothing in flight, the event loop waiting on a timer.
      await new Promise((resolve) => setTimeout(resolve, 100));
      const cpu = process.cpuUsage();
      const start = process.hrtime.bigint();
      await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
      const used = process.cpuUsage(cpu);
      idle.push((100 * (used.user + used.system) * 1000) / Number(process.hrtime.bigint() - start));
    }

    console.log(`${REPS} to ${MAX_REPS} interleaved repetitions per row, until the ratios' ` +
      `spread (iqr: interquartile range over the median) is within ${100 * SETTLED} %; ` +
      'medians; ratio: median (lowest-highest) of the per-repetition ratios');
    console.log(`before: ${loadBefore}`);
    console.log(`${'row'.padEnd(36)}${'kivo-fs'.padStart(12)}${'fs.promises'.padStart(12)}` +
      `${'sync'.padStart(12)}  reps   ${'kivo / promises'.padEnd(32)}kivo / sync`);
    const us = (xs) => (xs.length ? `${(median(xs) / 1000).toFixed(2)} us` : '-').padStart(12);
    for (const row of rows) {
      const s = row.samples;
      const mark = rowSpread(row) > SETTLED ? '  unsettled' : '';
      const name = `${row.name} (${row.rounds})`.padEnd(36);
      console.log((`${name}${us(s.kivo)}${us(s.promises)}${us(s.sync)}` +
        `${String(s.kivo.length).padStart(6)}   ${ratioCell(s.kivo, s.promises)}` +
        `${ratioCell(s.kivo, s.sync)}`).trimEnd() + mark);
    }
    console.log(`${'idle CPU, % of one core'.padEnd(32)}${`${median(idle).toFixed(2)} %`.padStart(12)}` +
      `   (${Math.min(...idle).toFixed(2)}-${Math.max(...idle).toFixed(2)}, over ${IDLE_MS} ms each)`);
    console.log(`after: ${loadLine()}`);
  } finally {
    service.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`bench failed: ${e.message} (${e.code})`);
  process.exit(1);
});
