'use strict';
// stat, lstat, exists, chmod, utimes.
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;
let ro;

withService({
  repos: {
    site: {
      'plain.txt': 'abc', 'run.sh': { content: '#!/bin/sh\n', executable: true }, 'd/x': 'x',
      'link': { symlink: 'run.sh' }, 'dangling': { symlink: 'nowhere' },
      'ro.txt': 'r', 'c1.txt': '1', 'c2.txt': '2', 'c3.txt': '3',
    },
  },
}, (started) => {
  service = started;
  fs = siteFs(service);
  ro = siteFs(service, { mode: 'ro' });
});

async function calls(method) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/counts`);
  return (await res.json()).calls[method] ?? 0;
}

test('stat gives exactly six properties, in order, from the inode', async () => {
  const s = await fs.stat(`${R}/plain.txt`);
  assert.deepStrictEqual(Object.keys(s), ['isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'size', 'mtime']);
  assert.deepStrictEqual({ ...s, mtime: undefined }, {
    isFile: true, isDirectory: false, isSymbolicLink: false, mode: 0o644, size: 3, mtime: undefined,
  });
  assert.strictEqual(typeof s.mtime, 'number');
  assert.ok(s.mtime > 0);
  assert.strictEqual((await fs.stat(`${R}/run.sh`)).mode, 0o755);
  const d = await fs.stat(`${R}/d`);
  assert.deepStrictEqual([d.isFile, d.isDirectory, d.isSymbolicLink], [false, true, false]);
});

test('lstat names a link itself, stat its target', async () => {
  const l = await fs.lstat(`${R}/link`);
  assert.deepStrictEqual([l.isFile, l.isDirectory, l.isSymbolicLink, l.mode], [false, false, true, 0o777]);
  assert.deepStrictEqual(await fs.stat(`${R}/link`), await fs.stat(`${R}/run.sh`));
  assert.strictEqual((await fs.lstat(`${R}/dangling`)).isSymbolicLink, true);
  await assert.rejects(fs.stat(`${R}/dangling`), { code: 'GenericFailure' });
});

test('stat rejections carry the path layer texts; exists never rejects', async () => {
  await assert.rejects(fs.stat('a/b'), {
    message: "invalid argument: path must be absolute, got 'a/b'", code: 'GenericFailure',
  });
  await assert.rejects(fs.lstat(`${R}/nope`), { message: `path not found: ${R}/nope` });
  await assert.rejects(fs.stat(`${R}/plain.txt/x`), {
    message: `path is not a directory: ${R}/plain.txt`,
  });
  const cases = [['/', true], [R, true], [`${R}/link`, true], [`${R}/nope`, false],
    [`${R}/dangling`, false], ['a/b', false], ['/..', false], ['/nosuchorg/x', false]];
  for (const [p, want] of cases) assert.strictEqual(await fs.exists(p), want, p);
  assert.throws(() => fs.exists(), { code: 'StringExpected' });
});

test('chmod sets 0o755 for any execute bit and 0o644 otherwise, through links', async () => {
  const p = `${R}/plain.txt`;
  for (const [mode, want] of [[0o700, 0o755], [0o600, 0o644], [0o001, 0o755], [0, 0o644]]) {
    await fs.chmod(p, mode);
    assert.strictEqual((await fs.stat(p)).mode, want, mode.toString(8));
  }
  await fs.chmod(`${R}/link`, 0o644);
  assert.strictEqual((await fs.stat(`${R}/run.sh`)).mode, 0o644);
  assert.strictEqual((await fs.lstat(`${R}/link`)).mode, 0o777);
  await fs.chmod(`${R}/d`, 0o600);
  assert.strictEqual((await fs.stat(`${R}/d`)).mode, 0o755, 'a directory keeps its mode');
  assert.throws(() => fs.chmod(`${R}/d`, '7'), { code: 'NumberExpected' });
});

test('chmod to the permission a file has already sends nothing', async () => {
  const before = await calls('ApplyOps');
  await fs.chmod(`${R}/c1.txt`, 0o644);
  assert.strictEqual(await calls('ApplyOps'), before);
  await fs.chmod(`${R}/c2.txt`, 0o755);
  assert.ok(await calls('ApplyOps') > before);
});

test('chmod and utimes refuse the root, organisation and repository directories, naming the path', async () => {
  const fixed = "the root, an organisation directory and a repository's root cannot be changed";
  await assert.rejects(fs.chmod('/', 0o755), {
    message: `cannot change /: ${fixed} (inode 1 is not a repo child)`, code: 'GenericFailure',
  });
  for (const path of ['/acme', R]) {
    await assert.rejects(fs.utimes(path, 0, 0), (e) => {
      assert.match(e.message, /^cannot change (\S+): .* \(inode \d+ is not a repo child\)$/);
      assert.strictEqual(e.message.split(':')[0], `cannot change ${path}`);
      assert.ok(e.message.includes(fixed), e.message);
      return true;
    });
  }
  await assert.rejects(fs.chmod(`${R}/nope`, 0o755), { message: `path not found: ${R}/nope` });
});

test('a read-only instance refuses a permission change but not a no-op', async () => {
  await assert.rejects(ro.chmod(`${R}/ro.txt`, 0o755), { message: 'mount is read-only' });
  assert.strictEqual((await ro.stat(`${R}/ro.txt`)).mode, 0o644);
  await ro.chmod(`${R}/ro.txt`, 0o644);
});

test('utimes checks both times first, naming the one refused, then accepts and ignores them', async () => {
  const neg = 'cannot convert float seconds to Duration: value is negative';
  const big = 'cannot convert float seconds to Duration: value is either too big or NaN';
  const takes = (which) => `; ${which} takes milliseconds since the epoch, a finite number from 0`;
  const cases = [
    [-1, 0, `invalid epoch_millis -1: ${neg}${takes('atime')}`],
    [0, NaN, `invalid epoch_millis NaN: ${big}${takes('mtime')}`],
    [-1, NaN, `invalid epoch_millis -1: ${neg}${takes('atime')}`],
    [Infinity, 0, `invalid epoch_millis inf: ${big}${takes('atime')}`],
    [-Infinity, 0, `invalid epoch_millis -inf: ${neg}${takes('atime')}`],
    [0, -0.25, `invalid epoch_millis -0.25: ${neg}${takes('mtime')}`],
  ];
  for (const [a, m, message] of cases) {
    await assert.rejects(fs.utimes(`${R}/no/such/path`, a, m), { message, code: 'InvalidArg' });
  }
  const before = await fs.stat(`${R}/c3.txt`);
  await fs.utimes(`${R}/c3.txt`, -0, 0);
  await fs.utimes(`${R}/c3.txt`, 1.5e12, 1.5e12);
  assert.deepStrictEqual(await fs.stat(`${R}/c3.txt`), before);
  assert.throws(() => fs.utimes(`${R}/c3.txt`, 0), { code: 'NumberExpected' });
});
