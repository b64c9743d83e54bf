'use strict';
// The model of the differential test: a plain local directory, changed through fs.promises, that
// behaves the way a KivoFileSystem repository should. Where the file system deliberately differs
// from a POSIX directory or from what the service alone would do (links are replaced, permissions
// are 0o644/0o755/0o777, empty directories stay local, names the ignore rules cover stay here, ...),
// the decision is taken from departures.js and applied here: the driver only applies operations
// and compares.
//
// Paths are the system's own: the local directory `<root>` stands for "/", and holds `acme/site`,
// the one mounted repository, so that ".." and absolute link targets mean the same in both.
const path = require('node:path');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const rules = require('./departures');

const ORG = 'acme';
const REPO = 'site';
const REPO_PATH = `/${ORG}/${REPO}`;
// Ignore rules of the seeded repository: names matched by them stay local to the instance. The
// root's cover every directory; the second set, in `src`, only names below it.
const GITIGNORE = '*.tmp\n';
const SUB_GITIGNORE = { dir: 'src', text: '*.bak\n' };
const MAX_LINK_STEPS = 31;

// An error outcome, by kind. `kind` is what both sides are compared on; `text` is for reports.
class ModelError extends Error {
  constructor(kind, text) {
    super(text);
    this.kind = kind;
  }
}
const fail = (kind, text) => {
  throw new ModelError(kind, text);
};

// The kind of a system error, from its display text. Kinds the model cannot predict exactly are
// folded together in `sameKind` below.
function kindOfMessage(message) {
  const m = String(message);
  if (m.startsWith('path not found')) return 'ENOENT';
  if (m.startsWith('path already exists')) return 'EEXIST';
  if (m.startsWith('path is a directory')) return 'EISDIR';
  if (m.startsWith('path is not a directory')) return 'ENOTDIR';
  if (/ is not empty$/.test(m) || m.startsWith('directory not empty: ')) return 'ENOTEMPTY';
  if (m.startsWith('symlink loop resolving')) return 'ELOOP';
  if (/outside any repo interior|is not a repo child/.test(m)) return 'EPERM';
  if (m.startsWith('invalid argument: not a symlink')) return 'EINVAL';
  if (/utf-8 (byte )?sequence/.test(m)) return 'EILSEQ';
  if (/^repo '.*' not found$/.test(m)) return 'ENOREPO';
  if (m.startsWith('invalid argument:')) return 'EINVAL';
  if (/^inode \d+ is stale \(detached\)$/.test(m) || /^cannot .*: a change switch came in between$/.test(m)) return 'ESTALE';
  // Service refusals carry their own texts after the operation's context.
  if (m.includes('destination is a directory') || m.includes('path is a directory')) return 'EISDIR';
  if (m.includes('destination exists') || m.includes('already exists')) return 'EEXIST';
  if (m.includes('not found')) return 'ENOENT';
  return 'EOTHER';
}

// Lexical normalisation of an absolute path text, as the path layer does before any lookup:
// "." and empty components vanish, ".." removes the component before it.
function normalize(text) {
  if (!text.startsWith('/')) fail('EINVAL', `invalid argument: path must be absolute, got '${text}'`);
  const out = [];
  for (const c of text.split('/')) {
    if (c === '' || c === '.') continue;
    if (c === '..') {
      if (out.length === 0) fail('EINVAL', 'invalid argument: cannot navigate above root directory');
      out.pop();
    } else {
      out.push(c);
    }
  }
  return out;
}

const relOfComps = (comps) => comps.slice(2).join('/');
const under = (rel, dir) => dir === '' || rel === dir || rel.startsWith(`${dir}/`);
const absOf = (rel) => (rel === '' ? REPO_PATH : `${REPO_PATH}/${rel}`);

class Model {
  constructor(root) {
    this.root = root; // local directory standing for "/"
    // Directories that have a node in the instance's local store, by repository path: those made
    // here (by mkdir, or as missing parents of a write or copy) and every directory above an entry
    // made locally (a directory, an ignored name). The node stays when its entries go. Kept as an
    // over-estimate (never shrinks): only the known-fault rules read it.
    this.localDirs = new Set();
    // What the service stores under names the ignore rules cover ({ rel: entry } as in `tree()`):
    // the local tree shows these names with what was written here, a fresh instance with this.
    this.storedIgnored = new Map();
    // Those of them written here: this instance holds their only copy of what it reads.
    this.changedHere = new Set();
    // What the service stores in each change this instance has left, by change id (as storedView
    // gives it): a switch back shows it.
    this.changes = new Map();
    // The change the instance opened on, until its first switch (see `opened`).
    this.start = null;
    // The ignore rules the instance knows, by directory: a directory's ignore file is read once,
    // the first time a name is looked up in it (or it is listed) while the service stores it, and
    // kept until the next switch, wherever the file goes meanwhile (null: read, none there).
    this.rulesKnown = new Map();
    // Directories the service stores (as a tree, empty ones included): those it showed, those
    // that got a stored entry since; a removal or move of the directory takes them along.
    this.storedDirs = new Set();
    // Above zero while an operation runs: only operations read ignore files, not the generator's
    // questions about the model's state.
    this.probing = 0;
    // Tracked names written since the driver last saw the flushes end (an over-estimate): only
    // the known-fault rules read it.
    this.pending = new Set();
    // The names of each directory in the order the instance last listed them (see listing).
    this.shown = new Map();
  }

  // The instance listed `tree` (its names in listing order, as the driver's walk gives them).
  sawListings(tree) {
    this.shown = new Map();
    for (const rel of Object.keys(tree)) {
      const at = rel.lastIndexOf('/');
      const dir = at < 0 ? '' : rel.slice(0, at);
      if (!this.shown.has(dir)) this.shown.set(dir, []);
      this.shown.get(dir).push(rel.slice(at + 1));
    }
  }

  // The instance opened on change `id`, which stores what the model shows now. Until the first
  // switch its writes reach the service in a fork of it that the first flush makes, and `id` keeps
  // what it stored.
  async opened(id) {
    this.start = id;
    this.changes.set(id, this.storedView(await this.tree()));
  }

  // A switch from change `from` to change `to` (a new change forked from `from` when `to` is not
  // known): pending writes are flushed first, then the repository shows what `to` stores; local
  // names (ignored ones, made directories) are dropped with the switch.
  // A switch made before any other leaves the change the instance opened on as it was stored: what
  // was written since is in the fork (made by the switch's flush when no flush came first), and a
  // switch to the opened change itself, or a new change on top of it, goes on from that fork.
  async switchChange(from, to) {
    const view = this.storedView(await this.tree());
    const fromFork = from === this.start;
    this.start = null;
    if (!fromFork) this.changes.set(from, view);
    await this.resetTo(to === from ? view : this.changes.get(to) || view);
  }

  // Whether the rules cover a repository-relative name, by the ignore files the instance has read.
  isIgnored(rel) {
    return rules.ignoredBy((dir) => this.rulesKnown.get(dir) ?? undefined, rel);
  }

  // What a fresh instance shows of `tree` (the model's, as tree() gives it): see storedView.
  storedView(tree) {
    return storedView(tree, this.storedIgnored, (rel) => this.isIgnored(rel));
  }

  // Whether the service stores the directory `dir` (repository-relative): one it showed, or one
  // holding an entry it stores.
  async storesDir(dir) {
    if (dir === '' || this.storedDirs.has(dir)) return true;
    const at = this.local(absOf(dir));
    const walk = async (abs, rel) => {
      let names;
      try {
        names = await fsp.readdir(abs);
      } catch {
        return false;
      }
      for (const n of names) {
        const r = `${rel}/${n}`;
        const st = await fsp.lstat(path.join(abs, n)).catch(() => null);
        if (!st) continue;
        if (st.isDirectory() ? await walk(path.join(abs, n), r) : !this.isIgnored(r) || this.storedIgnored.has(r)) return true;
      }
      return false;
    };
    return walk(at, dir);
  }

  // The instance reads the ignore file of the directory `dir` unless it has before: a lookup in a
  // directory the service stores, or its listing. Stored names the new rules cover become stored
  // ignored names (what the service holds of them is what this instance shows: they were tracked).
  async probe(dir) {
    if (this.probing === 0 || this.rulesKnown.has(dir)) return;
    if (!(await this.storesDir(dir))) return;
    const before = await this.tree({ tolerant: true });
    let text = null;
    const e = before[dir ? `${dir}/.gitignore` : '.gitignore'];
    if (e && e.kind === 'file') text = Buffer.from(e.content, 'base64').toString();
    const covered = Object.keys(before).filter((r) => e && under(r, dir) && before[r].kind !== 'dir' && !this.isIgnored(r));
    this.rulesKnown.set(dir, text);
    for (const r of covered) if (this.isIgnored(r)) this.storedIgnored.set(r, before[r]);
  }

  // Every directory the service stores is listed (what the driver's walk of the writer's tree does).
  async probeAll() {
    this.probing++;
    try {
      const tree = await this.tree();
      for (const dir of ['', ...Object.keys(tree).filter((r) => tree[r].kind === 'dir')]) await this.probe(dir);
    } finally {
      this.probing--;
    }
  }

  // Notes the directories that the service now stores (after an operation).
  async noteStoredDirs() {
    const view = this.storedView(await this.tree({ tolerant: true }));
    for (const [rel, e] of Object.entries(view)) if (e.kind === 'dir') this.storedDirs.add(rel);
  }

  // The names of the directory at `comps` in the order the instance lists them: what the service
  // stores in its order (a directory sorts as if its name ended in "/"), then what only this
  // instance holds (all of it below a name the rules cover), in its hash table's order. That order
  // cannot be told here: the names the instance last listed there (`shown`, by directory) keep the
  // order it showed, and names made since come after them, by name.
  async listing(comps) {
    const dir = relOfComps(comps);
    const names = await fsp.readdir(this.localComps(comps));
    const shown = this.shown.get(dir) || [];
    const local = dir !== '' && this.isIgnored(dir);
    const stored = [];
    const heap = [];
    for (const n of names) {
      const rel = dir ? `${dir}/${n}` : n;
      const st = await fsp.lstat(this.localComps([...comps, n]));
      const isDir = st.isDirectory();
      const held = !local && (isDir ? await this.storesDir(rel) : !this.isIgnored(rel) || this.storedIgnored.has(rel));
      (held ? stored : heap).push({ name: n, key: Buffer.from(isDir ? `${n}/` : n), isDir });
    }
    stored.sort((x, y) => Buffer.compare(x.key, y.key));
    const at = (n) => (shown.includes(n) ? shown.indexOf(n) : Infinity);
    heap.sort((x, y) => at(x.name) - at(y.name) || Buffer.compare(Buffer.from(x.name), Buffer.from(y.name)));
    return [...stored, ...heap];
  }


  // A file or link of the local tree in the form of `tree()`.
  async entryOf(comps) {
    const at = this.localComps(comps);
    const st = await fsp.lstat(at);
    if (st.isSymbolicLink()) return { kind: 'link', mode: rules.modeOf('link'), target: await fsp.readlink(at) };
    return { kind: 'file', mode: rules.modeOf('file', st.mode & 0o100), content: (await fsp.readFile(at)).toString('base64') };
  }

  forgetStored(rel, { below = false } = {}) {
    for (const r of [...this.storedIgnored.keys()]) {
      if (below ? under(r, rel) : r === rel) {
        this.storedIgnored.delete(r);
        this.changedHere.delete(r);
      }
    }
  }

  noteWritten(comps) {
    const rel = relOfComps(comps);
    if (this.storedIgnored.has(rel)) this.changedHere.add(rel);
    if (!this.isIgnored(rel)) this.pending.add(rel);
  }

  // The writes of tracked names have reached the service (the driver saw the flushes end).
  flushed() {
    this.pending.clear();
  }

  // What a move of the directory `fromRel` to `toRel` does to each file and link below it: { r, to,
  // was, stored, written, will } (`was`/`will`: covered by the rules at the old and new name;
  // `stored`: what the service stores under an ignored name).
  planDirMove(tree, fromRel, toRel) {
    const newRel = (r) => toRel + r.slice(fromRel.length);
    // Decided by the rules known for the directories once moved (see KNOWN_RULES_MOVE_WITH_DIRECTORY).
    const ignoredThere = (r) => rules.ignoredBy((dir) => this.rulesAfterMove(dir, fromRel, toRel) ?? undefined, r);
    return Object.keys(tree).filter((r) => r !== fromRel && under(r, fromRel) && tree[r].kind !== 'dir').map((r) => ({
      r,
      to: newRel(r),
      was: this.isIgnored(r),
      stored: this.storedIgnored.get(r),
      written: this.changedHere.has(r),
      will: ignoredThere(newRel(r)),
    }));
  }

  // The rules of the directory `dir` known once the directory `fromRel` has moved to `toRel`:
  // at or below `toRel`, those known for the moved directory it now is when they move with it
  // (what was known there before belonged to names that are gone), else those known there; none
  // (undefined) when nothing is known.
  rulesAfterMove(dir, fromRel, toRel) {
    if (!rules.KNOWN_RULES_MOVE_WITH_DIRECTORY || !under(dir, toRel) || toRel === '') return this.rulesKnown.get(dir);
    return this.rulesKnown.get(fromRel + dir.slice(toRel.length));
  }

  // A copy of the model in another local directory, for trying orders of racing operations.
  async clone(root) {
    await fsp.cp(this.root, root, { recursive: true, verbatimSymlinks: true });
    const m = new Model(root);
    m.localDirs = new Set(this.localDirs);
    m.storedIgnored = new Map(this.storedIgnored);
    m.changedHere = new Set(this.changedHere);
    m.changes = new Map(this.changes);
    m.start = this.start;
    m.rulesKnown = new Map(this.rulesKnown);
    m.storedDirs = new Set(this.storedDirs);
    m.pending = new Set(this.pending);
    m.shown = this.shown;
    return m;
  }

  // Puts the repository in the state `stored` (a tree of what the service holds, as storedView
  // gives it): what a change switch shows. Local names (ignored ones, made directories) go.
  async resetTo(stored) {
    const top = this.local(REPO_PATH);
    await fsp.rm(top, { recursive: true, force: true });
    await fsp.mkdir(top, { recursive: true, mode: 0o755 });
    this.localDirs = new Set();
    this.storedIgnored = new Map();
    this.changedHere = new Set();
    this.rulesKnown = new Map();
    this.pending = new Set();
    this.storedDirs = new Set(Object.keys(stored).filter((r) => stored[r].kind === 'dir'));
    for (const [rel, e] of Object.entries(stored).sort(([a], [b]) => (a < b ? -1 : 1))) {
      const at = path.join(top, rel);
      if (e.kind === 'dir') {
        await fsp.mkdir(at, { recursive: true, mode: 0o755 });
        continue;
      }
      await fsp.mkdir(path.dirname(at), { recursive: true });
      if (e.kind === 'link') await fsp.symlink(e.target, at);
      else {
        await fsp.writeFile(at, Buffer.from(e.content, 'base64'));
        await fsp.chmod(at, e.mode);
      }
    }
  }

  static async create(root, seed) {
    const m = new Model(root);
    m.seed = seed;
    await fsp.mkdir(m.local(REPO_PATH), { recursive: true, mode: 0o755 });
    for (const [rel, v] of Object.entries(seed)) {
      const file = m.local(`${REPO_PATH}/${rel}`);
      await fsp.mkdir(path.dirname(file), { recursive: true });
      if (v && v.symlink !== undefined) await fsp.symlink(v.symlink, file);
      else {
        await fsp.writeFile(file, v && v.content !== undefined ? v.content : v);
        await fsp.chmod(file, v && v.executable ? 0o755 : 0o644);
      }
    }
    // Nothing is ignored until the instance reads the ignore files (see probe).
    await m.noteStoredDirs();
    return m;
  }

  noteLocal(comps, isDir) {
    const rel = comps.slice(2);
    for (let i = isDir ? rel.length : rel.length - 1; i >= 1; i--) this.localDirs.add(rel.slice(0, i).join('/'));
  }

  local(abs) {
    return path.join(this.root, ...normalize(abs));
  }

  // Walks `text` like the path layer: links in every component but (unless `followLast`) the
  // last are replaced by their targets, the new text is normalised again, at most 31 times.
  // Gives { abs, comps, kind } of what the path names, or throws a ModelError.
  async resolve(text, followLast) {
    let comps = normalize(text);
    let steps = 0;
    restart: for (;;) {
      for (let i = 0; i < comps.length; i++) {
        const here = comps.slice(0, i + 1);
        // Names below the organisation are repositories: another name is no missing file.
        if (i === 1 && comps[0] === ORG && comps[1] !== REPO) fail('ENOREPO', `repo '${ORG}/${comps[1]}' not found`);
        // Looking a name up in a directory reads that directory's ignore file.
        if (i >= 2 && comps[0] === ORG && comps[1] === REPO && this.probing) {
          const dirSt = await fsp.lstat(this.localComps(comps.slice(0, i))).catch(() => null);
          if (dirSt && dirSt.isDirectory()) await this.probe(relOfComps(comps.slice(0, i)));
        }
        const st = await this.lstatComps(here);
        if (st === null) {
          // A missing component below a non-directory.
          fail('ENOENT', `path not found: ${text}`);
        }
        const last = i === comps.length - 1;
        if (st.isSymbolicLink() && (!last || followLast)) {
          if (++steps > MAX_LINK_STEPS) fail('ELOOP', `symlink loop resolving ${text}`);
          const target = await fsp.readlink(this.localComps(here));
          if (target === '') fail('ENOENT', `path not found: ${text}`);
          const base = target.startsWith('/') ? '' : `/${comps.slice(0, i).join('/')}`;
          comps = normalize(`${base}/${target}/${comps.slice(i + 1).join('/')}`);
          continue restart;
        }
        if (!last && !st.isDirectory()) fail('ENOTDIR', `path is not a directory: ${text}`);
      }
      const st = await this.lstatComps(comps);
      return { comps, abs: `/${comps.join('/')}`, kind: kindOf(st), stat: st };
    }
  }

  localComps(comps) {
    return path.join(this.root, ...comps);
  }

  async lstatComps(comps) {
    try {
      return await fsp.lstat(this.localComps(comps));
    } catch (e) {
      if (e.code === 'ENOENT') fail('ENOENT', `path not found: /${comps.join('/')}`);
      if (e.code === 'ENOTDIR') return null;
      throw e;
    }
  }

  // The parent directory of `text` (links followed) and the last component as a name.
  async resolveParent(text, { anyKind = false } = {}) {
    const comps = normalize(text);
    if (comps.length === 0) fail('EINVAL', 'invalid argument: path has no parent directory');
    const raw = text.split('/').filter((c) => c !== '' && c !== '.');
    if (raw[raw.length - 1] === '..') fail('EINVAL', 'invalid argument: path has no file name component');
    const parentText = `/${comps.slice(0, -1).join('/')}`;
    const parent = await this.resolve(parentText, true);
    if (parent.kind !== 'dir' && !anyKind) fail('ENOTDIR', `path is not a directory: ${parentText}`);
    // The name is looked up in its parent.
    if (parent.kind === 'dir' && parent.comps.length >= 2 && parent.comps[0] === ORG && parent.comps[1] === REPO) {
      await this.probe(relOfComps(parent.comps));
    }
    return { parent, name: comps[comps.length - 1] };
  }

  // Mutations are allowed only inside the repository, below its root directory.
  static interior(parentComps) {
    if (parentComps.length < 2 || parentComps[0] !== ORG || parentComps[1] !== REPO) {
      fail('EPERM', 'inode is outside any repo interior');
    }
  }

  async entry(parent, name) {
    try {
      return await fsp.lstat(this.localComps([...parent.comps, name]));
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
  }

  // ---- the operations -------------------------------------------------------------------------

  // Text is decoded strictly: bytes that are not UTF-8 fail the read.
  async readText(p) {
    const r = await this.resolve(p, true);
    if (r.kind === 'dir') fail('EISDIR', `path is a directory: ${p}`);
    const bytes = await fsp.readFile(this.localComps(r.comps));
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      return fail('EILSEQ', 'invalid utf-8 sequence');
    }
  }

  async readBytes(p) {
    const r = await this.resolve(p, true);
    if (r.kind === 'dir') fail('EISDIR', `path is a directory: ${p}`);
    return fsp.readFile(this.localComps(r.comps));
  }

  async writeBytes(p, data) {
    return this.runSteps(this.writing(p, data, false));
  }

  async writeText(p, text) {
    return this.writeBytes(p, Buffer.from(text, 'utf8'));
  }

  async appendBytes(p, data) {
    return this.runSteps(this.writing(p, data, true));
  }

  async appendText(p, text) {
    return this.appendBytes(p, Buffer.from(text, 'utf8'));
  }

  // A whole-file write or append as the steps the path layer takes. A file that is there, or a
  // new one whose parent is there, is written in one step. Missing parents are made first, as
  // mkdir -p makes them, and the file is written in a step of its own: other calls may come
  // between. That step writes where the path leads then (to what a racing call put at the name,
  // or a new file), or, when the parent has left the path, into the last directory made, wherever
  // it went; when that is gone too, the parents are made again (three times in all).
  // The directories are made in one step here, not one by one as mkdir -p's walk: a call between
  // two of them that moves one gives what it gives after the last (the walk holds what it
  // reached, and the write follows the last one made), and the rounds that play writes in steps
  // race no removal of a directory above them.
  async* writing(p, data, append) {
    for (let attempt = 1; ; attempt++) {
      const there = await this.writePlace(p);
      if (there) return this.writeAt(p, data, append, there);
      const parentText = `/${normalize(p).slice(0, -1).join('/')}`;
      // A directory on the way that a racing call took while they were made: made again from
      // where the path leads then.
      let made;
      for (let tries = 1; ; tries++) {
        try {
          const walk = this.makeDirs(parentText);
          for (let next = await walk.next(); ; next = await walk.next()) {
            if (next.done) {
              made = next.value;
              break;
            }
          }
          break;
        } catch (e) {
          if (!(e instanceof ModelError) || e.kind !== 'ENOENT' || tries === 3) throw e;
        }
      }
      yield;
      const now = await this.writePlace(p);
      if (now) return this.writeAt(p, data, append, now);
      const dir = made && (await this.dirByIno(made, []));
      if (dir) {
        const name = normalize(p).at(-1);
        const e = await this.entry({ comps: dir }, name);
        if (!e) return this.createFile(dir, name, data);
        if (e.isSymbolicLink()) throw new Error(`the model cannot play a write into a made directory onto a link: ${p}`);
        // A directory there fails this try: the parents are made again.
        if (!e.isDirectory()) return this.writeAt(p, data, append, { r: { comps: [...dir, name], kind: 'file' } });
      }
      if (attempt === 3) fail('ENOENT', `path not found: ${parentText}`);
    }
  }

  // Where a write of `p` goes now: { r } the file it resolves to (links followed), { parent, name }
  // a new name in a parent that is there, or null when the parent is missing. A file on the way
  // is no missing directory: writes below it fail as every other call does.
  async writePlace(p) {
    try {
      return { r: await this.resolve(p, true) };
    } catch (e) {
      if (!missing(e) || e.kind === 'ENOTDIR') throw e;
    }
    try {
      return await this.resolveParent(p);
    } catch (e) {
      if (e instanceof ModelError && e.kind === 'ENOENT') return null;
      throw e;
    }
  }

  async writeAt(p, data, append, { r, parent, name }) {
    if (!r) return this.createFile(parent.comps, name, data);
    if (r.kind === 'dir') fail('EISDIR', `path is a directory: ${p}`);
    if (!append) await fsp.writeFile(this.localComps(r.comps), data);
    else if (data.length) await fsp.appendFile(this.localComps(r.comps), data);
    else return;
    this.noteWritten(r.comps);
  }

  // A new file, 0o644, in the directory at `dir`.
  async createFile(dir, name, data) {
    Model.interior(dir);
    const comps = [...dir, name];
    const file = this.localComps(comps);
    if (rules.WRITE_REPLACES_DANGLING_LINK) {
      await fsp.rm(file, { force: true });
      this.forgetStored(relOfComps(comps));
    }
    await fsp.writeFile(file, data, { mode: 0o644 });
    this.noteWritten(comps);
    await fsp.chmod(file, 0o644);
    if (this.isIgnored(relOfComps(comps))) this.noteLocal(comps, false);
  }

  async mkdir(p, recursive) {
    if (!recursive) return this.mkdirOne(p);
    return this.runSteps(this.makeDirs(p));
  }

  // mkdir -p as the steps the path layer takes: one walk down from the root, each step looking a
  // component up in the directory the step before reached, or making it there. The walk holds
  // that directory, not its path: a racing move of it sends the rest of the walk where it went.
  // A link on the way is followed by its path from the root; one that leads to no directory makes
  // the path an existing name.
  // Gives the identity of the last directory when it made any (see dirByIno), else null.
  async* makeDirs(p) {
    const comps = normalize(p);
    let held = [];
    let ino = await this.identity(held);
    let madeAny = false;
    for (let i = 0; i < comps.length; i++) {
      if (i > 0) yield;
      const prefix = `/${comps.slice(0, i + 1).join('/')}`;
      if (i === 1 && comps[0] === ORG && comps[1] !== REPO) fail('ENOREPO', `repo '${ORG}/${comps[1]}' not found`);
      held = await this.dirByIno(ino, held);
      if (!held) fail('ENOENT', `path not found: ${prefix}`);
      if (held.length >= 2 && held[0] === ORG && held[1] === REPO) await this.probe(relOfComps(held));
      const child = [...held, comps[i]];
      const st = await fsp.lstat(this.localComps(child)).catch(() => null);
      if (st && st.isSymbolicLink()) {
        const to = await this.resolve(prefix, true).catch((e) => {
          if (missing(e)) fail('EEXIST', `path already exists: ${p}`);
          throw e;
        });
        if (to.kind !== 'dir') fail('EEXIST', `path already exists: ${p}`);
        held = to.comps;
      } else if (st) {
        if (!st.isDirectory()) fail('EEXIST', `path already exists: ${p}`);
        held = child;
      } else {
        Model.interior(held);
        await fsp.mkdir(this.localComps(child), { mode: 0o755 });
        this.noteLocal(child, true);
        await fsp.chmod(this.localComps(child), 0o755);
        held = child;
        madeAny = true;
      }
      ino = await this.identity(held);
    }
    return madeAny ? ino : null;
  }

  // What tells a local directory from any other, wherever it moves: its inode number and birth
  // time (a number alone may be given again to a directory made after this one went).
  async identity(comps) {
    const st = await fsp.lstat(this.localComps(comps), { bigint: true }).catch(() => null);
    return st && st.isDirectory() ? `${st.ino}:${st.birthtimeNs}` : null;
  }

  // Where the directory of identity `ino` is now (its components), `hint` first; null when it is
  // gone. Links are not followed.
  async dirByIno(ino, hint) {
    if ((await this.identity(hint)) === ino) return hint;
    const walk = async (comps) => {
      for (const d of await fsp.readdir(this.localComps(comps), { withFileTypes: true })) {
        if (!d.isDirectory()) continue;
        const c = [...comps, d.name];
        if ((await this.identity(c)) === ino) return c;
        const found = await walk(c);
        if (found) return found;
      }
      return null;
    };
    return walk([]);
  }

  // Runs the steps of `gen` (an async generator that yields between two steps) to the end.
  async runSteps(gen) {
    const run = this.stepped(gen);
    while (!run.done) await run.step();
    return run.result();
  }

  // The steps of `gen` one at a time, as `removal` gives those of a removal.
  stepped(gen) {
    let failure = null;
    let done = false;
    return {
      get done() {
        return done;
      },
      step: async () => {
        this.probing++;
        try {
          if ((await gen.next()).done) done = true;
        } catch (e) {
          if (!(e instanceof ModelError)) throw e;
          failure = e;
          done = true;
        } finally {
          this.probing--;
        }
      },
      stop(error) {
        failure = error;
        done = true;
      },
      result() {
        if (failure) throw failure;
      },
    };
  }

  // A call of several steps, played one step at a time (the racing mode's rounds): rm -r, cp,
  // mkdir -p, and writes and appends (several steps when they make their directories). The bytes
  // of writeBytes and appendBytes are a Buffer here.
  async stepper(op) {
    if (op.op === 'rm') return this.removal(...op.args);
    const text = (v) => (typeof v === 'string' ? Buffer.from(v, 'utf8') : v);
    if (['writeText', 'writeBytes', 'appendText', 'appendBytes'].includes(op.op)) {
      return this.stepped(this.writing(op.args[0], text(op.args[1]), op.op.startsWith('append')));
    }
    if (op.op === 'cp') return this.stepped(this.copy(...op.args));
    if (op.op === 'mkdir') return this.stepped(op.args[1] ? this.makeDirs(op.args[0]) : (async function* one(m) { await m.mkdirOne(op.args[0]); }(this)));
    throw new Error(`${op.op} is not played in steps`);
  }

  async mkdirOne(p) {
    // The name itself, a final link not followed (a trailing "/" included): a link is an existing
    // name wherever it leads, a loop or through a file included.
    let exists = false;
    try {
      await this.resolve(p, false);
      exists = true;
    } catch (e) {
      if (!(e instanceof ModelError) || e.kind !== 'ENOENT') throw e;
    }
    if (exists) fail('EEXIST', `path already exists: ${p}`);
    const { parent, name } = await this.resolveParent(p);
    if (rules.MKDIR_ON_LINK_REFUSED && (await this.entry(parent, name))) fail('EEXIST', `path already exists: ${p}`);
    Model.interior(parent.comps);
    await fsp.mkdir(this.localComps([...parent.comps, name]), { mode: 0o755 });
    this.noteLocal([...parent.comps, name], true);
    await fsp.chmod(this.localComps([...parent.comps, name]), 0o755);
  }

  async rm(p, recursive, force) {
    const walk = await this.removal(p, recursive, force);
    while (!walk.done) await walk.step();
    return walk.result();
  }

  // A removal as the steps the path layer takes (see removeTree): `step()` makes the next one;
  // the removal has ended when `done`, and `result()` then gives its outcome (or throws its
  // ModelError). Everything before the walk of a tree is one step with the walk's first listing.
  async removal(p, recursive, force) {
    let failure = null;
    let walk = null;
    let done = false;
    const first = async () => {
      let r;
      try {
        r = await this.resolve(p, false);
      } catch (e) {
        if (force && e instanceof ModelError && e.kind === 'ENOENT') return;
        throw e;
      }
      if (r.kind === 'dir') {
        if (!recursive) fail('EISDIR', `path is a directory: ${p}`);
        if (rules.REMOVAL_OF_REPO_ROOT_REFUSED) Model.interior(r.comps.slice(0, -1));
        walk = this.removeTree(r.abs);
        await walk.next();
        return;
      }
      Model.interior(r.comps.slice(0, -1));
      try {
        await this.unlinkStep(`/${r.comps.join('/')}`);
      } catch (e) {
        if (!(force && e instanceof ModelError && e.kind === 'ENOENT')) throw e;
      }
    };
    const self = {
      get done() {
        return done;
      },
      // The walk of a tree has more steps; a switch between two of them may end it (see stop).
      get walking() {
        return walk !== null && !done;
      },
      step: async () => {
        this.probing++;
        try {
          if (!walk) await first();
          else if ((await walk.next()).done) walk = null;
          if (!walk) done = true;
        } catch (e) {
          if (!(e instanceof ModelError)) throw e;
          failure = e;
          done = true;
        } finally {
          this.probing--;
        }
      },
      // Ends the walk where it is with `error` (a switch detached what it held).
      stop(error) {
        failure = error;
        done = true;
      },
      result() {
        if (failure) throw failure;
      },
    };
    return self;
  }

  // The walk of a tree: a stack of (path, visited); a directory reached first is listed, its files
  // and links removed in listing order and its directories pushed; reached again, it is removed.
  // Each removal resolves its path again from the root. Yields after each step.
  async* removeTree(root) {
    const stack = [[root, false]];
    while (stack.length) {
      const [p, visited] = stack.pop();
      if (visited) {
        if (p !== root) await this.rmdirStep(p);
        if (p !== root) yield;
        continue;
      }
      stack.push([p, true]);
      const r = await this.resolve(p, true);
      if (r.kind !== 'dir') fail('ENOTDIR', `path is not a directory: ${p}`);
      await this.probe(relOfComps(r.comps));
      const entries = await this.listing(r.comps);
      yield;
      for (const { name, isDir } of entries) {
        const child = `${p}/${name}`;
        if (isDir) stack.push([child, false]);
        else {
          await this.unlinkStep(child);
          yield;
        }
      }
    }
    await this.rmdirStep(root);
  }

  // One file or link removed by its path; what the service stores under an ignored name goes too.
  // The walk reaches it by a name it listed, which a racing call may have taken since.
  async unlinkStep(p) {
    const { parent, name } = await this.resolveParent(p);
    Model.interior(parent.comps);
    const e = await this.entry(parent, name);
    if (!e && rules.UNLINK_OF_GONE_IGNORED_NAME_SUCCEEDS && this.isIgnored(relOfComps([...parent.comps, name]))) return;
    if (!e) fail('ENOENT', `path not found: ${p}`);
    if (e.isDirectory()) fail('EISDIR', `path is a directory: ${p}`);
    await fsp.unlink(this.localComps([...parent.comps, name]));
    if (rules.REMOVAL_REACHES_SERVICE) this.forgetStored(relOfComps([...parent.comps, name]));
  }

  // One empty directory removed by its path.
  async rmdirStep(p) {
    const { parent, name } = await this.resolveParent(p);
    Model.interior(parent.comps);
    const comps = [...parent.comps, name];
    const e = await this.entry(parent, name);
    if (!e) fail('ENOENT', `path not found: ${p}`);
    if (!e.isDirectory()) fail('ENOTDIR', `path is not a directory: ${p}`);
    if ((await fsp.readdir(this.localComps(comps))).length) fail('ENOTEMPTY', `directory ${p} is not empty`);
    await fsp.rmdir(this.localComps(comps));
    const rel = relOfComps(comps);
    this.storedDirs.delete(rel);
    if (rules.REMOVAL_REACHES_SERVICE) this.forgetStored(rel, { below: true });
  }

  async symlink(target, p) {
    if (Buffer.byteLength(target) > 4096) fail('ENAMETOOLONG', 'name too long');
    const { parent, name } = await this.resolveParent(p);
    Model.interior(parent.comps);
    const at = this.localComps([...parent.comps, name]);
    const old = await this.entry(parent, name);
    const refused = old && rules.linkOver(old.isDirectory() ? 'dir' : 'other', p);
    if (refused) fail(refused.kind, refused.text);
    if (old) await fsp.unlink(at);
    await fsp.symlink(target, at);
    const rel = relOfComps([...parent.comps, name]);
    if (rules.LINK_OVER_STORED_IGNORED_DELETES) this.forgetStored(rel);
    if (this.isIgnored(rel)) this.noteLocal([...parent.comps, name], false);
  }

  async readlink(p) {
    const r = await this.resolve(p, false);
    if (r.kind !== 'link') fail('EINVAL', 'invalid argument: not a symlink');
    return fsp.readlink(this.localComps(r.comps));
  }

  async stat(p) {
    return statOf(await this.resolve(p, true));
  }

  async lstat(p) {
    return statOf(await this.resolve(p, false));
  }

  async readdir(p) {
    const r = await this.resolve(p, true);
    if (r.kind !== 'dir') fail('ENOTDIR', `path is not a directory: ${p}`);
    if (r.comps.length >= 2) await this.probe(relOfComps(r.comps));
    return (await fsp.readdir(this.localComps(r.comps))).sort();
  }

  async chmod(p, mode) {
    const r = await this.resolve(p, true);
    if (r.comps.length <= 2) fail('EPERM', 'inode is not a repo child');
    if (r.kind !== 'file') return;
    await fsp.chmod(this.localComps(r.comps), rules.modeOf('file', mode & 0o111));
    const rel = relOfComps(r.comps);
    if (rules.chmodReachesService({ stored: this.storedIgnored.has(rel), changedHere: this.changedHere.has(rel) })) {
      this.storedIgnored.set(rel, { ...this.storedIgnored.get(rel), mode: rules.modeOf('file', mode & 0o111) });
    }
  }

  // A move goes to the service, which refuses an existing directory as the destination, and any
  // existing destination of a directory; a file or link replaces a file or link. What the service
  // keeps of ignored names is decided in departures.js.
  async mv(from, to) {
    const src = await this.resolveParent(from);
    const dst = await this.resolveParent(to);
    Model.interior(src.parent.comps);
    Model.interior(dst.parent.comps);
    const srcComps = [...src.parent.comps, src.name];
    const dstComps = [...dst.parent.comps, dst.name];
    const s = await this.entry(src.parent, src.name);
    if (!s) fail(rules.MOVE_OF_NOTHING.kind, rules.MOVE_OF_NOTHING.text(from));
    if (srcComps.join('/') === dstComps.join('/')) return;
    if (s.isDirectory() && dstComps.length > srcComps.length && srcComps.every((c, i) => dstComps[i] === c)) {
      fail('EINVAL', 'invalid argument: cannot move a directory into itself');
    }
    const d = await this.entry(dst.parent, dst.name);
    const refused = rules.moveOnto({ srcIsDir: s.isDirectory(), dstKind: d && (d.isDirectory() ? 'dir' : 'other'), to });
    if (refused) fail(refused.kind, refused.text);
    const fromRel = relOfComps(srcComps);
    const toRel = relOfComps(dstComps);
    const fromIgnored = this.isIgnored(fromRel);
    const toIgnored = this.isIgnored(toRel);
    if (s.isDirectory()) {
      // Other sequences of the concurrent mode may change other subtrees meanwhile.
      const tree = await this.tree({ tolerant: true });
      const newRel = (r) => toRel + r.slice(fromRel.length);
      const plan = this.planDirMove(tree, fromRel, toRel);
      await fsp.rename(this.localComps(srcComps), this.localComps(dstComps));
      // The rules that decided the move are the ones known there from then on; the old name keeps
      // its own.
      if (rules.KNOWN_RULES_MOVE_WITH_DIRECTORY && toRel !== '') {
        const moved = [...this.rulesKnown].filter(([d]) => d !== '' && under(d, fromRel));
        for (const d of [...this.rulesKnown.keys()]) if (under(d, toRel)) this.rulesKnown.delete(d);
        for (const [d, known] of moved) this.rulesKnown.set(newRel(d), known);
      }
      for (const d of [...this.storedDirs]) {
        if (!under(d, fromRel) || d === '') continue;
        this.storedDirs.delete(d);
        this.storedDirs.add(newRel(d));
      }
      for (const d of [...this.localDirs]) if (d !== '' && under(d, fromRel)) this.localDirs.add(newRel(d));
      for (const x of plan) {
        this.forgetStored(x.r);
        if (this.pending.delete(x.r)) this.pending.add(x.to);
        // What the service stores moves with the directory: a tracked name, or a stored ignored
        // one. Under a name the rules cover it is a stored ignored name there, holding what it
        // held (a tracked file was flushed before it moved); under one they do not, it is tracked
        // (an ignored file changed here hands its local copy to the service).
        // A name only this instance held is sent when the rules do not cover its new name, and
        // stays here when they do.
        if (!x.will) continue;
        if (!x.was) this.storedIgnored.set(x.to, tree[x.r]);
        else if (x.stored) {
          this.storedIgnored.set(x.to, x.stored);
          if (x.written) this.changedHere.add(x.to);
        } else this.noteLocal(normalize(absOf(x.to)), false);
      }
      return;
    }
    if (this.pending.delete(fromRel)) this.pending.add(toRel);
    const fromStored = this.storedIgnored.has(fromRel);
    const moved = await this.entryOf(srcComps);
    const storedTo = this.storedIgnored.get(toRel);
    const { service } = rules.moveOnService({
      fromIgnored, toIgnored, fromStored, movedKind: moved.kind, toStoredKind: storedTo && storedTo.kind,
    });
    await fsp.rename(this.localComps(srcComps), this.localComps(dstComps));
    if (fromIgnored && this.isIgnored(toRel)) this.noteLocal(dstComps, false);
    const storedFrom = this.storedIgnored.get(fromRel);
    const written = this.changedHere.has(fromRel);
    this.forgetStored(fromRel);
    if (service === 'move') {
      // The service's entry goes to the new name; under a name the rules cover it is what a fresh
      // instance sees there (a tracked file was flushed before it moved).
      if (toIgnored) {
        this.forgetStored(toRel);
        this.storedIgnored.set(toRel, fromIgnored ? storedFrom : moved);
        if (written) this.changedHere.add(toRel);
      }
    } else if (service === 'send') {
      // The content read here is what the service holds at the new name.
      if (toIgnored) this.storedIgnored.set(toRel, moved);
    }
    else if (service === 'delete-to') this.forgetStored(toRel);
    // 'keep-to': what the service stores at the new name stays there; the file read here holds
    // the moved content, so it counts as written here.
    if (service === 'keep-to' && moved.kind === 'file' && this.storedIgnored.has(toRel)) this.changedHere.add(toRel);
  }

  async cp(src, dst, recursive) {
    return this.runSteps(this.copy(src, dst, recursive));
  }

  // cp as the steps the path layer takes, each by its path from the root: a file is read, then
  // written; a tree's directories are made one at a time, each listed once made, its files read
  // and written and its links read and made in listing order, its directories last-listed first.
  async* copy(src, dst, recursive) {
    const r = await this.resolve(src, true);
    if (r.kind !== 'dir') {
      // A copy onto the same file, by any path, writes nothing.
      const to = await this.resolve(dst, true).catch((e) => {
        if (e instanceof ModelError) return null;
        throw e;
      });
      if (to && to.comps.join('/') === r.comps.join('/')) return;
      const bytes = await fsp.readFile(this.localComps(r.comps));
      yield;
      yield* this.writing(dst, bytes, false);
      return;
    }
    if (!recursive) fail('EISDIR', `path is a directory: ${src}`);
    // Copying a directory into its own tree is refused before anything is made. The destination
    // is judged by its resolved parent and its last name, a final link not followed (its parent
    // must resolve); an existing one is refused by the first directory made.
    const inside = (outer, inner) => inner.length > outer.length && outer.every((c, i) => inner[i] === c);
    const { parent: dparent, name: dname } = await this.resolveParent(dst, { anyKind: true });
    if (inside(r.comps, [...dparent.comps, dname])) fail('EINVAL', 'invalid argument: cannot copy a directory into itself');
    const work = [[src, dst]];
    while (work.length) {
      const [s, d] = work.pop();
      await this.mkdirOne(d);
      yield;
      const sr = await this.resolve(s, true);
      if (sr.kind !== 'dir') fail('ENOTDIR', `path is not a directory: ${s}`);
      await this.probe(relOfComps(sr.comps));
      const entries = [];
      for (const { name } of await this.listing(sr.comps)) {
        entries.push({ name, kind: kindOf(await fsp.lstat(this.localComps([...sr.comps, name]))) });
      }
      for (const { name: n, kind } of entries) {
        const cs = s.endsWith('/') ? s + n : `${s}/${n}`;
        const cd = d.endsWith('/') ? d + n : `${d}/${n}`;
        if (kind === 'dir') {
          work.push([cs, cd]);
          continue;
        }
        yield;
        if (kind === 'link') {
          const target = await this.readlink(cs);
          yield;
          await this.symlink(target, cd);
        } else {
          const bytes = await this.readBytes(cs);
          yield;
          yield* this.writing(cd, bytes, false);
        }
      }
      if (work.length) yield;
    }
  }

  async realpath(p) {
    return `/${(await this.resolve(p, true)).comps.join('/')}`;
  }

  async exists(p) {
    try {
      await this.resolve(p, true);
      return true;
    } catch (e) {
      if (e instanceof ModelError) return false;
      throw e;
    }
  }

  // ---- whole trees ------------------------------------------------------------------------------

  // Every entry below the repository root: { rel: { kind, mode, content | target } }.
  // With `tolerant`, names that go while it reads (another operation of the concurrent mode runs
  // meanwhile) are left out.
  async tree({ tolerant = false } = {}) {
    const out = {};
    const walk = async (comps, rel) => {
      let names;
      try {
        names = await fsp.readdir(this.localComps(comps));
      } catch (e) {
        if (tolerant) return;
        throw e;
      }
      for (const n of names) {
        const c = [...comps, n];
        const r = rel ? `${rel}/${n}` : n;
        let st;
        try {
          st = await fsp.lstat(this.localComps(c));
          if (st.isDirectory()) {
            out[r] = { kind: 'dir', mode: rules.modeOf('dir') };
          } else if (st.isSymbolicLink()) {
            out[r] = { kind: 'link', mode: rules.modeOf('link'), target: await fsp.readlink(this.localComps(c)) };
            continue;
          } else {
            out[r] = {
              kind: 'file',
              mode: rules.modeOf('file', st.mode & 0o100),
              content: (await fsp.readFile(this.localComps(c))).toString('base64'),
            };
            continue;
          }
        } catch (e) {
          if (tolerant) continue;
          throw e;
        }
        await walk(c, r);
      }
    };
    await walk(normalize(REPO_PATH), '');
    return out;
  }
}

// Resolution failed because a component is missing, or is a file where a directory should be;
// the path layer's writes and mkdir treat both as "not there yet".
function missing(e) {
  return e instanceof ModelError && (e.kind === 'ENOENT' || e.kind === 'ENOTDIR');
}

function kindOf(st) {
  if (st.isSymbolicLink()) return 'link';
  if (st.isDirectory()) return 'dir';
  return 'file';
}

function statOf(r) {
  const kind = r.kind;
  const mode = rules.modeOf(kind, kind === 'file' && r.stat.mode & 0o100);
  return { kind, mode, size: kind === 'file' ? r.stat.size : kind === 'link' ? r.stat.size : undefined };
}

// What a fresh instance, following the writer's change after the flush, shows of a tree: what
// reached the service. Names the rules cover show only what the service stores under them
// (`storedIgnored`, a Map or object); directories that hold no stored entry stay local.
function storedView(tree, storedIgnored = new Map(), ignored = (rel) => rules.ignoredInTree(tree, rel)) {
  const out = {};
  for (const [rel, e] of Object.entries(tree)) {
    if (ignored(rel) || (rules.EMPTY_DIRS_STAY_LOCAL && e.kind === 'dir')) continue;
    out[rel] = e;
  }
  for (const [rel, e] of storedIgnored instanceof Map ? storedIgnored : Object.entries(storedIgnored)) out[rel] = e;
  for (const rel of Object.keys(out)) {
    const comps = rel.split('/');
    for (let i = 1; i < comps.length; i++) out[comps.slice(0, i).join('/')] = { kind: 'dir', mode: rules.modeOf('dir') };
  }
  return out;
}

module.exports = { Model, ModelError, kindOfMessage, normalize, storedView, ORG, REPO, REPO_PATH, GITIGNORE, SUB_GITIGNORE };
