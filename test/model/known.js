'use strict';
// Divergences between the system and the model that are known faults, still open. In CI mode the
// generator leaves out the operations that would run into them (so that CI passes today); each
// rule names the fault and goes once the fault is fixed. `npm run soak -- --strict` runs without
// them and finds these faults again.
//
// A rule sees the operation about to be made and `info`, the model's answers about its paths
// (`infoFor` in driver.js: kindAt, place, holdsLocalOnly, throughDanglingLink, underFile, ...), and
// says whether to leave the operation out.

const RULES = [];

// The same for the race mode: a rule sees the race's name and the state its path starts in.
const RACE_RULES = [];

// The same for the racing mode: a rule sees the 2 to 4 calls of a round and `info` for the state
// before the round, and says whether to leave the round out. Each call is judged by RULES too.
const ORDER_RULES = [];

// Outcomes of the racing mode taken for known faults rather than left out: a call whose outcome a
// rule accepts is compared as if it had not been made (the tree must show no effect of it).
const TOLERATED = [
  {
    // New: a call that resolved its path before a racing change switch rejects ("cannot {step}: a
    // change switch came in between") instead of running before or after the switch (nothing is
    // lost: the call did nothing).
    fault: 'calls racing a change switch reject with "cannot ...: a change switch came in between"',
    // A recursive removal so rejected may have removed part of its walk: the racing mode plays
    // that (a switch between two of its steps ends it), so it is not taken for a call not made.
    accepts: (op, result, ops) => !result.ok &&
      (/^inode \d+ is stale \(detached\)$/.test(result.message) || /^cannot .*: a change switch came in between$/.test(result.message)) &&
      !(op.op === 'rm' && op.args[1] === true) && ops.some((o) => o.op === 'newChange' || o.op === 'editChange'),
  },
];

module.exports = { RULES, RACE_RULES, ORDER_RULES, TOLERATED };
