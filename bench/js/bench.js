'use strict';
// Warm stat and readText of a cached 1 KiB file through kivo-fs, sequential and 64 concurrent,
// against fs.promises.stat/readFile of a 1 KiB file on local disk, measured in the same run and
// printed as ratios (kivo time / local time; lower is better, the target is at most 1.0x).
const path = require('node:path');
const os = require('node:os');
const fsp = require('node:fs/promises');
const fs = require('node:fs');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const CONTENT = 'x'.repeat(1023) + '\n';
const ROUNDS = Number(process.env.KIVO_BENCH_ROUNDS || 20000);
const CONCURRENCY = 64;

// Nanoseconds per operation of `op`, run `rounds` times one after another.
async function sequential(op, rounds) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) await op();
  return Number(process.hrtime.bigint() - start) / rounds;
}

// Nanoseconds per operation with `CONCURRENCY` operations in flight at all times.
async function concurrent(op, rounds) {
  let left = rounds;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CONCURRENCY }, async () => {
    while (left-- > 0) await op();
  }));
  return Number(process.hrtime.bigint() - start) / rounds;
}

async function main() {
  const service = await startFakeService({ repos: { bench: { 'one-kib.txt': CONTENT } } });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-bench-'));
  const local = path.join(dir, 'one-kib.txt');
  fs.writeFileSync(local, CONTENT);
  try {
    const kfs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'bench' }] }));
    const remote = '/acme/bench/one-kib.txt';
    // Warm: the path is walked and the blob cached before any timing.
    if ((await kfs.readText(remote)) !== CONTENT) throw new Error('unexpected content');
    await kfs.stat(remote);

    const rows = [
      ['stat, sequential', sequential, () => kfs.stat(remote), () => fsp.stat(local)],
      ['stat, 64 concurrent', concurrent, () => kfs.stat(remote), () => fsp.stat(local)],
      ['readText, sequential', sequential, () => kfs.readText(remote), () => fsp.readFile(local, 'utf8')],
      ['readText, 64 concurrent', concurrent, () => kfs.readText(remote), () => fsp.readFile(local, 'utf8')],
    ];
    console.log(`${ROUNDS} operations per row; time per operation, kivo-fs / local disk`);
    for (const [name, mode, kivoOp, localOp] of rows) {
      await mode(kivoOp, ROUNDS / 10);  // warm-up of both sides
      await mode(localOp, ROUNDS / 10);
      const kivoNs = await mode(kivoOp, ROUNDS);
      const localNs = await mode(localOp, ROUNDS);
      console.log(`${name.padEnd(24)} ${(kivoNs / 1000).toFixed(2).padStart(8)} us  ` +
        `${(localNs / 1000).toFixed(2).padStart(8)} us  ratio ${(kivoNs / localNs).toFixed(2)}x`);
    }
  } finally {
    service.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`bench failed: ${e.message} (${e.code})`);
  process.exit(1);
});
