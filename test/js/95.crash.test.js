'use strict';
// The crash handler and the panic report, watched from child processes: kivo.node installs them
// at load; build/kivo_crash_test.node (built with the tests only) crashes or panics on request.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { runNode } = require('./helpers/child');

const build = path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(build, 'kivo.node');
const crashModulePath = path.join(build, 'kivo_crash_test.node');

// (module (memory 1) (func (export "load") (param i32) (result i32) (i32.load (local.get 0))))
const WASM = [
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x60, 0x01, 0x7f, 0x01, 0x7f,
  0x03, 0x02, 0x01, 0x00, 0x05, 0x03, 0x01, 0x00, 0x01, 0x07, 0x08, 0x01, 0x04, 0x6c, 0x6f, 0x61,
  0x64, 0x00, 0x00, 0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x28, 0x02, 0x00, 0x0b,
];

const HEADER = Buffer.from('\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n', 'utf8');

// A child ends within a few seconds: a crash report within its own time limit. The tests that read
// the symbolised report give it a minute (a loaded machine symbolises slowly; the watchdog would
// cut the report short) unless they set it. One still running long after that hangs: it is
// killed, and its test fails saying what each of its threads waited in.
const REPORT_TIMEOUT_MS = '60000';
const HANG_LIMIT_MS = 180_000;

// Runs `script` in a fresh node with kivo.node and the crash module at hand; stderr is a pipe
// unless `stdio` says otherwise.
function runChild(script, env = {}, stdio = 'pipe') {
  const base = { ...process.env };
  for (const name of ['NO_COLOR', 'FORCE_COLOR', 'KIVO_BACKTRACE', 'KIVO_LIB_BACKTRACE']) {
    delete base[name];
  }
  const prelude =
    `const kivo = require(${JSON.stringify(modulePath)});` +
    `const crash = require(${JSON.stringify(crashModulePath)});`;
  return runNode(['-e', prelude + script], {
    env: { KIVO_CRASH_REPORT_TIMEOUT_MS: REPORT_TIMEOUT_MS, ...base, ...env },
    stdio,
    limitMs: HANG_LIMIT_MS,
  });
}

test('a crash prints the header and a symbolised frame of our code, then dies by its signal', async () => {
  for (const [kind, signal] of [
    ['segv', 'SIGSEGV'],
    ['abort', 'SIGABRT'],
  ]) {
    const child = await runChild(`crash.crash(${JSON.stringify(kind)});`);
    assert.strictEqual(child.signal, signal, kind);
    assert.deepStrictEqual(child.stderr.subarray(0, HEADER.length), HEADER, kind);
    const report = child.stderr.subarray(HEADER.length).toString('utf8');
    assert.match(report, /BACKTRACE/, kind);
    assert.match(
      report,
      /: kivo::crash_test::\(anonymous namespace\)::crash\(napi_env__\*, napi_callback_info__\*\)( \[clone \.cold\])?\n\s+at \S*crash_addon\.cc:\d+\n/,
      kind,
    );
  }
});

test('a report time limit past what the timer holds is held at the largest, not wrapped round', async () => {
  // 2^32 + 1 ms wrapped to 1 ms and cut every report short (2^32 would switch the watchdog off).
  const child = await runChild("crash.crash('segv');", { KIVO_CRASH_REPORT_TIMEOUT_MS: '4294967297' });
  assert.strictEqual(child.signal, 'SIGSEGV');
  assert.match(child.stderr.toString('utf8'),
    /: kivo::crash_test::\(anonymous namespace\)::crash\(napi_env__\*, napi_callback_info__\*\)/);
});

test('a crash on a thread other than the loading one is reported the same way', async () => {
  const child = await runChild(`
    const { Worker } = require('node:worker_threads');
    new Worker('require(${JSON.stringify(crashModulePath)}).crash("segv")', { eval: true });
  `);
  assert.strictEqual(child.signal, 'SIGSEGV');
  assert.deepStrictEqual(child.stderr.subarray(0, HEADER.length), HEADER);
  assert.match(child.stderr.subarray(HEADER.length).toString('utf8'),
    /: kivo::crash_test::\(anonymous namespace\)::crash\(napi_env__\*, napi_callback_info__\*\)/);
});

test('a second crash while the first report is written waits for that report', async () => {
  // Standard error is a file, whose growth tells the second thread that the report has begun.
  const file = path.join(os.tmpdir(), `kivo-crash-${process.pid}.txt`);
  const fd = fs.openSync(file, 'w+');
  try {
    const child = await runChild("crash.crash('segv-during-report');", {}, ['ignore', 'pipe', fd]);
    const stderr = fs.readFileSync(file);
    assert.strictEqual(child.signal, 'SIGSEGV');
    assert.deepStrictEqual(stderr.subarray(0, HEADER.length), HEADER);
    const report = stderr.subarray(HEADER.length).toString('utf8');
    assert.match(report, /::crash\(napi_env__\*, napi_callback_info__\*\)( \[clone \.cold\])?\n/);
    assert.strictEqual(report.indexOf('Fatal crash'), -1);
  } finally {
    fs.closeSync(fd);
    fs.rmSync(file, { force: true });
  }
});

test('a report into a pipe that nobody reads is cut short and still ends by the signal', async () => {
  // A FIFO whose read end this process holds and never reads, shrunk by the child to one page:
  // the report (256 frames with source lines) fills it, and so would the watchdog's addresses
  // alone, whichever comes first.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-crash-'));
  const fifo = path.join(dir, 'stderr');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const writer = fs.openSync(fifo, fs.constants.O_WRONLY);
  try {
    const child = await runChild(
      "if (crash.shrinkStderrPipe() !== 4096) process.exit(5); crash.crash('stack-overflow');",
      { KIVO_BACKTRACE: 'full', KIVO_CRASH_REPORT_TIMEOUT_MS: '300' },
      ['ignore', 'pipe', writer],
    );
    assert.strictEqual(child.signal, 'SIGSEGV', `exit status ${child.status}`);
    const head = Buffer.alloc(HEADER.length);
    fs.readSync(reader, head);
    assert.deepStrictEqual(head, HEADER);
  } finally {
    fs.closeSync(reader);
    fs.closeSync(writer);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the backtrace follows NO_COLOR, FORCE_COLOR and the terminal; the header keeps its colour', async () => {
  for (const [env, coloured] of [
    [{}, false],
    [{ FORCE_COLOR: '1' }, true],
    [{ NO_COLOR: '1' }, false],
    [{ NO_COLOR: '1', FORCE_COLOR: '1' }, false],
  ]) {
    const child = await runChild("crash.crash('segv');", env);
    const what = JSON.stringify(env);
    assert.strictEqual(child.signal, 'SIGSEGV', what);
    assert.deepStrictEqual(child.stderr.subarray(0, HEADER.length), HEADER, what);
    const backtrace = child.stderr.subarray(HEADER.length).toString('utf8');
    assert.strictEqual(backtrace.includes('\x1b['), coloured, what);
  }
});

test('a WebAssembly out-of-bounds access still throws RuntimeError, with no crash report', async () => {
  const traps = `
    const bytes = new Uint8Array(${JSON.stringify(WASM)});
    const { load } = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports;
    if (load(8) !== 0) throw new Error('in-bounds load broken');
    let traps = 0;
    for (let i = 0; i < 3; i++) {
      try { load(0x7ffffff0); } catch (e) { if (e instanceof WebAssembly.RuntimeError) traps++; }
    }`;
  // On the loading thread and on a worker thread.
  for (const script of [
    `${traps}; process.stdout.write(String(traps));`,
    `new (require('node:worker_threads').Worker)(${JSON.stringify(
      `${traps}; require('node:worker_threads').parentPort.postMessage(traps);`,
    )}, { eval: true }).on('message', (n) => process.stdout.write(String(n)));`,
  ]) {
    const child = await runChild(script);
    const stderr = child.stderr.toString('utf8');
    assert.strictEqual(child.status, 0, stderr);
    assert.strictEqual(child.stdout.toString(), '3');
    assert.doesNotMatch(stderr, /Fatal crash|BACKTRACE|panicked/);
  }
});

test('a caught panic prints its report, with a note or the backtrace by KIVO_BACKTRACE', async () => {
  const script = "crash.installPanicHook(); process.stdout.write(crash.panicInTask('disk on fire'));";
  const opening =
    'The application panicked (crashed).\nMessage:  disk on fire\nLocation: <unknown>\n\n';
  const quiet = await runChild(script);
  assert.strictEqual(quiet.status, 0, quiet.stderr.toString());
  assert.strictEqual(quiet.stdout.toString(), 'disk on fire');
  assert.strictEqual(
    quiet.stderr.toString(),
    opening +
      'Backtrace omitted. Run with KIVO_BACKTRACE=1 environment variable to display it.\n' +
      'Run with KIVO_BACKTRACE=full to include source snippets.\n',
  );
  const verbose = await runChild(script, { KIVO_BACKTRACE: '1' });
  assert.strictEqual(verbose.status, 0, verbose.stderr.toString());
  const stderr = verbose.stderr.toString();
  assert.ok(stderr.startsWith(opening + '━'), stderr);
  assert.match(stderr, /BACKTRACE[\s\S]*frames? hidden/);
  assert.doesNotMatch(stderr, /Backtrace omitted|\x1b\[/);
});

test('after a worker that alone loaded the module ends, the handlers still lead somewhere', async () => {
  // Only the worker requires kivo.node; everything after runs on the main thread once it exited.
  const afterWorker = (then) => `
    const { Worker } = require('node:worker_threads');
    new Worker(${JSON.stringify(`require(${JSON.stringify(modulePath)});`)}, { eval: true })
      .on('exit', () => setImmediate(() => { ${then} }));`;
  const wasmTrap = `
    const { load } = new WebAssembly.Instance(
      new WebAssembly.Module(new Uint8Array(${JSON.stringify(WASM)}))).exports;
    try { load(0x7ffffff0); } catch (e) { process.stdout.write(e.constructor.name); }`;
  for (const [then, status, signal, stdout, reported] of [
    [wasmTrap, 0, null, 'RuntimeError', false],
    ['process.abort();', null, 'SIGABRT', '', true],
    [`require(${JSON.stringify(crashModulePath)}).crash('segv');`, null, 'SIGSEGV', '', true],
    // The main thread, which never ran the module, has the signal stack an overflow needs.
    [`require(${JSON.stringify(crashModulePath)}).crash('stack-overflow');`, null, 'SIGSEGV', '',
      true],
  ]) {
    const child = await runNode(['-e', afterWorker(then)], {
      env: { KIVO_CRASH_REPORT_TIMEOUT_MS: REPORT_TIMEOUT_MS, ...process.env },
      limitMs: HANG_LIMIT_MS,
    });
    const stderr = child.stderr.toString('utf8');
    assert.strictEqual(child.signal, signal, `${then}: ${stderr}`);
    assert.strictEqual(child.status, status, then);
    assert.strictEqual(child.stdout.toString(), stdout, then);
    // process.abort() has Node print its own stack first.
    assert.strictEqual(child.stderr.includes(HEADER), reported, stderr);
  }
});

test('a report that cannot allocate still ends by the signal, with the frame addresses', async () => {
  // The shim stops every allocation just before the fault, as a crash inside the allocator would.
  // The child first prints where the crash module's code is mapped: the fault's own frames lie
  // there, so some printed address must too.
  const shim = path.join(build, 'kivo_alloc_shim.so');
  const child = await runChild(
    `process.stdout.write(require('node:fs').readFileSync('/proc/self/maps', 'utf8'));
     crash.crash('segv-allocations-blocked');`,
    { LD_PRELOAD: shim, KIVO_CRASH_REPORT_TIMEOUT_MS: '300' },
  );
  const stderr = child.stderr.toString('utf8');
  assert.strictEqual(child.signal, 'SIGSEGV', stderr);
  assert.deepStrictEqual(child.stderr.subarray(0, HEADER.length), HEADER);
  const listed = stderr.match(
    /the backtrace could not be completed in time; frame addresses:\n((?: {2}0x[0-9a-f]+\n)+)$/,
  );
  assert.ok(listed, stderr);
  const addresses = listed[1].trim().split(/\s+/).map(BigInt);
  const code = child.stdout
    .toString()
    .split('\n')
    .filter((line) => line.endsWith('/kivo_crash_test.node') && line.split(' ')[1].includes('x'))
    .map((line) => line.split(' ')[0].split('-').map((bound) => BigInt(`0x${bound}`)));
  assert.ok(code.length > 0, child.stdout.toString());
  assert.ok(
    addresses.some((address) => code.some(([low, high]) => address >= low && address < high)),
    `${listed[1]}\n${code.map((range) => range.map((b) => b.toString(16)).join('-')).join('\n')}`,
  );
});

test('a heap corrupted by another module is reported and ends by SIGABRT', async () => {
  const child = await runChild("crash.crash('double-free');", { KIVO_CRASH_REPORT_TIMEOUT_MS: '2000' });
  const stderr = child.stderr.toString('utf8');
  assert.strictEqual(child.signal, 'SIGABRT', stderr);
  assert.ok(stderr.includes(HEADER.toString('utf8')), stderr);
});

test('a fault in a method body is reported as a panic of that method and rejects that call alone', async () => {
  // The shim refuses one allocation size: a hex text of twice that many digits makes the body of
  // writeText or appendText ask for it while it decodes, on a worker of the module's own call
  // machinery. Both bodies are one piece of code, told apart by the method's name alone.
  const shim = path.join(build, 'kivo_alloc_shim.so');
  const refused = 1234567;
  const script = (method) => `
    const { KivoFileSystem } = kivo;
    const { startFakeService } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'testing', 'fake_service', 'launch'))});
    (async () => {
      const service = await startFakeService({ repos: { site: { 'a.txt': 'old' } } });
      const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
      const outcome = await fs.${method}('/acme/site/a.txt', 'ab'.repeat(${refused}), 'hex')
        .then(() => 'resolved', (e) => e.message);
      // The instance goes on working, the file untouched.
      process.stdout.write(outcome + '|' + await fs.readText('/acme/site/a.txt'));
      service.stop();
    })();`;
  for (const [method, env, backtrace] of [['writeText', {}, false],
    ['writeText', { KIVO_BACKTRACE: '1' }, true], ['appendText', { KIVO_BACKTRACE: '1' }, true]]) {
    const child = await runChild(script(method), { LD_PRELOAD: shim, ...env });
    const stderr = child.stderr.toString('utf8');
    assert.strictEqual(child.status, 0, stderr);
    assert.strictEqual(child.stdout.toString(), 'Panic in async function|old', stderr);
    assert.match(stderr,
      new RegExp(`The application panicked \\(crashed\\)\\.\\nMessage: {2}${method}: std::bad_alloc`));
    assert.strictEqual(/━ BACKTRACE ━/.test(stderr), backtrace, stderr);
    assert.strictEqual(stderr.includes('Backtrace omitted'), !backtrace, stderr);
    assert.doesNotMatch(stderr, /not flushed/);
  }
});
