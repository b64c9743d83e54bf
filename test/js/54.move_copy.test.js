'use strict';
// mv and cp.
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;

withService({
  repos: {
    site: {
      'a': 'A', 'f.txt': 'F', 'dir/in.txt': 'in', 'dirlink': { symlink: 'dir' },
      'src/one.txt': '1', 'src/l': { symlink: '../x' }, 'src/sub/two.txt': '2', 'src/sub/deeper/three': '3',
      'run.sh': { content: '#!/bin/sh\n', executable: true }, '.gitignore': '*.tmp\n',
      'whole/in.txt': 'whole', 'held.tmp': 'stored, covered',
    },
    other: { 'o.txt': 'o' },
  },
}, (started) => {
  service = started;
  fs = siteFs(service, { repos: [{ name: 'site' }, { name: 'other' }] });
});

test('mv moves an entry, a link as a link, and out of a linked directory', async () => {
  await fs.mv(`${R}/a`, `${R}/b`);
  assert.strictEqual(await fs.exists(`${R}/a`), false);
  assert.strictEqual(await fs.readText(`${R}/b`), 'A');
  await fs.mv(`${R}/dirlink`, `${R}/dirlink2`);
  assert.strictEqual((await fs.lstat(`${R}/dirlink2`)).isSymbolicLink, true);
  assert.strictEqual((await fs.stat(`${R}/dir`)).isDirectory, true);
  await fs.mv(`${R}/dirlink2/in.txt`, `${R}/in.txt`);
  assert.deepStrictEqual(await fs.readdir(`${R}/dir`), []);
  assert.strictEqual(await fs.readText(`${R}/in.txt`), 'in');
});

test('mv refuses bad paths, the source first', async () => {
  const cases = [
    ['/', `${R}/q`, 'invalid argument: path has no parent directory'],
    [`${R}/a/..`, `${R}/q`, 'invalid argument: path has no file name component'],
    ['a', `${R}/q`, "invalid argument: path must be absolute, got ''"],
    ['a/b', 'c/d', "invalid argument: path must be absolute, got 'a'"],
    [`${R}/b`, 'c/d', "invalid argument: path must be absolute, got 'c'"],
    [`${R}/nope/x`, `${R}/q`, `path not found: ${R}/nope`],
    [`${R}/nope`, `${R}/q`, `path not found: ${R}/nope`],
  ];
  for (const [src, dst, message] of cases) await assert.rejects(fs.mv(src, dst), { message, code: 'GenericFailure' });
  await assert.rejects(fs.mv(R, `${R}/q`), (e) => {
    assert.ok(e.message.startsWith(`cannot move ${R} to ${R}/q: an organisation directory holds only its repositories (`), e.message);
    assert.match(e.message, /\(inode \d+ is outside any repo interior\)$/);
    return true;
  });
  assert.throws(() => fs.mv(`${R}/b`), { code: 'StringExpected' });
});

test('mv of a name removed earlier is refused as a missing path, before anything is sent', async () => {
  const journal = async () => (await (await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=ApplyOps`)).json()).entries.length;
  for (const name of ['removed-stored', 'removed-buffered']) {
    await fs.writeText(`${R}/${name}`, 'stored');
    if (name === 'removed-buffered') await fs.appendText(`${R}/${name}`, ' and buffered');
    await fs.rm(`${R}/${name}`);
    const sent = await journal();
    await assert.rejects(fs.mv(`${R}/${name}`, `${R}/q`), { message: `path not found: ${R}/${name}` }, name);
    assert.strictEqual(await journal(), sent, `${name}: nothing was sent`);
    assert.strictEqual(await fs.exists(`${R}/q`), false, name);
  }
});

test('mv between two repositories is refused before anything moves', async () => {
  await assert.rejects(fs.mv(`${R}/f.txt`, '/acme/other/f.txt'), {
    message: "'rename across repositories' is not supported",
  });
  assert.strictEqual(await fs.readText(`${R}/f.txt`), 'F');
  assert.strictEqual(await fs.exists('/acme/other/f.txt'), false);
});

test('cp of a file makes parents, replaces content, and never copies into a directory', async () => {
  await fs.cp(`${R}/run.sh`, `${R}/x/y/run.sh`);
  assert.strictEqual(await fs.readText(`${R}/x/y/run.sh`), '#!/bin/sh\n');
  assert.strictEqual((await fs.stat(`${R}/x/y/run.sh`)).mode, 0o644, 'permissions are not copied');
  await fs.cp(`${R}/f.txt`, `${R}/x/y/run.sh`, true);
  assert.strictEqual(await fs.readText(`${R}/x/y/run.sh`), 'F');
  await fs.cp(`${R}/f.txt`, `${R}/f.txt`);
  assert.strictEqual(await fs.readText(`${R}/f.txt`), 'F');
  await assert.rejects(fs.cp(`${R}/f.txt`, `${R}/x`), { message: `path is a directory: ${R}/x` });
  await assert.rejects(fs.cp(`${R}/nope`, `${R}/q`), { message: `path not found: ${R}/nope` });
});

test('cp of a directory needs recursive and a destination that does not exist', async () => {
  for (const recursive of [undefined, false, null]) {
    await assert.rejects(fs.cp(`${R}/src`, `${R}/never`, recursive), { message: `path is a directory: ${R}/src` },
      `recursive ${recursive}`);
  }
  await assert.rejects(fs.cp(`${R}/src`, `${R}/x`, true), { message: `path already exists: ${R}/x` });
  await assert.rejects(fs.cp(`${R}/src`, `${R}/no/parent`, true), { message: `path not found: ${R}/no` });
  assert.strictEqual(await fs.exists(`${R}/never`), false);
  assert.throws(() => fs.cp(`${R}/src`, `${R}/q`, 1), { code: 'BooleanExpected' });
});

test('cp with recursive copies a tree: files, directories and links with their targets', async () => {
  await fs.cp(`${R}/src`, `${R}/copy`, true);
  assert.deepStrictEqual([...await fs.readdir(`${R}/copy`)].sort(), ['l', 'one.txt', 'sub']);
  assert.strictEqual(await fs.readText(`${R}/copy/one.txt`), '1');
  assert.strictEqual(await fs.readText(`${R}/copy/sub/deeper/three`), '3');
  assert.strictEqual(await fs.readlink(`${R}/copy/l`), '../x');
  await fs.mkdir(`${R}/empty`);
  await fs.cp(`${R}/empty`, `${R}/empty2`, true);
  assert.deepStrictEqual(await fs.readdir(`${R}/empty2`), []);
});

test('cp of a directory into its own subtree is refused before anything is made', async () => {
  for (const dst of [`${R}/src/inside`, `${R}/src/sub/deeper/x`, `${R}/dir/../src/y`]) {
    await assert.rejects(fs.cp(`${R}/src`, dst, true), {
      message: `invalid argument: cannot copy '${R}/src' into its own subtree '${dst}'`,
    });
  }
  assert.deepStrictEqual([...await fs.readdir(`${R}/src`)].sort(), ['l', 'one.txt', 'sub']);
  await fs.cp(`${R}/src/sub`, `${R}/src-sub-copy`, true);
  assert.strictEqual(await fs.readText(`${R}/src-sub-copy/two.txt`), '2');
});

test('mv over an existing file leaves the source content there, also over unflushed writes', async () => {
  await fs.writeText(`${R}/over-src`, 'source');
  await fs.writeText(`${R}/over-dst`, 'destination, written and not yet flushed');
  await fs.mv(`${R}/over-src`, `${R}/over-dst`);
  assert.strictEqual(await fs.readText(`${R}/over-dst`), 'source');
  assert.strictEqual(await fs.exists(`${R}/over-src`), false);
  await fs.mv(`${R}/over-dst`, `${R}/over-dst`);
  assert.strictEqual(await fs.readText(`${R}/over-dst`), 'source', 'a move onto itself changes nothing');
});

test('mv of a directory into its own subtree is refused and loses nothing, stored or local', async () => {
  await fs.writeText(`${R}/local.tmp/in/f`, 'local');
  await assert.rejects(fs.mv(`${R}/local.tmp`, `${R}/local.tmp/in/moved`), {
    message: 'invalid argument: cannot move a directory into itself',
  });
  assert.strictEqual(await fs.readText(`${R}/local.tmp/in/f`), 'local');
  await assert.rejects(fs.mv(`${R}/src`, `${R}/src/sub/moved`), { message: /cannot move/ });
  assert.strictEqual(await fs.readText(`${R}/src/sub/two.txt`), '2');
});

test('a directory only this instance holds never takes the place of a file or a link', async () => {
  await fs.mkdir(`${R}/onlyhere/a`, true);
  await fs.writeText(`${R}/kept.txt`, 'kept');
  await fs.symlink('onlyhere/c', `${R}/kept-link`);
  for (const [dest, kind] of [[`${R}/kept.txt`, 'isFile'], [`${R}/kept-link`, 'isSymbolicLink']]) {
    // As the service answers a stored directory moved onto a name it holds.
    await assert.rejects(fs.mv(`${R}/onlyhere/a`, dest), { message: `path already exists: ${dest}` });
    assert.strictEqual((await fs.lstat(dest))[kind], true, dest);
    assert.strictEqual((await fs.lstat(`${R}/onlyhere/a`)).isDirectory, true, dest);
  }
  assert.strictEqual(await fs.readText(`${R}/kept.txt`), 'kept');
  assert.strictEqual(await fs.readlink(`${R}/kept-link`), 'onlyhere/c');
});

test('a stored directory never takes the place of a file or a link, stored or only held here', async () => {
  await fs.writeText(`${R}/only.tmp`, 'written here only');
  await fs.symlink('a', `${R}/only-link.tmp`);
  for (const [dest, kind] of [[`${R}/only.tmp`, 'isFile'], [`${R}/only-link.tmp`, 'isSymbolicLink'], [`${R}/held.tmp`, 'isFile']]) {
    await assert.rejects(fs.mv(`${R}/whole`, dest), { message: `path already exists: ${dest}` }, dest);
    assert.strictEqual((await fs.lstat(dest))[kind], true, dest);
    assert.deepStrictEqual(await fs.readdir(`${R}/whole`), ['in.txt'], dest);
  }
  assert.strictEqual(await fs.readText(`${R}/only.tmp`), 'written here only');
  assert.strictEqual(await fs.readlink(`${R}/only-link.tmp`), 'a');
  assert.strictEqual(await fs.readText(`${R}/held.tmp`), 'stored, covered');
});

test('no directory takes the place of a directory only this instance holds: it keeps all it holds', async () => {
  await fs.mkdir(`${R}/held/inner`, true);
  await fs.writeText(`${R}/held/notes.tmp`, 'ignored, here only');
  await fs.mkdir(`${R}/madehere`, false);
  await fs.writeText(`${R}/stored/s.txt`, 's');
  for (const from of [`${R}/madehere`, `${R}/stored`]) {
    await assert.rejects(fs.mv(from, `${R}/held`), { message: `path is a directory: ${R}/held` }, from);
    assert.strictEqual((await fs.lstat(from)).isDirectory, true, from);
  }
  assert.deepStrictEqual((await fs.readdir(`${R}/held`)).sort(), ['inner', 'notes.tmp']);
  assert.strictEqual(await fs.readText(`${R}/held/notes.tmp`), 'ignored, here only');
  assert.deepStrictEqual(await fs.readdir(`${R}/stored`), ['s.txt']);
});

// A copy onto the same file, by whatever path, writes nothing: a copy that read the file and
// wrote it back would bring it back after a racing call took the name away between the two.
test('cp of a file onto itself racing its removal or move never brings it back', async () => {
  const { startFakeService } = require('../../testing/fake_service/launch');
  const ROUNDS = 20;
  const seed = {};
  for (let i = 0; i < ROUNDS; i++) {
    Object.assign(seed, { [`b${i}/c`]: 'C', [`l${i}`]: { symlink: `b${i}` }, [`f${i}`]: { symlink: `b${i}/c` } });
  }
  const cases = [
    ['rm', (kfs, i) => kfs.rm(`${R}/b${i}/c`), (i) => `${R}/b${i}/c`],
    ['mv, the copy through a link to the directory', (kfs, i) => kfs.mv(`${R}/b${i}/c`, `${R}/g${i}`), (i) => `${R}/l${i}/c`],
    ['rm, the copy onto a link to the file', (kfs, i) => kfs.rm(`${R}/b${i}/c`), (i) => `${R}/b${i}/c`, (i) => `${R}/f${i}`],
  ];
  for (const [name, race, path, onto = path] of cases) {
    const own = await startFakeService({ repos: { site: seed } });
    try {
      const kfs = siteFs(own);
      for (let i = 0; i < ROUNDS; i++) {
        const [, copied] = await Promise.all([race(kfs, i), kfs.cp(path(i), onto(i)).then(() => 'ok', (e) => e.message)]);
        assert.ok(copied === 'ok' || copied.startsWith('path not found: '), `${name}, round ${i}: ${copied}`);
      }
      const { changeId } = await kfs.currentChange('site');
      await kfs.editChange('site', undefined, changeId);
      const fresh = siteFs(own);
      await fresh.editChange('site', undefined, changeId);
      for (const [at, reader] of [['here', kfs], ['in a fresh instance', fresh]]) {
        const back = [];
        for (let i = 0; i < ROUNDS; i++) if (await reader.exists(`${R}/b${i}/c`)) back.push(i);
        assert.deepStrictEqual(back, [], `${name}: b/c came back ${at} in these rounds`);
        if (onto === path) continue;
        // The link copied onto stays the link it was, whichever call went first.
        const replaced = [];
        for (let i = 0; i < ROUNDS; i++) {
          const target = await reader.readlink(onto(i)).catch((e) => e.message);
          if (target !== `b${i}/c`) replaced.push(`${i}: ${target}`);
        }
        assert.deepStrictEqual(replaced, [], `${name}: the link was replaced ${at} in these rounds`);
      }
    } finally {
      own.stop();
    }
  }
});
