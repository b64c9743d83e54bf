'use strict';
// The differential test in its CI form: fixed seeds, a bounded time, the known-fault rules of
// test/model/known.js on. Random operation sequences go to an instance and to a local directory
// (the model); outcomes, whole trees, and a fresh instance's view after the flush must agree.
// Long runs with random seeds: `npm run soak`.
const test = require('node:test');
const assert = require('node:assert');
const drv = require('../model/driver');

// Each mode runs its seeds for its share of about a minute, and on until it has made its share of
// fresh-instance comparisons (a slow machine takes longer rather than checking less), within a cap.
const MODES = {
  sequential: { seconds: 28, fresh: 10 },
  concurrent: { seconds: 16, fresh: 5 },
  race: { seconds: 16, fresh: 5 },
};

function explain(found) {
  return `${found.failure.what}\n${JSON.stringify(found.failure, null, 2)}\n` +
    (found.ops ? drv.snippet(found.ops, { seedTree: found.seedTree, fresh: found.fresh }) : '');
}

async function runMode(mode, seeds, run) {
  const { seconds, fresh } = MODES[mode];
  const stats = { ops: 0, compares: 0, fresh: 0 };
  const soft = Date.now() + seconds * 1000;
  const cap = Date.now() + 3 * seconds * 1000;
  for (const seed of seeds) {
    if (Date.now() >= cap || (Date.now() >= soft && stats.fresh >= fresh)) break;
    const found = await run(seed, stats, cap);
    assert.strictEqual(found, null, found && `${mode} seed ${seed}: ${explain(found)}`);
  }
  assert.ok(stats.fresh >= fresh, `${mode}: only ${stats.fresh} fresh-instance comparisons`);
}

test('sequential operations agree with the model, in the instance and in a fresh one', () =>
  runMode('sequential', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10], (seed, stats, deadline) =>
    drv.runSequential({ seed, steps: 60, every: 5, freshEvery: 10, deadline, stats })));

test('concurrent sequences on disjoint subtrees agree with the model', () =>
  runMode('concurrent', [11, 12, 13, 14, 15, 16, 17, 18], (seed, stats, deadline) =>
    drv.runConcurrent({ seed, width: 4, steps: 10, every: 5, freshEvery: 5, deadline, stats })));

test('two calls raced on one path keep the invariants', () =>
  runMode('race', [21, 22, 23, 24, 25, 26, 27, 28], (seed, stats, deadline) =>
    drv.runRace({ seed, rounds: 3, deadline, stats })));
