'use strict';
// Readers, listings and the prefetcher that miss the same object at once share one fetch: each
// gets what it would have got alone (the same bytes, listing or error), a failure is kept nowhere,
// a caller that goes away while joined holds nobody up, and short calls with pauses between them
// never stall on a sleeping worker.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { runNode } = require('./helpers/child');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';
const WIDE = 'h\u00e9 \u20ac \u4e2d \ud83d\ude00 ';

function files() {
  const tree = {
    'top.txt': 'top',
    'a0': 'the file a0',
    'a.b': 'the file a.b',
    'a-b/c.txt': 'c below a-b',
    'a/x.txt': 'x below a',
    'text/ascii.txt': 'plain '.repeat(3000),
    'text/wide.txt': WIDE.repeat(800),
    'text/bad.bin': Buffer.concat([Buffer.from('y'.repeat(100)), Buffer.from([0xc3, 0x28])]),
    'text/\u00e9t\u00e9.txt': 'summer',
    'link': { symlink: 'a/x.txt' },
  };
  for (let i = 0; i < 24; i++) tree[`many/f${String(i).padStart(2, '0')}.txt`] = `content ${i} `.repeat(i + 1);
  return tree;
}

async function control(service, what, body) {
  const url = `http://127.0.0.1:${service.restPort}/_control/${what}`;
  const res = body === undefined ? await fetch(url) : await fetch(url, { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) assert.fail(`${what}: ${res.status} ${await res.text()}`);
  return res.json();
}

// What a read of `rel` gives: its text (or the error's message) and its bytes as hex.
async function readAll(fs, rel) {
  const p = `${R}/${rel}`;
  const settle = (promise, f = (x) => x) => promise.then((v) => f(v), (e) => `ERR ${e.message}`);
  return Promise.all([
    settle(fs.readText(p)),
    settle(fs.readText(p, 'utf8')),
    settle(fs.readBytes(p), (b) => b.toString('hex')),
    settle(fs.stat(p), (s) => s.size),
  ]);
}

test('readers that miss together get what one reader alone gets, with one fetch per object', async () => {
  const tree = files();
  const service = await startFakeService({ repos: { site: tree } });
  try {
    const rels = Object.keys(tree).filter((k) => !tree[k].symlink);
    // Every call is slow, so that misses of one object overlap; four of each read at once.
    await control(service, 'latency', { ms: 60 });
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    const got = await Promise.all(rels.flatMap((rel) => [0, 1, 2, 3].map(() => readAll(fs, rel).then((r) => [rel, r]))));
    const listings = await Promise.all([0, 1, 2, 3].map(() => fs.readdir(`${R}/many`)));
    await control(service, 'latency', { ms: 0 });
    // What a single reader sees, one call at a time, once everything is cached.
    for (const [rel, r] of got) assert.deepStrictEqual(r, await readAll(fs, rel), rel);
    for (const l of listings) assert.deepStrictEqual(l, await fs.readdir(`${R}/many`));
    assert.strictEqual(got.find(([rel]) => rel === 'text/wide.txt')[1][0], WIDE.repeat(800));

    const { calls, objects } = await control(service, 'counts');
    assert.ok(calls.GetBlob >= rels.length, `${calls.GetBlob} GetBlob calls`);
    for (const method of ['GetBlob', 'ListTree']) {
      for (const [object, n] of Object.entries(objects[method] || {})) {
        assert.strictEqual(n, 1, `${method} of ${object} made ${n} times`);
      }
    }
  } finally {
    service.stop();
  }
});

test('a failing fetch fails every reader that joined it alike, and the next read fetches again', async () => {
  const service = await startFakeService({ repos: { site: { 'd/only.txt': 'the only file' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    // Refused for good, slowly: whoever misses meanwhile joins the first fetch (the prefetcher's
    // or a reader's).
    await control(service, 'script', { method: 'GetBlob', action: 'fail', code: 7, message: 'no blobs today', count: 100000 });
    await control(service, 'latency', { ms: 300 });
    const outcomes = await Promise.all([0, 1, 2, 3, 4, 5].map(() =>
      fs.readText(`${R}/d/only.txt`).then((v) => `read ${v}`, (e) => `ERR ${e.message}`)));
    await control(service, 'latency', { ms: 0 });
    await control(service, 'clear_scripts', {});
    assert.match(outcomes[0], /^ERR .*no blobs today/);
    for (const o of outcomes) assert.strictEqual(o, outcomes[0]);
    assert.strictEqual(await fs.readText(`${R}/d/only.txt`), 'the only file');
  } finally {
    service.stop();
  }
});

test('a process that exits while readers wait on a hung fetch ends at once', async () => {
  const service = await startFakeService({ repos: { site: { 'd/f.txt': 'f', 'd/g.txt': 'g' } } });
  try {
    const child = `
      const { KivoFileSystem } = require(${JSON.stringify(path.resolve(__dirname, '../..'))});
      const fs = new KivoFileSystem(${JSON.stringify(service.config('127.0.0.1', { repos: [{ name: 'site' }] }))});
      const url = (w) => 'http://127.0.0.1:${service.restPort}/_control/' + w;
      (async () => {
        await fetch(url('script'), { method: 'POST', body: JSON.stringify({ method: 'GetBlob', action: 'hang', count: 100000 }) });
        for (let i = 0; i < 8; i++) fs.readText('${R}/d/' + (i % 2 ? 'f' : 'g') + '.txt').then(() => console.log('read?'), () => {});
        for (;;) {
          const { hanging } = await (await fetch(url('hanging?method=GetBlob'))).json();
          if (hanging >= 2) break;
          await new Promise((r) => setTimeout(r, 20));
        }
        console.log('waiting');
        process.exit(0);
      })();`;
    // Timed from the exit call, not from the start: a loaded machine starts a child slowly. A
    // process that waited for the hung fetch would take at least its stall limit (20 s).
    let exiting;
    const proc = await runNode(['-e', child], {
      stdio: ['ignore', 'pipe', 'pipe'],
      encoding: 'utf8',
      started: (p) => p.stdout.on('data', () => { exiting ??= Date.now(); }),
    });
    const { stdout: out, stderr: err } = proc;
    const code = proc.status ?? proc.signal;
    assert.strictEqual(code, 0, err);
    assert.strictEqual(out, 'waiting\n');
    assert.ok(Date.now() - exiting < 20000, `took ${Date.now() - exiting} ms to exit`);
  } finally {
    await control(service, 'release', {}).catch(() => {});
    service.stop();
  }
});

test('short calls with pauses of every length between them all complete', async () => {
  const service = await startFakeService({ repos: { site: { 'f.txt': 'f', 'd/g.txt': 'g' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.readText(`${R}/f.txt`);
    let seed = 12345;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pause = () => {
      switch (rand(5)) {
        case 0: return Promise.resolve();
        case 1: return new Promise((r) => setImmediate(r));
        case 2: return new Promise((r) => setTimeout(r, rand(3)));
        case 3: { const end = process.hrtime.bigint() + BigInt(rand(200) * 1000); while (process.hrtime.bigint() < end); return Promise.resolve(); }
        default: return new Promise((r) => setTimeout(r, 20 + rand(40)));
      }
    };
    // A call that does not settle within a minute is a lost wake-up (each takes microseconds; a
    // loaded machine may hold one up for seconds).
    const bounded = (p, what) => Promise.race([p, new Promise((_, reject) => {
      const t = setTimeout(() => reject(new Error(`${what} did not settle`)), 60_000);
      p.finally(() => clearTimeout(t));
    })]);
    // Bound by the calls made, not by the clock: a loaded machine takes longer over the same ones.
    let calls = 0;
    while (calls < 1000) {
      const width = rand(4) === 0 ? 1 + rand(16) : 1;
      const batch = [];
      for (let i = 0; i < width; i++) {
        batch.push(bounded(rand(2) ? fs.stat(`${R}/d/g.txt`).then((s) => s.size) : fs.readText(`${R}/f.txt`).then((t) => t.length), `call ${calls + i}`));
      }
      assert.deepStrictEqual(await Promise.all(batch), batch.map(() => 1));
      calls += width;
      await pause();
    }
  } finally {
    service.stop();
  }
});

test('a read right after a write or a shorter write gives the new content, with readers of the old one racing', async () => {
  const service = await startFakeService({ repos: { site: { 'w/f.txt': 'first', 'w/other.txt': 'other' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    const contents = [
      'x'.repeat(70000), 'short', WIDE.repeat(3000), '', Buffer.from([0x61, 0xe2, 0x82]),
      Buffer.concat([Buffer.from('z'.repeat(5000)), Buffer.from([0xff, 0xfe])]), 'caf\u00e9', 'y'.repeat(8),
    ];
    const p = `${R}/w/f.txt`;
    for (let round = 0; round < 3; round++) {
      for (const [i, c] of contents.entries()) {
        const bytes = Buffer.isBuffer(c) ? c : Buffer.from(c);
        // Readers of the old content still in flight while the write goes.
        const racing = [0, 1, 2].map(() => fs.readText(p).catch((e) => e));
        if (Buffer.isBuffer(c)) await fs.writeBytes(p, c);
        else await fs.writeText(p, c);
        await Promise.all(racing);
        const text = await fs.readText(p).then((t) => t, (e) => `ERR ${e.message}`);
        const alone = bytes.toString('utf8');
        const valid = Buffer.from(alone).equals(bytes);
        if (valid) assert.strictEqual(text, alone, `round ${round} row ${i}`);
        assert.deepStrictEqual(await fs.readBytes(p), bytes, `round ${round} row ${i}`);
        assert.strictEqual((await fs.stat(p)).size, bytes.length, `round ${round} row ${i}`);
      }
    }
  } finally {
    service.stop();
  }
});

// Polls `probe` until it gives true; fails after 5 minutes (seconds are enough on an idle machine).
async function until(probe, what) {
  const deadline = Date.now() + 300_000;
  while (!(await probe())) {
    if (Date.now() > deadline) assert.fail(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('a switch while readers wait on a hung fetch of the old change waits for nobody', async () => {
  const service = await startFakeService({ repos: { site: { 'w/f.txt': 'old text', 'w/g.txt': 'g' } } });
  try {
    const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
    // Another instance makes the change to switch to, without reading the old content.
    const other = new KivoFileSystem(config);
    const { changeOid: written } = await other.newChange('site', 'main');
    await other.writeText(`${R}/w/f.txt`, 'new text');
    await until(async () => (await control(service, 'journal?method=SnapshotChange')).entries.length > 0, 'the flush');

    const fs = new KivoFileSystem(config);
    await control(service, 'script', { method: 'GetBlob', action: 'hang', count: 100000 });
    const old = [0, 1, 2, 3].map(() => fs.readText(`${R}/w/f.txt`).then((t) => t, (e) => `ERR ${e.message}`));
    await until(async () => (await control(service, 'hanging?method=GetBlob')).hanging >= 1, 'a hung GetBlob');
    const edit = fs.editChange('site', null, written);
    // A switch that waited for the hung readers would wait until they are released, below.
    let timer;
    const first = await Promise.race([edit.then(() => 'switched'),
      new Promise((r) => { timer = setTimeout(() => r('still waiting'), 60_000); })]);
    clearTimeout(timer);
    await control(service, 'clear_scripts', {});
    assert.strictEqual(first, 'switched');
    assert.strictEqual(await fs.readText(`${R}/w/f.txt`), 'new text');
    await control(service, 'release', {});
    assert.deepStrictEqual(await Promise.all(old), ['old text', 'old text', 'old text', 'old text']);
  } finally {
    await control(service, 'release', {}).catch(() => {});
    service.stop();
  }
});
