'use strict';
// Time to flush 200 small acknowledged files at teardown (process.exit() right after the writes
// settle, measured from that call to the end of the process), with 0 and 50 ms of latency added
// to every call of the fake service, against the time the same modifications take when the
// instance lives on and flushes them file by file (the sweeper; measured from the end of its
// idle wait to the service holding every file). The teardown target is 200 x latency + 2 s.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const FILES = Number(process.env.KIVO_TEARDOWN_BENCH_FILES || 200);
const MODULE = path.join(__dirname, '..', '..');
const IDLE_MS = 500; // the write-ahead log's idle time before the sweeper flushes a file

const names = Array.from({ length: FILES }, (_, i) => `f${String(i).padStart(3, '0')}.txt`);

async function control(service, what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`control ${what}: ${res.status}`);
}

async function modified(service) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=ApplyOps`);
  const { entries } = await res.json();
  return new Set(entries.flatMap((e) => e.request.ops.map((op) => op.modify_file?.path)).filter(Boolean));
}

async function fresh() {
  const seed = Object.fromEntries(names.map((n) => [n, 'old']));
  return startFakeService({ repos: { bench: seed } });
}

// Milliseconds from process.exit() to the end of a process that wrote every file.
async function teardown(latencyMs) {
  const service = await fresh();
  try {
    const config = service.config('127.0.0.1', { repos: [{ name: 'bench' }] });
    const script = `
      const { KivoFileSystem } = require(process.argv[1]);
      const config = JSON.parse(process.argv[2]);
      const names = JSON.parse(process.argv[3]);
      const fs = new KivoFileSystem(config);
      (async () => {
        await Promise.all(names.map((n) => fs.readText('/acme/bench/' + n)));
        await Promise.all(names.map((n) => fs.writeText('/acme/bench/' + n, 'new ' + n)));
        await fetch(config.apiBaseUrl + '/_control/latency',
          { method: 'POST', body: JSON.stringify({ ms: ${latencyMs} }) });
        console.log(String(Date.now()));
        process.exit(0);
      })();`;
    const child = spawn(process.execPath, ['-e', script, MODULE, JSON.stringify(config), JSON.stringify(names)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    await new Promise((resolve) => child.on('exit', resolve));
    const ended = Date.now();
    const flushed = (await modified(service)).size;
    if (flushed !== FILES) throw new Error(`teardown flushed ${flushed} of ${FILES}`);
    return ended - Number(out.trim());
  } finally {
    service.stop();
  }
}

// Milliseconds for a living instance to flush every file, from the end of the idle wait.
async function sweeper(latencyMs) {
  const service = await fresh();
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'bench' }] }));
    await Promise.all(names.map((n) => fs.readText(`/acme/bench/${n}`)));
    await control(service, 'latency', { ms: latencyMs });
    await Promise.all(names.map((n) => fs.writeText(`/acme/bench/${n}`, `new ${n}`)));
    const start = Date.now() + IDLE_MS;
    while ((await modified(service)).size < FILES) await new Promise((r) => setTimeout(r, 20));
    return Date.now() - start;
  } finally {
    await control(service, 'latency', { ms: 0 });
    service.stop();
  }
}

async function main() {
  console.log(`${FILES} small files flushed (ms)`);
  console.log('latency/call  teardown  target  file-by-file (living instance)');
  for (const latency of [0, 50]) {
    const down = await teardown(latency);
    const live = await sweeper(latency);
    const target = FILES * latency + 2000;
    console.log(`${String(latency).padStart(8)} ms  ${String(down).padStart(8)}  ${String(target).padStart(6)}  ${String(live).padStart(8)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
