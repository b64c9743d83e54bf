'use strict';
// Calls against a service that stops answering (its process stopped), a busy one, and one on a
// slow link, with short bounds: one attempt waits at most KIVO_STALL_LIMIT_MS for progress, a call
// retries for KIVO_RETRY_LIMIT_MS.
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, boundedSiteFs, control: post } = require('./helpers/service');

const STALL_MS = 2000;
const LIMIT_MS = 2000;
const CHUNK = 256 * 1024;
const big = (c) => c.repeat(2 * CHUNK);

let service;
const files = {
  'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', 'd.txt': 'd', 'e.txt': 'e', 'f.txt': 'f',
  'big1.bin': big('1'), 'big2.bin': big('2'),
};
withService({ repos: { site: files }, args: ['--blob-chunk-size', String(CHUNK)] }, (started) => {
  service = started;
});

const control = (what, body) => post(service, what, body);

// An instance whose calls have the short bounds.
const boundedFs = (stallMs = STALL_MS, limitMs = LIMIT_MS) => boundedSiteFs(service, stallMs, limitMs);

// Each call's outcome and when it settled.
function settled(calls) {
  return Promise.all(calls.map(([what, promise]) => promise.then(
    () => ({ what, ok: true, at: Date.now() }),
    (error) => ({ what, ok: false, error, at: Date.now() }))));
}

// Stops the service, makes the calls `make()` gives and waits for them all to settle, each with
// when it settled; the service goes on once they have, or after 60 s, far beyond any bound here,
// when the test fails naming the wait.
async function settledWhileStopped(make) {
  process.kill(service.pid, 'SIGSTOP');
  let ends;
  let all;
  let timer;
  try {
    all = settled(make());
    ends = await Promise.race([all, new Promise((resolve) => { timer = setTimeout(resolve, 60_000, null); })]);
  } finally {
    clearTimeout(timer);
    process.kill(service.pid, 'SIGCONT');
  }
  if (ends === null) {
    await all;
    assert.fail('the calls had not all settled 60 s after the service stopped');
  }
  return ends;
}

test('calls of every kind queued behind a stalled call all end with it', { timeout: 120_000 }, async () => {
  const fs = boundedFs();
  await fs.readdir(R); // opens the repository (its REST call) and lists it before the stop
  const ends = await settledWhileStopped(() => [
    ['writeText', fs.writeText(`${R}/new0.txt`, 'x')],
    ['writeText', fs.writeText(`${R}/new1.txt`, 'x')],
    ['mv', fs.mv(`${R}/a.txt`, `${R}/moved.txt`)],
    ['rm', fs.rm(`${R}/b.txt`)],
    ['symlink', fs.symlink('c.txt', `${R}/link`)],
    ['chmod', fs.chmod(`${R}/d.txt`, 0o755)],
    ['newChange', fs.newChange('site', 'main')],
    ['rm', fs.rm(`${R}/e.txt`)],
    ['writeText', fs.writeText(`${R}/new2.txt`, 'x')],
    ['mv', fs.mv(`${R}/f.txt`, `${R}/moved2.txt`)],
    ['chmod', fs.chmod(`${R}/c.txt`, 0o755)],
  ]);
  const first = Math.min(...ends.map((e) => e.at));
  const last = Math.max(...ends.map((e) => e.at));
  for (const e of ends) {
    assert.strictEqual(e.ok, false, `${e.what} did not fail against a stopped service`);
    assert.strictEqual(e.error.code, 'GenericFailure', `${e.what}: ${e.error.message}`);
  }
  // Each queued call waiting a stall of its own would spread them over ten stalls (20 s); a
  // loaded machine may add some time, never several stalls.
  assert.ok(last - first < STALL_MS + 6000,
    `the calls settled over ${last - first} ms: ${ends.map((e) => `${e.what} ${e.at - first}`).join(', ')}`);
});

test('calls queued behind change switches each end within their bound from their start', { timeout: 120_000 }, async () => {
  const fs = boundedFs();
  await fs.readdir(R);
  await fs.writeText(`${R}/a.txt`, 'held here'); // a stored file's content: the sweeper flushes it
  const start = Date.now();
  // Each switch flushes the file first. The sweeper, trying it again as a new operation with a
  // budget of its own, must not take it ahead of a switch queued long before and hold the switch,
  // and every call queued behind it, for all of that budget.
  const ends = await settledWhileStopped(() => [0, 1, 2, 3].flatMap((i) => [
    ['newChange', fs.newChange('site', 'main')],
    ['writeText', fs.writeText(`${R}/a.txt`, `again ${i}`)],
    ['chmod', fs.chmod(`${R}/c.txt`, 0o755)],
    ['writeText', fs.writeText(`${R}/queued${i}.txt`, 'x')],
  ]));
  // All began at once: each ends within the retry limit and one stall of then; a loaded machine
  // may add some time, never another budget.
  const last = Math.max(...ends.map((e) => e.at)) - start;
  assert.ok(last < LIMIT_MS + STALL_MS + 4000, `the last call settled ${last} ms after the calls began: ${
    ends.map((e) => `${e.what} ${e.at - start} ${e.ok ? 'ok' : e.error.message}`).join('; ')}`);
});

test('a queue of writes behind a busy service lands, however long it takes', { timeout: 120_000 }, async () => {
  const fs = boundedFs(STALL_MS, 1000);
  await fs.readdir(R);
  await control('latency', { ms: 150 });
  const start = Date.now();
  let ends;
  try {
    ends = await settled(Array.from({ length: 10 }, (_, i) =>
      [`writeText ${i}`, fs.writeText(`${R}/busy${i}.txt`, `${i}`)]));
  } finally {
    await control('latency', { ms: 0 });
  }
  for (const e of ends) assert.ok(e.ok, `${e.what}: ${e.error?.message}`);
  assert.ok(Date.now() - start > 1000, 'the queue took less than one retry limit: it proves nothing');
  for (let i = 0; i < 10; i++) assert.strictEqual(await fs.readText(`${R}/busy${i}.txt`), `${i}`);
});

test('a file whose large pieces each take longer than a stall over a slow link lands', { timeout: 120_000 }, async () => {
  const fs = boundedFs(1000, 1000);
  // 100 KiB/s: each 256 KiB piece takes about 2.6 s to arrive, beyond the 1 s stall. Every read
  // is throttled, the prefetcher's too.
  await control('script', { method: 'GetBlob', action: 'throttle', bytes_per_second: 100 * 1024, count: 1000 });
  try {
    assert.strictEqual(await fs.readText(`${R}/big1.bin`), big('1'));
  } finally {
    await control('clear_scripts', {});
  }
});

test('a file whose content stops coming fails, saying what it waited for', { timeout: 120_000 }, async () => {
  const fs = boundedFs(1000, 1000);
  // One piece, then nothing: the next may carry the 256 KiB left, 4 s at 64 KiB/s, plus the stall.
  await control('script', { method: 'GetBlob', action: 'hang', after_items: 1, count: 1000 });
  try {
    await assert.rejects(fs.readText(`${R}/big2.bin`), {
      code: 'GenericFailure',
      message: /the service sent no whole message in 5s: the stall limit of 1s plus the time 262160 bytes, the most the next message could carry, take at 64 KiB\/s/,
    });
  } finally {
    await control('clear_scripts', {});
    await control('release', {});
  }
});
