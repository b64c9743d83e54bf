'use strict';
// Divergences between the system and the model that are known faults, still open. In CI mode the
// generator leaves out the operations that would run into them (so that CI passes today); each
// rule names the fault and goes once the fault is fixed. `npm run soak -- --strict` runs without
// them and finds these faults again.
//
// A rule sees the operation about to be made and `info`, the model's answers about its paths
// (`infoFor` in driver.js: kindAt, holdsLocalOnly, throughDanglingLink, underFile, ...), and says
// whether to leave the operation out.
const RULES = [
  {
    name: 'symlink over an existing file takes the content as its target',
    skip: async (op, info) => op.op === 'symlink' && (await info.kindAt(op.args[1])) === 'file',
  },
  {
    name: 'mv of a directory leaves its local-only entries behind; mv of a local-only directory fails "path not found"',
    skip: async (op, info) =>
      op.op === 'mv' && (await info.kindAt(op.args[0])) === 'dir' && (await info.holdsLocalOnly(op.args[0])),
  },
  {
    name: 'mv onto an empty local directory succeeds and hides the directory',
    skip: async (op, info) =>
      op.op === 'mv' && (await info.kindAt(op.args[1])) === 'dir' && (await info.holdsLocalOnly(op.args[1])),
  },
  {
    name: 'mkdir over a dangling link succeeds (also inside writes, mkdir -p and cp -r that pass one)',
    skip: async (op, info) =>
      (op.op === 'mkdir' && (await info.kindAt(op.args[0])) === 'link') ||
      (op.op === 'cp' && (await info.kindAt(op.args[1])) === 'link') ||
      (['mkdir', 'writeText', 'appendText', 'writeBytes', 'cp'].includes(op.op) &&
        (await info.throughDanglingLink(op.op === 'cp' ? op.args[1] : op.args[0]))),
  },
  {
    name: 'symlink over a directory that lives in the instance (made by mkdir, or ignored) replaces it and all it holds',
    skip: async (op, info) =>
      op.op === 'symlink' && (await info.kindAt(op.args[1])) === 'dir' && (await info.holdsLocalOnly(op.args[1])),
  },
  {
    name: 'rm below a regular file: force resolves, the text is "path not found"',
    skip: async (op, info) => op.op === 'rm' && (await info.underFile(op.args[0])),
  },
  {
    name: 'rm of the repository root removes its files, then rejects',
    skip: async (op, info) => op.op === 'rm' && (await info.isRepoRootOrAbove(op.args[0])),
  },
];

// The same for the race mode: a rule sees the race's name and the state its path starts in.
const RACE_RULES = [
  {
    name: 'writeText racing mv of a name moved away or removed earlier: the write is lost, its flush retried without end',
    skip: (race, start) => /^(writeText|appendText)\/mv$/.test(race) && (start === 'moved-away' || start === 'missing'),
  },
  {
    name: 'writeText racing rm of its directory: the write resolves and the file ends empty',
    skip: (race) => race === 'writeText/rm parent',
  },
  {
    name: 'mkdir racing writeText of the same new name: both resolve, and a hidden directory appears once the file is removed',
    skip: (race) => race === 'mkdir/writeText',
  },
  {
    name: 'writeText racing symlink over a file with buffered writes: the content becomes the link target',
    skip: (race) => race === 'writeText/symlink',
  },
];

module.exports = { RULES, RACE_RULES };
