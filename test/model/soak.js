'use strict';
// Long runs of the differential test: `npm run soak` (or `node test/model/soak.js`).
//   --seed N        first seed (default: random); each run takes the next one
//   --duration S    seconds to run (default 600; env KIVO_SOAK_DURATION)
//   --mode M        sequential, concurrent, race, orders (2 to 4 calls at once, checked against every
//                   order of them; rm -r, cp and mkdir -p against every interleaving of their
//                   steps), pair (two instances writing into one change) or all (default;
//                   env KIVO_SOAK_MODE)
//   --steps N       operations per sequential run (default 300; a quarter as rounds when concurrent)
//   --width N       sequences at once in concurrent mode (default 4)
//   --strict        leave out the known-fault rules of known.js
//   --keep-going    after a divergence, report it and go on with the next seed
// Prints the seed of every run; on a divergence prints it, shrinks the sequence on fresh services
// and prints the minimal sequence as a JavaScript snippet. Exits 1 when anything diverged. The
// summary gives the racing rounds, the share the model could not decide (each ends its seed) and
// those rounds.
// Against a gcc sanitizer build of the module (BUILD_DIR=build-asan-gcc scripts/build
// -DKIVO_SANITIZE=ON; build-asan/, scripts/sanitize's, is clang's and takes clang's runtime):
//   LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
//     KIVO_MODULE=build-asan-gcc/kivo.node npm run soak -- --duration 1200
// (Node itself is not instrumented: the runtime must be loaded first, and its exit leaks by design.)
const drv = require('./driver');

// Runs stop their services when they end: the exit need not wait for flushes that cannot happen.
process.env.KIVO_TEARDOWN_DEADLINE_MS = '500';
// Warnings and errors of the writer go into the reports (this process ends with process.exit).
process.env.KIVO_MODEL_LOG = process.env.KIVO_MODEL_LOG || '1';

function options(argv) {
  const o = {
    seed: process.env.KIVO_SOAK_SEED ? Number(process.env.KIVO_SOAK_SEED) : Math.floor(Math.random() * 2 ** 31),
    duration: Number(process.env.KIVO_SOAK_DURATION || 600),
    mode: process.env.KIVO_SOAK_MODE || 'all',
    steps: 300,
    width: 4,
    strict: process.env.KIVO_SOAK_STRICT === '1',
    keepGoing: false,
    shrinkBudget: 300,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--seed') o.seed = Number(argv[++i]);
    else if (a === '--duration') o.duration = Number(argv[++i]);
    else if (a === '--mode') o.mode = argv[++i];
    else if (a === '--steps') o.steps = Number(argv[++i]);
    else if (a === '--width') o.width = Number(argv[++i]);
    else if (a === '--strict') o.strict = true;
    else if (a === '--keep-going') o.keepGoing = true;
    else if (a === '--shrink-budget') o.shrinkBudget = Number(argv[++i]);
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

async function report(found, o, seed, mode) {
  console.log(`\nDIVERGENCE (mode ${mode}, seed ${seed}): ${found.failure.what}`);
  const { snippet, ...failure } = found.failure;
  console.log(JSON.stringify(failure, null, 2));
  if (found.race) {
    console.log(snippet);
    return;
  }
  if (found.orders || found.pair) {
    // The whole history: calls alone and racing rounds (the last one is where it diverged).
    console.log(drv.snippet([], { seedTree: found.seedTree, fresh: found.fresh, rounds: found.rounds, pair: found.pair, note: `seed ${seed}, mode ${mode}: ${found.failure.what}` }));
    return;
  }
  let ops = found.ops;
  const seedTree = found.seedTree || drv.SEED_TREE;
  if (found.concurrentWith) {
    // A concurrent divergence shrinks as a sequential replay of its subtree when that reproduces.
    const alone = await drv.replay(ops, { fresh: found.fresh, seedTree, strict: o.strict });
    if (!alone) {
      // Shrink the concurrent schedule itself: operations keep their round.
      console.log('not reproduced by the subtree\'s sequence alone; shrinking the concurrent rounds...');
      const same = (f) => f !== null && f.what === found.failure.what;
      const byRound = (list) => found.rounds.map((_, r) => list.filter((x) => x.round === r).map((x) => x.op)).filter((r) => r.length);
      const flat = found.rounds.flatMap((ops, round) => ops.map((op) => ({ round, op })));
      const kept = await drv.shrink(flat, async (list) => same(await drv.replayRounds(byRound(list), { fresh: found.fresh, seedTree, strict: o.strict })), {
        budgetMs: o.shrinkBudget * 1000,
        log: (m) => process.stdout.write(`  ${m}\n`),
      });
      const again = await drv.replayRounds(byRound(kept), { fresh: found.fresh, seedTree, strict: o.strict });
      console.log(`SHRUNK to ${kept.length} operations in ${byRound(kept).length} rounds; replay gives: ${again ? JSON.stringify(again) : 'no divergence (flaky)'}`);
      console.log(drv.snippet([], { seedTree, fresh: found.fresh, rounds: byRound(kept), note: `seed ${seed}, mode ${mode}: ${found.failure.what}` }));
      return;
    }
  }
  console.log(`shrinking ${ops.length} operations (budget ${o.shrinkBudget} s)...`);
  // A shorter sequence counts when it diverges the same way (same kind of difference).
  const same = (f) => f !== null && f.what === found.failure.what;
  ops = await drv.shrink(ops, async (list) => same(await drv.replay(list, { fresh: found.fresh, seedTree, strict: o.strict })), {
    budgetMs: o.shrinkBudget * 1000,
    log: (m) => process.stdout.write(`  ${m}\n`),
  });
  const last = await drv.replay(ops, { fresh: found.fresh, seedTree, strict: o.strict });
  console.log(`SHRUNK to ${ops.length} operations; replay gives: ${last ? JSON.stringify(last) : 'no divergence (flaky)'}`);
  console.log(drv.snippet(ops, { seedTree, fresh: found.fresh, note: `seed ${seed}, mode ${mode}: ${found.failure.what}` }));
}

async function main() {
  const o = options(process.argv.slice(2));
  const modes = o.mode === 'all' ? ['sequential', 'concurrent', 'race', 'orders', 'pair'] : [o.mode];
  const deadline = Date.now() + o.duration * 1000;
  const stats = { ops: 0, compares: 0, fresh: 0, runs: 0, divergences: 0 };
  console.log(`soak: first seed ${o.seed}, modes ${modes.join(',')}, ${o.duration} s${o.strict ? ', strict' : ''}`);
  let seed = o.seed;
  while (Date.now() < deadline) {
    const mode = modes[stats.runs % modes.length];
    const s = seed++;
    console.log(`run ${stats.runs}: mode ${mode}, seed ${s} (ops so far ${stats.ops})`);
    let found;
    if (mode === 'sequential') found = await drv.runSequential({ seed: s, steps: o.steps, deadline, strict: o.strict, stats });
    else if (mode === 'concurrent') found = await drv.runConcurrent({ seed: s, width: o.width, steps: Math.ceil(o.steps / 4), deadline, strict: o.strict, stats });
    else if (mode === 'orders') {
      stats.orderRuns = (stats.orderRuns || 0) + 1;
      found = await drv.runOrders({ seed: s, rounds: 20, deadline, strict: o.strict, stats });
    }
    else if (mode === 'pair') found = await drv.runPair({ seed: s, steps: Math.ceil(o.steps / 6), deadline, strict: o.strict, stats });
    else if (mode === 'race') found = await drv.runRace({ seed: s, rounds: 20, deadline, strict: o.strict, stats });
    else throw new Error(`unknown mode ${mode}`);
    stats.runs++;
    if (found) {
      stats.divergences++;
      await report(found, o, s, mode);
      if (!o.keepGoing) break;
    }
  }
  const { undecidable = [], ...counts } = stats;
  console.log(`\nsoak done: ${JSON.stringify(counts)}`);
  if (stats.rounds) {
    // Racing rounds the model could not decide: each ends its seed, a place faults can hide.
    const share = (n, of) => `${n} of ${of} (${((100 * n) / of).toFixed(1)}%)`;
    console.log(`racing rounds: ${stats.rounds}; inconclusive: ${share(stats.inconclusive || 0, stats.rounds)}; ` +
      `left undecided for later rounds: ${stats.undecided || 0}; seeds ended early: ${share(stats.endedEarly || 0, stats.orderRuns)}`);
    for (const u of undecidable) console.log(`  inconclusive (seed ${u.seed}): ${u.why}\n    ${u.round.join('\n    ')}`);
  }
  process.exit(stats.divergences ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(2);
});
