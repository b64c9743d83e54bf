'use strict';
// A stored directory moved where the rules no longer cover a name below it that only this instance
// held: the move stores that name, and from then on it is a tracked file like any other (written,
// appended, its mode changed, seen by a fresh instance and after a switch, flushed at exit,
// removed with its tree). Writes racing such moves land where some order of the calls puts them.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { runNode } = require('./helpers/child');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');
const { settled } = require('../../testing/settled');

const R = '/acme/site';
const MODULE = path.join(__dirname, '..', '..');

const read = (fs, rel) => fs.readText(`${R}/${rel}`).catch((e) => `error: ${e.message}`);
const gone = (rel) => `error: path not found: ${R}/${rel}`;

// An instance on the change `fs` writes into.
async function freshOf(service, fs) {
  const { changeId } = await fs.currentChange('site');
  return new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
}

// [case, seed, moves before the write, the name written (covered), the moves after it, where the
// name lies then]
const UNCOVERING = [
  ['a rule naming the directory\'s old path', { '.gitignore': 'src/build/\n', 'src/main.c': 'main' },
    [], 'src/build/out.txt', [['src', 'lib']], 'lib/build/out.txt'],
  ['a rules file the directory leaves', { 'sub/.gitignore': '*.log\n', 'sub/d/keep.c': 'keep' },
    [], 'sub/d/x.log', [['sub/d', 'd2']], 'd2/x.log'],
  ['the rules it was moved under', { '.gitignore': 'ign/\n', 'd/keep.c': 'keep', 'ign/k': 'k' },
    [['d', 'ign/d']], 'ign/d/new.txt', [['ign/d', 'd']], 'd/new.txt'],
];

for (const [what, seed, before, written, moves, lands] of UNCOVERING) {
  test(`a stored directory moved out of ${what} stores the name below it only this instance held`, async (t) => {
    const service = await startFakeService({ repos: { site: seed } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    for (const [from, to] of before) await fs.mv(`${R}/${from}`, `${R}/${to}`);
    await fs.writeText(`${R}/${written}`, 'built');
    for (const [from, to] of moves) await fs.mv(`${R}/${from}`, `${R}/${to}`);
    const top = lands.slice(0, lands.indexOf('/'));
    await settled(fs, 'site');
    assert.strictEqual(await read(await freshOf(service, fs), lands), 'built');
    // A tracked file from then on: its writes, appends and mode reach the service.
    await fs.writeText(`${R}/${lands}`, 'rebuilt');
    await fs.appendText(`${R}/${lands}`, '+more');
    await fs.chmod(`${R}/${lands}`, 0o755);
    await settled(fs, 'site');
    const fresh = await freshOf(service, fs);
    assert.strictEqual(await read(fresh, lands), 'rebuilt+more');
    assert.strictEqual((await fresh.stat(`${R}/${lands}`)).mode & 0o777, 0o755);
    const { changeId } = await fs.currentChange('site');
    await fs.editChange('site', undefined, changeId);
    assert.strictEqual(await read(fs, lands), 'rebuilt+more');
    // Removed with its tree, here and on the service.
    await fs.rm(`${R}/${top}`, true);
    await settled(fs, 'site');
    for (const at of [fs, await freshOf(service, fs)]) {
      assert.strictEqual(await at.exists(`${R}/${top}`), false);
      assert.strictEqual(await read(at, lands), gone(lands));
    }
  });
}

test('a name a directory move uncovered and changed just before the process exits is flushed', async (t) => {
  const service = await startFakeService({ repos: { site: UNCOVERING[0][1] } });
  t.after(() => service.stop());
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const script = `
    const { KivoFileSystem } = require(${JSON.stringify(MODULE)});
    const fs = new KivoFileSystem(JSON.parse(process.argv[1]));
    (async () => {
      await fs.writeText('${R}/src/build/out.txt', 'built');
      await fs.mv('${R}/src', '${R}/lib');
      await fs.appendText('${R}/lib/build/out.txt', '+at exit');
      const { changeId } = await fs.currentChange('site');
      console.log(changeId);
      process.exit(0);
    })().catch((e) => { console.error(e); process.exit(3); });`;
  const child = spawnSync(process.execPath, ['-e', script, JSON.stringify(config)]);
  assert.strictEqual(child.status, 0, child.stderr.toString());
  assert.doesNotMatch(child.stderr.toString(), /not flushed/);
  const changeId = child.stdout.toString().trim();
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  assert.strictEqual(await read(fresh, 'lib/build/out.txt'), 'built+at exit');
});

// The process exits while it moves a stored directory from an ignored name to a tracked one, after
// a file below it was changed here: the service holds the move whole (the file's content written
// here at its new name) or none of it, never the moved name with the content it stored before.
test('a process exit during the move of a stored directory from an ignored name to a tracked one leaves the move whole or undone', async (t) => {
  const ROUNDS = 10;
  const torn = [];
  for (let round = 0; round < ROUNDS; round++) {
    const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 's.tmp/h/i': 'OLD' } } });
    t.after(() => service.stop());
    const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
    // The created file makes the change written into, which the child names before it exits.
    const script = `
      const { KivoFileSystem } = require(${JSON.stringify(MODULE)});
      const fs = new KivoFileSystem(JSON.parse(process.argv[1]));
      (async () => {
        await fs.writeText('${R}/made.txt', 'made');
        await fs.appendText('${R}/s.tmp/h/i', '+here');
        const { changeId } = await fs.currentChange('site');
        console.log(changeId);
        fs.mv('${R}/s.tmp', '${R}/s').catch(() => {});
        process.exit(0);
      })().catch((e) => { console.error(e); process.exit(3); });`;
    const child = await runNode(['-e', script, JSON.stringify(config)], { encoding: 'utf8' });
    assert.strictEqual(child.status, 0, child.stderr);
    const changeId = child.stdout.trim();
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    const got = [await read(fresh, 's.tmp/h/i'), await read(fresh, 's/h/i')];
    const undone = [`OLD`, gone('s/h/i')];
    const whole = [gone('s.tmp/h/i'), 'OLD+here'];
    if (![undone, whole].some((want) => JSON.stringify(want) === JSON.stringify(got))) {
      torn.push(`round ${round}: ${JSON.stringify(got)}`);
    }
  }
  assert.deepStrictEqual(torn, []);
});

// A new change racing the move of a stored directory or file from an ignored name to a tracked one,
// after the file was changed here: where the move landed in the change followed before, the file
// holds there the content written here; else the move went to the new change and the old one still
// holds the file under its old name. A switch coming in between the move and the storing of the
// file's local copy dropped the copy (about 1 round in 10 to 20; enough rounds to fail nearly
// always): [case, the old name moved in round i, its new name, the file below them].
const SWITCHED = [
  ['directory', (i) => `s${i}.tmp`, (i) => `s${i}`, '/h/i'],
  ['file', (i) => `f${i}.tmp`, (i) => `f${i}`, ''],
];

for (const [what, from, to, below] of SWITCHED) {
  test(`a new change racing the move of a stored ${what} from an ignored name to a tracked one keeps what was written there`, async (t) => {
    const ROUNDS = 80;
    const seed = { '.gitignore': '*.tmp\n' };
    for (let i = 0; i < ROUNDS; i++) seed[`${from(i)}${below}`] = 'OLD';
    const service = await startFakeService({ repos: { site: seed } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/made.txt`, 'made');
    // The change followed before each round's switch.
    const before = [];
    for (let i = 0; i < ROUNDS; i++) {
      await fs.appendText(`${R}/${from(i)}${below}`, '+here');
      before.push((await fs.currentChange('site')).changeId);
      const done = await Promise.allSettled([
        fs.mv(`${R}/${from(i)}`, `${R}/${to(i)}`),
        new Promise((resolve) => setTimeout(resolve, i % 4)).then(() => fs.newChange('site', undefined, before[i])),
      ]);
      assert.deepStrictEqual(done.map((d) => d.reason?.message), [undefined, undefined], `round ${i}`);
    }
    await settled(fs, 'site');
    const wrong = [];
    for (let i = 0; i < ROUNDS; i++) {
      const old = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: before[i] }] }));
      const [was, now] = [`${from(i)}${below}`, `${to(i)}${below}`];
      const got = [await read(old, was), await read(old, now)];
      const switchedFirst = ['OLD', gone(now)];
      const movedFirst = [gone(was), 'OLD+here'];
      if (![switchedFirst, movedFirst].some((want) => JSON.stringify(want) === JSON.stringify(got))) {
        wrong.push(`round ${i}: ${JSON.stringify(got)}`);
      }
    }
    assert.deepStrictEqual(wrong, []);
  });
}

// [case, the directory (round i moves `${dir}${i}.tmp` to `${dir}${i}`), the call racing the move on
// the name below it, what that name holds when the call came first, or made it anew after the move]
const RACING = [
  ['a write', 's', (fs, p) => fs.writeText(p, 'NEW'), 'NEW', 'NEW'],
  ['an append', 's', (fs, p) => fs.appendText(p, '+'), 'OLD+', '+'],
  ['a write in a subdirectory', 'sub/s', (fs, p) => fs.writeText(p, 'NEW'), 'NEW', 'NEW'],
];

for (const [what, dir, call, first, anew] of RACING) {
  test(`${what} racing the move of a stored directory from an ignored name to a tracked one is stored where it lands`, async (t) => {
    const ROUNDS = 20;
    const seed = { '.gitignore': '*.tmp\n', 'sub/keep.c': 'keep' };
    for (let i = 0; i < ROUNDS; i++) seed[`${dir}${i}.tmp/h/i`] = 'OLD';
    const service = await startFakeService({ repos: { site: seed } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    // What the moved name holds after each round.
    const moved = [];
    for (let i = 0; i < ROUNDS; i++) {
      const pause = new Promise((resolve) => setTimeout(resolve, i % 3));
      const done = await Promise.allSettled([
        fs.mv(`${R}/${dir}${i}.tmp`, `${R}/${dir}${i}`),
        pause.then(() => call(fs, `${R}/${dir}${i}.tmp/h/i`)),
      ]);
      assert.deepStrictEqual(done.map((d) => d.reason?.message), [undefined, undefined], `round ${i}`);
      // The call came after the move when it made the name anew under the old one.
      const left = await read(fs, `${dir}${i}.tmp/h/i`);
      assert.ok(left === anew || left === gone(`${dir}${i}.tmp/h/i`), `round ${i}: ${left}`);
      moved.push(left === anew ? 'OLD' : first);
    }
    const check = async (at, want) => {
      for (let i = 0; i < ROUNDS; i++) {
        assert.strictEqual(await read(at, `${dir}${i}/h/i`), want(i), `${dir}${i}/h/i`);
      }
    };
    await settled(fs, 'site');
    await check(fs, (i) => moved[i]);
    await check(await freshOf(service, fs), (i) => moved[i]);
    const { changeId } = await fs.currentChange('site');
    await fs.editChange('site', undefined, changeId);
    await check(fs, (i) => moved[i]);
    // Later writes at the moved name are stored.
    for (let i = 0; i < ROUNDS; i++) await fs.writeText(`${R}/${dir}${i}/h/i`, `LATER${i}`);
    await settled(fs, 'site');
    await check(await freshOf(service, fs), (i) => `LATER${i}`);
  });
}

// A file made below a stored tracked directory racing its move to a name the rules cover: made
// first, it is stored and moves along (the service holds it under the new name); made after the
// move, it is made anew at the tracked path. Made where the directory went but only here, it
// would reach the service in neither order.
test('a file made racing the move of a stored directory to an ignored name is stored in some order', async (t) => {
  const ROUNDS = 12;
  const seed = { '.gitignore': '*.tmp\n' };
  for (let i = 0; i < ROUNDS; i++) Object.assign(seed, { [`p${i}/f`]: 'F', [`p${i}/h/i`]: 'I' });
  const service = await startFakeService({ repos: { site: seed } });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  // Where the new file lies after each round.
  const at = [];
  for (let i = 0; i < ROUNDS; i++) {
    const done = await Promise.allSettled([
      fs.mv(`${R}/p${i}`, `${R}/p${i}.tmp`),
      fs.writeText(`${R}/p${i}/h/new`, 'NEW'),
    ]);
    assert.deepStrictEqual(done.map((d) => d.reason?.message), [undefined, undefined], `round ${i}`);
    const moved = await read(fs, `p${i}.tmp/h/new`);
    const anew = await read(fs, `p${i}/h/new`);
    assert.ok((moved === 'NEW') !== (anew === 'NEW'), `round ${i}: ${moved} / ${anew}`);
    at.push(moved === 'NEW' ? `p${i}.tmp/h/new` : `p${i}/h/new`);
  }
  await settled(fs, 'site');
  const fresh = await freshOf(service, fs);
  for (let i = 0; i < ROUNDS; i++) {
    assert.strictEqual(await read(fresh, at[i]), 'NEW', at[i]);
    assert.strictEqual(await read(fresh, `p${i}.tmp/h/i`), 'I', `p${i}.tmp/h/i`);
  }
});

// A directory the rules cover as a directory keeps here all that only this instance holds in it
// when a move puts it there, also a name that a later rule lets through (nothing below an ignored
// directory is taken back): [case, seed, the directory moved, its new name, the names written in
// it before the move, those of them the service stores afterwards].
const COVERED_AS_DIRECTORY = [
  ['a directory made here holding one the rules cover', {}, 'w.tmp', 'w',
    ['in.txt', 'build/keep.txt'], ['in.txt']],
  ['a directory made here to a name the rules cover', {}, 'w.tmp', 'build', ['keep.txt'], []],
  ['a stored directory holding one the rules cover', { 'c.tmp/s.txt': 's' }, 'c.tmp', 'c',
    ['build/keep.txt'], []],
  ['a stored directory to a name the rules cover', { 'c.tmp/s.txt': 's' }, 'c.tmp', 'build',
    ['keep.txt'], []],
];

for (const [what, stored, dir, to, names, sent] of COVERED_AS_DIRECTORY) {
  test(`the move of ${what} sends nothing below a directory the rules cover as one`, async (t) => {
    // The names kept are let through where the move puts them, not where they are written.
    const through = names.map((name) => `!/${to}/${name}\n`).join('');
    const seed = { '.gitignore': `*.tmp\nbuild/\n${through}`, ...stored };
    const service = await startFakeService({ repos: { site: seed } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.mkdir(`${R}/${dir}`).catch(() => {});
    for (const name of names) await fs.writeText(`${R}/${dir}/${name}`, name);
    await fs.mv(`${R}/${dir}`, `${R}/${to}`);
    await settled(fs, 'site');
    const fresh = await freshOf(service, fs);
    for (const name of names) {
      const at = `${to}/${name}`;
      assert.strictEqual(await read(fs, at), name, at);
      assert.strictEqual(await read(fresh, at), sent.includes(name) ? name : gone(at), at);
    }
  });
}
