'use strict';
// readdir, readdirWithFileTypes, mkdir, rm, link.
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;

withService({
  repos: {
    site: {
      'mixed/f.txt': 'f', 'mixed/sub/g.txt': 'g', 'mixed/l': { symlink: 'sub' },
      'tree/a.txt': 'a', 'tree/l': { symlink: '../mixed' }, 'tree/x/b.txt': 'b', 'tree/x/y/c.txt': 'c',
      'tree/z/d.txt': 'd', 'file.txt': 'file', 'dirlink': { symlink: 'mixed' },
      'filelink': { symlink: 'file.txt' }, 'loop/g': 'G',
    },
  },
}, (started) => {
  service = started;
  fs = siteFs(service);
});

test('readdir lists names; readdirWithFileTypes adds exactly one kind per entry', async () => {
  assert.deepStrictEqual(await fs.readdir('/'), ['acme']);
  assert.deepStrictEqual(await fs.readdir('/acme'), ['site']);
  const names = await fs.readdir(`${R}/mixed`);
  assert.deepStrictEqual([...names].sort(), ['f.txt', 'l', 'sub']);
  const entries = await fs.readdirWithFileTypes(`${R}/mixed`);
  assert.deepStrictEqual(entries.map((e) => e.name), names, 'the same listing order');
  for (const e of entries) {
    assert.deepStrictEqual(Object.keys(e), ['name', 'isFile', 'isDirectory', 'isSymbolicLink'], e.name);
  }
  const kind = Object.fromEntries(entries.map((e) => [e.name, [e.isFile, e.isDirectory, e.isSymbolicLink]]));
  assert.deepStrictEqual(kind, { 'f.txt': [true, false, false], sub: [false, true, false], l: [false, false, true] });
  assert.deepStrictEqual(await fs.readdir(`${R}/dirlink`), names, 'a link to a directory lists the target');
});

test('listing an empty directory, a file and a missing path', async () => {
  await fs.mkdir(`${R}/empty`);
  assert.deepStrictEqual(await fs.readdir(`${R}/empty`), []);
  assert.deepStrictEqual(await fs.readdirWithFileTypes(`${R}/empty`), []);
  for (const list of [(p) => fs.readdir(p), (p) => fs.readdirWithFileTypes(p)]) {
    await assert.rejects(list(`${R}/file.txt`), { message: `path is not a directory: ${R}/file.txt`, code: 'GenericFailure' });
    await assert.rejects(list(`${R}/filelink`), { message: `path is not a directory: ${R}/filelink` });
    await assert.rejects(list(`${R}/nope`), { message: `path not found: ${R}/nope` });
  }
});

test('mkdir: one level, recursive, and what exists already', async () => {
  await assert.rejects(fs.mkdir(`${R}/m/a/b`), { message: `path not found: ${R}/m/a` });
  await fs.mkdir(`${R}/m/a/b`, true);
  assert.strictEqual((await fs.stat(`${R}/m/a/b`)).mode, 0o755);
  await fs.mkdir(`${R}/m/a/b`, true);
  await assert.rejects(fs.mkdir(`${R}/m/a/b`), { message: `path already exists: ${R}/m/a/b` });
  await assert.rejects(fs.mkdir(`${R}/m/a/b`, null), { message: `path already exists: ${R}/m/a/b` });
  for (const recursive of [false, true]) {
    await assert.rejects(fs.mkdir(`${R}/file.txt`, recursive), { message: `path already exists: ${R}/file.txt` },
      `recursive ${recursive}`);
  }
  await assert.rejects(fs.mkdir(`${R}/file.txt/q/r`, true), { message: `path already exists: ${R}/file.txt/q/r` });
  assert.throws(() => fs.mkdir(`${R}/m/x`, 1), { code: 'BooleanExpected' });
});

test('rm of files, links, missing paths and directories without recursive', async () => {
  await fs.writeText(`${R}/mixed/new.txt`, 'x');
  await fs.rm(`${R}/mixed/new.txt`);
  assert.strictEqual(await fs.exists(`${R}/mixed/new.txt`), false);
  await assert.rejects(fs.rm(`${R}/mixed/new.txt`), { message: `path not found: ${R}/mixed/new.txt` });
  await fs.rm(`${R}/mixed/new.txt`, false, true);
  await fs.rm(`${R}/no/parent/either`, undefined, true);
  await assert.rejects(fs.rm('rel', false, true), { message: "invalid argument: path must be absolute, got 'rel'" });
  await assert.rejects(fs.rm(`${R}/mixed`), { message: `path is a directory: ${R}/mixed` });
  await assert.rejects(fs.rm(`${R}/empty`, false), { message: `path is a directory: ${R}/empty` });
  await assert.rejects(fs.rm('/'), { message: 'path is a directory: /' });
  await fs.rm(`${R}/dirlink`, true);
  assert.strictEqual(await fs.exists(`${R}/dirlink`), false);
  assert.strictEqual(await fs.exists(`${R}/mixed/f.txt`), true, 'the target stays');
  assert.throws(() => fs.rm(`${R}/x`, false, 'yes'), { code: 'BooleanExpected' });
});

test('a directory emptied by removing the file that made it can be removed', async () => {
  await fs.writeText(`${R}/made/f.txt`, 'x');
  await fs.rm(`${R}/made/f.txt`);
  await fs.rm(`${R}/made`, true);
  assert.strictEqual(await fs.exists(`${R}/made`), false);
});

test('rm with recursive removes a whole tree, links as links', async () => {
  await fs.rm(`${R}/tree`, true);
  assert.strictEqual(await fs.exists(`${R}/tree`), false);
  assert.deepStrictEqual([...await fs.readdir(`${R}/mixed`)].sort(), ['f.txt', 'l', 'sub']);
});

test('rm with recursive through a link inside the removed directory removes the directory', async () => {
  await fs.symlink('..', `${R}/loop/up`);
  await fs.rm(`${R}/loop/up/loop`, true);
  assert.strictEqual(await fs.exists(`${R}/loop`), false);
  assert.strictEqual(await fs.readText(`${R}/file.txt`), 'file');
});

test('rm with recursive of a repository root or above refuses before it removes anything', async () => {
  const before = [...await fs.readdir(R)].sort();
  assert.ok(before.length > 0);
  const what = { [R]: "a repository's root", '/acme': 'an organisation directory', '/': 'the root' };
  for (const path of [R, '/acme', '/']) {
    await assert.rejects(fs.rm(path, true), {
      message: `cannot remove ${path}: ${what[path]} cannot be removed (inode 2 is outside any repo interior)`,
    }, path);
    assert.deepStrictEqual([...await fs.readdir(R)].sort(), before, path);
  }
  assert.strictEqual(await fs.readText(`${R}/file.txt`), 'file');
});

test('link always rejects, once its two strings convert', async () => {
  await assert.rejects(fs.link(`${R}/x`, `${R}/y`), { message: "'hard links' is not supported", code: 'GenericFailure' });
  await assert.rejects(fs.link('rel', ''), { message: "'hard links' is not supported" });
  assert.throws(() => fs.link(`${R}/x`), { code: 'StringExpected' });
});
