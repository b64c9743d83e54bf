'use strict';
// Acknowledged writeText of 1 KiB through kivo-fs (the Promise settles once the write-ahead log
// holds the bytes; the flush to the service follows in the background), sequential and 64
// concurrent, against fs.promises.writeFile of 1 KiB on local disk, measured in the same run and
// printed as ratios (kivo time / local time; lower is better, the target is at most 1.0x).
// Every writer has a file of its own on both sides (the sequential row uses the first), so no two
// writes in flight meet on one file.
const path = require('node:path');
const os = require('node:os');
const fsp = require('node:fs/promises');
const fs = require('node:fs');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const CONTENT = 'w'.repeat(1023) + '\n';
const ROUNDS = Number(process.env.KIVO_WRITE_BENCH_ROUNDS || 10000);
const CONCURRENCY = 64;
const fileName = (i) => `file-${String(i).padStart(2, '0')}.txt`;

// Nanoseconds per operation of `op(0)`, run `rounds` times one after another.
async function sequential(op, rounds) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) await op(0);
  return Number(process.hrtime.bigint() - start) / rounds;
}

// Nanoseconds per operation with `CONCURRENCY` writers, writer k calling `op(k)`, each starting
// its next operation when its last one settled.
async function concurrent(op, rounds) {
  let left = rounds;
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: CONCURRENCY }, async (_, k) => {
    while (left-- > 0) await op(k);
  }));
  return Number(process.hrtime.bigint() - start) / rounds;
}

async function main() {
  const files = {};
  for (let i = 0; i < CONCURRENCY; i++) files[fileName(i)] = 'stored\n';
  const service = await startFakeService({ repos: { bench: files } });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-write-bench-'));
  try {
    const kfs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'bench' }] }));
    const remote = (i) => `/acme/bench/${fileName(i)}`;
    const local = (i) => path.join(dir, fileName(i));
    // Every file is walked to, and its stored content loaded into the log, before any timing.
    for (let i = 0; i < CONCURRENCY; i++) {
      await kfs.writeText(remote(i), CONTENT);
      fs.writeFileSync(local(i), CONTENT);
    }

    const rows = [
      ['writeText, sequential', sequential],
      ['writeText, 64 concurrent', concurrent],
    ];
    const kivoOp = (i) => kfs.writeText(remote(i), CONTENT);
    const localOp = (i) => fsp.writeFile(local(i), CONTENT);
    console.log(`${ROUNDS} writes of 1 KiB per row; time per write, kivo-fs / local disk`);
    for (const [name, mode] of rows) {
      await mode(kivoOp, ROUNDS / 10);  // warm-up of both sides
      await mode(localOp, ROUNDS / 10);
      const kivoNs = await mode(kivoOp, ROUNDS);
      const localNs = await mode(localOp, ROUNDS);
      console.log(`${name.padEnd(25)} ${(kivoNs / 1000).toFixed(2).padStart(8)} us  ` +
        `${(localNs / 1000).toFixed(2).padStart(8)} us  ratio ${(kivoNs / localNs).toFixed(2)}x`);
    }
    // What was acknowledged reads back.
    for (let i = 0; i < CONCURRENCY; i++) {
      if ((await kfs.readText(remote(i))) !== CONTENT) throw new Error(`${remote(i)} lost its write`);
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
