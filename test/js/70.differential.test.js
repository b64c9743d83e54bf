'use strict';
// The differential test in its CI form: fixed seeds, a bounded time, the known-fault rules of
// test/model/known.js on. Random operation sequences go to an instance and to a local directory
// (the model); outcomes, whole trees, and a fresh instance's view after the flush must agree.
// Long runs with random seeds: `npm run soak`.
const test = require('node:test');
const assert = require('node:assert');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const drv = require('../model/driver');
const { Model } = require('../model/model');

// Every run stops its service when it ends: writes its instances still hold can never be flushed,
// so the exit does not wait the default ten seconds for them.
process.env.KIVO_TEARDOWN_DEADLINE_MS = '500';

// The modes run side by side (each on its own service; they mostly wait for flushes), each for its
// share of about a minute, and on until it has made its share of fresh-instance comparisons: work
// done, not the clock, ends a mode, so a slow machine takes longer rather than checking less.
const MODES = {
  sequential: { seconds: 50, fresh: 12 },
  concurrent: { seconds: 45, fresh: 6 },
  race: { seconds: 45, fresh: 6 },
  orders: { seconds: 45, fresh: 6 },
  pair: { seconds: 45, fresh: 2 },
};

function explain(found) {
  return `${found.failure.what}\n${JSON.stringify(found.failure, null, 2)}\n` +
    (found.ops ? drv.snippet(found.ops, { seedTree: found.seedTree, fresh: found.fresh }) : '') +
    (found.rounds && !found.ops ? drv.snippet([], { seedTree: found.seedTree, fresh: found.fresh, rounds: found.rounds, pair: found.pair }) : '');
}

async function runMode(t, mode, seeds, run) {
  const { seconds, fresh } = MODES[mode];
  const stats = { ops: 0, compares: 0, fresh: 0 };
  const soft = Date.now() + seconds * 1000;
  let runs = 0;
  for (const seed of seeds) {
    if (Date.now() >= soft && stats.fresh >= fresh) break;
    // Within its time a run stops when the time is up; past it, the share is not made yet and
    // each run goes to its end.
    const found = await run(seed, stats, Date.now() < soft ? soft : Infinity);
    runs++;
    assert.strictEqual(found, null, found && `${mode} seed ${seed}: ${explain(found)}`);
  }
  t.diagnostic(`${mode}: ${JSON.stringify({ runs, ...stats })}`);
  assert.ok(stats.fresh >= fresh, `${mode}: only ${stats.fresh} fresh-instance comparisons in all ${runs} runs, ${fresh} wanted`);
}

const SEEDS = (from) => Array.from({ length: 40 }, (_, i) => from + i);

test.describe('the differential test', { concurrency: true }, () => {
  test('sequential operations agree with the model, in the instance and in a fresh one', (t) =>
    runMode(t, 'sequential', SEEDS(1), (seed, stats, deadline) =>
      drv.runSequential({ seed, steps: 60, every: 5, freshEvery: 10, deadline, stats })));

  test('concurrent sequences on disjoint subtrees agree with the model', (t) =>
    runMode(t, 'concurrent', SEEDS(101), (seed, stats, deadline) =>
      drv.runConcurrent({ seed, width: 4, steps: 10, every: 5, freshEvery: 5, deadline, stats })));

  test('two calls raced on one path keep the invariants', (t) =>
    runMode(t, 'race', SEEDS(201), (seed, stats, deadline) => drv.runRace({ seed, rounds: 3, deadline, stats })));

  test('2 to 4 calls at once give what some order of them gives, in the instance and in a fresh one', (t) =>
    runMode(t, 'orders', SEEDS(301), (seed, stats, deadline) => drv.runOrders({ seed, rounds: 6, freshEvery: 2, deadline, stats })));

  test('two instances writing into one change each show their writes, and a fresh one shows both', (t) =>
    runMode(t, 'pair', SEEDS(401), (seed, stats, deadline) => drv.runPair({ seed, steps: 12, every: 4, deadline, stats })));
});

// Sequences the model once judged wrongly: each replays on a fresh service without a divergence.
test('the model agrees with sequences it once judged wrongly', async () => {
  const R = '/acme/site';
  const append = { op: 'appendText', args: [`${R}/run.sh`, ' appended'] };
  const cases = [
    // Writes buffered when the first switch comes reach the service in a fork of the change the
    // instance opened on, made by the switch's flush; the opened change keeps what it stored.
    [append, { op: 'editChange', args: [0] }, { op: 'editChange', args: [0] }],
    [append, { op: 'newChange', args: [] }, { op: 'editChange', args: [0] }],
    [append, { op: 'newChange', args: [] }, { op: 'editChange', args: [1] }],
    // A file moved over a stored name the rules cover holds content written here: a mode change
    // stays here with it, a fresh instance shows the stored file's mode.
    [
      { op: 'writeText', args: [`${R}/cache.tmp.tmp`, '1'] },
      { op: 'mv', args: [`${R}/cache.tmp.tmp`, `${R}/cache.tmp`] },
      { op: 'chmod', args: [`${R}/cache.tmp`, 0o755] },
    ],
  ];
  for (const ops of cases) {
    const found = await drv.replay(ops, { fresh: true });
    assert.strictEqual(found, null, `${JSON.stringify(ops)}: ${JSON.stringify(found)}`);
  }
});

test('a directory a racing mkdir made after a switch is not taken for one the switch kept', async () => {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
  const model = await Model.create(root, drv.SEED_TREE);
  const p = '/acme/site/cache.tmp.tmp';
  await model.opened('c');
  // The instance has read the root's ignore rules.
  await model.probeAll();
  // An ignored link made here: the switch drops it, the mkdir after it makes the directory the
  // system then shows, empty.
  await model.symlink('p', p);
  const ops = [{ op: 'switchChange', args: ['c', 'c'] }, { op: 'mkdir', args: [p, false] }];
  const shown = { 'cache.tmp.tmp': { kind: 'dir', mode: 0o755 } };
  const orders = await drv.orderResults(model, ops, shown);
  try {
    const outcomes = orders.filter((o) => o.order[0] === 0).map((o) => o.outcomes[1]);
    assert.ok(outcomes.some((o) => o.ok), JSON.stringify(outcomes));
    assert.deepStrictEqual(orders.filter((o) => o.order[0] === 1).map((o) => o.outcomes[1].kind), ['EEXIST']);
  } finally {
    for (const o of orders) await fsp.rm(o.model.root, { recursive: true, force: true });
    await fsp.rm(root, { recursive: true, force: true });
  }
});

// A recursive removal is played step by step against a racing call: exactly the results of the
// call coming before the walk, between two of its steps, or after it.
test('a recursive removal racing a move into its tree gives what some interleaving of its steps gives', async () => {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
  const model = await Model.create(root, { ...drv.SEED_TREE, 'b/f': 'f', 'b/h/i': 'i' });
  await model.probeAll();
  const R = '/acme/site';
  const ops = [{ op: 'rm', args: [`${R}/b`, true, false] }, { op: 'mv', args: [`${R}/docs/a`, `${R}/b/z`] }];
  const orders = await drv.orderResults(model, ops, {});
  try {
    const seen = new Set(orders.map((o) => JSON.stringify([
      o.outcomes.map((x) => (x.ok ? 'ok' : x.kind)), Object.keys(o.tree).filter((r) => r === 'b' || r.startsWith('b/') || r === 'docs/a').sort(),
    ])));
    assert.deepStrictEqual([...seen].sort(), [
      // the move first: the walk removes what it moved there
      JSON.stringify([['ok', 'ok'], []]),
      // the move after the walk listed b: the rest goes, b is not empty when its turn comes
      JSON.stringify([['ENOTEMPTY', 'ok'], ['b', 'b/z']]),
      // the move after the walk: its parent is gone
      JSON.stringify([['ok', 'ENOENT'], ['docs/a']]),
    ].sort());
  } finally {
    for (const o of orders) await fsp.rm(o.model.root, { recursive: true, force: true });
    await fsp.rm(root, { recursive: true, force: true });
  }
});

test('a recursive removal ended by a racing switch leaves removed a prefix of its walk, and only that', async () => {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
  const model = await Model.create(root, { ...drv.SEED_TREE, 'b/f': 'f', 'b/g': 'g' });
  await model.opened('c');
  await model.probeAll();
  const R = '/acme/site';
  // A switch back to the change it is on: what the walk removed before it stays removed.
  const ops = [{ op: 'rm', args: [`${R}/b`, true, false] }, { op: 'switchChange', args: ['c', 'c'] }];
  const shown = { b: { kind: 'dir', mode: 0o755 } };
  const orders = await drv.orderResults(model, ops, shown);
  try {
    const stale = orders.filter((o) => !o.outcomes[0].ok && o.outcomes[0].kind === 'ESTALE')
      .map((o) => Object.keys(o.tree).filter((r) => r === 'b' || r.startsWith('b/')).sort().join(' '));
    // Stopped before its first step, after removing f, after removing g.
    assert.deepStrictEqual([...new Set(stale)].sort(), ['b', 'b b/f b/g', 'b b/g']);
  } finally {
    for (const o of orders) await fsp.rm(o.model.root, { recursive: true, force: true });
    await fsp.rm(root, { recursive: true, force: true });
  }
});

// The walk removes a name it listed without looking it up again: a name the rules cover that a
// racing move took away is removed from nowhere, and the walk goes on to find the moved name in
// the directory, not empty.
test('a recursive removal racing a move of a local name inside its tree gives what some interleaving of its steps gives', async () => {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
  const model = await Model.create(root, { ...drv.SEED_TREE, 'b.tmp/f': 'f' });
  await model.probeAll();
  const R = '/acme/site';
  await model.writeText(`${R}/b.tmp/n.tmp`, 'local');
  const ops = [{ op: 'rm', args: [`${R}/b.tmp`, true, false] }, { op: 'mv', args: [`${R}/b.tmp/n.tmp`, `${R}/b.tmp/z`] }];
  const orders = await drv.orderResults(model, ops, {});
  try {
    const seen = new Set(orders.map((o) => JSON.stringify([
      o.outcomes.map((x) => (x.ok ? 'ok' : x.kind)), Object.keys(o.tree).filter((r) => r === 'b.tmp' || r.startsWith('b.tmp/')).sort(),
    ])));
    assert.deepStrictEqual([...seen].sort(), [
      // the move first: the walk removes what it moved
      JSON.stringify([['ok', 'ok'], []]),
      // the move after the walk listed b.tmp: the listed name is removed from nowhere
      JSON.stringify([['ENOTEMPTY', 'ok'], ['b.tmp', 'b.tmp/z']]),
      // the move after the walk removed the name
      JSON.stringify([['ok', 'ENOENT'], []]),
    ].sort());
  } finally {
    for (const o of orders) await fsp.rm(o.model.root, { recursive: true, force: true });
    await fsp.rm(root, { recursive: true, force: true });
  }
});

// A copy and mkdir -p are played step by step against a racing call as a recursive removal is: the
// results are those of the call coming before the first step, between two, or after the last, and
// no other.
test('a copy of a tree and mkdir -p racing a call give what some interleaving of their steps gives', async () => {
  const R = '/acme/site';
  const cases = [
    // The removal before the listing, between the listing and the read of g (the copy fails part
    // way, what it made left in place), or after the read.
    [{ 'b/f': 'f', 'b/g': 'g' }, { op: 'cp', args: [`${R}/b`, `${R}/c`, true] }, { op: 'rm', args: [`${R}/b/g`, false, false] }, 'c', [
      [['ok', 'ok'], ['c', 'c/f']],
      [['ENOENT', 'ok'], ['c', 'c/f']],
      [['ok', 'ok'], ['c', 'c/f', 'c/g']],
    ]],
    // A write at the copy's destination file before the copy writes it is replaced; one before the
    // directory is made fails the copy, which made nothing; one after it replaces the copy's.
    [{ 'b/f': 'f' }, { op: 'cp', args: [`${R}/b`, `${R}/c`, true] }, { op: 'writeText', args: [`${R}/c/f`, 'W'] }, 'c', [
      [['EEXIST', 'ok'], ['c', 'c/f:W']],
      [['ok', 'ok'], ['c', 'c/f:f']],
      [['ok', 'ok'], ['c', 'c/f:W']],
    ]],
    // The move before the walk reaches b, after it made x in b (the rest is made where b went), or
    // after it.
    [{ 'b/f': 'f' }, { op: 'mkdir', args: [`${R}/b/x/y`, true] }, { op: 'mv', args: [`${R}/b`, `${R}/m`] }, '', [
      [['ok', 'ok'], ['b', 'b/x', 'b/x/y', 'm', 'm/f']],
      [['ok', 'ok'], ['m', 'm/f', 'm/x', 'm/x/y']],
    ]],
  ];
  for (const [seed, walk, other, under, expected] of cases) {
    const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
    const model = await Model.create(root, { ...drv.SEED_TREE, ...seed });
    await model.probeAll();
    const orders = await drv.orderResults(model, [walk, other], {});
    try {
      const names = (tree) => Object.keys(tree).filter((r) => (r === 'b' || r.startsWith('b/') || r === 'm' || r.startsWith('m/') ||
        (under && (r === under || r.startsWith(`${under}/`))))).sort()
        .map((r) => (under === 'c' && other.op === 'writeText' && tree[r].kind === 'file' && r.startsWith('c/') ? `${r}:${Buffer.from(tree[r].content, 'base64')}` : r))
        .filter((r) => under !== 'c' || r.startsWith('c'));
      const seen = new Set(orders.map((o) => JSON.stringify([o.outcomes.map((x) => (x.ok ? 'ok' : x.kind)), names(o.tree)])));
      assert.deepStrictEqual([...seen].sort(), expected.map((e) => JSON.stringify(e)).sort(), `${walk.op} racing ${other.op}`);
    } finally {
      for (const o of orders) await fsp.rm(o.model.root, { recursive: true, force: true });
      await fsp.rm(root, { recursive: true, force: true });
    }
  }
});

// A write or append whose directory is missing makes it, then writes, each a step of its own: a
// call between the two takes effect before the write lands. The results are exactly those of the
// racing call before the first step, between the two, or after the last.
test('a write that makes its directory racing a call gives what some interleaving of its steps gives', async () => {
  const R = '/acme/site';
  const cases = [
    // The move before the directory is there fails; after it is made, the write replaces what
    // the move put there; after the write, the move replaces the file.
    [{ op: 'writeText', args: [`${R}/n/q`, 'e'] }, { op: 'mv', args: [`${R}/b/c`, `${R}/n/q`] }, [
      [['ok', 'ENOENT'], ['b/c:c', 'n/q:e']],
      [['ok', 'ok'], ['n/q:e']],
      [['ok', 'ok'], ['n/q:c']],
    ]],
    // An append lands after what the move put there.
    [{ op: 'appendText', args: [`${R}/n/q`, 'e'] }, { op: 'mv', args: [`${R}/b/c`, `${R}/n/q`] }, [
      [['ok', 'ENOENT'], ['b/c:c', 'n/q:e']],
      [['ok', 'ok'], ['n/q:ce']],
      [['ok', 'ok'], ['n/q:c']],
    ]],
    // A directory moved away once made takes the write along, as if the write had come first.
    [{ op: 'writeText', args: [`${R}/n/q`, 'e'] }, { op: 'mv', args: [`${R}/n`, `${R}/m`] }, [
      [['ok', 'ENOENT'], ['b/c:c', 'n/q:e']],
      [['ok', 'ok'], ['b/c:c', 'm/q:e']],
    ]],
    // A link made at the name in between is written through.
    [{ op: 'writeText', args: [`${R}/n/q`, 'e'] }, { op: 'symlink', args: ['../b/c', `${R}/n/q`] }, [
      [['ok', 'ENOENT'], ['b/c:c', 'n/q:e']],
      [['ok', 'ok'], ['b/c:e', 'n/q->../b/c']],
      [['ok', 'ok'], ['b/c:c', 'n/q->../b/c']],
    ]],
    // A directory made at the file's name in between fails the write.
    [{ op: 'writeText', args: [`${R}/n/q`, 'e'] }, { op: 'mkdir', args: [`${R}/n/q`, false] }, [
      [['ok', 'ENOENT'], ['b/c:c', 'n/q:e']],
      [['EISDIR', 'ok'], ['b/c:c', 'n/q/']],
      [['ok', 'EEXIST'], ['b/c:c', 'n/q:e']],
    ]],
  ];
  for (const [write, other, expected] of cases) {
    const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
    const model = await Model.create(root, { ...drv.SEED_TREE, 'b/c': 'c' });
    await model.probeAll();
    const orders = await drv.orderResults(model, [write, other], {});
    try {
      const names = (tree) => Object.keys(tree).filter((r) => /^[bnm]\//.test(r)).sort()
        .map((r) => (tree[r].kind === 'file' ? `${r}:${Buffer.from(tree[r].content, 'base64')}` : tree[r].kind === 'link' ? `${r}->${tree[r].target}` : `${r}/`));
      const seen = new Set(orders.map((o) => JSON.stringify([o.outcomes.map((x) => (x.ok ? 'ok' : x.kind)), names(o.tree)])));
      assert.deepStrictEqual([...seen].sort(), expected.map((e) => JSON.stringify(e)).sort(), `${write.op} racing ${other.op} ${other.args[0]}`);
    } finally {
      for (const o of orders) await fsp.rm(o.model.root, { recursive: true, force: true });
      await fsp.rm(root, { recursive: true, force: true });
    }
  }
});

// A round without a fresh instance cannot tell orders apart that leave the same tree here but
// store different things: a mode change of a stored file under an ignored name reaches the service
// before a write to it there, and stays here after one. Both go on until a fresh instance decides.
test('orders that differ only in what the service stores both go on until a fresh instance tells them apart', async () => {
  const R = '/acme/site';
  const env = await drv.makeEnv(drv.SEED_TREE);
  try {
    const raced = [{ op: 'writeText', args: [`${R}/src/old.bak`, 'A'] }, { op: 'chmod', args: [`${R}/lnk/old.bak`, 0o755] }];
    assert.strictEqual(await drv.racingRound(env, raced, { fresh: false, stats: {} }), null);
    const modes = await Promise.all([env.model, ...env.alternates].map(async (m) => m.storedView(await m.tree())['src/old.bak'].mode));
    assert.deepStrictEqual(modes.sort(), [0o644, 0o755]);
    const after = [{ op: 'readText', args: [`${R}/README.md`] }, { op: 'stat', args: [`${R}/src/old.bak`] }];
    assert.strictEqual(await drv.racingRound(env, after, { fresh: true, stats: {} }), null);
    assert.strictEqual(env.alternates.length, 0);
  } finally {
    await env.close();
  }
});
