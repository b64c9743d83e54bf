'use strict';
// The npm package as a user gets it: `npm pack`, then `npm install` of the tarball into a fresh
// project, whose install step builds the module; and that install on a machine that lacks a
// Debian package the build needs.
//
// The projects live in build/package-test/ inside the checkout: with a compiler cache whose base
// directory is the checkout (scripts/test sets one up), the install's build is served from the
// objects of the plain build instead of compiling everything again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const scratch = path.join(root, 'build', 'package-test');
let tarballs;

// npm runs offline with a cache of its own: the tarballs of kivo-fs and of its one dependency,
// packed from the checkout, are all it installs.
function npm(args, cwd, env = process.env) {
  return spawnSync('npm', [...args, '--offline', '--no-audit', '--no-fund',
    `--cache=${path.join(scratch, 'npm-cache')}`], { cwd, env, encoding: 'utf8' });
}

function freshProject(name) {
  const dir = path.join(scratch, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'),
    JSON.stringify({ name, version: '1.0.0', private: true }));
  return dir;
}

function install(dir, env) {
  return npm(['install', ...tarballs], dir, env);
}

test.before(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.mkdirSync(scratch, { recursive: true });
  const packed = [root, path.join(root, 'node_modules', 'node-api-headers')].map((dir) => {
    const out = npm(['pack', '--json', `--pack-destination=${scratch}`], dir);
    assert.strictEqual(out.status, 0, out.stderr);
    return path.join(scratch, JSON.parse(out.stdout)[0].filename);
  });
  tarballs = packed;
});

test('the tarball holds the module\'s sources and no tests', () => {
  const listing = execFileSync('tar', ['-tzf', tarballs[0]], { encoding: 'utf8' }).split('\n');
  for (const file of ['package/index.js', 'package/index.mjs', 'package/index.d.ts',
    'package/CMakeLists.txt', 'package/scripts/install-module', 'package/src/addon/module.cc']) {
    assert.ok(listing.includes(file), file);
  }
  const unwanted = listing.filter((f) => /_test\.cc$|^package\/(test|testing|bench|fuzz)\//.test(f));
  assert.deepStrictEqual(unwanted, []);
});

test('npm install of the tarball builds the module alone, and require and import load it', () => {
  const dir = freshProject('installs');
  const out = install(dir);
  assert.strictEqual(out.status, 0, out.stdout + out.stderr);
  const pkg = path.join(dir, 'node_modules', 'kivo-fs');
  assert.deepStrictEqual(fs.readdirSync(path.join(pkg, 'build')).sort(), ['install.log', 'kivo.node']);
  assert.ok(!fs.existsSync(path.join(pkg, '.build')));
  // The log names every target it built: the module and its libraries, nothing else.
  const log = fs.readFileSync(path.join(pkg, 'build', 'install.log'), 'utf8');
  assert.match(log, /kivo\.node/);
  assert.doesNotMatch(log, /_test|_bench|_fuzz|fake|kivo_vcs_proto|crash_test/);

  const required = execFileSync(process.execPath, ['-e', `
    const kivo = require('kivo-fs');
    console.log(JSON.stringify([Object.getOwnPropertyNames(kivo).sort(), typeof kivo.KivoFileSystem, kivo.RwMode.Ro]));
  `], { cwd: dir, encoding: 'utf8' });
  assert.deepStrictEqual(JSON.parse(required), [['KivoFileSystem', 'RwMode'], 'function', 'ro']);

  const imported = execFileSync(process.execPath, ['--input-type=module', '-e', `
    import * as ns from 'kivo-fs';
    import { KivoFileSystem, RwMode } from 'kivo-fs';
    import { createRequire } from 'node:module';
    const cjs = createRequire(process.cwd() + '/')('kivo-fs');
    console.log(JSON.stringify([Object.keys(ns).sort(), KivoFileSystem === cjs.KivoFileSystem, RwMode === cjs.RwMode]));
  `], { cwd: dir, encoding: 'utf8' });
  assert.deepStrictEqual(JSON.parse(imported), [['KivoFileSystem', 'RwMode'], true, true]);
});

test('an install without a Debian package the build needs stops with one message naming it', () => {
  const dir = freshProject('lacks-packages');
  // dpkg-query that knows every package but two.
  const bin = path.join(scratch, 'fake-bin');
  fs.mkdirSync(bin, { recursive: true });
  const real = execFileSync('bash', ['-c', 'command -v dpkg-query'], { encoding: 'utf8' }).trim();
  fs.writeFileSync(path.join(bin, 'dpkg-query'), `#!/bin/sh
for a in "$@"; do
  case "$a" in libdw-dev|liblz4-dev) echo "dpkg-query: no packages found matching $a" >&2; exit 1 ;; esac
done
exec ${real} "$@"
`, { mode: 0o755 });
  const out = install(dir, { ...process.env, PATH: `${bin}:${process.env.PATH}` });
  assert.notStrictEqual(out.status, 0);
  const text = out.stdout + out.stderr;
  const named = 'these Debian packages are missing: liblz4-dev libdw-dev';
  assert.strictEqual(text.split(named).length - 1, 1, text);
  assert.match(text, /sudo apt-get install liblz4-dev libdw-dev\n/);
  // Nothing was configured or compiled.
  assert.doesNotMatch(text, /CMake|error:|\.cc/);
  assert.ok(!fs.existsSync(path.join(dir, 'node_modules', 'kivo-fs', '.build')));
});
