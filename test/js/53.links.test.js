'use strict';
// symlink, readlink, realpath.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;

withService({
  repos: {
    site: {
      'x': 'x', 'a/b': 'ab', 'd/keep': '', 'dirlink': { symlink: 'd' }, 'd/l': { symlink: '../x' },
      'loop1': { symlink: 'loop2' }, 'loop2': { symlink: 'loop1' }, '.gitignore': '*.tmp\n',
      'before-rule.tmp': 'committed before its ignore rule',
      'w-nowhere.tmp': { symlink: 'nowhere' }, 'a-nowhere.tmp': { symlink: 'nowhere' },
      'c-nowhere.tmp': { symlink: 'nowhere' },
    },
  },
}, (started) => {
  service = started;
  fs = siteFs(service);
});

test('a link keeps its target verbatim and resolves relative to its directory', async () => {
  await fs.symlink('../a/b', `${R}/d/made`);
  assert.strictEqual(await fs.readlink(`${R}/d/made`), '../a/b');
  assert.strictEqual(await fs.readText(`${R}/d/made`), 'ab');
  assert.strictEqual(await fs.realpath(`${R}/d/made`), `${R}/a/b`);
  assert.strictEqual(await fs.readlink(`${R}/d/l`), '../x');
  assert.strictEqual(await fs.readlink(`${R}/d/l/`), '../x', 'a trailing "/" names the link itself');
  assert.strictEqual(await fs.readlink(`${R}/dirlink/l`), '../x', 'earlier links are followed');
});

test('a link whose parent passes through a link is made in the target directory', async () => {
  await fs.symlink('keep', `${R}/dirlink/through`);
  assert.strictEqual(await fs.readlink(`${R}/d/through`), 'keep');
});

test('a target of 4096 bytes is accepted, one longer is not', async () => {
  await fs.symlink('t'.repeat(4096), `${R}/long`);
  assert.strictEqual((await fs.readlink(`${R}/long`)).length, 4096);
  await assert.rejects(fs.symlink('t'.repeat(4097), `${R}/longer`), { message: 'name too long: 4097 > 4096', code: 'GenericFailure' });
  await assert.rejects(fs.symlink('\u00e9'.repeat(2049), 'rel'), { message: 'name too long: 4098 > 4096' });
});

test('symlink refuses link paths without a parent or a name', async () => {
  const cases = [
    ['/', 'invalid argument: path has no parent directory'],
    ['', 'invalid argument: path has no parent directory'],
    [`${R}/a/..`, 'invalid argument: path has no file name component'],
    ['l', "invalid argument: path must be absolute, got ''"],
    ['a/l', "invalid argument: path must be absolute, got 'a'"],
    [`${R}/nope/l`, `path not found: ${R}/nope`],
  ];
  for (const [p, message] of cases) await assert.rejects(fs.symlink('x', p), { message }, p);
  assert.throws(() => fs.symlink('x'), { code: 'StringExpected' });
});

test('a link never takes the place of a directory, stored or made here, and the directory keeps what it holds', async () => {
  await fs.mkdir(`${R}/made`, false);
  await fs.mkdir(`${R}/held.tmp/inner`, true);
  await fs.writeText(`${R}/held.tmp/notes`, 'here only');
  for (const [dir, holds] of [['a', ['b']], ['made', []], ['held.tmp', ['inner', 'notes']]]) {
    await assert.rejects(fs.symlink('x', `${R}/${dir}`), { message: `path is a directory: ${R}/${dir}` }, dir);
    const listed = (await fs.readdirWithFileTypes(R)).find((d) => d.name === dir);
    assert.strictEqual(listed.isDirectory, true, dir);
    assert.strictEqual((await fs.lstat(`${R}/${dir}`)).isDirectory, true, dir);
    assert.deepStrictEqual((await fs.readdir(`${R}/${dir}`)).sort(), holds, dir);
  }
  assert.strictEqual(await fs.readText(`${R}/held.tmp/notes`), 'here only');
});

test('a link over an ignored name that the service stores replaces the stored file, for every reader', async () => {
  const p = `${R}/before-rule.tmp`;
  await fs.symlink('x', p);
  assert.strictEqual((await fs.lstat(p)).isSymbolicLink, true);
  assert.strictEqual((await fs.readdirWithFileTypes(R)).find((d) => d.name === 'before-rule.tmp').isSymbolicLink, true);
  assert.strictEqual(await fs.readlink(p), 'x');
  assert.strictEqual(await fs.readText(p), 'x');
  // The link stays here, as ignored names do; the stored file is gone from the change.
  const { changeId } = await fs.currentChange('site');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  assert.strictEqual(await fresh.exists(p), false);
});

test('a write through a stored link under an ignored name that leads nowhere replaces the link by the file', async () => {
  const writes = [
    ['w-nowhere.tmp', (p) => fs.writeText(p, 'W'), 'W'],
    ['a-nowhere.tmp', (p) => fs.appendText(p, 'A'), 'A'],
    ['c-nowhere.tmp', (p) => fs.cp(`${R}/x`, p), 'x'],
  ];
  for (const [name, write, text] of writes) {
    const p = `${R}/${name}`;
    await write(p);
    assert.strictEqual((await fs.lstat(p)).isFile, true, name);
    assert.strictEqual((await fs.readdirWithFileTypes(R)).find((d) => d.name === name).isFile, true, name);
    assert.strictEqual(await fs.readText(p), text, name);
    assert.strictEqual(await fs.exists(`${R}/nowhere`), false, name);
  }
  // The files stay here, as ignored names do; the stored links are gone from the change.
  const { changeId } = await fs.currentChange('site');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  for (const [name] of writes) assert.strictEqual(await fresh.exists(`${R}/${name}`), false, name);
});

test('readlink of what is not a link, or not there', async () => {
  await assert.rejects(fs.readlink(`${R}/x`), { message: 'invalid argument: not a symlink' });
  await assert.rejects(fs.readlink(`${R}/d`), { message: 'invalid argument: not a symlink' });
  await assert.rejects(fs.readlink(`${R}/nope`), { message: `path not found: ${R}/nope` });
});

test('realpath normalises, substitutes links and counts them', async () => {
  assert.strictEqual(await fs.realpath('/'), '/');
  assert.strictEqual(await fs.realpath(`${R}/./a//b/`), `${R}/a/b`);
  assert.strictEqual(await fs.realpath(`${R}/nope/../x`), `${R}/x`);
  assert.strictEqual(await fs.realpath(`${R}/dirlink/l`), `${R}/x`);
  await assert.rejects(fs.realpath('a'), { message: "invalid argument: path must be absolute, got 'a'" });
  await assert.rejects(fs.realpath('/..'), { message: 'invalid argument: cannot navigate above root directory' });
  await assert.rejects(fs.realpath(`${R}/loop1`), { message: `symlink loop resolving ${R}/loop1` });
  // A chain of 31 links resolves; one more is a loop.
  for (let i = 1; i <= 32; i++) await fs.symlink(`c${i - 1}`, `${R}/c${i}`);
  await fs.writeText(`${R}/c0`, 'end');
  assert.strictEqual(await fs.realpath(`${R}/c31`), `${R}/c0`);
  await assert.rejects(fs.realpath(`${R}/c32`), { message: `symlink loop resolving ${R}/c32` });
});
