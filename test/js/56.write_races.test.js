'use strict';
// Whole-file writes against the calls that race them on the same names: a switch to a new change,
// a move, a recursive removal, a link made over a file. A write that resolves is what its file
// holds, in the writer and in a fresh instance, or its file is gone; never an empty or lost file.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { settled } = require('../../testing/settled');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;
const ROUNDS = 12;

withService({
  repos: { site: { '.gitignore': '*.local\n', 'a.txt': 'A', 'linked.txt': 'stored', 'b/kept.txt': 'kept' } },
}, async (started) => {
  service = started;
  fs = siteFs(service);
  // `l` names the directory `b`: the races through aliases below use both.
  await fs.symlink('b', `${R}/l`);
});

// Flushes what the writer buffered: a switch to the change it follows sends every buffered write
// first, and fails when one cannot be sent. Returns that change.
async function flushed() {
  const { changeId } = await fs.currentChange('site');
  await fs.editChange('site', undefined, changeId);
  return changeId;
}

// A new instance showing `changeId`, as a reader elsewhere would.
async function freshAt(changeId) {
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fresh.editChange('site', undefined, changeId);
  return fresh;
}

// What a path holds for `reader`: its text, or null when it is not there.
async function held(reader, path) {
  return (await reader.exists(path)) ? reader.readText(path) : null;
}

test('a link made over a file with buffered writes replaces it: the writes go, every reader sees the link', async () => {
  await fs.writeText(`${R}/linked.txt`, 'buffered, never to be sent');
  await fs.symlink('a.txt', `${R}/linked.txt`);
  const check = async (reader, when) => {
    assert.strictEqual((await reader.lstat(`${R}/linked.txt`)).isSymbolicLink, true, when);
    const entry = (await reader.readdirWithFileTypes(R)).find((e) => e.name === 'linked.txt');
    assert.deepStrictEqual([entry.isFile, entry.isSymbolicLink], [false, true], when);
    assert.strictEqual(await reader.readlink(`${R}/linked.txt`), 'a.txt', when);
    assert.strictEqual(await reader.readText(`${R}/linked.txt`), 'A', when);
  };
  await check(fs, 'before the sweeper ran');
  await settled(fs, 'site');
  await check(fs, 'after the sweeper ran');
  await check(await freshAt((await fs.currentChange('site')).changeId), 'in a fresh instance');
});

test('writeText racing newChange: the old change holds the previous or the new text, never an empty file', async () => {
  const paths = [0, 1, 2, 3, 4, 5].map((k) => `${R}/raced-switch-${k}.txt`);
  await Promise.all(paths.map((path) => fs.writeText(path, 'v0')));
  const previous = paths.map(() => 'v0');
  for (let i = 1; i <= ROUNDS; i++) {
    const old = await flushed();
    // Large enough that copying the old content into the log (the old way of writing) takes a
    // while, during which the switch can queue behind the write.
    const texts = paths.map((_, k) => `v${i} of ${k} `.padEnd(1 << 20, 'x'));
    const writes = paths.map((path, k) => fs.writeText(path, texts[k]));
    await new Promise((resolve) => setTimeout(resolve, i % 3));
    const [fork, ...written] = await Promise.allSettled([
      fs.newChange('site', undefined, old), ...writes,
    ]);
    assert.strictEqual(fork.status, 'fulfilled', String(fork.reason));
    const now = await flushed();
    const [inOld, inNew] = [await freshAt(old), await freshAt(now)];
    for (const [k, path] of paths.entries()) {
      const where = `round ${i}, file ${k}`;
      if (written[k].status === 'rejected') assert.match(written[k].reason.message, /is stale/, where);
      const before = await inOld.readText(path);
      assert.ok(before === previous[k] || before === texts[k],
        `${where}: the old change holds '${before.slice(0, 12)}' (${before.length} bytes)`);
      const after = await inNew.readText(path);
      if (written[k].status === 'fulfilled') {
        assert.strictEqual(await fs.readText(path), texts[k], where);
        assert.strictEqual(after, texts[k], `${where}: the new change`);
      } else {
        assert.strictEqual(after, before, where);
      }
      previous[k] = after;
    }
  }
});

test('writeText racing mv of a re-created name: the text is at the final name, or a call fails', async () => {
  const p = `${R}/moving.txt`;
  const q = `${R}/moved.txt`;
  for (let i = 0; i < ROUNDS; i++) {
    // The name was moved away before, so the write makes it again.
    await fs.writeText(p, 'before');
    await fs.mv(p, q);
    const text = `moving ${i}`;
    const [write, move] = await Promise.allSettled([fs.writeText(p, text), fs.mv(p, q)]);
    const change = await flushed();
    const views = [];
    for (const reader of [fs, await freshAt(change)]) {
      views.push({ p: await held(reader, p), q: await held(reader, q) });
    }
    const where = `round ${i}: ${write.status}/${move.status}, ${JSON.stringify(views)}`;
    assert.deepStrictEqual(views[0], views[1], `${where}: the writer and a fresh instance agree`);
    if (write.status === 'fulfilled' && move.status === 'fulfilled') {
      assert.deepStrictEqual(views[0], { p: null, q: text }, where);
    } else if (write.status === 'fulfilled') {
      assert.deepStrictEqual(views[0], { p: text, q: 'before' }, where);
    } else {
      assert.strictEqual(move.status, 'fulfilled', `${where}: both calls failed`);
      assert.strictEqual(views[0].p, null, where);
    }
  }
});

test('writeText racing rm of its directory: a resolved write is what the file holds, or the file is gone', async () => {
  const names = [0, 1, 2, 3, 4, 5, 6, 7].map((k) => `g${k}`);
  for (let i = 0; i < ROUNDS; i++) {
    // A directory only this instance knows (made by mkdir), or one the service stores.
    const d = `${R}/doomed${i}`;
    await (i % 2 === 0 ? fs.mkdir(d) : fs.writeText(`${d}/x`, 'x'));
    const started = names.map((name) => fs.writeText(`${d}/${name}`, `${name} ${i}`));
    await new Promise((resolve) => setTimeout(resolve, i % 3));
    const [removal, ...writes] = await Promise.allSettled([fs.rm(d, true), ...started]);
    const change = await flushed();
    const fresh = await freshAt(change);
    for (const [k, name] of names.entries()) {
      const path = `${d}/${name}`;
      const seen = [await held(fs, path), await held(fresh, path)];
      const where = `round ${i}, ${name}: ${removal.status}/${writes[k].status}, ${JSON.stringify(seen)}`;
      assert.strictEqual(seen[0], seen[1], `${where}: the writer and a fresh instance agree`);
      if (writes[k].status === 'fulfilled') {
        assert.ok(seen[0] === null || seen[0] === `${name} ${i}`, where);
      } else {
        assert.strictEqual(seen[0], null, where);
      }
    }
  }
});

// A write or append makes the directories its path lacks; a removal of one of them racing that
// making ends before the write makes its file (the removal first) or after (the directory then
// holds the file and is not empty): the write never fails for a directory it was making itself.
test('appendText and writeText of a new name racing rm -r of its directory: the call makes what it lacks', async () => {
  const calls = [['appendText', '+'], ['writeText', 'w']];
  for (let i = 0; i < 300; i++) {
    const d = `${R}/racing${i}/p`;
    await fs.mkdir(d, true);
    const [op, text] = calls[i % 2];
    const [removal, write] = await Promise.allSettled([fs.rm(d, true), fs[op](`${d}/h/i`, text)]);
    const where = `round ${i}, ${op}: ${removal.status} ${removal.reason?.message ?? ''}`;
    assert.strictEqual(write.status, 'fulfilled', `${where}; ${write.reason?.message}`);
    if (removal.status === 'fulfilled') {
      assert.ok(!(await fs.exists(d)) || (await fs.readText(`${d}/h/i`)) === text, where);
    } else {
      assert.ok([`directory not empty: ${d}`, `directory not empty: ${d}/h`].includes(removal.reason.message), where);
      assert.strictEqual(await fs.readText(`${d}/h/i`), text, where);
    }
  }
});

// A write or append of a name whose directory is missing makes the directory, then writes the
// file. A move or a link onto the name fails before the directory is there, lands between the two
// steps (the write then replaces what the move put there, the append adds to it; both go through
// the link), or comes after the write and replaces its file. Never is the moved file or the link
// made over by the write. Races of several names at once, to meet the moment between the steps
// often.
test('writeText and appendText in a missing directory racing a move or a link onto the name: what their steps give', async () => {
  const ROUNDS_OF_8 = 100;
  // For each racing call: what the name is after both succeeded, with the text it or the file moved
  // or linked shows, by write, in every order of the steps.
  const cases = {
    mv: { make: (src, to) => fs.mv(src, to), after: { writeText: ['file e', 'file c'], appendText: ['file ce', 'file c'] } },
    symlink: {
      make: (src, to) => fs.symlink(`../${src.slice(R.length + 1)}`, to),
      after: { writeText: ['link e', 'link c'], appendText: ['link ce', 'link c'] },
    },
  };
  const wrong = [];
  for (let i = 0; i < ROUNDS_OF_8; i++) {
    await Promise.all(Array.from({ length: 8 }, async (_, j) => {
      const op = j % 4 ? 'appendText' : 'writeText';
      const other = j % 2 ? 'mv' : 'symlink';
      const [src, to] = [`${R}/source${i}_${j}`, `${R}/made${i}_${j}/q`];
      await fs.writeText(src, 'c');
      const [written, raced] = await Promise.allSettled([fs[op](to, 'e'), cases[other].make(src, to)]);
      const kind = await fs.lstat(to).then((st) => (st.isSymbolicLink ? 'link' : 'file'), () => 'none');
      const [text, source] = [await held(fs, to), await held(fs, src)];
      const where = `round ${i}.${j}, ${op} racing ${other}: ${written.status}, ${raced.status} ` +
        `${raced.reason?.message ?? ''}, a ${kind} '${text}' at the name, '${source}' at the source`;
      if (written.status !== 'fulfilled') wrong.push(where);
      else if (raced.status === 'rejected') {
        if (!/^path not found: /.test(raced.reason.message) || `${kind} ${text}` !== 'file e' || source !== 'c') wrong.push(where);
      } else if (!cases[other].after[op].includes(`${kind} ${text}`) || (other === 'mv') !== (source === null)) wrong.push(where);
    }));
  }
  assert.deepStrictEqual(wrong, []);
});

test('mkdir racing writeText of the same new name: one of them makes it, the other fails', async () => {
  for (let i = 0; i < 2 * ROUNDS; i++) {
    const p = `${R}/contested${i}`;
    // Either call may start first.
    const calls = [() => fs.mkdir(p), () => fs.writeText(p, 'text')];
    if (i % 2) calls.reverse();
    const [first, second] = await Promise.allSettled(calls.map((call) => call()));
    const [made, written] = i % 2 ? [second, first] : [first, second];
    const kind = (await fs.lstat(p)).isDirectory ? 'dir' : 'file';
    const where = `round ${i}: mkdir ${made.status}, writeText ${written.status}, a ${kind} is there`;
    assert.notStrictEqual(made.status, written.status, where);
    assert.strictEqual(kind, made.status === 'fulfilled' ? 'dir' : 'file', where);
    const refused = made.status === 'rejected' ? made : written;
    assert.strictEqual(refused.reason.message, `path ${kind === 'dir' ? 'is a directory' : 'already exists'}: ${p}`, where);
  }
});

// Calls racing on one name reached through two paths, `b` and the link `l` to it. Only the
// results of some order of the calls are allowed.
const ALIAS_ROUNDS = 40;
const B = `${R}/b`;
const L = `${R}/l`;

test('appendText to one name through two paths: both appends land', async () => {
  const lost = [];
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    // A new name in odd rounds, an existing one in even ones.
    const name = `appended${i}`;
    const base = i % 2 ? '' : 'base ';
    if (base) await fs.writeText(`${B}/${name}`, base);
    await Promise.all([fs.appendText(`${B}/${name}`, 'A'), fs.appendText(`${L}/${name}`, 'B')]);
    const text = await fs.readText(`${B}/${name}`);
    if (text !== `${base}AB` && text !== `${base}BA`) lost.push(`round ${i}: '${text}'`);
  }
  assert.deepStrictEqual(lost, []);
});

test('writeText and appendText of one new name through two paths: the write is never lost', async () => {
  const wrong = [];
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    const [viaB, viaL] = [`${B}/contended${i}`, `${L}/contended${i}`];
    const calls = i % 2
      ? [fs.writeText(viaB, 'W'), fs.appendText(viaL, 'A')]
      : [fs.appendText(viaB, 'A'), fs.writeText(viaL, 'W')];
    await Promise.all(calls);
    // The append before the write leaves "W", after it "WA".
    const text = await fs.readText(viaB);
    if (text !== 'W' && text !== 'WA') wrong.push(`round ${i}: '${text}'`);
  }
  assert.deepStrictEqual(wrong, []);
});

test('mkdir and writeText of one new name through two paths: one of them makes it, the other fails', async () => {
  const wrong = [];
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    const name = `both${i}`;
    const [made, written] = await Promise.allSettled(i % 2
      ? [fs.mkdir(`${B}/${name}`), fs.writeText(`${L}/${name}`, 'text')]
      : [fs.mkdir(`${L}/${name}`), fs.writeText(`${B}/${name}`, 'text')]);
    if (made.status === written.status) wrong.push(`round ${i}: both ${made.status}`);
  }
  assert.deepStrictEqual(wrong, []);
});

test('mkdir -p of one new name through two paths: both succeed and make one directory', async () => {
  const wrong = [];
  // The calls meet in fewer rounds than in the tests above.
  for (let i = 0; i < 5 * ALIAS_ROUNDS; i++) {
    // Each call makes its own directory below the contested one: none may be lost.
    const outcomes = await Promise.allSettled([0, 1, 2, 3].map((k) =>
      fs.mkdir(`${k % 2 ? L : B}/tree${i}/${k}`, true)));
    for (const o of outcomes) if (o.status === 'rejected') wrong.push(`round ${i}: ${o.reason.message}`);
    const below = (await fs.readdir(`${B}/tree${i}`)).sort().join(',');
    if (below !== '0,1,2,3') wrong.push(`round ${i}: tree${i} holds '${below}'`);
  }
  assert.deepStrictEqual(wrong, []);
});

test('mv onto a name racing appendText to it: the moved content is kept, the append before or after it', async () => {
  const wrong = [];
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    const [from, to] = [`${B}/c${i}`, `${i % 2 ? L : B}/n${i}`];
    await fs.writeText(from, 'C');
    const [moved, appended] = await Promise.allSettled([fs.mv(from, to), fs.appendText(`${B}/n${i}`, 'w')]);
    const text = await fs.readText(`${B}/n${i}`);
    const where = `round ${i}: mv ${moved.status}, appendText ${appended.status}, '${text}'`;
    if (moved.status !== 'fulfilled' || appended.status !== 'fulfilled') wrong.push(where);
    else if (text !== 'C' && text !== 'Cw') wrong.push(where);
    if (await fs.exists(from)) wrong.push(`${where}: the source is still there`);
  }
  assert.deepStrictEqual(wrong, []);
  // What this instance shows is what the service stores.
  const fresh = await freshAt(await flushed());
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    assert.strictEqual(await fresh.readText(`${B}/n${i}`), await fs.readText(`${B}/n${i}`), `n${i}`);
  }
});

test('chmod racing a link made over its file: both resolve, the name is the link', async () => {
  const wrong = [];
  for (let i = 0; i < 2 * ALIAS_ROUNDS; i++) {
    // A file the service stores, a new name or one whose content waits to be sent.
    const [p, target] = [`${B}/moded${i}`, `${B}/target${i}`];
    await fs.writeText(p, 'file');
    await fs.writeText(target, 'target');
    if (i % 2) await flushed();
    const [moded, linked] = await Promise.allSettled([fs.chmod(p, 0o755), fs.symlink(`target${i}`, p)]);
    const where = `round ${i}: chmod ${moded.status} ${moded.reason}, symlink ${linked.status} ${linked.reason}`;
    if (moded.status !== 'fulfilled' || linked.status !== 'fulfilled') wrong.push(where);
    else if (!(await fs.lstat(p)).isSymbolicLink) wrong.push(`${where}: ${p} is no link`);
  }
  assert.deepStrictEqual(wrong, []);
});

test('a link made at a name racing a move of a stored directory there: one of them takes the name', async () => {
  const wrong = [];
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    const [d, p, at] = [`${B}/stored${i}`, `${B}/taken${i}`, `${i % 2 ? L : B}/taken${i}`];
    await fs.writeText(`${d}/x`, 'x');
    await flushed();
    const [moved, linked] = await Promise.allSettled([fs.mv(d, p), fs.symlink('kept.txt', at)]);
    const kind = (await fs.lstat(p)).isDirectory ? 'dir' : 'link';
    const where = `round ${i}: mv ${moved.status} ${moved.reason}, symlink ${linked.status} ${linked.reason}, a ${kind}`;
    if (moved.status === linked.status || kind !== (moved.status === 'fulfilled' ? 'dir' : 'link')) wrong.push(where);
    else if (linked.status === 'rejected' && linked.reason.message !== `path is a directory: ${at}`) wrong.push(where);
  }
  assert.deepStrictEqual(wrong, []);
});

// [case, setup of round i, the two racing calls, what the name shows when both calls resolve]
// The calls meet in few rounds: each round gets a fresh change, whose fork slows the first calls.
const MAKE_OVER = [
  ['symlink and writeText of one new name',
    async () => {},
    (i) => [fs.symlink(`t${i}`, `${B}/s${i}`), fs.writeText(`${L}/s${i}`, 'x')],
    // The link, then the write through it; or the file, then the link over it.
    async (i) => `${await fs.readlink(`${B}/s${i}`)} ${await fs.readText(`${B}/t${i}`)}`,
    (i) => [`t${i} x`, `t${i} T`]],
  ['symlink over a file and appendText to it',
    // In a new change: the write that makes the file forks it, and the race meets the fork.
    async (i) => { await fs.newChange('site', undefined, await flushed()); await fs.writeText(`${B}/s${i}`, 'S'); },
    (i) => [fs.symlink(`t${i}`, `${B}/s${i}`), fs.appendText(`${B}/s${i}`, '+')],
    async (i) => `${await fs.readlink(`${B}/s${i}`)} ${await fs.readText(`${B}/t${i}`)}`,
    (i) => [`t${i} T+`, `t${i} T`]],
  ['rm of a file and appendText to it',
    async (i) => { await fs.newChange('site', undefined, await flushed()); await fs.writeText(`${B}/s${i}`, 'S'); },
    (i) => [fs.rm(`${B}/s${i}`), fs.appendText(`${B}/s${i}`, '+')],
    // Removed after the append, or a new file made by the append after the removal.
    async (i) => held(fs, `${B}/s${i}`),
    () => [null, '+']],
];

for (const [what, setup, race, shown, allowed] of MAKE_OVER) {
  test(`${what}: both resolve, with the result of one order of them`, async () => {
    const wrong = [];
    for (let i = 0; i < 3 * ALIAS_ROUNDS; i++) {
      await fs.writeText(`${B}/t${i}`, 'T');
      await setup(i);
      const outcomes = await Promise.allSettled(race(i));
      for (const o of outcomes) if (o.status === 'rejected') wrong.push(`round ${i}: ${o.reason.message}`);
      const now = await shown(i).catch((e) => `error: ${e.message}`);
      if (!allowed(i).includes(now)) wrong.push(`round ${i}: '${now}'`);
      await fs.rm(`${B}/s${i}`, false, true);
      await fs.rm(`${B}/t${i}`, false, true);
    }
    assert.deepStrictEqual(wrong, []);
  });
}

test('symlink and mkdir of one new name through two paths: one of them makes it, the other fails', async () => {
  const wrong = [];
  for (let i = 0; i < ALIAS_ROUNDS; i++) {
    const [linked, made] = await Promise.allSettled(
      [fs.symlink('kept.txt', `${B}/sm${i}`), fs.mkdir(`${L}/sm${i}`)]);
    if (linked.status === made.status) wrong.push(`round ${i}: both ${made.status}`);
  }
  assert.deepStrictEqual(wrong, []);
});

// A whole-file write through a link that leads nowhere makes the file in the link's place; one
// racing the making of the link's target decides on the target it finds, as if alone. A read
// through the link sees the link and its target at one moment: never the link that the write
// replaced together with the directory made after it. Ignored names race in the heap alone, much
// faster, with several reads in each round.
for (const { names, rounds, reads } of [
  { names: 'stored names', rounds: 3 * ALIAS_ROUNDS, reads: 1 },
  { names: 'ignored names', rounds: 3000, reads: 6 },
]) {
  test(`writeText through a dangling link racing mkdir of its target, ${names}: a result of one order`, async () => {
    const wrong = [];
    const suffix = names === 'ignored names' ? '.local' : '';
    for (let i = 0; i < rounds; i++) {
      const [link, target] = [`dl${i}${suffix}`, `dt${i}${suffix}`];
      await fs.symlink(target, `${B}/${link}`);
      const [written, made, ...seen] = await Promise.allSettled([
        fs.writeText(`${L}/${link}`, 'w'), fs.mkdir(`${B}/${target}`),
        ...Array.from({ length: reads }, () => fs.readText(`${B}/${link}`))]);
      if (made.status !== 'fulfilled') wrong.push(`round ${i}: mkdir ${made.reason.message}`);
      // A read found the directory: the write came after the mkdir, and finds it too.
      const dir = `path is a directory: ${B}/${link}`;
      if (written.status === 'fulfilled' && seen.some((r) => r.reason?.message === dir)) {
        wrong.push(`round ${i}: the write resolved, a read found the directory`);
      }
    }
    assert.deepStrictEqual(wrong, []);
  });
}

// A write through a link that led nowhere when the write looked, racing a switch to a change
// where it leads to a directory: the write comes before the switch (its file then stays in the
// change left) or after it (refused: the link leads to a directory). Made in the change switched
// to, over the link it no longer looked at, it came in no order of the two calls.
test('writeText through a dangling link racing a switch to a change where the link leads somewhere', async () => {
  const { startFakeService } = require('../../testing/fake_service/launch');
  const own = await startFakeService({ repos: { site: { 'src/a': 'a', lnk: { symlink: 'src' } } } });
  const control = (what, body) =>
    fetch(`http://127.0.0.1:${own.restPort}/_control/${what}`, { method: 'POST', body: JSON.stringify(body) });
  try {
    const kfs = siteFs(own);
    // The link leads to `src` in one change, and nowhere in a new change on top of it.
    await kfs.writeText(`${R}/x`, 'x');
    const { changeId: linked } = await kfs.currentChange('site');
    await kfs.newChange('site', undefined, linked);
    await kfs.mv(`${R}/src`, `${R}/p`);
    await control('script', { method: 'GetChange', action: 'hang', count: 1 });
    const switched = kfs.editChange('site', undefined, linked);
    for (const end = Date.now() + 300_000; ; await new Promise((r) => setTimeout(r, 25))) {
      const { hanging } = await (await fetch(`http://127.0.0.1:${own.restPort}/_control/hanging?method=GetChange`)).json();
      if (hanging) break;
      assert.ok(Date.now() < end, 'the switch never reached the service');
    }
    const written = kfs.writeText(`${R}/lnk`, 'w').then(() => ({ ok: true }), (error) => ({ ok: false, error }));
    // Time for the write to look its path up and wait for the switch.
    await new Promise((r) => setTimeout(r, 300));
    await control('release', { method: 'GetChange' });
    await switched;
    const result = await written;
    if (!result.ok) assert.match(result.error.message, /^path is a directory: /);
    assert.strictEqual(await kfs.readlink(`${R}/lnk`), 'src');
    assert.deepStrictEqual(await kfs.readdir(`${R}/lnk`), ['a']);
  } finally {
    await control('release', {});
    own.stop();
  }
});
