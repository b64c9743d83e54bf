'use strict';
// Renames across the ignore boundary: a file saved under an ignored temporary name and moved over
// the real one is the real file from then on, here, on the service and at process exit; a move of a
// name that exists nowhere leaves the destination alone; two calls racing for one name give the
// loser the answer it would have got alone.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { runNode } = require('./helpers/child');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');
const { settled } = require('../../testing/settled');

const R = '/acme/site';
const MODULE = path.join(__dirname, '..', '..');

function seed() {
  return {
    '.gitignore': '*.tmp\n',
    'doc.txt': 'OLD',
    'a': 'stored a',
    'sub/.gitignore': '*.swp\n',
    'sub/doc.txt': 'OLD sub',
    // Stored, and covered by the rules.
    'kept.tmp': 'stored kept',
    'klink.tmp': { symlink: 'doc.txt' },
  };
}

// Polls an instance on the writer's change until `rel` reads `want` (the writer flushes in the
// background); the last text read.
async function storedText(service, fs, rel, want) {
  let text;
  for (const end = Date.now() + 300_000; Date.now() < end; await new Promise((r) => setTimeout(r, 200))) {
    // Read each time: the first write to reach the service forks the change.
    const { changeId } = await fs.currentChange('site');
    const other = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    text = await other.readText(`${R}/${rel}`).catch((e) => `error: ${e.message}`);
    if (text === want) break;
  }
  return text;
}

// [case, temporary name, real name, what a fresh instance reads at the real name afterwards]
const SAVES = [
  ['over a stored file', 'doc.txt.tmp', 'doc.txt', 'NEW'],
  ['over a stored file in a subdirectory, under its own rule', 'sub/doc.txt.swp', 'sub/doc.txt', 'NEW'],
  ['to a new name', 'fresh.txt.tmp', 'fresh.txt', 'NEW'],
  // The rules cover the real name: the saved content stays here, the service keeps its own.
  ['over a stored name the rules cover', 'x.tmp', 'kept.tmp', 'stored kept'],
];

for (const [what, tmp, real, stored] of SAVES) {
  test(`a save through an ignored temporary name ${what} is what the real name holds`, async (t) => {
    const service = await startFakeService({ repos: { site: seed() } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/${tmp}`, 'NEW');
    await fs.mv(`${R}/${tmp}`, `${R}/${real}`);
    assert.strictEqual(await fs.exists(`${R}/${tmp}`), false);
    for (let round = 0; round < 2; round++) {
      assert.strictEqual(await fs.readText(`${R}/${real}`), 'NEW');
      assert.strictEqual((await fs.stat(`${R}/${real}`)).size, 3);
    }
    assert.strictEqual(await storedText(service, fs, real, stored), stored);
    assert.strictEqual(await storedText(service, fs, tmp, `error: path not found: ${R}/${tmp}`),
      `error: path not found: ${R}/${tmp}`);
  });
}

test('a file saved through an ignored name is a tracked file like any other afterwards', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fs.writeText(`${R}/new.txt.tmp`, 'NEW');
  await fs.mv(`${R}/new.txt.tmp`, `${R}/new.txt`);
  await fs.writeText(`${R}/new.txt`, 'rewritten');
  assert.strictEqual(await storedText(service, fs, 'new.txt', 'rewritten'), 'rewritten');
  await fs.appendText(`${R}/new.txt`, '+more');
  await fs.chmod(`${R}/new.txt`, 0o755);
  await fs.mv(`${R}/new.txt`, `${R}/sub/moved.txt`);
  assert.strictEqual(await storedText(service, fs, 'sub/moved.txt', 'rewritten+more'), 'rewritten+more');
  const { changeId } = await fs.currentChange('site');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  assert.strictEqual((await fresh.stat(`${R}/sub/moved.txt`)).mode & 0o777, 0o755);
  assert.strictEqual(await fresh.exists(`${R}/new.txt`), false);
});

test('a file saved through an ignored name and changed just before the process exits is flushed', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const script = `
    const { KivoFileSystem } = require(${JSON.stringify(MODULE)});
    const fs = new KivoFileSystem(JSON.parse(process.argv[1]));
    (async () => {
      await fs.writeText('${R}/doc.txt.tmp', 'NEW');
      await fs.mv('${R}/doc.txt.tmp', '${R}/doc.txt');
      await fs.appendText('${R}/doc.txt', '+at exit');
      const { changeId } = await fs.currentChange('site');
      console.log(changeId);
      process.exit(0);
    })().catch((e) => { console.error(e); process.exit(3); });`;
  const child = await runNode(['-e', script, JSON.stringify(config)]);
  assert.strictEqual(child.status, 0, child.stderr.toString());
  assert.doesNotMatch(child.stderr.toString(), /not flushed/);
  const changeId = child.stdout.toString().trim();
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  assert.strictEqual(await fresh.readText(`${R}/doc.txt`), 'NEW+at exit');
});

test('a directory made under an ignored name and moved to a tracked one stores what it holds', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fs.mkdir(`${R}/w.tmp`);
  await fs.writeText(`${R}/w.tmp/in.txt`, 'IN');
  await fs.mkdir(`${R}/w.tmp/b`);
  await fs.writeText(`${R}/w.tmp/b/c.txt`, 'C');
  await fs.writeText(`${R}/w.tmp/keep.tmp`, 'K');
  await fs.symlink('in.txt', `${R}/w.tmp/l`);
  await fs.mv(`${R}/w.tmp`, `${R}/w`);
  await fs.writeText(`${R}/w/in.txt`, 'IN2');
  await fs.writeText(`${R}/w/new.txt`, 'NEW');
  // Onto the directory it became, another one is refused and sends nothing.
  await fs.mkdir(`${R}/v.tmp`);
  await fs.writeText(`${R}/v.tmp/x.txt`, 'X');
  await assert.rejects(fs.mv(`${R}/v.tmp`, `${R}/w`), { message: `path is a directory: ${R}/w` });
  assert.strictEqual(await fs.readText(`${R}/v.tmp/x.txt`), 'X');
  await settled(fs, 'site');
  const { changeId } = await fs.currentChange('site');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  const gone = (rel) => `error: path not found: ${R}/${rel}`;
  const read = (at, rel) => at.readText(`${R}/${rel}`).catch((e) => `error: ${e.message}`);
  const want = [['w/in.txt', 'IN2'], ['w/b/c.txt', 'C'], ['w/new.txt', 'NEW'], ['w/l', 'IN2']];
  for (const [rel, text] of [...want, ['w/keep.tmp', 'K']]) assert.strictEqual(await read(fs, rel), text, rel);
  for (const [rel, text] of [...want, ['w/keep.tmp', gone('w/keep.tmp')]]) {
    assert.strictEqual(await read(fresh, rel), text, rel);
  }
  assert.strictEqual(await fresh.readlink(`${R}/w/l`), 'in.txt');
  assert.strictEqual(await fresh.exists(`${R}/w.tmp`), false);
  // Switched to the change it wrote into, the instance finds there what it wrote.
  await fs.editChange('site', undefined, changeId);
  for (const [rel, text] of want) assert.strictEqual(await read(fs, rel), text, rel);
  assert.deepStrictEqual((await fs.readdir(`${R}/w`)).sort(), ['b', 'in.txt', 'l', 'new.txt']);
});

test('a stored directory under an ignored name moved to a tracked one stores what was written in it here', async (t) => {
  const stored = { ...seed(), 'c.tmp/s.txt': 'stored s', 'c.tmp/d/t.txt': 'stored t' };
  const service = await startFakeService({ repos: { site: stored } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fs.writeText(`${R}/c.tmp/s.txt`, 'CHANGED');
  await fs.writeText(`${R}/c.tmp/d/new.txt`, 'NEW');
  await fs.writeText(`${R}/c.tmp/keep.tmp`, 'K');
  await fs.mv(`${R}/c.tmp`, `${R}/c`);
  await fs.appendText(`${R}/c/s.txt`, '+');
  await settled(fs, 'site');
  const { changeId } = await fs.currentChange('site');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  const read = (at, rel) => at.readText(`${R}/${rel}`).catch((e) => `error: ${e.message}`);
  const want = [['c/s.txt', 'CHANGED+'], ['c/d/new.txt', 'NEW'], ['c/d/t.txt', 'stored t']];
  for (const [rel, text] of [...want, ['c/keep.tmp', 'K']]) assert.strictEqual(await read(fs, rel), text, rel);
  for (const [rel, text] of [...want, ['c/keep.tmp', `error: path not found: ${R}/c/keep.tmp`]]) {
    assert.strictEqual(await read(fresh, rel), text, rel);
  }
  assert.strictEqual(await fresh.exists(`${R}/c.tmp`), false);
});

test('on a read-only instance a save through an ignored name is refused and nothing moves', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }], mode: 'ro' }));
  await fs.writeText(`${R}/doc.txt.tmp`, 'NEW');
  await assert.rejects(fs.mv(`${R}/doc.txt.tmp`, `${R}/doc.txt`), { message: 'mount is read-only' });
  assert.strictEqual(await fs.readText(`${R}/doc.txt.tmp`), 'NEW');
  assert.strictEqual(await fs.readText(`${R}/doc.txt`), 'OLD');
});

// A link or file only this instance holds, moved onto a stored name the rules cover that cannot
// hold it as a local copy: [case, make the moved name, real name, what lstat shows, a fresh
// instance's answer at the real name].
const ONTO_STORED = [
  ['a link onto a stored file', (fs) => fs.symlink('doc.txt', `${R}/l.tmp`), 'kept.tmp', 'symlink'],
  ['a link onto a stored link', (fs) => fs.symlink('a', `${R}/l.tmp`), 'klink.tmp', 'symlink'],
  ['a file onto a stored link', (fs) => fs.writeText(`${R}/l.tmp`, 'mine'), 'klink.tmp', 'file'],
];

for (const [what, make, real, kind] of ONTO_STORED) {
  test(`${what} the rules cover shows the moved name, and the service no longer stores it`, async (t) => {
    const service = await startFakeService({ repos: { site: seed() } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await make(fs);
    await fs.mv(`${R}/l.tmp`, `${R}/${real}`);
    assert.strictEqual(await fs.exists(`${R}/l.tmp`), false);
    const st = await fs.lstat(`${R}/${real}`);
    assert.strictEqual(kind === 'symlink' ? st.isSymbolicLink : st.isFile, true, `${real} is a ${kind}`);
    if (kind === 'file') assert.strictEqual(await fs.readText(`${R}/${real}`), 'mine');
    const gone = `error: path not found: ${R}/${real}`;
    assert.strictEqual(await storedText(service, fs, real, gone), gone);
  });
}

test('a move of an ignored name that exists nowhere leaves a buffered write at the destination', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fs.writeText(`${R}/a`, 'new');
  await assert.rejects(fs.mv(`${R}/z.tmp`, `${R}/a`), { message: `path not found: ${R}/z.tmp` });
  assert.strictEqual(await fs.readText(`${R}/a`), 'new');
  assert.strictEqual(await storedText(service, fs, 'a', 'new'), 'new');
});

test('the loser of two calls racing for one name gets the answer of a missing name', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  for (let round = 0; round < 10; round++) {
    const name = `${R}/r${round}`;
    await fs.writeText(name, 'x');
    // Forced: a name that went meanwhile is no failure.
    const removed = await Promise.allSettled([fs.rm(name, false, true), fs.rm(name, false, true)]);
    assert.deepStrictEqual(removed.map((r) => r.reason?.message), [undefined, undefined], `round ${round}`);
    assert.strictEqual(await fs.exists(name), false);

    await fs.writeText(name, 'moved');
    const moved = await Promise.allSettled([fs.mv(name, `${name}-1`), fs.mv(name, `${name}-2`)]);
    assert.strictEqual(moved.filter((r) => r.status === 'fulfilled').length, 1, `round ${round}`);
    const won = moved.findIndex((r) => r.status === 'fulfilled');
    assert.strictEqual(moved[1 - won].reason.message, `path not found: ${name}`);
    assert.strictEqual(await fs.readText(`${name}-${won + 1}`), 'moved');
  }
});

async function control(service, what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
  assert.strictEqual(res.status, 200, await res.text());
}

// The requests of a directory's move that the service refuses: the second of its requests, or the
// snapshot after them all.
const SECOND_REQUEST = [['ApplyOps', 'delay'], ['ApplyOps', 'fail']];
const SNAPSHOT = [['SnapshotChange', 'fail']];

// A directory whose files take more than one request to send, moved while the service refuses one
// step of the move: [case, directory, new name, which step, the steps scripted].
const REFUSED_LATER = [
  ['made here', 'w.tmp', 'w', 'midway', SECOND_REQUEST],
  ['stored', 'c.tmp', 'c', 'midway', SECOND_REQUEST],
  ['made here', 'w.tmp', 'w', 'at its snapshot', SNAPSHOT],
  ['stored', 'c.tmp', 'c', 'at its snapshot', SNAPSHOT],
];

for (const [what, dir, to, when, steps] of REFUSED_LATER) {
  test(`a move of a big directory ${what} under an ignored name that the service refuses ${when} leaves it where it was`, async (t) => {
    const service = await startFakeService({ repos: { site: { ...seed(), 'c.tmp/s.txt': 'stored s' } } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    if (dir === 'w.tmp') await fs.mkdir(`${R}/${dir}`);
    const big = (c) => c.repeat(600 * 1024);
    for (const n of ['a', 'b', 'c']) await fs.writeText(`${R}/${dir}/${n}.txt`, big(n));
    // A stored file changed here: its content goes in the move's change, and back with the move.
    await fs.writeText(`${R}/c.tmp/s.txt`, 'changed s');
    // The steps before the refused one go through; that one is refused for good.
    for (const [method, action] of steps) {
      await control(service, 'script', action === 'delay' ? { method, action, delay_ms: 0 } : { method, action, code: 3 });
    }
    await assert.rejects(fs.mv(`${R}/${dir}`, `${R}/${to}`), /scripted failure/);
    await control(service, 'clear_scripts', {});
    // A later change of the same repository stores nothing of the refused move.
    await fs.writeText(`${R}/doc.txt`, 'NEW');
    await settled(fs, 'site');
    const { changeId } = await fs.currentChange('site');
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    assert.strictEqual(await fresh.readText(`${R}/doc.txt`), 'NEW');
    for (const at of [fs, fresh]) assert.strictEqual(await at.exists(`${R}/${to}`), false);
    assert.strictEqual(await fresh.readText(`${R}/c.tmp/s.txt`), 'stored s');
    assert.strictEqual(await fs.readText(`${R}/c.tmp/s.txt`), 'changed s');
    assert.strictEqual(await fs.readText(`${R}/${dir}/b.txt`), big('b'));
    // Made again, the move stores the directory whole.
    await fs.mv(`${R}/${dir}`, `${R}/${to}`);
    await settled(fs, 'site');
    const after = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    for (const n of ['a', 'b', 'c']) assert.strictEqual(await after.readText(`${R}/${to}/${n}.txt`), big(n), n);
    if (dir === 'c.tmp') assert.strictEqual(await after.readText(`${R}/c/s.txt`), 'changed s');
    assert.strictEqual(await after.exists(`${R}/${dir}`), false);
  });
}

test('writes racing the move of a directory made under an ignored name land where some order of the calls puts them', async (t) => {
  const service = await startFakeService({ repos: { site: seed() } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  const read = (at, rel) => (rel.endsWith('/l') ? at.readlink(`${R}/${rel}`) : at.readText(`${R}/${rel}`))
    .catch((e) => `error: ${e.message}`);
  // [name below the directory, the call on it under the old name, what it holds if the call came first]
  const calls = [
    ['a.txt', (p) => fs.appendText(p, '+'), 'A+'],
    ['new.txt', (p) => fs.writeText(p, 'N'), 'N'],
    ['sub/c.txt', (p) => fs.writeText(p, 'C'), 'C'],
    ['sub/l', (p) => fs.symlink('c.txt', p), 'c.txt'],
  ];
  const kept = [];
  for (let round = 0; round < 12; round++) {
    const d = `d${round}`;
    await fs.mkdir(`${R}/${d}.tmp`);
    await fs.mkdir(`${R}/${d}.tmp/sub`);
    await fs.writeText(`${R}/${d}.tmp/a.txt`, 'A');
    await fs.writeText(`${R}/${d}.tmp/sub/b.txt`, 'B');
    const pause = new Promise((resolve) => setTimeout(resolve, round % 3));
    const [move, ...done] = await Promise.allSettled([
      fs.mv(`${R}/${d}.tmp`, `${R}/${d}`),
      // After the move a write makes its name (and parents) again under the old name; a link
      // finds no parent there.
      ...calls.map(([rel, call]) => pause.then(() => call(`${R}/${d}.tmp/${rel}`))),
    ]);
    assert.strictEqual(move.status, 'fulfilled');
    kept.push([`${d}/sub/b.txt`, 'B']);
    for (const [i, [rel, , first]] of calls.entries()) {
      const moved = await read(fs, `${d}/${rel}`);
      const made = await read(fs, `${d}.tmp/${rel}`);
      // Either the call came first and its name moved, or it came after and made the name anew.
      assert.ok(/not found/.test(done[i].reason?.message) || moved === first || made === first ||
        (rel === 'a.txt' && moved === 'A' && made === '+'), `${d}/${rel}: ${moved} / ${made}`);
      if (!moved.startsWith('error')) kept.push([`${d}/${rel}`, moved]);
    }
  }
  await settled(fs, 'site');
  const { changeId } = await fs.currentChange('site');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  for (const [rel, text] of kept) assert.strictEqual(await read(fresh, rel), text, rel);
});

test('a write making directories below a directory that moves meanwhile leaves them only where its file is', async (t) => {
  const service = await startFakeService({ repos: { site: { ...seed(), 'ign/s': 's', '.gitignore': '*.tmp\nign/\n' } } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  for (let round = 0; round < 120; round++) {
    const [from, to] = [`${R}/w${round}.tmp`, `${R}/ign/w${round}`];
    await fs.mkdir(from);
    // The move starts a few turns of the event loop after the write.
    let turns = round % 20;
    const later = (f) => new Promise((resolve) => {
      const go = () => (turns-- > 0 ? setImmediate(go) : resolve(f()));
      go();
    });
    const write = round % 2 ? (p) => fs.appendText(p, 'N') : (p) => fs.writeText(p, 'N');
    const done = await Promise.allSettled([write(`${from}/nn/new`), later(() => fs.mv(from, to))]);
    assert.deepStrictEqual(done.map((d) => d.reason?.message), [undefined, undefined], `round ${round}`);
    // The write came first and its file moved, or it came after and made its directories anew.
    const first = await fs.exists(`${to}/nn`);
    const file = first ? `${to}/nn/new` : `${from}/nn/new`;
    assert.strictEqual(await fs.readText(file).catch((e) => e.message), 'N', `round ${round}`);
    assert.strictEqual(await fs.exists(`${from}/nn`), !first, `round ${round}`);
  }
});
