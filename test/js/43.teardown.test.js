'use strict';
// Acknowledged writes reach the service when their instance ends while the service fails, is slow,
// goes away for a while or hangs, however the instance ends: garbage-collected while the process
// runs on, with the process's natural end (environment clean-up), or at process.exit(). A hang
// cannot be waited out: the process still ends within its deadline and says what it lost.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { runNode } = require('./helpers/child');
const readline = require('node:readline');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const MODULE = path.join(__dirname, '..', '..');
const FILES = 20;
const METHODS = ['GetChange', 'GetCommit', 'ResolveRef', 'ListChanges', 'CreateChange', 'MoveBookmark',
  'CreateBookmark', 'SnapshotChange', 'GetBlob', 'ApplyOps', 'ListRefs', 'ListTree'];

// Each fault is set up by the child once its writes have settled, through the fake's controls; a
// hang is set up before the writes, or a busy machine's sweeper may land them all before it begins.
const FAULTS = {
  'one non-retried error': {
    scripts: [{ method: 'ApplyOps', action: 'fail', code: 10, message: 'aborted by the service', count: 1 }],
  },
  'a delay per call': {
    scripts: METHODS.map((method) => ({ method, action: 'delay', delay_ms: 50, count: 10000 })),
  },
  // The stall limit leaves the client a few seconds after the service is back (more on a loaded
  // machine): its channel must connect again at once, not after a back-off of its own.
  'an outage': { outageMs: 1500, deadlineMs: 10000 },
  'a hang': {
    scripts: [{ method: 'ApplyOps', action: 'hang', count: 10000 }],
    deadlineMs: 400,
    lost: true,
    early: true,
  },
  // The cap strikes as the release begins, most often with a flush in flight (its own, or the
  // sweeper's): what that flush stores is not reported lost, and what it does not store is. The
  // stall limit stays at its default, so a loaded machine's slow answer is still waited for.
  'a cap that strikes at once': { capMs: 1, accounted: true },
  // The same while the sweeper's flush of a file waits for a slow reply, longer than the stall
  // limit: the release gives up on it, and the flush, going on afterwards, must not store the
  // file the report names (the finaliser's process lives on until it would have). A call that
  // goes out just before the release gives up is waited for: the stall limit leaves a loaded
  // machine room to answer it.
  'a cap that strikes at once while the sweeper flushes': {
    scripts: [{ method: 'ApplyOps', action: 'delay', delay_ms: 8000, count: 10000 }],
    capMs: 1,
    deadlineMs: 3000,
    livesOnMs: 12000,
    accounted: true,
    early: true,
    sweeping: true,
  },
};

// How the child ends its instance after the fault is set up.
const ENDINGS = {
  // Drops the instance and lives on until the service has every file (or, for a hang, for a while).
  finaliser: `
    fs = null;
    gc();
    if (fault.lost || fault.sweeping) {
      await new Promise((r) => setTimeout(r, fault.livesOnMs ?? 10 * fault.deadlineMs));
    } else if (fault.accounted) {
      // The collected instance holds the process until its release has reported.
    } else {
      const deadline = Date.now() + 300_000;
      while ((await modified()).size < files.length) {
        if (Date.now() > deadline) { console.error('not flushed while the process ran on'); process.exit(4); }
        await new Promise((r) => setTimeout(r, 50));
      }
    }`,
  'environment clean-up': '/* the script returns; Node.js runs its clean-up hooks */',
  'process.exit()': 'process.exit(0);',
};

const CHILD = `
  const { KivoFileSystem } = require(process.argv[1]);
  const config = JSON.parse(process.argv[2]);
  const fault = JSON.parse(process.argv[3]);
  const control = (what, body) => fetch(config.apiBaseUrl + '/_control/' + what,
    { method: 'POST', body: JSON.stringify(body) }).then((r) => { if (!r.ok) throw new Error(what); });
  async function modified() {
    const res = await fetch(config.apiBaseUrl + '/_control/journal?method=ApplyOps');
    const { entries } = await res.json();
    return new Set(entries.flatMap((e) => e.request.ops.map((op) => op.modify_file?.path)).filter(Boolean));
  }
  let fs = new KivoFileSystem(config);
  const files = Array.from({ length: ${FILES} }, (_, i) => 'f' + i + '.txt');
  (async () => {
    const setUp = async () => { for (const s of fault.scripts ?? []) await control('script', s); };
    if (fault.early) await setUp();
    await Promise.all(files.map((f) => fs.writeText('/acme/site/' + f, 'new content of ' + f)));
    if (!fault.early) await setUp();
    while (fault.sweeping && (await modified()).size === 0) await new Promise((r) => setTimeout(r, 10));
    if (fault.outageMs) {
      await control('serving', { grpc: false });
      console.log('down');
    }
    ENDING
  })().catch((e) => { console.error(e); process.exit(3); });`;

async function runChild(service, fault, ending) {
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const env = { ...process.env };
  if (fault.deadlineMs) env.KIVO_TEARDOWN_DEADLINE_MS = String(fault.deadlineMs);
  if (fault.capMs) env.KIVO_TEARDOWN_CAP_MS = String(fault.capMs);
  const child = await runNode(
    ['--expose-gc', '-e', CHILD.replace('ENDING', ENDINGS[ending]), MODULE, JSON.stringify(config),
      JSON.stringify(fault)],
    {
      env,
      encoding: 'utf8',
      started: (proc) => readline.createInterface({ input: proc.stdout }).on('line', (line) => {
        if (line === 'down') {
          setTimeout(() => control(service, 'serving', { grpc: true }), fault.outageMs);
        }
      }),
    });
  return { code: child.status, signal: child.signal, stderr: child.stderr };
}

async function control(service, what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  assert.ok(res.ok, what);
}

// The change that received the files' modifications, as the service's journal shows it.
async function changesThatGot(service) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=ApplyOps`);
  const { entries } = await res.json();
  return [...new Set(entries.filter((e) => e.request.ops.some((op) => op.modify_file)).map((e) => e.object))];
}

// A process that ended cleanly, reporting nothing lost, after storing a.txt with `text` in one
// change, as a fresh instance on that change reads it.
async function storedOnExit(service, child, text) {
  const { status: code, signal, stderr } = child;
  assert.strictEqual(signal, null, stderr);
  assert.strictEqual(code, 0, stderr);
  assert.doesNotMatch(stderr, /not flushed/);
  const changes = await changesThatGot(service);
  assert.strictEqual(changes.length, 1, 'one change got the writes');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: changes[0] }] }));
  assert.strictEqual(await fresh.readText('/acme/site/a.txt'), text);
}

for (const [faultName, fault] of Object.entries(FAULTS)) {
  for (const ending of Object.keys(ENDINGS)) {
    test(`${FILES} acknowledged writes and ${faultName}: ${ending}`, async (t) => {
      const seed = {};
      for (let i = 0; i < FILES; i++) seed[`f${i}.txt`] = 'old';
      const service = await startFakeService({ repos: { site: seed } });
      t.after(async () => {
        await control(service, 'release', {});
        service.stop();
      });
      const { code, signal, stderr } = await runChild(service, fault, ending);
      assert.strictEqual(signal, null, stderr);
      assert.strictEqual(code, 0, stderr);
      if (fault.lost || fault.accounted) {
        // Each write is either landed or reported as lost, and reported once
        // (the exit hook after the environment's clean-up does not flush, and wait, again).
        const lost = stderr.match(/kivo-fs: (\d+) acknowledged writes not flushed: acme\/site \(\1\)/);
        if (fault.lost) assert.ok(lost, stderr);
        assert.strictEqual(stderr.match(/kivo-fs: \d+ acknowledged writes not flushed/g)?.length ?? 0,
          lost ? 1 : 0, stderr);
        if (fault.lost) {
          // An instance collected while the process runs on also tells the program, once.
          const warned = stderr.match(/\[KIVO_WRITES_NOT_FLUSHED\]/g)?.length ?? 0;
          assert.strictEqual(warned, ending === 'finaliser' ? 1 : 0, stderr);
        }
        const [change] = await changesThatGot(service);
        let landed = 0;
        if (change !== undefined) {
          const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: change }] }));
          for (let i = 0; i < FILES; i++) {
            if (await fresh.readText(`/acme/site/f${i}.txt`) === `new content of f${i}.txt`) landed++;
          }
        }
        assert.strictEqual(landed + Number(lost?.[1] ?? 0), FILES, stderr);
        return;
      }
      assert.doesNotMatch(stderr, /not flushed/);
      await control(service, 'clear_scripts', {});
      const changes = await changesThatGot(service);
      assert.strictEqual(changes.length, 1, 'one change got the writes');
      const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: changes[0] }] }));
      for (let i = 0; i < FILES; i++) {
        assert.strictEqual(await fresh.readText(`/acme/site/f${i}.txt`), `new content of f${i}.txt`);
      }
    });
  }
}

// A write survives its instance being garbage-collected while this process runs on: the release
// flushes it, once.
const v8 = require('node:v8');
const vm = require('node:vm');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

async function modifications(service, file) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=ApplyOps`);
  const { entries } = await res.json();
  return entries.flatMap((e) => e.request.ops.filter((op) => op.modify_file?.path === file));
}

async function landedOnce(service, file, text) {
  const deadline = Date.now() + 300_000;
  let mods = [];
  while ((mods = await modifications(service, file)).length === 0) {
    assert.ok(Date.now() < deadline, `${file} never reached the service`);
    gc();
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.strictEqual(mods.length, 1, `${file} was sent once`);
  assert.strictEqual(Buffer.from(mods[0].modify_file.content, 'base64').toString(), text);
}

const COLLECTED = {
  'settled, then dropped': async (make) => {
    let fs = make();
    await fs.writeText('/acme/site/a.txt', 'settled');
    fs = null;
    gc();
    return [['a.txt', 'settled']];
  },
  'still in flight when dropped': async (make) => {
    let fs = make();
    const written = fs.writeText('/acme/site/a.txt', 'in flight');
    fs = null;
    gc();
    await written;
    return [['a.txt', 'in flight']];
  },
  'one of two instances dropped': async (make) => {
    let dropped = make();
    const kept = make();
    await dropped.writeText('/acme/site/a.txt', 'from the dropped one');
    await kept.writeText('/acme/site/b.txt', 'from the kept one');
    dropped = null;
    gc();
    // The kept instance keeps working meanwhile.
    assert.strictEqual(await kept.readText('/acme/site/b.txt'), 'from the kept one');
    return [['a.txt', 'from the dropped one'], ['b.txt', 'from the kept one']];
  },
};

for (const [name, run] of Object.entries(COLLECTED)) {
  test(`a write survives its instance being garbage-collected: ${name}`, async (t) => {
    const service = await startFakeService({ repos: { site: { 'a.txt': 'old', 'b.txt': 'old' } } });
    t.after(() => service.stop());
    const make = () => new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    for (const [file, text] of await run(make)) await landedOnce(service, file, text);
  });
}

// A worker thread that loads the module and ends flushes only what it made: the main thread's
// instance, still alive behind a hung service, is neither waited for nor reported as lost.
test('a worker that ends leaves the instances of other threads alone', async (t) => {
  const service = await startFakeService({ repos: { site: { 'a.txt': 'old' } } });
  t.after(async () => {
    await control(service, 'release', {});
    service.stop();
  });
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const child = await runNode(['-e', `
    const { Worker } = require('node:worker_threads');
    const { KivoFileSystem } = require(process.argv[1]);
    const config = JSON.parse(process.argv[2]);
    const control = (what, body) => fetch(config.apiBaseUrl + '/_control/' + what,
      { method: 'POST', body: JSON.stringify(body) });
    (async () => {
      const fs = new KivoFileSystem(config);
      await fs.writeText('/acme/site/a.txt', 'from the main thread');
      await control('script', { method: 'ApplyOps', action: 'hang', count: 10000 });
      const worker = new Worker('require(' + JSON.stringify(process.argv[1]) + ')', { eval: true });
      await new Promise((r) => worker.on('exit', r));
      await control('clear_scripts', {});
      await control('release', {});
    })();`, MODULE, JSON.stringify(config)],
  { env: { ...process.env, KIVO_TEARDOWN_DEADLINE_MS: '300' }, encoding: 'utf8' });
  await storedOnExit(service, child, 'from the main thread');
});

// Writes given up while the process runs on reach the program: the ERROR through the log callback
// of the collected instance, a process warning for an instance without one, and for a worker that
// ends, a warning on a thread still running.
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');

// How the process sees it: 'callback' or 'warning'.
const GIVEN_UP = {
  'the log callback of a collected instance': ['callback', async (config, records) => {
    let fs = new KivoFileSystem(config, (r) => records.push(r));
    await fs.writeText('/acme/site/a.txt', 'given up');
    fs = null;
  }],
  'a warning for a collected instance without a log callback': ['warning', async (config) => {
    let fs = new KivoFileSystem(config);
    await fs.writeText('/acme/site/a.txt', 'given up');
    fs = null;
  }],
  'a warning for a worker that ends': ['warning', async (config) => {
    const worker = new Worker(`
      const { workerData } = require('node:worker_threads');
      const { KivoFileSystem } = require(workerData.module);
      new KivoFileSystem(workerData.config).writeText('/acme/site/a.txt', 'given up');`,
    { eval: true, workerData: { module: MODULE, config } });
    await once(worker, 'exit');
  }],
};

for (const [name, [reportedAs, giveUp]] of Object.entries(GIVEN_UP)) {
  test(`a write given up while the process runs on is reported: ${name}`, async (t) => {
    const service = await startFakeService({ repos: { site: { 'a.txt': 'old' } } });
    const deadline = process.env.KIVO_TEARDOWN_DEADLINE_MS;
    process.env.KIVO_TEARDOWN_DEADLINE_MS = '300';
    const warnings = [];
    const onWarning = (w) => { if (w.code === 'KIVO_WRITES_NOT_FLUSHED') warnings.push(w); };
    process.on('warning', onWarning);
    t.after(async () => {
      if (deadline === undefined) delete process.env.KIVO_TEARDOWN_DEADLINE_MS;
      else process.env.KIVO_TEARDOWN_DEADLINE_MS = deadline;
      process.off('warning', onWarning);
      await control(service, 'clear_scripts', {});
      await control(service, 'release', {});
      service.stop();
    });
    await control(service, 'script', { method: 'ApplyOps', action: 'hang', count: 10000 });
    const records = [];
    await giveUp(service.config('127.0.0.1', { repos: [{ name: 'site' }] }), records);
    const errors = () => records.filter((r) => r.level === 'error');
    const until = Date.now() + 300_000;
    while (errors().length + warnings.length === 0) {
      assert.ok(Date.now() < until, 'nothing reported');
      gc();
      await new Promise((r) => setTimeout(r, 20));
    }
    const summary = '1 acknowledged writes not flushed: acme/site (1)';
    if (reportedAs === 'callback') {
      assert.deepStrictEqual(warnings, []);
      const [error] = errors();
      assert.strictEqual(error.message, 'write_wal: acknowledged writes not flushed at release');
      assert.deepStrictEqual([error.fields.count, error.fields.repos, error.fields.paths],
        [1, summary, 'acme/site/a.txt']);
    } else {
      assert.strictEqual(warnings.length, 1);
      assert.strictEqual(warnings[0].message, summary);
      assert.strictEqual(warnings[0].detail, 'acme/site/a.txt');
    }
  });
}

// A collected instance's log callback keeps a process that has nothing else to do alive until the
// release has reported to it.
test('a log callback keeps the process alive until its collected instance has reported', async (t) => {
  const service = await startFakeService({ repos: { site: { 'a.txt': 'old' } } });
  t.after(async () => {
    await control(service, 'clear_scripts', {});
    await control(service, 'release', {});
    service.stop();
  });
  await control(service, 'script', { method: 'ApplyOps', action: 'hang', count: 10000 });
  const child = await runNode(['--expose-gc', '-e', `
    const { KivoFileSystem } = require(process.argv[1]);
    let fs = new KivoFileSystem(JSON.parse(process.argv[2]),
      (r) => { if (r.level === 'error') console.log(r.message); });
    fs.writeText('/acme/site/a.txt', 'given up').then(() => { fs = null; gc(); });`,
  MODULE, JSON.stringify(service.config('127.0.0.1', { repos: [{ name: 'site' }] }))],
  { env: { ...process.env, KIVO_TEARDOWN_DEADLINE_MS: '300' }, encoding: 'utf8' });
  const { status: code, signal, stdout, stderr } = child;
  assert.strictEqual(signal, null, stderr);
  assert.strictEqual(code, 0, stderr);
  assert.strictEqual(stdout, 'write_wal: acknowledged writes not flushed at release\n', stderr);
});

// A program whose main thread never loads the module is told by the worker that made the
// instance, before that worker ends: whether the instance lives to the worker's end or is
// collected just before it.
for (const [name, drop] of [['kept to the end', ''], ['collected as the worker ends', 'fs = null; gc();']]) {
  test(`a worker alone that gives up a write is warned before it ends: ${name}`, async (t) => {
    const service = await startFakeService({ repos: { site: { 'a.txt': 'old' } } });
    t.after(async () => {
      await control(service, 'clear_scripts', {});
      await control(service, 'release', {});
      service.stop();
    });
    await control(service, 'script', { method: 'ApplyOps', action: 'hang', count: 10000 });
    const worker = `
      const { workerData, parentPort } = require('node:worker_threads');
      require('node:v8').setFlagsFromString('--expose-gc');
      const gc = require('node:vm').runInNewContext('gc');
      const { KivoFileSystem } = require(workerData.module);
      process.on('warning', (w) => parentPort.postMessage({ code: w.code, message: w.message, detail: w.detail }));
      let fs = new KivoFileSystem(workerData.config);
      fs.writeText('/acme/site/a.txt', 'given up').then(() => { ${drop} });`;
    const child = await runNode(['-e', `
      const { Worker } = require('node:worker_threads');
      const warnings = [];
      new Worker(process.argv[1], { eval: true, workerData: JSON.parse(process.argv[2]) })
        .on('message', (m) => warnings.push(m))
        .on('exit', () => process.stdout.write(JSON.stringify(warnings)));`,
    worker, JSON.stringify({ module: MODULE, config: service.config('127.0.0.1', { repos: [{ name: 'site' }] }) })],
    { env: { ...process.env, KIVO_TEARDOWN_DEADLINE_MS: '300' }, encoding: 'utf8' });
    const { status: code, signal, stdout, stderr } = child;
    assert.strictEqual(signal, null, stderr);
    assert.strictEqual(code, 0, stderr);
    assert.deepStrictEqual(JSON.parse(stdout), [{ code: 'KIVO_WRITES_NOT_FLUSHED',
      message: '1 acknowledged writes not flushed: acme/site (1)', detail: 'acme/site/a.txt' }], stderr);
  });
}

// A worker's instance is released twice when the worker ends while the flush of its drain (its
// loop ran dry) is still out: by the drain, and by the worker's clean-up. Each write not stored is
// counted once, on one line.
test('a worker terminated while its drain\'s flush hangs counts each lost write once', async (t) => {
  const seed = {};
  for (let i = 0; i < FILES; i++) seed[`f${i}.txt`] = 'old';
  const service = await startFakeService({ repos: { site: seed } });
  t.after(async () => {
    await control(service, 'clear_scripts', {});
    await control(service, 'release', {});
    service.stop();
  });
  await control(service, 'script', { method: 'ApplyOps', action: 'hang', count: 10000 });
  const worker = `
    const { workerData, parentPort } = require('node:worker_threads');
    const { KivoFileSystem } = require(workerData.module);
    const fs = new KivoFileSystem(workerData.config);
    const files = Array.from({ length: ${FILES} }, (_, i) => '/acme/site/f' + i + '.txt');
    Promise.all(files.map((f) => fs.writeText(f, 'new content of ' + f))).then(() => {
      // After the module's own listener: its drain is under way.
      process.once('beforeExit', () => parentPort.postMessage('drained'));
    });`;
  // The drain's flush hangs until its stall limit, long after the worker is terminated.
  const child = await runNode(['-e', `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(process.argv[1], { eval: true, workerData: JSON.parse(process.argv[2]) });
    worker.on('message', () => worker.terminate());`,
  worker, JSON.stringify({ module: MODULE, config: service.config('127.0.0.1', { repos: [{ name: 'site' }] }) })],
  { env: { ...process.env, KIVO_TEARDOWN_DEADLINE_MS: '3000' }, encoding: 'utf8' });
  const { status: code, signal, stderr } = child;
  assert.strictEqual(signal, null, stderr);
  assert.strictEqual(code, 0, stderr);
  // The service got none of the files (every ApplyOps hangs).
  assert.strictEqual(stderr, `kivo-fs: ${FILES} acknowledged writes not flushed: acme/site (${FILES})\n`);
});

// A worker's drain flushes its instances while they live on: their log goes on sending, so a
// write the worker makes after the drain (from a later beforeExit) is stored at its clean-up.
test('a worker that writes again after its drain has that write stored', async (t) => {
  const service = await startFakeService({ repos: { site: { 'a.txt': 'old' } } });
  t.after(() => service.stop());
  const worker = `
    const { workerData } = require('node:worker_threads');
    const { KivoFileSystem } = require(workerData.module);
    const fs = new KivoFileSystem(workerData.config);
    const fail = (e) => { console.error(e); process.exit(3); };
    fs.writeText('/acme/site/a.txt', 'before the drain').then(() => {
      // The first beforeExit starts the drain, which holds the loop until it has ended; the second
      // comes after it.
      let drains = 0;
      process.on('beforeExit', () => {
        if (++drains === 2) fs.writeText('/acme/site/a.txt', 'after the drain').catch(fail);
      });
    }, fail);`;
  const child = await runNode(['-e', `
    const { Worker } = require('node:worker_threads');
    new Worker(process.argv[1], { eval: true, workerData: JSON.parse(process.argv[2]) });`,
  worker, JSON.stringify({ module: MODULE, config: service.config('127.0.0.1', { repos: [{ name: 'site' }] }) })],
  { encoding: 'utf8' });
  await storedOnExit(service, child, 'after the drain');
});
