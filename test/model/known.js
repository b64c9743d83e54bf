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

// The names the calls of a round act on: { op, key: resolved repository-relative name, text: the
// directory part as the call wrote it, role: 'src' | 'dst' | 'at' }.
async function namesOf(ops, info) {
  const out = [];
  for (const op of ops.filter((o) => o.op !== 'newChange' && o.op !== 'editChange')) {
    const paths = op.op === 'mv' ? [[op.args[0], 'src'], [op.args[1], 'dst']]
      : op.op === 'symlink' ? [[op.args[1], 'at']] : [[op.args[0], 'at']];
    for (const [p, role] of paths) {
      const place = await info.place(p);
      if (place) out.push({ op, role, key: place.rel, text: p.replace(/\/+$/, '').replace(/\/[^/]*$/, ''), place });
    }
  }
  return out;
}

const ORDER_RULES = [
  {
    // New (seen with a directory made here moved onto a name being written): both calls resolve
    // and the moved directory is gone, the name holds the written file; with a stored directory
    // moved there the write rejects with the service's raw text ("create_file on p: ... path is a
    // directory: p"). Only the results of some order are sound.
    fault: 'mv racing a whole-file write of the destination',
    async skip(ops, info) {
      const names = await namesOf(ops, info);
      return names.some((a) => a.role === 'dst' && names.some((b) => b.op.op === 'writeText' && b.key === a.key));
    },
  },
];

// Outcomes of the racing mode taken for known faults rather than left out: a call whose outcome a
// rule accepts is compared as if it had not been made (the tree must show no effect of it).
const TOLERATED = [
  {
    // New: a call that resolved its path before a racing change switch rejects with the inode
    // layer's internal text instead of running before or after the switch (nothing is lost: the
    // call did nothing).
    fault: 'calls racing a change switch reject with "inode N is stale (detached)"',
    // A recursive removal so rejected may have removed part of its walk: the racing mode plays
    // that (a switch between two of its steps ends it), so it is not taken for a call not made.
    accepts: (op, result, ops) => !result.ok && /^inode \d+ is stale \(detached\)$/.test(result.message) &&
      !(op.op === 'rm' && op.args[1] === true) && ops.some((o) => o.op === 'newChange' || o.op === 'editChange'),
  },
];

module.exports = { RULES, RACE_RULES, ORDER_RULES, TOLERATED };
