'use strict';
// A recursive removal of a directory racing a call that makes a name in it: the result is one
// that the two calls' steps give in some order, here and in a fresh instance. Either the
// directory is gone and the call failed as one whose parent is missing (or ran before the walk
// listed the directory, and went with it), or the removal found the directory not empty and the
// name is there; never a removed directory made again around the new name.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;
// The call lands before, within or after the removal's walk in different rounds.
const ROUNDS = 30;

withService({ repos: { site: { '.gitignore': '*.local\n', 'seed.txt': 's' } } }, async (started) => {
  service = started;
  fs = siteFs(service);
});

// Sends what the instance buffered (a switch to the change it follows flushes first); returns it.
async function flushed() {
  const { changeId } = await fs.currentChange('site');
  await fs.editChange('site', undefined, changeId);
  return changeId;
}

// What `reader` shows at `path`: its sorted names, or null when it is not there.
async function listing(reader, path) {
  return (await reader.exists(path)) ? (await reader.readdir(path)).sort() : null;
}

// [case, the call racing rm -r of directory b (given the directory holding b and a, and the
// round), the name it makes in b, whether the service stores that name]
const CASES = [
  ['mv of a stored file into it', (d, i) => fs.mv(`${d}/a${i}`, `${d}/b${i}/z`), 'z', true],
  ['symlink in it', (d, i) => fs.symlink('c', `${d}/b${i}/k`), 'k', true],
  ['symlink under an ignored name in it', (d, i) => fs.symlink('c', `${d}/b${i}/k.local`), 'k.local', false],
  ['mkdir in it', (d, i) => fs.mkdir(`${d}/b${i}/d`), 'd', false],
  // A write makes its missing parents: after the removal it makes the directory anew.
  ['writeText in it', (d, i) => fs.writeText(`${d}/b${i}/w`, 'w'), 'w', true],
];

for (const [what, call, name, stored] of CASES) {
  test(`rm -r of a directory racing ${what}: the result of one order of their steps`, async () => {
    const wrong = [];
    const tag = what.replace(/\W+/g, '_');
    const dir = (i) => `${R}/${tag}/b${i}`;
    const rounds = [];
    for (let i = 0; i < ROUNDS; i++) {
      await fs.writeText(`${R}/${tag}/b${i}/x`, 'x');
      await fs.writeText(`${R}/${tag}/a${i}`, 'a');
      await flushed();
      const [removed, made] = await Promise.allSettled([fs.rm(dir(i), true), call(`${R}/${tag}`, i)]);
      const shown = await listing(fs, dir(i));
      const where = `round ${i}: rm ${removed.reason?.message ?? 'ok'}, ${what} ${made.reason?.message ?? 'ok'}, b holds ${shown}`;
      rounds.push({ i, shown });
      if (removed.status === 'rejected') {
        // The name came first: the walk listed the directory before it, and found it not empty.
        if (removed.reason.message !== `directory not empty: ${dir(i)}`) wrong.push(where);
        else if (made.status !== 'fulfilled' || JSON.stringify(shown) !== JSON.stringify([name])) wrong.push(where);
      } else if (made.status === 'rejected') {
        // The removal came first: the call failed as one whose parent is missing.
        if (made.reason.message !== `path not found: ${dir(i)}` || shown !== null) wrong.push(where);
      } else if (shown !== null && !(name === 'w' && JSON.stringify(shown) === '["w"]')) {
        // Both resolved: the name was made before the walk listed the directory and removed with
        // it, or (a write) the directory was made anew after the removal.
        wrong.push(where);
      }
      // A move that failed left its file; one that resolved took it along.
      if (name === 'z' && (await fs.exists(`${R}/${tag}/a${i}`)) !== (made.status === 'rejected')) {
        wrong.push(`${where}: a${i} ${made.status === 'rejected' ? 'gone' : 'still there'}`);
      }
    }
    assert.deepStrictEqual(wrong, []);
    if (!stored) return;
    // What this instance shows is what the service stores.
    const changeId = await flushed();
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fresh.editChange('site', undefined, changeId);
    for (const { i, shown } of rounds) {
      assert.deepStrictEqual(await listing(fresh, dir(i)), shown, `round ${i} in a fresh instance`);
    }
  });
}

// A move out of a tree that rm -r walks: the move comes first (the file at its new name, here and
// on the service; the walk removes the rest, or fails on the name it listed before the move) or
// the walk removes the file first and the move fails as one whose source is missing, sending
// nothing. Never both resolved with the file gone.
const OUT_ROUNDS = 200;

test('rm -r of a directory racing a move out of it: the result of one order of their steps', async () => {
  const wrong = [];
  const rounds = [];
  for (let i = 0; i < OUT_ROUNDS; i++) {
    const t = `${R}/out/t${i}.local`;
    const dest = `${R}/out/docs/moved${i}`;
    await fs.writeText(`${R}/out/docs/keep`, 'k');
    await fs.mkdir(t, true);
    await fs.writeText(`${t}/f`, 'F');
    await fs.writeText(`${t}/h/i`, 'I');
    await fs.readdir(t);
    await fs.readdir(`${t}/h`);
    const [removed, moved] = await Promise.allSettled([fs.rm(t, true), fs.mv(`${t}/h/i`, dest)]);
    const held = (await fs.exists(dest)) ? await fs.readText(dest) : null;
    const where = `round ${i}: rm ${removed.reason?.message ?? 'ok'}, mv ${moved.reason?.message ?? 'ok'}, moved holds ${held}`;
    rounds.push({ i, held });
    if (moved.status === 'fulfilled') {
      // The move came first; the walk removed the rest, or met the name it had listed gone.
      const walked = removed.status === 'fulfilled' ? !(await fs.exists(t)) : /^path not found: /.test(removed.reason.message);
      if (held !== 'I' || !walked) wrong.push(where);
    } else if (!moved.reason.message.startsWith(`path not found: ${t}/h`) || held !== null) {
      // The walk came first: the source is missing, whether the walk has ended or not.
      wrong.push(where);
    }
  }
  assert.deepStrictEqual(wrong, []);
  const changeId = await flushed();
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fresh.editChange('site', undefined, changeId);
  for (const { i, held } of rounds) {
    const dest = `${R}/out/docs/moved${i}`;
    const there = (await fresh.exists(dest)) ? await fresh.readText(dest) : null;
    assert.strictEqual(there, held, `round ${i} in a fresh instance`);
  }
});

// A subdirectory of the tree that rm -r walks, moved away and replaced by a link to a directory
// outside the tree once the walk has listed it: in no order of the calls does the removal take
// what the link points at (it removes a link, never its target). The walk meets the name it listed
// gone, or came first and removed the subdirectory itself.
test('rm -r of a directory whose subdirectory a link replaces meanwhile leaves the link\'s target', async () => {
  const d = `${R}/relinked/d`;
  const keep = `${R}/relinked/keep`;
  await fs.writeText(`${keep}/precious`, 'P');
  for (let i = 0; i < 30; i++) await fs.writeText(`${d}/f${i}`, 'f');
  await fs.writeText(`${d}/sub/s`, 'S');
  await flushed();
  // Settled at once: the removal may fail (the name it listed gone) while the race below runs.
  const removed = fs.rm(d, true).then(() => 'ok', (e) => e.message);
  // The walk removes the files of d, listed first, before it enters sub.
  while (await fs.exists(`${d}/f29`)) await new Promise((resolve) => setTimeout(resolve, 1));
  const replaced = await Promise.allSettled([
    fs.mv(`${d}/sub`, `${R}/relinked/moved`).then(() => fs.symlink('../keep', `${d}/sub`)),
  ]);
  const outcome = `rm ${await removed}, replace ${replaced[0].reason?.message ?? 'ok'}`;
  const changeId = await flushed();
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fresh.editChange('site', undefined, changeId);
  for (const at of [fs, fresh]) assert.strictEqual(await at.readText(`${keep}/precious`), 'P', outcome);
});

// The walk lists a stored name the rules cover, then a move inside the tree takes it away while
// the removal of it waits for the repository's hold: the removal of a name no longer there under
// a covered name succeeds, as it would had it come after the move, and the walk goes on to find
// the moved name, not empty.
test('rm -r of a stored ignored directory racing a move inside it: the listed name is removed from nowhere', async () => {
  const { startFakeService } = require('../../testing/fake_service/launch');
  const own = await startFakeService({ repos: { site: { '.gitignore': '*.local\n', 'seed.txt': 's' } } });
  const control = (what, body) =>
    fetch(`http://127.0.0.1:${own.restPort}/_control/${what}`, { method: 'POST', body: JSON.stringify(body) });
  try {
    const kfs = siteFs(own);
    await kfs.writeText(`${R}/d/f`, 'f');
    await kfs.writeText(`${R}/d/h/i`, 'i');
    await kfs.mv(`${R}/d`, `${R}/d.local`);
    await kfs.readdir(`${R}/d.local`);
    // The move holds the repository until the service answers it.
    await control('script', { method: 'ApplyOps', action: 'hang', count: 1 });
    const moved = kfs.mv(`${R}/d.local/f`, `${R}/d.local/z`);
    for (const end = Date.now() + 300_000; ; await new Promise((r) => setTimeout(r, 25))) {
      const { hanging } = await (await fetch(`http://127.0.0.1:${own.restPort}/_control/hanging?method=ApplyOps`)).json();
      if (hanging) break;
      assert.ok(Date.now() < end, 'the move never reached the service');
    }
    const removed = kfs.rm(`${R}/d.local`, true).then(() => 'ok', (e) => e.message);
    // Time for the walk to list the directory and wait for the hold to remove `f` (nothing shows
    // that it waits; a loaded machine may take a second to get there).
    await new Promise((r) => setTimeout(r, 2000));
    await control('release', { method: 'ApplyOps' });
    await moved;
    assert.strictEqual(await removed, `directory not empty: ${R}/d.local`);
    assert.deepStrictEqual(await kfs.readdir(`${R}/d.local`), ['z']);
  } finally {
    await control('release', {});
    own.stop();
  }
});
