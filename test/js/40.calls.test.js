'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { runNode } = require('./helpers/child');
const { KivoFileSystem } = require('../..');
const { withService, siteFs } = require('./helpers/service');

let service;
let fs;

withService({ repos: { site: { 'README.md': 'hello\n', 'docs/a.txt': 'a' } } }, (started) => {
  service = started;
  fs = siteFs(service);
});

const UNWRAP = 'Failed to unwrap exclusive reference of `KivoFileSystem` type from napi value';

function settle(promise) {
  return promise.then(
    (value) => ({ value }),
    (error) => ({ error: { message: error.message, code: error.code, cause: error.cause } }),
  );
}

test('resolvePath joins and normalises without looking anything up', () => {
  const cases = [
    ['/a/b', '../c', '/a/c'], ['/a', '/x/./y/', '/x/y'], ['/', '..', '/'], ['/a//b/', 'c', '/a/b/c'],
    ['/a', '', '/a'], ['rel', '/abs', '/abs'], ['/acme/site', 'no/such/file', '/acme/site/no/such/file'],
  ];
  for (const [b, p, want] of cases) assert.strictEqual(fs.resolvePath(b, p), want, `${b} + ${p}`);
  const bad = [['rel', 'x', 'rel/x'], ['', 'x', 'x'], ['', '', '']];
  for (const [b, p, joined] of bad) {
    assert.throws(() => fs.resolvePath(b, p), {
      message: `invalid argument: path must be absolute, got '${joined}'`, code: 'GenericFailure',
    });
  }
  assert.throws(() => fs.resolvePath('/a'), { code: 'StringExpected' });
  assert.throws(() => fs.resolvePath(null, 'x'), { code: 'StringExpected' });
});

test('getAllPaths returns a new empty array', () => {
  const a = fs.getAllPaths();
  assert.deepStrictEqual(a, []);
  assert.notStrictEqual(a, fs.getAllPaths(1, 2));
});

test('a method called on a non-instance throws at once, without a Promise', () => {
  const methods = ['stat', 'readText', 'writeText', 'currentChange', 'resolvePath', 'getAllPaths'];
  for (const name of methods) {
    const method = KivoFileSystem.prototype[name];
    for (const self of [{}, Object.create(fs), new (class {})()]) {
      assert.throws(() => method.call(self, '/a', '/b'), { message: UNWRAP }, name);
    }
    assert.throws(() => method.call(undefined, '/a', '/b'),
      (e) => [UNWRAP, 'failed to create napi ref'].includes(e.message), name);
  }
});

test('many concurrent calls settle independently, like one call', async () => {
  const paths = ['/acme/site/README.md', '/acme/site/docs', '/acme/site/missing'];
  for (const p of paths) {
    const one = await settle(fs.stat(p));
    const many = await Promise.all(Array.from({ length: 500 }, () => settle(fs.stat(p))));
    for (const r of many) assert.deepStrictEqual(r, one, p);
    if (one.error) {
      assert.strictEqual(one.error.cause, undefined, p);
      assert.strictEqual(typeof one.error.code, 'string', p);
    }
  }
});

test('calls from worker threads on their own instances', async () => {
  const script = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { KivoFileSystem } = require(workerData.module);
    const fs = new KivoFileSystem(workerData.config);
    const settle = (p) => p.then((value) => ({ value }),
      (e) => ({ error: { message: e.message, code: e.code, cause: e.cause } }));
    Promise.all(Array.from({ length: 200 }, () => settle(fs.stat(workerData.path))))
      .then((results) => parentPort.postMessage({ results, resolved: fs.resolvePath('/a', 'b') }));
  `;
  const p = '/acme/site/README.md';
  const want = await settle(fs.stat(p));
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const runs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const w = new Worker(script, {
      eval: true, workerData: { module: path.join(__dirname, '..', '..'), config, path: p },
    });
    w.once('message', resolve);
    w.once('error', reject);
  }));
  for (const out of await Promise.all(runs)) {
    assert.strictEqual(out.resolved, '/a/b');
    assert.strictEqual(out.results.length, 200);
    // Entries read from the service carry the time their instance first looked at the
    // repository as mtime (racing first calls may each see their own), so it is left out.
    for (const r of out.results) {
      assert.strictEqual(typeof r.value.mtime, 'number');
      assert.deepStrictEqual({ ...r.value, mtime: 0 }, { ...want.value, mtime: 0 });
    }
  }
});

test('worker threads that exit with calls in flight leave the process running', async () => {
  // The worker environments are torn down while bodies still finish on the runtime; the process
  // (a child, since the fault kills it) must go on and exit cleanly.
  const script = `
    const { Worker } = require('node:worker_threads');
    const src = \`
      const { workerData } = require('node:worker_threads');
      const { KivoFileSystem } = require(workerData.module);
      const fs = new KivoFileSystem(workerData.config);
      for (let i = 0; i < 3000; i++) fs.stat('/acme/site/README.md').catch(() => {});
      process.exit(0);\`;
    const workerData = JSON.parse(process.argv[1]);
    (async () => {
      for (let round = 0; round < 16; round++) {
        const codes = await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
          new Worker(src, { eval: true, workerData }).once('exit', resolve).once('error', reject);
        })));
        if (codes.some((c) => c !== 0)) throw new Error('worker exit codes ' + codes);
      }
      process.stdout.write('done');
    })();
  `;
  const workerData = {
    module: path.join(__dirname, '..', '..'),
    config: service.config('127.0.0.1', { repos: [{ name: 'site' }] }),
  };
  const child = await runNode(['-e', script, JSON.stringify(workerData)]);
  assert.strictEqual(child.signal, null, child.stderr.toString().slice(0, 2000));
  assert.strictEqual(child.status, 0, child.stderr.toString().slice(0, 2000));
  assert.strictEqual(child.stdout.toString(), 'done');
});
