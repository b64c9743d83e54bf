'use strict';
// Where the file system deliberately differs from a plain POSIX directory, or from what the
// service alone would do, the model asks this table, and only this table. Each rule says what the
// system does and why; model.js applies them, the driver and the generator never decide these
// questions themselves.
//
// Names are repository-relative paths ("src/a", "" for the repository root).
// ---- names and kinds ------------------------------------------------------------------------------

// Modes are not kept: a directory shows 0o755, a link 0o777, a file 0o755 when any execute bit was
// asked for and 0o644 otherwise.
const modeOf = (kind, executable) => (kind === 'dir' ? 0o755 : kind === 'link' ? 0o777 : executable ? 0o755 : 0o644);

// A whole-file write or append through a link that leads nowhere replaces the link by the new file
// (instead of making the link's target). A link the service stores under an ignored name goes from
// the service too, as a stored file does when a link is made over it (or it would come back).
const WRITE_REPLACES_DANGLING_LINK = true;

// A name that is a link, dangling ones included, is taken: mkdir there is "path already exists".
const MKDIR_ON_LINK_REFUSED = true;

// Nothing takes a directory's place: a link made over a directory is refused, a link made over a
// file or link replaces it.
function linkOver(oldKind, p) {
  return oldKind === 'dir' ? { kind: 'EISDIR', text: `path is a directory: ${p}` } : null;
}

// A move onto an existing directory is refused, and a directory is never moved onto an existing
// name; a file or link replaces a file or link.
function moveOnto({ srcIsDir, dstKind, to }) {
  if (dstKind === 'dir') return { kind: 'EISDIR', text: `destination is a directory: ${to}` };
  if (dstKind && srcIsDir) return { kind: 'EEXIST', text: `destination exists: ${to}` };
  return null;
}

// Mutations act below a repository's root only: removing the root, or anything above it, is
// refused before anything is removed.
const REMOVAL_OF_REPO_ROOT_REFUSED = true;

// Directories made here never reach the service; a fresh instance shows a directory only when a
// stored entry lies below it (an emptied stored directory may stay as an empty tree).
const EMPTY_DIRS_STAY_LOCAL = true;

// ---- ignore rules ---------------------------------------------------------------------------------

// The seeded ignore files: each directory's patterns cover names at any depth below it. Only
// patterns without a slash are used (a glob on one component).
function patternsOf(text) {
  return String(text).split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'))
    .map((glob) => new RegExp(`^${glob.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '[^/]*').replace(/\?/g, '[^/]')}$`));
}

// Whether a path is covered by the ignore rules. `rulesAt(dir)` gives the text of dir's ignore
// file (or undefined). A name is covered when one of its components, below the directory that
// holds a rule, matches it: everything below an ignored directory is ignored too.
function ignoredBy(rulesAt, rel) {
  if (rel === '') return false;
  const comps = rel.split('/');
  for (let d = 0; d < comps.length; d++) {
    const text = rulesAt(comps.slice(0, d).join('/'));
    if (text === undefined) continue;
    const pats = patternsOf(text);
    if (comps.slice(d).some((c) => pats.some((p) => p.test(c)))) return true;
  }
  return false;
}

// The same decision over a tree in the model's form ({ rel: entry }).
function ignoredInTree(tree, rel) {
  return ignoredBy((dir) => {
    const e = tree[dir ? `${dir}/.gitignore` : '.gitignore'];
    return e && e.kind === 'file' ? Buffer.from(e.content, 'base64').toString() : undefined;
  }, rel);
}

// The rules of a directory are read once (the first time a name is looked up in it, or it is
// listed, while the service stores it) and kept until the next switch: a directory moved or
// removed leaves its rules at its old name, and an ignore file moved or copied to a name whose
// rules were read before is not read there, unless its directory moved along (see below).

// ---- moves --------------------------------------------------------------------------------------

// A directory's ignore files move with it: a directory move judges the names below it at their new
// paths by the rules read for it and the directories below it at their old names, and those above
// the new name by the rules known there. Names below it that only this instance holds are sent
// when those rules do not cover their new names. The rules moved along are the ones known at and
// below the new name from then on, replacing what was known there (false: the rules known at the
// new names before the move decide, and the moved ones are not asked).
const KNOWN_RULES_MOVE_WITH_DIRECTORY = true;

// What a move of a file or link from `from` to `to` (resolved, repository-relative) does to the
// service's copy. `fromIgnored`/`toIgnored`: covered by the rules; `fromStored`: the service holds
// the source under its ignored name (names the rules do not cover are always stored). The local
// side always moves the name and its content as rename(2) would. Gives { service }:
//   'move'     the service moves the entry it stores at `from` to `to`
//   'send'     the content read here is what the service then holds at `to`
//   'keep-to'  nothing moves on the service: what it stores at `to` stays (a fresh instance sees it)
//   'delete-to' nothing moves on the service, which deletes what it stores at `to`
// `movedKind` is what moves ('file' or 'link'), `toStoredKind` what the service stores at `to`.
function moveOnService({ fromIgnored, toIgnored, fromStored, movedKind, toStoredKind }) {
  if (!fromIgnored) return { service: 'move' };
  // A name the rules cover renamed to one they do not: the content read here goes to the service
  // at the new name, whether the service stored the old name or only this instance held it (an
  // editor's atomic save: write "x.tmp", move it over "x").
  if (!toIgnored) return { service: 'send' };
  // Between two covered names the service moves what it stores; a local file moved over a name
  // the service stores stays local: this instance reads the moved content, the service keeps its
  // stored file. A local link there, or a local file over a stored link, cannot be a local copy
  // of what the service stores: the service deletes its entry, as when a link is made over it.
  if (fromStored) return { service: 'move' };
  if (toStoredKind && (movedKind !== 'file' || toStoredKind !== 'file')) return { service: 'delete-to' };
  return { service: 'keep-to' };
}

// A move whose source is nowhere (not here, not on the service) is refused before anything
// changes, ignored names included.
const MOVE_OF_NOTHING = { kind: 'ENOENT', text: (from) => `path not found: ${from}` };

// The walk of a recursive removal removes each file and link it listed by its name, without
// looking it up first: a name the rules cover that went meanwhile (moved or removed by a racing
// call) is removed from nowhere, which succeeds, as removing a local name the instance does not
// hold does. A name they do not cover goes to the service, which finds it missing.
const UNLINK_OF_GONE_IGNORED_NAME_SUCCEEDS = true;

// ---- other mutations of stored ignored names ----------------------------------------------------

// Removing an ignored name the service also stores removes it there too (or it would come back);
// so does making a link over it. Writes and appends of it stay local: the service keeps the stored
// file, this instance reads what was written here.
const REMOVAL_REACHES_SERVICE = true;
const LINK_OVER_STORED_IGNORED_DELETES = true;

// A mode change of a stored file under a covered name reaches the service while the file holds
// what the service stores; once written here, its mode changes stay here with its content.
const chmodReachesService = ({ stored, changedHere }) => stored && !changedHere;

module.exports = {
  modeOf, WRITE_REPLACES_DANGLING_LINK, MKDIR_ON_LINK_REFUSED, linkOver, moveOnto, REMOVAL_OF_REPO_ROOT_REFUSED,
  EMPTY_DIRS_STAY_LOCAL, chmodReachesService,
  patternsOf, ignoredBy, ignoredInTree, moveOnService, MOVE_OF_NOTHING, REMOVAL_REACHES_SERVICE,
  LINK_OVER_STORED_IGNORED_DELETES, KNOWN_RULES_MOVE_WITH_DIRECTORY, UNLINK_OF_GONE_IGNORED_NAME_SUCCEEDS,
};
