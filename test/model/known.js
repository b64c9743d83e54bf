'use strict';
// Divergences between the system and the model that are known faults, still open. In CI mode the
// generator leaves out the operations that would run into them (so that CI passes today); each
// rule names the fault and goes once the fault is fixed. `npm run soak -- --strict` runs without
// them and finds these faults again.
//
// A rule sees the operation about to be made and `info`, the model's answers about its paths
// (`infoFor` in driver.js: kindAt, place, holdsLocalOnly, throughDanglingLink, underFile, ...), and
// says whether to leave the operation out.

// A move whose source is a name the rules cover that only this instance holds (a file or link).
async function movesLocalIgnored(op, info) {
  if (op.op !== 'mv') return null;
  const from = await info.place(op.args[0]);
  if (!from || !from.ignored || from.stored || !from.kind || from.kind === 'dir') return null;
  return info.place(op.args[1]);
}

const RULES = [
  {
    // The moved content is lost: the destination keeps its old content, here and on the service.
    fault: 'atomic save through an ignored name',
    async skip(op, info) {
      const to = await movesLocalIgnored(op, info);
      return Boolean(to && to.kind && to.kind !== 'dir' && (!to.ignored || to.stored));
    },
  },
  {
    // The moved file shows here but is never sent to the service.
    fault: 'local ignored file renamed to a tracked name never reaches the service',
    async skip(op, info) {
      const to = await movesLocalIgnored(op, info);
      return Boolean(to && !to.kind && !to.ignored);
    },
  },
  {
    // Resolves instead of "path not found", and retires what the destination held.
    fault: 'move of an ignored name that is nowhere',
    async skip(op, info) {
      if (op.op !== 'mv') return false;
      const from = await info.place(op.args[0]);
      return Boolean(from && from.ignored && !from.kind);
    },
  },
  {
    // New: a link that a move took from a tracked name to one the rules cover (so the service
    // holds it there) and that leads nowhere: a whole-file write or append through it resolves,
    // the name stays a link, and the content is nowhere, here or on the service. (A dangling link
    // made here, or at a tracked name, is replaced by the written file.)
    fault: 'write through a moved dangling link under an ignored name is lost',
    async skip(op, info) {
      const at = ['writeText', 'appendText', 'writeBytes', 'appendBytes'].includes(op.op) ? op.args[0]
        : op.op === 'cp' ? op.args[1] : null;
      if (at === null) return false;
      const place = await info.place(at);
      return Boolean(place && place.ignored && place.stored && place.kind === 'link' && !(await info.exists(at)));
    },
  },
];

// The same for the race mode: a rule sees the race's name and the state its path starts in.
const RACE_RULES = [];

// The same for the racing mode: a rule sees the 2 to 4 calls of a round and `info` for the state
// before the round, and says whether to leave the round out.
const ORDER_RULES = [];

module.exports = { RULES, RACE_RULES, ORDER_RULES };
