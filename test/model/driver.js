'use strict';
// The differential test's driver: it seeds a fake service, applies random operations to a
// KivoFileSystem and to the model (model.js), compares each outcome and, every few steps, the whole
// trees, both through the writing instance and through a fresh instance that follows the writer's
// change once the writes have reached the service. A divergence is shrunk to a short sequence and
// printed as a JavaScript snippet that reproduces it.
const path = require('node:path');
const os = require('node:os');
const fsp = require('node:fs/promises');
// Loaded on first use, so that the model and the generator run without the built module.
// KIVO_MODULE names another build of it (e.g. build-asan/kivo.node, loaded with libasan preloaded).
const kivo = () => require(process.env.KIVO_MODULE ? path.resolve(process.env.KIVO_MODULE) : '../..');
const { startFakeService } = require('../../testing/fake_service/launch');
const { Model, ModelError, kindOfMessage, normalize, storedView, REPO, REPO_PATH, GITIGNORE, SUB_GITIGNORE } =
  require('./model');
const { RULES, RACE_RULES, ORDER_RULES, TOLERATED } = require('./known');
const { ignoredInTree } = require('./departures');

// ---- randomness -------------------------------------------------------------------------------

function rngFrom(seed) {
  let a = seed >>> 0;
  const next = () => {
    // mulberry32
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    pick: (xs) => xs[Math.floor(next() * xs.length)],
    chance: (p) => next() < p,
  };
}

// Ignore rules in two directories; names they cover that the service stores too (cache.tmp,
// docs/doc.txt.tmp, src/old.bak); a directory reached through two paths (src and lnk).
const SEED_TREE = {
  '.gitignore': GITIGNORE,
  'README.md': 'read me\n',
  'run.sh': { content: '#!/bin/sh\necho hi\n', executable: true },
  'cache.tmp': 'stored cache',
  [`${SUB_GITIGNORE.dir}/.gitignore`]: SUB_GITIGNORE.text,
  'src/main.c': 'int main() { return 0; }\n',
  'src/old.bak': 'stored bak',
  'src/lib/util.c': 'void util(void) {}\n',
  'src/link': { symlink: 'lib/util.c' },
  'lnk': { symlink: 'src' },
  'docs/a': 'alpha',
  'docs/doc.txt': 'doc v1',
  'docs/doc.txt.tmp': 'stored temporary',
  'docs/dangling': { symlink: '../nowhere' },
};

// The seed of one subtree in concurrent mode (below `w<i>/`).
function subtreeSeed(base) {
  return {
    [`${base}/f`]: 'f text',
    [`${base}/d/g`]: 'g text',
    [`${base}/d/l`]: { symlink: 'g' },
    [`${base}/s.tmp`]: 'stored s',
  };
}

// ---- environments -----------------------------------------------------------------------------

async function makeEnv(seedTree) {
  const service = await startFakeService({ repos: { [REPO]: seedTree } });
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-model-'));
  const model = await Model.create(root, seedTree);
  // With KIVO_MODEL_LOG=1 the writer's warnings and errors are kept, to tell which flush fails
  // (a log callback keeps the process alive: only for runs that end with process.exit).
  const log = [];
  const callback = process.env.KIVO_MODEL_LOG === '1'
    ? (r) => { if (r.level === 'warn' || r.level === 'error') log.push(`${r.level} ${r.message} ${JSON.stringify(r.fields)}`.slice(0, 400)); }
    : null;
  const fs = new (kivo().KivoFileSystem)(
    service.config('127.0.0.1', { repos: [{ name: REPO }] }), callback);
  await model.opened((await fs.currentChange(REPO)).changeId);
  return {
    service,
    model,
    fs,
    log,
    ids: [],
    // Models the racing mode keeps beside `model` while it cannot tell which of them the system
    // followed (see racingRound).
    alternates: [],
    async close() {
      service.stop();
      await fsp.rm(root, { recursive: true, force: true });
    },
  };
}

function control(service, what) {
  return `http://127.0.0.1:${service.restPort}/_control/${what}`;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The writes are flushed once the service's journal shows no ApplyOps for `quietMs`. Gives false
// when that never happens within `timeoutMs` (a flush retried without end).
async function waitFlushed(service, { quietMs = 1000, timeoutMs = 20000 } = {}) {
  const started = Date.now();
  let quietSince = Date.now();
  for (;;) {
    const { entries } = await (await fetch(control(service, 'journal?method=ApplyOps'))).json();
    if (entries.length) {
      await fetch(control(service, 'clear_journal'), { method: 'POST', body: '{}' });
      quietSince = Date.now();
    } else if (Date.now() - quietSince >= quietMs) {
      return true;
    }
    if (Date.now() - started > timeoutMs) return false;
    await sleep(100);
  }
}

async function freshInstance(env) {
  const { changeId } = await env.fs.currentChange(REPO);
  return new (kivo().KivoFileSystem)(env.service.config('127.0.0.1', { repos: [{ name: REPO, changeId }] }));
}

// ---- operations -------------------------------------------------------------------------------

// An operation is { op, args } with the arguments of the KivoFileSystem call; the bytes of
// writeBytes travel as base64 so that sequences print and replay as they are.
function callArgs(op) {
  if (op.op === 'writeBytes') return [op.args[0], Buffer.from(op.args[1], 'base64')];
  return op.args;
}

function outcomeOf(promise) {
  return promise.then(
    (value) => ({ ok: true, value }),
    (e) => ({ ok: false, kind: kindOfMessage(e.message), message: e.message }),
  );
}

async function applySystem(fs, op) {
  return outcomeOf(Promise.resolve().then(() => fs[op.op](...callArgs(op))));
}

const READS = new Set(['readText', 'readBytes', 'readdir', 'stat', 'lstat', 'readlink', 'realpath', 'exists']);

// An error of the model that is no ModelError is a case the model does not handle yet: it shows
// as a divergence of its own kind rather than passing for a refusal.
async function applyModel(model, op) {
  model.probing++;
  return Promise.resolve().then(() => model[op.op](...callArgs(op))).finally(async () => {
    model.probing--;
    if (!READS.has(op.op)) await model.noteStoredDirs();
  }).then(
    (value) => ({ ok: true, value }),
    (e) => (e instanceof ModelError
      ? { ok: false, kind: e.kind, message: e.message }
      : { ok: false, kind: `MODEL FAULT ${e.code || ''}`, message: e.stack }),
  );
}

// The part of a result that both sides must agree on.
function shape(op, out) {
  if (!out.ok) return { ok: false, kind: sameKind(out.kind) };
  const v = out.value;
  switch (op.op) {
    case 'readText':
    case 'readlink':
    case 'realpath':
    case 'exists':
      return { ok: true, value: v };
    case 'readdir':
      return { ok: true, value: [...v].sort() };
    case 'stat':
    case 'lstat':
      if (v.kind !== undefined) return { ok: true, value: v };
      return {
        ok: true,
        value: {
          kind: v.isDirectory ? 'dir' : v.isSymbolicLink ? 'link' : 'file',
          mode: v.mode,
          size: v.isDirectory ? undefined : v.size,
        },
      };
    default:
      return { ok: true };
  }
}

// Error kinds the model tells apart only as well as the system's texts do.
// A missing component and a component that is a file are told apart differently by different
// operations (reads say "path not found", listings "path is not a directory").
function sameKind(kind) {
  return kind === 'ENOTDIR' ? 'ENOENT' : kind;
}

// ---- generation -------------------------------------------------------------------------------

const NAMES = ['a', 'b', 'c', 'd', 'n.tmp', 'n.bak'];

// The repository-relative form of a path as the path layer would normalise it (lexically).
function relOf(abs) {
  try {
    return normalize(abs).slice(2).join('/');
  } catch {
    return abs;
  }
}
const absOf = (rel) => (rel === '' ? REPO_PATH : `${REPO_PATH}/${rel}`);

// The value of `fn`, or `fallback` when the model refuses (a ModelError).
async function orElse(fn, fallback) {
  try {
    return await fn();
  } catch (e) {
    if (e instanceof ModelError) return fallback;
    throw e;
  }
}

// What generation and the known-fault rules ask of the model's current tree.
function infoFor(tree, model) {
  // Components of the directories above a path's last component, from the repository's down.
  const parents = (abs) => {
    const comps = orElse(() => normalize(abs), []);
    return comps.then((c) => c.slice(0, -1).map((_, i) => `/${c.slice(0, i + 1).join('/')}`).slice(2));
  };
  return {
    tree,
    // The kind of the entry a path names, links followed in all but the last component.
    kindAt: (abs) => orElse(async () => (await model.resolve(abs, false)).kind, undefined),
    // The directory at abs, or something in it, lives in the instance only (in part): a directory
    // with a node in the local store, an empty directory, an ignored name.
    async holdsLocalOnly(abs) {
      const rel = await orElse(async () => (await model.resolve(abs, false)).comps.slice(2).join('/'), null);
      if (rel === null) return false;
      const stored = model.storedView(tree);
      return Object.entries(tree).some(([r, e]) => (r === rel || r.startsWith(`${rel}/`)) &&
        (!stored[r] || (e.kind === 'dir' && model.localDirs.has(r))));
    },
    // Some directory above the last component is a regular file (links followed).
    async underFile(abs) {
      for (const dir of await parents(abs)) {
        const kind = await orElse(async () => (await model.resolve(dir, true)).kind, null);
        if (kind === 'file') return true;
        if (kind === null) return false;
      }
      return false;
    },
    // Some directory above the last component is a link whose target is missing.
    async throughDanglingLink(abs) {
      for (const dir of await parents(abs)) {
        if ((await orElse(async () => (await model.resolve(dir, false)).kind, null)) !== 'link') continue;
        if (!(await model.exists(dir))) return true;
      }
      return false;
    },
    // Where a path's last name lies (its parent resolved): { rel, ignored, stored, kind } where
    // `stored` says the service holds it under a covered name; null when the parent is missing.
    async place(abs) {
      return orElse(async () => {
        const { parent, name } = await model.resolveParent(abs);
        const rel = [...parent.comps, name].slice(2).join('/');
        const e = await model.entry(parent, name);
        return { rel, ignored: model.isIgnored(rel), stored: model.storedIgnored.has(rel), changedHere: model.changedHere.has(rel), kind: e ? (e.isDirectory() ? 'dir' : e.isSymbolicLink() ? 'link' : 'file') : undefined };
      }, null);
    },
    exists: (abs) => model.exists(abs),
    // Where the links are (repository-relative) that resolving the directories above abs follows.
    async linksOnTheWay(abs) {
      const comps = await orElse(() => normalize(abs), []);
      const out = [];
      for (let i = 3; i < comps.length; i++) {
        const r = await orElse(() => model.resolve(`/${comps.slice(0, i).join('/')}`, false), null);
        if (r && r.kind === 'link') out.push(r.comps.slice(2).join('/'));
      }
      return out;
    },
    // For a move of a directory: { stored, ignored, sends } where `stored` says the service stores
    // the directory, `ignored` that the rules cover its name, and `sends` lists the names below it
    // that only this instance holds and that the move hands to the service. Null for other moves.
    async dirMove(from, to) {
      return orElse(async () => {
        const src = await model.resolveParent(from);
        const dst = await model.resolveParent(to);
        const fromRel = [...src.parent.comps, src.name].slice(2).join('/');
        const toRel = [...dst.parent.comps, dst.name].slice(2).join('/');
        if (!tree[fromRel] || tree[fromRel].kind !== 'dir' || fromRel === '') return null;
        const plan = model.planDirMove(tree, fromRel, toRel);
        return {
          fromRel,
          toRel,
          stored: await model.storesDir(fromRel),
          ignored: model.isIgnored(fromRel),
          sends: plan.filter((x) => x.was && !x.stored && !x.will).map((x) => x.r),
          plan,
          // Tracked names below with writes that may not have reached the service yet, that the
          // rules cover at their new names.
          coversPending: plan.filter((x) => !x.was && x.will && model.pending.has(x.r)).map((x) => x.r),
        };
      }, null);
    },
    isIgnored: (rel) => model.isIgnored(rel),
    // Whether the text of abs, read lexically, lies below the directory rel (links on the way not
    // followed: the race may be through either name).
    async under(abs, rel) {
      const r = relOf(abs);
      if (r.startsWith(`${rel}/`)) return true;
      for (const [link, dir] of await dirAliases(model, tree, '')) if (dir === rel && r.startsWith(`${link}/`)) return true;
      return false;
    },
    isRepoRootOrAbove: (abs) => orElse(async () => (await model.resolve(abs, false)).comps.length <= 2, false),
  };
}

const isRulesFile = (r) => r === '.gitignore' || r.endsWith('/.gitignore');

function entriesUnder(tree, base, kinds) {
  return Object.entries(tree)
    .filter(([r]) => (base === '' || r === base || r.startsWith(`${base}/`)) && !isRulesFile(r))
    .filter(([, e]) => !kinds || kinds.includes(e.kind))
    .map(([r]) => r);
}

function randomText(rng) {
  const n = rng.pick([0, 1, 3, 8, 20, 100]);
  let s = '';
  for (let i = 0; i < n; i++) s += rng.pick(['x', 'y', 'z', '\n', ' ', 'é', '0', '1']);
  return s;
}

function newPath(rng, tree, base) {
  // A name near existing ones: below an existing directory, or a fresh chain of 1-2 components.
  const dir = rng.chance(0.8) ? rng.pick([base, ...entriesUnder(tree, base, ['dir'])]) : base;
  const depth = rng.chance(0.8) ? 1 : 2;
  const comps = [];
  for (let i = 0; i < depth; i++) comps.push(rng.pick(NAMES));
  return [dir, ...comps].filter((c) => c !== '').join('/');
}

function anyPath(rng, tree, base, kinds) {
  const existing = entriesUnder(tree, base, kinds);
  if (existing.length && rng.chance(0.75)) return rng.pick(existing);
  return newPath(rng, tree, base);
}

function linkTarget(rng, tree, base, linkRel) {
  const from = path.posix.dirname(linkRel);
  const existing = entriesUnder(tree, base);
  const r = rng.next();
  if (r < 0.55 && existing.length) {
    const to = rng.pick(existing);
    const rel = path.posix.relative(from === '.' ? '' : from, to);
    return rel === '' ? '.' : rel;
  }
  if (r < 0.7 && existing.length && base === '') return absOf(rng.pick(existing));
  // Dangling, or the link's own directory or its parent; ".." only below the subtree's top, so that
  // a link never leads out of it.
  const top = from === '.' || from === base;
  if (r < 0.9) return rng.pick(['nowhere', 'a/missing', top ? 'nope' : '../nope']);
  return rng.pick(['.', top ? '.' : '..']);
}

const WEIGHTS = [
  ['writeText', 12], ['appendText', 6], ['writeBytes', 3], ['mkdir', 6], ['rm', 5], ['rmdir', 1],
  ['mv', 9], ['symlink', 6], ['cp', 4], ['chmod', 3], ['readText', 4], ['readdir', 3], ['stat', 2],
  ['lstat', 2], ['readlink', 2], ['realpath', 1], ['exists', 1], ['save', 5], ['mvAcross', 5],
  ['saveDir', 2], ['mvWithRules', 2], ['newChange', 1], ['editChange', 1],
];
const TOTAL = WEIGHTS.reduce((s, [, w]) => s + w, 0);

function pickKind(rng) {
  let x = rng.int(TOTAL);
  for (const [k, w] of WEIGHTS) {
    if (x < w) return k;
    x -= w;
  }
  return 'readText';
}

// Links to directories of the subtree, as [link, directory] pairs of repository-relative names: a
// path below the directory can be written through the link as well.
async function dirAliases(model, tree, base) {
  const out = [];
  for (const [rel, e] of Object.entries(tree)) {
    if (e.kind !== 'link' || !(base === '' || rel.startsWith(`${base}/`))) continue;
    const r = await orElse(() => model.resolve(absOf(rel), true), null);
    if (r && r.kind === 'dir' && r.comps.length > 2) out.push([rel, r.comps.slice(2).join('/')]);
  }
  return out;
}

function genOne(rng, tree, base, aliases = []) {
  const kind = pickKind(rng);
  // Now and then a path is written in another form that names the same place: through a link to
  // a directory above it, or with ".", "", "x/.." or a trailing "/".
  const P = (rel0) => {
    let rel = rel0;
    const via = aliases.filter(([, dir]) => rel.startsWith(`${dir}/`));
    if (via.length && rng.chance(0.4)) {
      const [link, dir] = rng.pick(via);
      rel = link + rel.slice(dir.length);
    }
    const abs = absOf(rel);
    if (!rng.chance(0.1)) return abs;
    const comps = abs.split('/');
    const at = 1 + rng.int(comps.length - 1);
    switch (rng.int(4)) {
      case 0: return `${abs}/`;
      case 1: return [...comps.slice(0, at), '.', ...comps.slice(at)].join('/');
      case 2: return [...comps.slice(0, at), '', ...comps.slice(at)].join('/');
      default: return [...comps.slice(0, at), 'x', '..', ...comps.slice(at)].join('/');
    }
  };
  switch (kind) {
    case 'writeText':
    case 'appendText':
      return { op: kind, args: [P(anyPath(rng, tree, base, rng.chance(0.8) ? ['file', 'link'] : undefined)), randomText(rng)] };
    case 'writeBytes': {
      // Now and then a larger content, written in one call and read back in several pieces.
      const n = rng.chance(0.05) ? 65536 + rng.int(70000) : rng.pick([0, 1, 7, 64]);
      const b = Buffer.alloc(n);
      for (let i = 0; i < n; i++) b[i] = i < 64 ? rng.int(256) : b[i - 64] ^ (i & 0xff);
      return { op: kind, args: [P(anyPath(rng, tree, base)), b.toString('base64')] };
    }
    case 'mkdir':
      return { op: 'mkdir', args: [P(anyPath(rng, tree, base)), rng.chance(0.5)] };
    case 'rm':
      return { op: 'rm', args: [P(anyPath(rng, tree, base, ['file', 'link'])), false, rng.chance(0.3)] };
    case 'rmdir':
      return { op: 'rm', args: [P(anyPath(rng, tree, base, ['dir'])), rng.chance(0.85), rng.chance(0.3)] };
    case 'mv': {
      const from = anyPath(rng, tree, base);
      const to = rng.chance(0.4) ? anyPath(rng, tree, base) : newPath(rng, tree, base);
      return { op: 'mv', args: [P(from), P(to)] };
    }
    case 'newChange':
      return { op: kind, args: [] };
    case 'editChange':
      return { op: kind, args: [rng.int(8)] };
    case 'save': {
      // An editor's atomic save: the new content under a temporary name the rules cover, moved
      // over the real name (a file, a stored ignored one, or a new name).
      const f = anyPath(rng, tree, base, ['file']);
      const dir = path.posix.dirname(f) === '.' ? '' : path.posix.dirname(f);
      const tmp = rng.pick([`${f}.tmp`, `${f}.tmp`, `${f}.bak`, [dir, 'n.tmp'].filter(Boolean).join('/')]);
      return [{ op: 'writeText', args: [P(tmp), randomText(rng)] }, { op: 'mv', args: [P(tmp), P(f)] }];
    }
    case 'saveDir': {
      // A directory made under a name the rules cover, filled, and moved to one they do not (a
      // tool building its output aside): what it holds that the rules no longer cover is stored.
      const real = newPath(rng, tree, base).replace(/\.(tmp|bak)$/, '');
      const tmp = `${real}.tmp`;
      const ops = [{ op: 'mkdir', args: [P(tmp), true] }];
      for (const leaf of rng.pick([['a'], ['a', 'n.tmp'], ['b/c', 'd'], ['a', 'l'], ['b/n.tmp/c']])) {
        const dir = path.posix.dirname(leaf);
        if (dir !== '.') ops.push({ op: 'mkdir', args: [P(`${tmp}/${dir}`), true] });
        ops.push(leaf === 'l' ? { op: 'symlink', args: ['a', P(`${tmp}/l`)] }
          : { op: 'writeText', args: [P(`${tmp}/${leaf}`), randomText(rng)] });
      }
      // Now and then written again once moved, through its new name.
      ops.push({ op: 'mv', args: [P(tmp), P(real)] });
      if (rng.chance(0.5)) ops.push({ op: 'appendText', args: [P(`${real}/${rng.pick(['a', 'd', 'b/c'])}`), randomText(rng)] });
      return ops;
    }
    case 'mvWithRules': {
      // A directory with a rules file of its own, holding a name those rules cover that only this
      // instance holds, moved: its rules go with it, at the move and for names made there later.
      const dirs = Object.keys(tree)
        .filter((r) => r.endsWith('/.gitignore') && tree[r].kind === 'file' && (base === '' || r.startsWith(`${base}/`)))
        .map((r) => path.posix.dirname(r));
      if (!dirs.length) return { op: 'readdir', args: [P(base)] };
      const dir = rng.pick(dirs);
      const exts = Buffer.from(tree[`${dir}/.gitignore`].content, 'base64').toString().split('\n')
        .map((line) => /^\*(\.[a-z]+)$/.exec(line)).filter(Boolean).map((m) => m[1]);
      const to = newPath(rng, tree, base);
      const ops = [];
      if (exts.length) ops.push({ op: 'writeText', args: [P(`${dir}/${rng.pick(['n', 'o'])}${rng.pick(exts)}`), randomText(rng)] });
      ops.push({ op: 'mv', args: [P(dir), P(to)] });
      if (exts.length && rng.chance(0.5)) ops.push({ op: 'writeText', args: [P(`${to}/m${rng.pick(exts)}`), randomText(rng)] });
      return ops;
    }
    case 'mvAcross': {
      // A move from a name the rules cover to one they do not, or back, onto an existing name or
      // a new one, or of a name that is nowhere.
      const names = entriesUnder(tree, base, ['file', 'link']);
      const covered = names.filter((r) => ignoredInTree(tree, r));
      const plain = names.filter((r) => !ignoredInTree(tree, r));
      const toCovered = rng.chance(0.5);
      const pool = toCovered ? plain : covered;
      const from = pool.length && rng.chance(0.85) ? rng.pick(pool) : `${newPath(rng, tree, base)}${toCovered ? '' : '.tmp'}`;
      const other = toCovered ? covered : plain;
      const to = other.length && rng.chance(0.6) ? rng.pick(other)
        : toCovered ? `${newPath(rng, tree, base)}.tmp` : newPath(rng, tree, base).replace(/\.(tmp|bak)$/, '');
      return { op: 'mv', args: [P(from), P(to)] };
    }
    case 'symlink': {
      const at = rng.chance(0.3) ? anyPath(rng, tree, base, ['file', 'link']) : newPath(rng, tree, base);
      return { op: 'symlink', args: [linkTarget(rng, tree, base, at), P(at)] };
    }
    case 'cp':
      return { op: 'cp', args: [P(anyPath(rng, tree, base)), P(rng.chance(0.3) ? anyPath(rng, tree, base) : newPath(rng, tree, base)), rng.chance(0.6)] };
    case 'chmod':
      return { op: 'chmod', args: [P(anyPath(rng, tree, base)), rng.pick([0o644, 0o755, 0o700, 0o600, 0])] };
    case 'readText':
    case 'stat':
    case 'lstat':
    case 'readlink':
    case 'realpath':
    case 'exists':
      return { op: kind, args: [P(anyPath(rng, tree, base))] };
    case 'readdir':
      return { op: kind, args: [P(rng.chance(0.7) ? rng.pick([base, ...entriesUnder(tree, base, ['dir', 'link'])]) : anyPath(rng, tree, base))] };
    default:
      throw new Error(`unknown kind ${kind}`);
  }
}

// The paths an operation touches, resolved by the model; used to keep concurrent sequences in
// their own subtrees.
async function staysIn(model, op, base) {
  const inside = (comps) => comps.slice(2).join('/') === base || comps.slice(2).join('/').startsWith(`${base}/`);
  const paths = op.op === 'symlink' ? [op.args[1]] : op.op === 'mv' || op.op === 'cp' ? op.args.slice(0, 2) : [op.args[0]];
  for (const p of paths) {
    for (const follow of [true, false]) {
      try {
        const r = await model.resolve(p, follow);
        if (!inside(r.comps)) return false;
      } catch (e) {
        if (!(e instanceof ModelError)) throw e;
      }
    }
    try {
      const { parent } = await model.resolveParent(p);
      if (!inside(parent.comps)) return false;
    } catch (e) {
      if (!(e instanceof ModelError)) throw e;
    }
  }
  if (op.op === 'symlink' && op.args[0].startsWith('/')) return false;
  return true;
}

async function skipKnown(op, info) {
  for (const r of RULES) if (await r.skip(op, info)) return true;
  return false;
}

// Next operation for the subtree `base`, leaving out what the known-fault rules name.
async function generate(rng, model, base, { strict, concurrent }) {
  const tree = await model.tree();
  const info = infoFor(tree, model);
  // The second half of a pair (the move of an atomic save) comes next, unless the rules leave it out.
  const queued = rng.queued && rng.queued.shift();
  if (queued && (strict || !(await skipKnown(queued, info))) &&
      (!concurrent || (await staysIn(model, queued, base)))) {
    return queued;
  }
  const aliases = await dirAliases(model, tree, base);
  for (let tries = 0; ; tries++) {
    const [op, ...then] = [].concat(genOne(rng, tree, base, aliases));
    if (!strict && (await skipKnown(op, info))) continue;
    // A switch changes every subtree at once: only sequences alone make one.
    if (concurrent && (isSwitch(op) || !(await staysIn(model, op, base)))) continue;
    if (tries > 1000) throw new Error('no operation fits the rules');
    rng.queued = then;
    return op;
  }
}

// ---- trees ------------------------------------------------------------------------------------

// The tree an instance shows below the repository root, in the model's form. Disagreements between
// the listing, lstat and reads show as kinds such as "link|lstat:file".
async function systemTree(fs) {
  const out = {};
  const walk = async (abs, rel) => {
    for (const d of await fs.readdirWithFileTypes(abs)) {
      const c = `${abs}/${d.name}`;
      const r = rel ? `${rel}/${d.name}` : d.name;
      const listed = d.isDirectory ? 'dir' : d.isSymbolicLink ? 'link' : 'file';
      let st;
      try {
        st = await fs.lstat(c);
      } catch (e) {
        out[r] = { kind: `${listed}|lstat:${e.message}` };
        continue;
      }
      const kind = st.isDirectory ? 'dir' : st.isSymbolicLink ? 'link' : 'file';
      if (kind !== listed) {
        out[r] = { kind: `${listed}|lstat:${kind}` };
        continue;
      }
      if (kind === 'dir') {
        out[r] = { kind, mode: st.mode };
        await walk(c, r);
      } else if (kind === 'link') {
        out[r] = { kind, mode: st.mode, target: await fs.readlink(c).catch((e) => `ERR ${e.message}`) };
      } else {
        const content = await fs.readBytes(c).then((b) => b.toString('base64'), (e) => `ERR ${e.message}`);
        out[r] = { kind, mode: st.mode, content };
        if (st.size !== Buffer.from(content, 'base64').length && !content.startsWith('ERR')) {
          out[r].size = st.size;
        }
      }
    }
  };
  await walk(REPO_PATH, '');
  return out;
}

function diffTrees(expected, actual) {
  const diffs = [];
  const keys = [...new Set([...Object.keys(expected), ...Object.keys(actual)])].sort();
  for (const k of keys) {
    const e = JSON.stringify(expected[k]);
    const a = JSON.stringify(actual[k]);
    if (e !== a) diffs.push({ path: k, model: describe(expected[k]), system: describe(actual[k]) });
  }
  return diffs;
}

function describe(e) {
  if (!e) return 'absent';
  const out = { ...e };
  if (out.content !== undefined && !String(out.content).startsWith('ERR')) {
    const bytes = Buffer.from(out.content, 'base64');
    out.content = bytes.length > 200
      ? `${bytes.length} bytes, sha1 ${require('node:crypto').createHash('sha1').update(bytes).digest('hex')}`
      : bytes.toString('utf8');
  }
  return out;
}

// ---- running ----------------------------------------------------------------------------------

// Compares the instance's tree with the model; with `fresh`, waits for the flush and compares a
// fresh instance with what the model says reached the service. Gives a failure or null.
async function compareTrees(env, { fresh }) {
  const expected = await env.model.tree();
  const actual = await systemTree(env.fs);
  await env.model.probeAll();
  const diffs = diffTrees(expected, actual);
  if (diffs.length) return { what: 'tree of the writing instance differs from the model', diffs };
  if (!fresh) return null;
  if (!(await waitFlushed(env.service))) {
    return { what: 'the writes never settled: ApplyOps kept coming for 20 s', log: [...new Set(env.log)].slice(-5) };
  }
  env.model.flushed();
  const other = await freshInstance(env);
  const freshTree = await systemTree(other);
  const freshDiffs = diffTrees(env.model.storedView(expected), freshTree).filter((d) => !optionalEmptyDir(d, expected, freshTree));
  if (freshDiffs.length) return { what: 'tree of a fresh instance differs from the model', diffs: freshDiffs };
  // After the flush the writer must still show what it showed before.
  const after = diffTrees(expected, await systemTree(env.fs));
  if (after.length) return { what: 'tree of the writing instance changed after the flush', diffs: after };
  return null;
}

// A directory the system shows empty after a switch: a switch drops what only the instance held,
// so it is a stored directory whose entries all went, which may stay on the service as an empty
// tree (see optionalEmptyDir); the model takes it over from what the system shows.
// Names in `spared` are left as the switch left them.
async function adoptEmptiedDirs(model, before, shown, spared = new Set()) {
  for (const [rel, e] of Object.entries(shown)) {
    if (e.kind !== 'dir' || spared.has(rel)) continue;
    // What a switch leaves is stored, empty trees included.
    model.storedDirs.add(rel);
    if (Object.entries(shown).some(([r, x]) => r.startsWith(`${rel}/`) && x.kind !== 'dir')) continue;
    // A file or link there (or on the way) in this order: not a directory it emptied, and the
    // order does not give the tree shown.
    await fsp.mkdir(model.local(absOf(rel)), { recursive: true, mode: 0o755 }).catch((e) => {
      if (e.code !== 'EEXIST' && e.code !== 'ENOTDIR') throw e;
    });
  }
}

// Directories made by mkdir never reach the service, but a stored directory whose entries were all
// removed may stay on it as an empty tree: a fresh instance may show such a directory or not.
function optionalEmptyDir(diff, modelTree, freshTree) {
  if (diff.model !== 'absent' || !freshTree[diff.path] || freshTree[diff.path].kind !== 'dir') return false;
  if (!modelTree[diff.path] || modelTree[diff.path].kind !== 'dir') return false;
  const below = (t) => Object.entries(t).some(([r, e]) => r.startsWith(`${diff.path}/`) && e.kind !== 'dir');
  return !below(freshTree);
}

// A change switch: `newChange` forks a change on top of the current one, `editChange` [k] goes to
// the k-th change seen (modulo their count). The ids seen are kept in `env.ids` in the order the
// snippet of a report keeps them too.
async function applySwitch(fs, ids, op) {
  const { changeId } = await fs.currentChange(REPO);
  ids.push(changeId);
  const to = op.op === 'newChange' ? null : ids[op.args[0] % ids.length];
  const out = await outcomeOf(op.op === 'newChange' ? fs.newChange(REPO, null, changeId) : fs.editChange(REPO, null, to));
  if (out.ok && op.op === 'newChange') ids.push(out.value.changeOid);
  return { out, from: changeId, to: op.op === 'newChange' ? (out.ok ? out.value.changeOid : null) : to };
}

const isSwitch = (op) => op.op === 'newChange' || op.op === 'editChange';

async function step(env, op) {
  if (isSwitch(op)) {
    const { out, from, to } = await applySwitch(env.fs, env.ids, op);
    if (out.ok) {
      const before = await env.model.tree();
      await env.model.switchChange(from, to);
      await adoptEmptiedDirs(env.model, before, await systemTree(env.fs));
      await env.model.probeAll();
    }
    const a = shape(op, out);
    if (!a.ok) return { what: `${op.op} outcome differs`, system: `rejected: ${out.message}`, model: { ok: true } };
    return null;
  }
  const [sys, mod] = await Promise.all([applySystem(env.fs, op), applyModel(env.model, op)]);
  const a = shape(op, sys);
  const b = shape(op, mod);
  if (JSON.stringify(a) !== JSON.stringify(b)) {
    return { what: `${op.op} outcome differs`, system: sys.ok ? a : `rejected: ${sys.message}`, model: mod.ok ? b : `rejected (${mod.kind}): ${mod.message}` };
  }
  return null;
}

// One sequential run: generate and apply `steps` operations (or until `deadline`), comparing trees
// every `every` steps and through a fresh instance every `freshEvery` steps.
async function runSequential({ seed, steps = 200, every = 5, freshEvery = 25, deadline = Infinity, strict = false, stats }) {
  const rng = rngFrom(seed);
  const env = await makeEnv(SEED_TREE);
  const ops = [];
  try {
    for (let i = 0; i < steps && Date.now() < deadline; i++) {
      const op = await generate(rng, env.model, '', { strict });
      ops.push(op);
      let failure = await step(env, op);
      stats.ops++;
      const last = i + 1 === steps || Date.now() >= deadline;
      if (!failure && ((i + 1) % every === 0 || last)) {
        const fresh = (i + 1) % freshEvery === 0 || last;
        failure = await compareTrees(env, { fresh });
        if (fresh) stats.fresh++;
        stats.compares++;
      }
      if (failure) return { failure, ops, fresh: failure.what.includes('fresh') || failure.what.includes('flush') || failure.what.includes('settled') };
    }
    return null;
  } finally {
    await env.close();
  }
}

// Applies `ops` to a new service and model; gives the first divergence or null.
// Outside strict mode the known-fault rules hold here too: an operation that they would have left
// out in the state reached is skipped, so that shrinking does not end in a known fault.
async function replay(ops, { fresh, seedTree = SEED_TREE, strict = false }) {
  const env = await makeEnv(seedTree);
  try {
    for (const op of ops) {
      if (!strict && (await skipKnown(op, infoFor(await env.model.tree(), env.model)))) continue;
      const failure = await step(env, op);
      if (failure) return failure;
    }
    return await compareTrees(env, { fresh });
  } finally {
    await env.close();
  }
}

// Delta debugging over the operation list: drops chunks while the divergence stays.
async function shrink(ops, fails, { budgetMs = 120000, log = () => {} } = {}) {
  const until = Date.now() + budgetMs;
  let n = 2;
  while (ops.length >= 2 && Date.now() < until) {
    const chunk = Math.ceil(ops.length / n);
    let reduced = false;
    for (let i = 0; i < n && Date.now() < until; i++) {
      const rest = ops.slice(0, i * chunk).concat(ops.slice((i + 1) * chunk));
      if (rest.length && (await fails(rest))) {
        ops = rest;
        n = Math.max(n - 1, 2);
        reduced = true;
        log(`shrunk to ${ops.length} operations`);
        break;
      }
    }
    if (!reduced) {
      if (n >= ops.length) break;
      n = Math.min(ops.length, n * 2);
    }
  }
  return ops;
}

// ---- concurrent mode --------------------------------------------------------------------------

async function runConcurrent({ seed, width = 4, steps = 60, every = 10, freshEvery = 30, deadline = Infinity, strict = false, stats }) {
  const bases = Array.from({ length: width }, (_, i) => `w${i}`);
  const seedTree = { ...SEED_TREE };
  for (const b of bases) Object.assign(seedTree, subtreeSeed(b));
  const env = await makeEnv(seedTree);
  const rngs = bases.map((_, i) => rngFrom(seed * 31 + i));
  const perBase = bases.map(() => []);
  const rounds = [];
  try {
    for (let round = 0; round < steps && Date.now() < deadline; round++) {
      const ops = [];
      for (let i = 0; i < width; i++) {
        ops.push(await generate(rngs[i], env.model, bases[i], { strict, concurrent: true }));
        perBase[i].push(ops[i]);
      }
      rounds.push(ops);
      const failures = await Promise.all(ops.map((op) => step(env, op)));
      stats.ops += width;
      let failure = failures.find(Boolean);
      if (failure) {
        const i = failures.indexOf(failure);
        return { failure, ops: perBase[i], base: bases[i], seedTree, fresh: false, concurrentWith: perBase, rounds };
      }
      const last = round + 1 === steps || Date.now() >= deadline;
      if ((round + 1) % every === 0 || last) {
        const fresh = (round + 1) % freshEvery === 0 || last;
        failure = await compareTrees(env, { fresh });
        stats.compares++;
        if (fresh) stats.fresh++;
        if (failure) return { failure, ops: [].concat(...perBase), seedTree, fresh, concurrentWith: perBase, rounds };
      }
    }
    return null;
  } finally {
    await env.close();
  }
}

// Replays concurrent rounds (each a list of operations run at once) on a new service and model.
async function replayRounds(rounds, { fresh, seedTree, strict = false }) {
  const env = await makeEnv(seedTree);
  try {
    for (const round of rounds) {
      const ops = [];
      for (const op of round) {
        if (!strict && (await skipKnown(op, infoFor(await env.model.tree(), env.model)))) continue;
        ops.push(op);
      }
      const failure = (await Promise.all(ops.map((op) => step(env, op)))).find(Boolean);
      if (failure) return failure;
    }
    return await compareTrees(env, { fresh });
  } finally {
    await env.close();
  }
}

// ---- race mode --------------------------------------------------------------------------------

// Pairs of calls raced on one path. Each gives the two operations for the path p (and q, a second
// name), and the contents that p and q may end with when both calls have settled.
const RACES = [
  ['writeText/writeText', (p) => [{ op: 'writeText', args: [p, 'one'] }, { op: 'writeText', args: [p, 'two two'] }]],
  ['writeText/appendText', (p) => [{ op: 'writeText', args: [p, 'one'] }, { op: 'appendText', args: [p, '+more'] }]],
  ['writeText/mv', (p, q) => [{ op: 'writeText', args: [p, 'new text'] }, { op: 'mv', args: [p, q] }]],
  ['writeText/rm', (p) => [{ op: 'writeText', args: [p, 'new text'] }, { op: 'rm', args: [p, false, true] }]],
  ['writeText/rm parent', (p) => [{ op: 'writeText', args: [p, 'new text'] }, { op: 'rm', args: [path.posix.dirname(p), true, true] }]],
  ['writeText/symlink', (p) => [{ op: 'writeText', args: [p, 'new text'] }, { op: 'symlink', args: ['elsewhere', p] }]],
  ['appendText/mv', (p, q) => [{ op: 'appendText', args: [p, '+more'] }, { op: 'mv', args: [p, q] }]],
  ['mv/mv', (p, q) => [{ op: 'mv', args: [p, q] }, { op: 'mv', args: [p, `${q}2`] }]],
  ['writeText/readText', (p) => [{ op: 'writeText', args: [p, 'new text'] }, { op: 'readText', args: [p] }]],
  ['cp/writeText', (p, q) => [{ op: 'cp', args: [p, q] }, { op: 'writeText', args: [p, 'new text'] }]],
  ['appendText/appendText', (p) => [{ op: 'appendText', args: [p, '+one'] }, { op: 'appendText', args: [p, '+two'] }]],
  ['mkdir/writeText', (p) => [{ op: 'mkdir', args: [p, false] }, { op: 'writeText', args: [p, 'new text'] }]],
  ['rm/rm', (p) => [{ op: 'rm', args: [p, false, false] }, { op: 'rm', args: [p, false, false] }]],
  ['mv/rm', (p, q) => [{ op: 'mv', args: [p, q] }, { op: 'rm', args: [p, false, false] }]],
];

// Outcomes that no order of the two calls gives, whatever the timing: checked on the tree seen
// after both settled. `old` is the content p held before the race (undefined: p did not exist).
function orderViolations(name, [ra, rb], tree, rel, old) {
  const out = [];
  const text = (r) => (tree[r] && tree[r].kind === 'file' ? Buffer.from(tree[r].content, 'base64').toString() : undefined);
  const both = ra.ok && rb.ok;
  const [p, q] = [rel('p'), rel('q')];
  switch (name) {
    case 'writeText/writeText':
      if (text(p) !== undefined && !['one', 'two two'].includes(text(p))) out.push(`p holds ${JSON.stringify(text(p))}, neither write`);
      break;
    case 'appendText/appendText': {
      const base = old ?? '';
      const ok = [`${base}+one+two`, `${base}+two+one`];
      if (both && !ok.includes(text(p))) out.push(`p holds ${JSON.stringify(text(p))} after two appends to ${JSON.stringify(base)}`);
      break;
    }
    case 'mkdir/writeText':
      if (both) out.push('mkdir and writeText of one path both resolved');
      break;
    case 'rm/rm':
      if (both && old !== undefined) out.push('both removals of one file resolved');
      if (old !== undefined && tree[p]) out.push('p is still there after a resolved removal');
      break;
    case 'mv/mv':
      if (both && old !== undefined) out.push('one file moved to two places');
      if (old !== undefined && [p, q, `${q}2`].filter((r) => text(r) === old).length !== 1) {
        out.push(`the moved content is in ${[p, q, `${q}2`].filter((r) => text(r) === old).length} places`);
      }
      break;
    case 'mv/rm':
      if (both && old !== undefined) out.push('a file both moved and removed');
      if (ra.ok && text(q) !== old) out.push(`resolved move, q holds ${JSON.stringify(text(q))}`);
      break;
    default:
  }
  return out;
}

// Sets up the path, races two calls, and checks the invariants: every resolved write is readable
// with its content (at the name or where a resolved move took it) or its name is gone; the listing,
// lstat and reads agree; after the flush the writer and a fresh instance show the same tree.
async function raceRound(env, rng, round, stats, strict) {
  let name;
  let make;
  let start;
  do {
    [name, make] = rng.pick(RACES);
    // The path starts in one of several states: stored, stored with buffered writes, moved away
    // earlier (so a write re-creates it), or missing.
    start = rng.pick(['stored', 'buffered', 'moved-away', 'missing']);
  } while (!strict && RACE_RULES.some((r) => r.skip(name, start)));
  const dir = `${REPO_PATH}/r${round}`;
  const p = `${dir}/p`;
  const q = `${dir}/q`;
  const setup = [];
  setup.push({ op: 'writeText', args: [p, 'old'] });
  setup.push({ op: 'writeText', args: [`${dir}/keep`, 'k'] });
  if (start === 'buffered') setup.push({ op: 'writeText', args: [p, 'buffered'] });
  if (start === 'moved-away') setup.push({ op: 'mv', args: [p, `${dir}/away`] });
  if (start === 'missing') setup.push({ op: 'rm', args: [p, false, true] });
  for (const op of setup) await applySystem(env.fs, op);
  if (start === 'stored' || start === 'moved-away') await waitFlushed(env.service, { quietMs: 700 });
  const startContent = { stored: 'old', buffered: 'buffered' }[start];
  const [a, b] = make(p, q);
  const [ra, rb] = await Promise.all([applySystem(env.fs, a), applySystem(env.fs, b)]);
  stats.ops += setup.length + 2;
  const problems = [];
  const check = async (fs, when) => {
    const tree = await systemTree(fs).catch((e) => ({ error: e.message }));
    for (const [rel, e] of Object.entries(tree)) {
      if (String(e.kind).includes('|')) problems.push(`${when}: ${rel}: listing and lstat disagree (${e.kind})`);
      if (e.content && String(e.content).startsWith('ERR')) problems.push(`${when}: ${rel}: listed but unreadable (${e.content})`);
      if (e.target && String(e.target).startsWith('ERR')) problems.push(`${when}: ${rel}: listed link, readlink fails (${e.target})`);
      if (e.size !== undefined) problems.push(`${when}: ${rel}: lstat size ${e.size} differs from the read`);
    }
    const text = (rel) => (tree[rel] && tree[rel].kind === 'file' ? Buffer.from(tree[rel].content, 'base64').toString() : undefined);
    for (const [op, res] of [[a, ra], [b, rb]]) {
      if (!res.ok || !['writeText', 'appendText'].includes(op.op)) continue;
      const written = op.args[1];
      const other = op === a ? [b, rb] : [a, ra];
      const places = [relOf(p)];
      if (other[0].op === 'mv' && other[1].ok) places.push(relOf(other[0].args[1]));
      const found = places.some((r) => text(r) !== undefined && text(r).includes(written));
      const gone = places.every((r) => !tree[r]) || (other[0].op === 'symlink' && other[1].ok && tree[relOf(p)]?.kind === 'link') ||
        (other[0].op === 'writeText' && other[1].ok) || (other[0].op === 'rm' && other[1].ok && !tree[relOf(p)]);
      if (!found && !gone) {
        problems.push(`${when}: resolved ${op.op}(${JSON.stringify(written)}) is nowhere: ${places.map((r) => `${r}=${JSON.stringify(text(r) ?? tree[r]?.kind ?? 'absent')}`).join(', ')}`);
      }
    }
    for (const v of orderViolations(name, [ra, rb], tree, (n) => `r${round}/${n}`, startContent)) problems.push(`${when}: ${v}`);
    return tree;
  };
  const before = await check(env.fs, 'writer');
  const flushed = await waitFlushed(env.service, { timeoutMs: 15000 });
  if (!flushed) problems.push('the writes never settled: ApplyOps kept coming for 15 s', ...[...new Set(env.log)].slice(-3));
  const after = await check(env.fs, 'writer after the flush');
  const pick = (t) => Object.fromEntries(Object.entries(t).filter(([r]) => r.startsWith(`r${round}/`) || r === `r${round}`));
  const changed = diffTrees(pick(before), pick(after));
  if (changed.length) problems.push(`writer changed across the flush: ${JSON.stringify(changed)}`);
  const fresh = await freshInstance(env);
  stats.fresh++;
  const freshTree = await check(fresh, 'fresh instance');
  const freshDiffs = diffTrees(storedView(pick(after)), pick(freshTree)).filter((d) => !optionalEmptyDir(d, pick(after), pick(freshTree)));
  if (freshDiffs.length) problems.push(`fresh instance differs from the writer: ${JSON.stringify(freshDiffs)}`);
  if (!problems.length) return null;
  return {
    what: `race ${name} from ${start}`, problems, setup, racing: [a, b], results: [ra, rb],
    snippet: snippet(setup, { race: [a, b], fresh: true, note: `race ${name} from ${start}` }),
  };
}

async function runRace({ seed, rounds = 10, deadline = Infinity, strict = false, stats }) {
  const rng = rngFrom(seed);
  const env = await makeEnv(SEED_TREE);
  try {
    for (let round = 0; round < rounds && Date.now() < deadline; round++) {
      const failure = await raceRound(env, rng, round, stats, strict);
      stats.compares++;
      if (failure) return { failure, race: true };
    }
    return null;
  } finally {
    await env.close();
  }
}

// ---- two instances on one repository ------------------------------------------------------------

// The part of a tree below `base`.
const within = (tree, base) => Object.fromEntries(Object.entries(tree).filter(([r]) => r === base || r.startsWith(`${base}/`)));

// Applies an operation to instance `fs` and to the model and compares the outcomes.
async function stepOn(fs, model, op) {
  const [sys, mod] = await Promise.all([applySystem(fs, op), applyModel(model, op)]);
  const a = shape(op, sys);
  const b = shape(op, mod);
  if (JSON.stringify(a) === JSON.stringify(b)) return null;
  return { what: `${op.op} outcome differs`, on: op.on || 'a', system: sys.ok ? a : `rejected: ${sys.message}`, model: mod.ok ? b : `rejected (${mod.kind}): ${mod.message}` };
}

// Two instances write into one change at once, each in its own subtree (w0 for the first, w1 for
// the second, which edits the change the first forked), and flush; each shows its subtree as the
// model does, and at the end a fresh instance shows what both stored. (Names stay disjoint: which
// of two writers of one name wins is not defined.)
async function runPair({ seed, steps = 20, every = 5, deadline = Infinity, strict = false, stats }) {
  const bases = ['w0', 'w1'];
  const seedTree = { ...SEED_TREE };
  for (const b of bases) Object.assign(seedTree, subtreeSeed(b));
  const env = await makeEnv(seedTree);
  const rngs = bases.map((_, i) => rngFrom(seed * 17 + i));
  const rounds = [];
  try {
    // The first instance forks its change with its first flush; the second then edits that change.
    const seedChange = (await env.fs.currentChange(REPO)).changeId;
    const first = { op: 'writeText', args: [`${REPO_PATH}/w0/f`, 'forked here'] };
    rounds.push([first]);
    let failure = await step(env, first);
    if (failure) return { failure, rounds, seedTree, fresh: false, pair: true };
    let changeId = seedChange;
    for (const end = Date.now() + 20000; changeId === seedChange && Date.now() < end; await sleep(100)) {
      ({ changeId } = await env.fs.currentChange(REPO));
    }
    const other = new (kivo().KivoFileSystem)(env.service.config('127.0.0.1', { repos: [{ name: REPO, changeId }] }));
    await other.editChange(REPO, null, changeId);
    const fss = [env.fs, other];
    for (let round = 0; round < steps && Date.now() < deadline; round++) {
      const ops = [];
      for (let i = 0; i < 2; i++) {
        const op = await generate(rngs[i], env.model, bases[i], { strict, concurrent: true });
        ops.push(i === 1 ? { ...op, on: 'b' } : op);
      }
      rounds.push(ops);
      failure = (await Promise.all(ops.map((op, i) => stepOn(fss[i], env.model, op)))).find(Boolean);
      stats.ops += 2;
      if (failure) return { failure, rounds, seedTree, fresh: false, pair: true };
      const last = round + 1 === steps || Date.now() >= deadline;
      if ((round + 1) % every && !last) continue;
      const expected = await env.model.tree();
      for (let i = 0; i < 2; i++) {
        const diffs = diffTrees(within(expected, bases[i]), within(await systemTree(fss[i]), bases[i]));
        if (diffs.length) return { failure: { what: `tree of writing instance ${'ab'[i]} differs from the model`, diffs }, rounds, seedTree, fresh: false, pair: true };
      }
      stats.compares++;
    }
    if (!(await waitFlushed(env.service))) {
      return { failure: { what: 'the writes never settled: ApplyOps kept coming for 20 s' }, rounds, seedTree, fresh: true, pair: true };
    }
    // Each instance shows what it wrote after the flush too, and a fresh one what both stored.
    const expected = await env.model.tree();
    const freshTree = await systemTree(await freshInstance(env));
    const diffs = diffTrees(env.model.storedView(expected), freshTree).filter((d) => !optionalEmptyDir(d, expected, freshTree));
    stats.compares++;
    stats.fresh++;
    if (diffs.length) return { failure: { what: 'tree of a fresh instance differs from the model', diffs }, rounds, seedTree, fresh: true, pair: true };
    return null;
  } finally {
    await env.close();
  }
}

// ---- racing mode: any sequential order ----------------------------------------------------------

// The orders of a list (all of them: races are 2 to 4 calls).
function permutations(xs) {
  if (xs.length <= 1) return [xs];
  return xs.flatMap((x, i) => permutations([...xs.slice(0, i), ...xs.slice(i + 1)]).map((rest) => [x, ...rest]));
}

// Calls that race well: each is one step of the model but copies and `mkdir -p`, played step by
// step (at most one of them in a round, and none beside a switch); recursive removals race in the
// rounds of genDirRacing.
const RACING = [
  ['writeText', 5], ['appendText', 4], ['mv', 6], ['rm', 3], ['mkdir', 2], ['symlink', 2], ['readText', 2],
  ['stat', 1], ['exists', 1], ['readdir', 1], ['chmod', 1], ['cp', 2], ['mkdirp', 1],
];
const RACING_TOTAL = RACING.reduce((s, [, w]) => s + w, 0);

// 2 to 4 calls on a few names of one directory (written through its links too): existing names,
// new ones, and names the rules cover.
async function genRacing(rng, model) {
  const tree = await model.tree();
  const aliases = await dirAliases(model, tree, '');
  const dirs = ['', ...Object.entries(tree).filter(([r, e]) => e.kind === 'dir' && !r.split('/').some((c) => /\.(tmp|bak)$/.test(c))).map(([r]) => r)];
  const dir = rng.pick(dirs);
  const inDir = Object.keys(tree).filter((r) => path.posix.dirname(r) === (dir || '.') && !isRulesFile(r));
  const names = [...new Set([...inDir.slice(0, 6), ...['p', 'p.tmp', 'q', 'n.bak'].map((n) => (dir ? `${dir}/${n}` : n))])];
  const focus = [];
  for (let i = 0; i < 2 + rng.int(2); i++) focus.push(rng.pick(names));
  const P = (rel) => {
    const via = aliases.filter(([, d]) => rel.startsWith(`${d}/`));
    if (via.length && rng.chance(0.5)) {
      const [link, d] = rng.pick(via);
      return absOf(link + rel.slice(d.length));
    }
    return absOf(rel);
  };
  // A write below a directory that is not there yet makes the directory, then writes the file:
  // racing calls may come between, putting a name where the file goes (a file moved there, a link,
  // a directory, another write), making the directory themselves or moving it away.
  if (rng.chance(0.15)) {
    let n = dir ? `${dir}/w` : 'w';
    for (let k = 2; tree[n]; k++) n = dir ? `${dir}/w${k}` : `w${k}`;
    const q = `${n}/${rng.pick(['q', 'q.tmp'])}`;
    const files = Object.keys(tree).filter((r) => tree[r].kind === 'file' && !isRulesFile(r));
    const racing = [
      () => (files.length ? { op: 'mv', args: [absOf(rng.pick(files)), P(q)] } : { op: 'readText', args: [absOf(q)] }),
      () => {
        // A link to nothing, or to a file beside the directory (a write through it writes there).
        const beside = files.filter((r) => path.posix.dirname(r) === (dir || '.'));
        const to = beside.length && rng.chance(0.5) ? `../${path.posix.basename(rng.pick(beside))}` : rng.pick(['p', 'nowhere']);
        return { op: 'symlink', args: [to, absOf(q)] };
      },
      () => ({ op: 'mkdir', args: [absOf(rng.pick([q, n])), false] }),
      () => ({ op: rng.pick(['writeText', 'appendText']), args: [P(q), 'W'] }),
      () => ({ op: 'mv', args: [absOf(n), absOf(`${n}m`)] }),
      () => ({ op: 'readText', args: [absOf(q)] }),
    ];
    const ops = [{ op: rng.pick(['writeText', 'appendText']), args: [P(q), rng.pick(['e', ''])] }];
    for (let i = 1 + rng.int(2); i > 0; i--) ops.push(rng.pick(racing)());
    return ops;
  }
  // A quarter of the rounds follow what programs do at once: an atomic save racing a write of the
  // real name, a move onto a name being appended to, one name written through two paths, two
  // removals or two moves of one name.
  if (rng.chance(0.25)) {
    const files = inDir.filter((r) => tree[r].kind === 'file');
    const f = files.length ? rng.pick(files) : rng.pick(names);
    const g = rng.pick(names.filter((r) => r !== f));
    const real = absOf(f);
    switch (rng.int(5)) {
      case 0: return [{ op: 'writeText', args: [`${real}.tmp`, 'SAVED'] }, { op: 'mv', args: [`${real}.tmp`, P(f)] }, { op: 'appendText', args: [P(f), 'w'] }];
      case 1: return [{ op: 'mv', args: [P(f), P(g)] }, { op: 'appendText', args: [P(g), 'w'] }];
      case 2: return [{ op: 'appendText', args: [P(f), 'A'] }, { op: 'appendText', args: [P(f), 'B'] }, { op: 'writeText', args: [P(f), 'C'] }].slice(0, 2 + rng.int(2));
      case 3: return [{ op: 'rm', args: [P(f), false, true] }, { op: 'rm', args: [P(f), false, rng.chance(0.5)] }];
      default: return [{ op: 'mv', args: [P(f), P(g)] }, { op: 'mv', args: [P(f), absOf(`${g}2`)] }];
    }
  }
  const n = 2 + rng.int(3);
  const ops = [];
  // Now and then a change switch races the other calls (one per round).
  if (rng.chance(0.12)) ops.push(rng.chance(0.5) ? { op: 'newChange', args: [] } : { op: 'editChange', args: [rng.int(8)] });
  while (ops.length < n) {
    let x = rng.int(RACING_TOTAL);
    let kind = 'readText';
    for (const [k, w] of RACING) {
      if (x < w) {
        kind = k;
        break;
      }
      x -= w;
    }
    const a = rng.pick(focus);
    const b = rng.pick(names);
    if ((kind === 'cp' || kind === 'mkdirp') && ops.some((op) => isSwitch(op) || isWalk(op))) kind = 'readText';
    switch (kind) {
      case 'cp': ops.push({ op: 'cp', args: [P(rng.chance(0.8) ? a : dir), P(rng.chance(0.5) ? b : `${rng.pick(focus)}2`), rng.chance(0.5)] }); break;
      case 'mkdirp': ops.push({ op: 'mkdir', args: [P(`${a}${rng.pick(['', '/x', '/x/y'])}`), true] }); break;
      case 'writeText': case 'appendText': ops.push({ op: kind, args: [P(a), rng.pick(['A', 'BB', 'CCC', 'w', ''])] }); break;
      case 'mv': ops.push({ op: 'mv', args: [P(rng.chance(0.5) ? a : b), P(rng.chance(0.5) ? b : a)] }); break;
      case 'rm': ops.push({ op: 'rm', args: [P(a), false, rng.chance(0.5)] }); break;
      case 'mkdir': ops.push({ op: 'mkdir', args: [P(a), false] }); break;
      case 'symlink': ops.push({ op: 'symlink', args: [rng.pick(['p', 'nowhere']), P(a)] }); break;
      case 'chmod': ops.push({ op: 'chmod', args: [P(a), rng.pick([0o755, 0o644])] }); break;
      case 'readdir': ops.push({ op: 'readdir', args: [P(dir)] }); break;
      default: ops.push({ op: kind, args: [P(a)] });
    }
  }
  return ops;
}

// Rounds at the level of directories: a recursive removal racing moves into, out of and inside its
// tree, creates, links or a switch; a directory move racing writes and appends below it (at its
// old name or its new one). The directory is one that is there (tracked, stored under an ignored
// name, or held here only) or one that calls made alone first set up (`setup`).
async function genDirRacing(rng, model) {
  const tree = await model.tree();
  const aliases = await dirAliases(model, tree, '');
  const dirs = Object.entries(tree).filter(([r, e]) => e.kind === 'dir' && Object.keys(tree).filter((x) => x.startsWith(`${r}/`)).length <= 8).map(([r]) => r);
  const files = (base) => Object.keys(tree).filter((r) => r.startsWith(`${base}/`) && tree[r].kind === 'file' && !isRulesFile(r));
  const outside = (base) => Object.keys(tree).filter((r) => !r.startsWith(`${base}/`) && r !== base && tree[r].kind !== 'dir' && !isRulesFile(r));
  const setup = [];
  const fresh = `t${rng.int(1000)}`;
  // The directory: one that is there, or a new one filled here.
  let d;
  const made = rng.pick(['there', 'tracked', 'ignored', 'stored-ignored', 'mixed']);
  if (made === 'there' && dirs.length) d = rng.pick(dirs);
  else {
    const top = rng.chance(0.7) ? '' : rng.pick(dirs.filter((r) => !r.split('/').some((c) => /\.(tmp|bak)$/.test(c)))) || '';
    const base = [top, fresh].filter(Boolean).join('/');
    d = made === 'ignored' ? `${base}.tmp` : base;
    if (made === 'ignored') setup.push({ op: 'mkdir', args: [absOf(d), true] });
    setup.push({ op: 'writeText', args: [absOf(`${d}/f`), 'f'] });
    if (rng.chance(0.6)) setup.push({ op: 'writeText', args: [absOf(`${d}/h/i`), 'i'] });
    if (made === 'mixed' || rng.chance(0.3)) setup.push({ op: 'writeText', args: [absOf(`${d}/n.tmp`), 'local'] });
    if (rng.chance(0.3)) setup.push({ op: 'mkdir', args: [absOf(`${d}/e`), false] });
    if (made === 'stored-ignored') {
      // A directory the service stores, moved under a name the rules cover.
      setup.push({ op: 'mv', args: [absOf(d), absOf(`${d}.tmp`)] });
      d = `${d}.tmp`;
    }
  }
  const inD = [...new Set([...files(d), `${d}/h/i`, `${d}/n.tmp`, `${d}/f`])];
  // A path below the directory, now and then through a link to a directory above it.
  const P = (rel) => {
    const via = aliases.filter(([, dir]) => rel.startsWith(`${dir}/`));
    if (via.length && rng.chance(0.3)) {
      const [link, dir] = rng.pick(via);
      return absOf(link + rel.slice(dir.length));
    }
    return absOf(rel);
  };
  const ops = [];
  const branch = rng.next();
  if (branch < 0.15) {
    // A copy of the tree, or mkdir -p below it, and one call (now and then two) racing it: in the
    // tree, at the copy's destination, or a move of the tree or of the directory being made.
    const copy = rng.chance(0.6);
    const to = rng.pick([`${fresh}c`, `${fresh}c.tmp`, `docs/${fresh}c`]);
    const made = `${d}/${rng.pick(['x', 'h', 'x.tmp'])}/${rng.pick(['y', 'y/z'])}`;
    ops.push(copy ? { op: 'cp', args: [P(d), absOf(to), true] } : { op: 'mkdir', args: [P(made), true] });
    const n = rng.chance(0.8) ? 1 : 2;
    const at = copy ? to : path.posix.dirname(made.slice(d.length + 1)).split('/')[0];
    while (ops.length < n + 1) {
      const x = rng.int(9);
      if (x === 0) ops.push({ op: 'writeText', args: [P(`${d}/${rng.pick(['new', 'h/new', 'n.tmp', 'f'])}`), 'N'] });
      else if (x === 1) ops.push({ op: 'appendText', args: [P(rng.pick(inD)), '+'] });
      else if (x === 2) ops.push({ op: 'rm', args: [P(rng.pick(inD)), false, rng.chance(0.5)] });
      else if (x === 3) ops.push({ op: 'mv', args: [P(rng.pick(inD)), absOf(rng.pick(['moved', 'moved.tmp']))] });
      else if (x === 4) ops.push({ op: 'symlink', args: [rng.pick(['f', 'nowhere']), P(`${d}/${rng.pick(['k', 'h/k'])}`)] });
      else if (x === 5) ops.push({ op: 'mv', args: [P(d), absOf(`${fresh}m`)] });
      else if (x === 6) ops.push({ op: 'mkdir', args: [copy ? absOf(to) : P(`${d}/${at}`), false] });
      else if (x === 7) ops.push({ op: 'writeText', args: [copy ? absOf(`${to}/${rng.pick(['f', 'h/i'])}`) : P(`${d}/${at}`), 'W'] });
      else ops.push(copy ? { op: 'mv', args: [P(rng.pick(inD)), P(`${d}/${rng.pick(['z', 'h/z'])}`)] } : { op: 'symlink', args: [rng.pick(['h', 'f', 'nowhere']), P(`${d}/${at}`)] });
    }
    return { setup, ops };
  }
  if (branch < 0.6) {
    // A recursive removal and one call (now and then two) racing it.
    ops.push({ op: 'rm', args: [P(d), true, rng.chance(0.3)] });
    const n = rng.chance(0.9) ? 1 : 2;
    while (ops.length < n + 1) {
      const x = rng.int(9);
      const other = outside(d);
      if (x === 0 && other.length) ops.push({ op: 'mv', args: [absOf(rng.pick(other)), P(`${d}/${rng.pick(['z', 'h/z', 'z.tmp'])}`)] });
      else if (x === 1) ops.push({ op: 'mv', args: [P(rng.pick(inD)), absOf(rng.pick(['moved', 'docs/moved', 'moved.tmp']))] });
      else if (x === 2) ops.push({ op: 'mv', args: [P(rng.pick(inD)), P(`${d}/${rng.pick(['z', 'h/z', 'e/z'])}`)] });
      else if (x === 3) ops.push({ op: 'writeText', args: [P(`${d}/${rng.pick(['new', 'h/new', 'n.tmp', 'new.tmp'])}`), 'N'] });
      else if (x === 4) ops.push({ op: 'appendText', args: [P(rng.pick(inD)), '+'] });
      else if (x === 5) ops.push({ op: 'symlink', args: [rng.pick(['f', 'nowhere']), P(`${d}/${rng.pick(['k', 'h/k'])}`)] });
      else if (x === 6) ops.push({ op: 'mkdir', args: [P(`${d}/${rng.pick(['m', 'h/m'])}`), false] });
      // One switch a round: the model plays each switch from the change the round began on.
      else if (x === 7 && !ops.some(isSwitch)) ops.push(rng.chance(0.5) ? { op: 'newChange', args: [] } : { op: 'editChange', args: [rng.int(8)] });
      else if (dirs.length) ops.push({ op: 'mv', args: [absOf(rng.pick(dirs)), P(`${d}/${rng.pick(['z', 'h/z'])}`)] });
    }
    return { setup, ops };
  }
  // A move of the directory and one or two writes or appends below it, at its old name or its new
  // one, under names the rules cover and names they do not.
  const to = rng.pick([`${fresh}m`, `${fresh}m.tmp`, `docs/${fresh}m`, `${fresh}m/x`.replace(/\/x$/, '')]);
  ops.push({ op: 'mv', args: [P(d), absOf(to)] });
  const n = rng.chance(0.7) ? 1 : 2;
  while (ops.length < n + 1) {
    const leaf = rng.pick([...inD.map((r) => r.slice(d.length + 1)), 'new', 'n.tmp', 'nn/new', 'h/n.bak']);
    const at = rng.chance(0.75) ? P(`${d}/${leaf}`) : absOf(`${to}/${leaf}`);
    ops.push({ op: rng.pick(['writeText', 'writeText', 'appendText', 'mkdir']) === 'mkdir' ? 'mkdir' : rng.pick(['writeText', 'appendText']), args: [at, rng.pick(['NEW', '+'])] });
  }
  for (const op of ops) if (op.op === 'mkdir') op.args[1] = false;
  return { setup, ops };
}

// The names that mkdir calls placed after a switch in `order` make, repository-relative.
function madeAfterSwitch(ops, order) {
  const made = new Set();
  let switched = false;
  for (const i of order) {
    if (ops[i].op === 'switchChange') switched = true;
    else if (switched && ops[i].op === 'mkdir') made.add(relOf(ops[i].args[0]));
  }
  return made;
}

// The outcomes and trees that the orders of `ops` give on copies of the model, with the copies.
// An empty directory the system shows after the round is taken over after a switch (see
// adoptEmptiedDirs), but it may as well be one that a racing mkdir made after the switch: an
// order with a mkdir after its switch is also played with that name left to the mkdir.
async function orderResults(model, ops, shown) {
  if (ops.some(isWalk)) return walkResults(model, ops, shown);
  return interleavings(model, ops, shown);
}

const WRITES = new Set(['writeText', 'writeBytes', 'appendText', 'appendBytes']);

// Every interleaving of the steps of `ops`: a write or append that makes its directories takes
// several steps (see Model.writing), every other call one. Each schedule is played on a copy of
// the model; its choices (which call steps next, and at a switch whether the mkdir calls still to
// come are spared) are counted like the digits of an odometer, the last one first. `order` gives
// the calls in the order their steps came.
async function interleavings(model, ops, shown) {
  const out = [];
  for (let script = []; script;) {
    const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-order-'));
    const m = await model.clone(root);
    const choices = [];
    const pick = (of) => {
      if (of === 1) return 0;
      const c = script[choices.length] ?? 0;
      choices.push([c, of]);
      return c;
    };
    const outcomes = [];
    const runs = [];
    for (const [i, op] of ops.entries()) {
      if (!WRITES.has(op.op)) {
        runs.push({ done: false, step: async () => { outcomes[i] = shape(op, await applyModel(m, op)); runs[i].done = true; } });
        continue;
      }
      const run = await m.stepper({ op: op.op, args: callArgs(op) });
      runs.push({
        get done() { return run.done; },
        step: async () => {
          await run.step().catch((e) => run.stop(e));
          if (!run.done) return;
          await m.noteStoredDirs();
          outcomes[i] = shape(op, await Promise.resolve().then(() => run.result()).then(() => ({ ok: true }), (e) => (e instanceof ModelError
            ? { ok: false, kind: e.kind, message: e.message } : { ok: false, kind: 'MODEL FAULT', message: e.stack })));
        },
      });
    }
    const order = [];
    for (;;) {
      const ready = runs.map((_, i) => i).filter((i) => !runs[i].done);
      if (!ready.length) break;
      const i = ready[pick(ready.length)];
      order.push(i);
      if (ops[i].op !== 'switchChange') {
        await runs[i].step();
        continue;
      }
      const before = await m.tree();
      const later = new Set(ops.filter((op, j) => op.op === 'mkdir' && !runs[j].done).map((op) => relOf(op.args[0])));
      const spared = later.size && pick(2) ? later : new Set();
      await runs[i].step();
      await adoptEmptiedDirs(m, before, shown, spared);
    }
    out.push({ order, outcomes, tree: await m.tree(), model: m });
    // The next schedule: the last choice that has another option takes it, those after it start over.
    let k = choices.length - 1;
    while (k >= 0 && choices[k][0] + 1 === choices[k][1]) k--;
    script = k < 0 ? null : [...choices.slice(0, k).map(([c]) => c), choices[k][0] + 1];
  }
  return out;
}

// A recursive removal is not one step: it walks the tree and removes name by name, each removal
// resolving its path again, so that other calls may come between any two of its steps (see
// Model.removal). Nor is a copy (a file read, then written; a tree made, listed, read and written
// name by name) or mkdir -p (a walk down making one directory at a time): see Model.stepper. At
// most one of them races in a round.
const isWalk = (op) => (op.op === 'rm' || op.op === 'mkdir') && op.args[1] === true || op.op === 'cp';

// The arrays of n numbers from 0 to k, each at least the one before.
function rising(n, k, from = 0) {
  if (n === 0) return [[]];
  const out = [];
  for (let c = from; c <= k; c++) for (const rest of rising(n - 1, k, c)) out.push([c, ...rest]);
  return out;
}

// The outcomes and trees of a round holding a call of several steps (a recursive removal, a copy,
// mkdir -p: the walk): the other calls in each order, each after some number of the walk's steps. A switch that comes while the walk has steps left
// may also end it there ("cannot {step}: a change switch came in between": a record it held was detached), with what
// it removed before the switch left removed.
async function walkResults(model, ops, shown) {
  const w = ops.findIndex(isWalk);
  const others = ops.map((_, i) => i).filter((i) => i !== w);
  const stale = new ModelError('ESTALE', 'cannot {step}: a change switch came in between');
  // The walk alone, for its length; the other calls may add a step or two each.
  const alone = await model.clone(await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-order-')));
  const walkAlone = await alone.stepper(ops[w]);
  let length = 0;
  for (; !walkAlone.done; length++) await walkAlone.step();
  await fsp.rm(alone.root, { recursive: true, force: true });
  const out = [];
  const seen = new Set();
  const ended = new Map();
  for (const order of permutations(others)) {
    const made = madeAfterSwitch(ops, order);
    const switchAt = order.findIndex((i) => ops[i].op === 'switchChange');
    for (const cuts of rising(order.length, length + 2 * others.length)) {
      for (const spared of made.size ? [new Set(), made] : [made]) {
        for (const stop of switchAt >= 0 ? [false, true] : [false]) {
          // A cut at or past where the walk ended, after the same cuts before it, repeats a
          // schedule already played.
          const variant = JSON.stringify([order, [...spared], stop]);
          if (cuts.some((c, j) => c >= (ended.get(JSON.stringify([variant, cuts.slice(0, j)])) ?? Infinity))) continue;
          const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'kivo-order-'));
          const m = await model.clone(root);
          const walk = await m.stepper(ops[w]);
          const outcomes = [];
          const steps = [];
          let done = 0;
          let stopped = false;
          for (const [j, i] of order.entries()) {
            for (; !walk.done && done < cuts[j]; done++) await walk.step();
            steps.push(done);
            const before = ops[i].op === 'switchChange' ? await m.tree() : null;
            outcomes[i] = shape(ops[i], await applyModel(m, ops[i]));
            if (before) {
              await adoptEmptiedDirs(m, before, shown, spared);
              if (stop && !walk.done) {
                walk.stop(stale);
                stopped = true;
              }
            }
          }
          for (const [j, c] of cuts.entries()) {
            const at = JSON.stringify([variant, cuts.slice(0, j)]);
            if (steps[j] < c && !(ended.get(at) <= c)) ended.set(at, c);
          }
          while (!walk.done) await walk.step();
          outcomes[w] = shape(ops[w], await Promise.resolve().then(() => walk.result()).then(
            () => ({ ok: true }), (e) => ({ ok: false, kind: e.kind, message: e.message })));
          // Cuts past the walk's end, and a stop that found the walk ended, repeat a schedule.
          const key = JSON.stringify([order, steps, stopped, [...spared]]);
          if (seen.has(key) || (stop && !stopped)) {
            await fsp.rm(root, { recursive: true, force: true });
            continue;
          }
          seen.add(key);
          await m.noteStoredDirs();
          out.push({ order: order.map((i, j) => `${i}@${steps[j]}${i === order[switchAt] && stopped ? '!' : ''} `), outcomes, tree: await m.tree(), model: m });
        }
      }
    }
  }
  return out;
}

async function dropModels(results, keep) {
  for (const r of results) if (!keep.includes(r.model)) await fsp.rm(r.model.root, { recursive: true, force: true });
}

// One racing round: the calls start at once on the instance; their outcomes and the instance's tree
// must be those of some order of them on the model, and, after the flush, a fresh instance must
// show what that order stored. The model then goes on from that order.
async function racingRound(env, ops, { fresh, strict, stats = {} }) {
  // A switch goes from the change current before the round; the model learns the new change's id
  // from the system's answer.
  const from = ops.some(isSwitch) ? (await env.fs.currentChange(REPO)).changeId : null;
  if (from) env.ids.push(from);
  const target = (op) => env.ids[op.args[0] % env.ids.length];
  const sysOps = ops.map((op) => (op.op === 'newChange' ? { op: 'newChange', args: [REPO, null, from] }
    : op.op === 'editChange' ? { op: 'editChange', args: [REPO, null, target(op)] } : op));
  // A recursive removal walks the directories in the order the instance lists them: the model
  // takes the order of the names there now from the instance's listing.
  if (ops.some(isWalk)) {
    env.model.sawListings(await systemTree(env.fs));
    await env.model.probeAll();
  }
  const results = await Promise.all(sysOps.map((op) => applySystem(env.fs, op)));
  const modelOps = ops.map((op, i) => (!isSwitch(op) ? op : {
    op: 'switchChange',
    args: [from, op.op === 'newChange' ? (results[i].ok ? results[i].value.changeOid : 'none') : target(op)],
  }));
  for (const [i, op] of ops.entries()) if (op.op === 'newChange' && results[i].ok) env.ids.push(results[i].value.changeOid);
  // Calls whose outcome a known-fault rule accepts count as not made.
  const kept = ops.map((op, i) => strict || !TOLERATED.some((t) => t.accepts(op, results[i], ops)));
  const got = results.map((r, i) => shape(ops[i], r)).filter((_, i) => kept[i]);
  const actual = await systemTree(env.fs);
  // Every model the rounds before left undecided plays the round: the ones that fit go on.
  const orders = [];
  for (const m of [env.model, ...env.alternates]) orders.push(...(await orderResults(m, modelOps.filter((_, i) => kept[i]), actual)));
  try {
    const sameOutcomes = orders.filter((o) => JSON.stringify(o.outcomes) === JSON.stringify(got));
    const fits = sameOutcomes.filter((o) => diffTrees(o.tree, actual).length === 0);
    const racing = ops.map((op, i) => `${callText(op)} -> ${results[i].ok ? 'ok' : `rejected: ${results[i].message}`}`);
    if (!fits.length) {
      // An order the model cannot play (a case it does not know) may be the one the system took:
      // the round proves nothing, and the model cannot go on from it.
      const faults = orders.flatMap((o) => o.outcomes.filter((out) => !out.ok && out.kind.startsWith('MODEL FAULT')));
      if (faults.length) return { inconclusive: `the model cannot play an order: ${faults[0].message.split('\n')[0]}` };
      const near = sameOutcomes[0] || orders[0];
      return {
        what: sameOutcomes.length ? 'racing calls left a tree no order of them gives' : 'racing calls gave outcomes no order of them gives',
        racing,
        orders: orders.map((o) => ({ order: o.order.join(''), outcomes: o.outcomes })).slice(0, 6),
        diffs: diffTrees(near.tree, actual),
      };
    }
    let candidates = fits;
    if (fresh) {
      if (!(await waitFlushed(env.service, { quietMs: 700 }))) {
        return { what: 'the writes never settled: ApplyOps kept coming for 20 s', racing, log: [...new Set(env.log)].slice(-5) };
      }
      const freshTree = await systemTree(await freshInstance(env));
      const agree = (o) => diffTrees(o.model.storedView(o.tree), freshTree)
        .filter((d) => !optionalEmptyDir(d, o.tree, freshTree)).length === 0;
      candidates = fits.filter(agree);
      if (!candidates.length) {
        return {
          what: 'after racing calls a fresh instance shows what no order of them stores',
          racing,
          order: fits[0].order.join(''),
          diffs: diffTrees(fits[0].model.storedView(fits[0].tree), freshTree),
        };
      }
      const after = diffTrees(candidates[0].tree, await systemTree(env.fs));
      if (after.length) return { what: 'tree of the writing instance changed after the flush', racing, diffs: after };
    }
    // Orders that fit alike may still differ in what they left in the other changes (a write made
    // before or after a racing switch shows the same here), or, in a round without a fresh
    // instance, in what the service stores (a mode change of a stored file under an ignored name
    // before or after a write to it there): the model cannot tell yet which one the system took.
    // Each goes on as a model of its own until a later round (a switch back to such a change, a
    // fresh instance) tells them apart; past MAX_UNDECIDED of them the round is inconclusive.
    const stored = (o) => JSON.stringify(Object.entries(o.model.storedView(o.tree)).sort(([a], [b]) => (a < b ? -1 : 1)));
    const distinct = [...new Map(candidates.map((o) => [otherChanges(o) + stored(o), o])).values()];
    if (distinct.length > 1) stats.undecided = (stats.undecided || 0) + 1;
    if (distinct.length > MAX_UNDECIDED) return { inconclusive: `orders that fit leave other changes in more than ${MAX_UNDECIDED} ways` };
    for (const o of distinct) {
      if (fresh) o.model.flushed();
      await o.model.probeAll();
    }
    for (const m of [env.model, ...env.alternates]) await fsp.rm(m.root, { recursive: true, force: true });
    env.model = distinct[0].model;
    env.alternates = distinct.slice(1).map((o) => o.model);
    return null;
  } finally {
    await dropModels(orders, [env.model, ...env.alternates]);
  }
}

// How many models, each what some orders that fit left in the other changes, go on at once.
const MAX_UNDECIDED = 8;

// What a model holds of the changes it is not on, comparable as text.
function otherChanges(o) {
  return JSON.stringify([...o.model.changes.entries()].sort(([a], [b]) => (a < b ? -1 : 1)));
}

// Skips a round the known-fault rules name (each op judged in the state before the round).
async function skipRacing(ops, model) {
  const info = infoFor(await model.tree(), model);
  for (const r of ORDER_RULES) if (await r.skip(ops, info)) return true;
  for (const op of ops) if (await skipKnown(op, info)) return true;
  return false;
}

// Racing mode: rounds of 2 to 4 calls at once, between a few sequential calls that set names up.
async function runOrders({ seed, rounds = 8, freshEvery = 2, deadline = Infinity, strict = false, stats }) {
  const rng = rngFrom(seed);
  const env = await makeEnv(SEED_TREE);
  const history = [];
  // A round the model could not decide ends the seed: it cannot go on from there.
  const undecidable = (failure, ops) => {
    stats.inconclusive = (stats.inconclusive || 0) + 1;
    stats.endedEarly = (stats.endedEarly || 0) + 1;
    (stats.undecidable = stats.undecidable || []).push({ seed, why: failure.inconclusive, round: ops.map(callText) });
    return null;
  };
  try {
    for (let round = 0; round < rounds && Date.now() < deadline; round++) {
      // A call or two alone first, so that races meet buffered writes and fresh names.
      for (let i = rng.int(3); i > 0; i--) {
        const op = await generate(rng, env.model, '', { strict });
        history.push([op]);
        const failure = await alone(env, op);
        stats.ops++;
        if (failure && failure.inconclusive) return undecidable(failure, [op]);
        if (failure) return { failure, rounds: history, seedTree: SEED_TREE, fresh: false, orders: true };
      }
      let ops;
      // A quarter of the rounds race at the level of directories; their setup calls go alone first.
      if (rng.chance(0.25)) {
        const { setup, ops: dirOps } = await genDirRacing(rng, env.model);
        for (const op of setup) {
          history.push([op]);
          const failure = await alone(env, op);
          stats.ops++;
          if (failure && failure.inconclusive) return undecidable(failure, [op]);
          if (failure) return { failure, rounds: history, seedTree: SEED_TREE, fresh: false, orders: true };
        }
        ops = strict || !(await skipRacing(dirOps, env.model)) ? dirOps : null;
      } else {
        for (let tries = 0; tries < 50; tries++) {
          ops = await genRacing(rng, env.model);
          if (strict || !(await skipRacing(ops, env.model))) break;
          ops = null;
        }
      }
      if (!ops) continue;
      history.push(ops);
      for (const op of ops) {
        if (!WRITES.has(op.op) || ops.some(isWalk)) continue;
        const parent = path.posix.dirname(op.args[0]);
        if (!(await env.model.exists(parent))) stats.stepped = { ...stats.stepped, 'write making its directories': ((stats.stepped || {})['write making its directories'] || 0) + 1 };
      }
      const fresh = (round + 1) % freshEvery === 0;
      const failure = await racingRound(env, ops, { fresh, strict, stats });
      stats.ops += ops.length;
      stats.rounds = (stats.rounds || 0) + 1;
      const walk = ops.find(isWalk);
      if (walk) {
        const name = walk.op === 'rm' ? 'rm -r' : walk.op === 'mkdir' ? 'mkdir -p' : walk.args[2] ? 'cp -r' : 'cp';
        stats.stepped = { ...stats.stepped, [name]: ((stats.stepped || {})[name] || 0) + 1 };
      }
      if (failure && failure.inconclusive) return undecidable(failure, ops);
      stats.compares++;
      if (fresh) stats.fresh++;
      if (failure) return { failure, rounds: history, seedTree: SEED_TREE, fresh, orders: true };
    }
    return null;
  } finally {
    for (const m of [env.model, ...env.alternates]) await fsp.rm(m.root, { recursive: true, force: true });
    await env.close();
  }
}

// A call alone in the racing mode: while models are left undecided, as a round of its own that
// each of them plays (a switch back to a change they leave apart tells them apart).
function alone(env, op) {
  return env.alternates.length ? racingRound(env, [op], { fresh: false }) : step(env, op);
}

// ---- reports ----------------------------------------------------------------------------------

function callText(op) {
  if (op.op === 'newChange') {
    return `fs.currentChange('${REPO}').then(({ changeId }) => (ids.push(changeId), fs.newChange('${REPO}', null, changeId))).then((r) => (ids.push(r.changeOid), r))`;
  }
  if (op.op === 'editChange') {
    return `fs.currentChange('${REPO}').then(({ changeId }) => (ids.push(changeId), fs.editChange('${REPO}', null, ids[${op.args[0]} % ids.length])))`;
  }
  const on = op.on === 'b' ? 'fsB' : 'fs';
  const args = op.op === 'writeBytes'
    ? `${JSON.stringify(op.args[0])}, Buffer.from(${JSON.stringify(op.args[1])}, 'base64')`
    : op.args.map((a) => (typeof a === 'number' ? `0o${a.toString(8)}` : JSON.stringify(a))).join(', ');
  return `${on}.${op.op}(${args})`;
}

function snippet(ops, { seedTree = SEED_TREE, note = '', fresh = false, race = null, rounds = null, pair = false } = {}) {
  const lines = [];
  lines.push(`// ${note}`.trimEnd());
  lines.push(`const { KivoFileSystem } = require('./');`);
  lines.push(`const { startFakeService } = require('./testing/fake_service/launch');`);
  lines.push('(async () => {');
  lines.push(`  const service = await startFakeService({ repos: { ${REPO}: ${JSON.stringify(seedTree)} } });`);
  lines.push(`  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: '${REPO}' }] }));`);
  lines.push('  const show = (p) => p.then((v) => console.log(\'ok\', v), (e) => console.log(\'rejected:\', e.message));');
  lines.push('  const ids = []; // change ids seen, for the switches');
  for (const op of ops) lines.push(`  await show(${callText(op)});`);
  for (const [i, round] of (rounds || []).entries()) {
    lines.push(`  await Promise.all([${round.map((op) => `show(${callText(op)})`).join(', ')}]);`);
    if (pair && i === 0) {
      lines.push('  // a second instance writes into the change the first forked');
      lines.push('  await new Promise((r) => setTimeout(r, 3000));');
      lines.push(`  const { changeId: forked } = await fs.currentChange('${REPO}');`);
      lines.push(`  const fsB = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: '${REPO}', changeId: forked }] }));`);
      lines.push(`  await fsB.editChange('${REPO}', null, forked);`);
    }
  }
  if (race) {
    lines.push('  // the two calls race');
    lines.push(`  await Promise.all([show(${callText(race[0])}), show(${callText(race[1])})]);`);
    lines.push(`  for (const p of ${JSON.stringify([...new Set(race.map((op) => op.args.filter((a) => typeof a === 'string' && a.startsWith('/'))).flat())])}) await show(fs.readText(p));`);
  }
  if (fresh) {
    lines.push('  // wait for the flush (no ApplyOps for 1 s), then open the writer\'s change afresh');
    lines.push(`  await new Promise((r) => setTimeout(r, 3000));`);
    lines.push(`  const { changeId } = await fs.currentChange('${REPO}');`);
    lines.push(`  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: '${REPO}', changeId }] }));`);
    if (race) {
      const paths = [...new Set(race.map((op) => op.args.filter((a) => typeof a === 'string' && a.startsWith('/'))).flat())];
      lines.push(`  for (const p of ${JSON.stringify(paths)}) await show(fresh.readText(p));`);
    } else {
      lines.push(`  console.log(await fresh.readdir('${REPO_PATH}'));`);
    }
  }
  lines.push('  service.stop();');
  lines.push('  process.exit(0);');
  lines.push('})();');
  return lines.join('\n');
}

module.exports = {
  rngFrom, SEED_TREE, makeEnv, waitFlushed, freshInstance, systemTree, diffTrees, compareTrees, step,
  runSequential, runConcurrent, runRace, runOrders, runPair, replay, replayRounds, shrink, snippet, generate,
  orderResults, racingRound, skipRacing, infoFor,
};
