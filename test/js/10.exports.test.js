'use strict';
const test = require('node:test');
const assert = require('node:assert');
const kivo = require('../..');
const { runNode } = require('./helpers/child');

const METHODS = [
  'appendBytes', 'appendText', 'chmod', 'cp', 'createBookmark', 'currentChange', 'editChange',
  'exists', 'getAllPaths', 'link', 'listBookmarks', 'listChanges', 'lstat', 'mkdir',
  'moveBookmark', 'mv', 'newChange', 'readBytes', 'readText', 'readdir', 'readdirWithFileTypes',
  'readlink', 'realpath', 'resolvePath', 'rm', 'stat', 'symlink', 'utimes', 'writeBytes',
  'writeText',
];

test('the module exports exactly KivoFileSystem and RwMode', () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(kivo).sort(), ['KivoFileSystem', 'RwMode']);
  assert.strictEqual(typeof kivo.KivoFileSystem, 'function');
  assert.strictEqual(kivo.KivoFileSystem.name, 'KivoFileSystem');
});

test('RwMode holds "ro" and "rw", read-only and not enumerable', () => {
  const { RwMode } = kivo;
  assert.strictEqual(RwMode.Ro, 'ro');
  assert.strictEqual(RwMode.Rw, 'rw');
  assert.deepStrictEqual(Object.keys(RwMode), []);
  for (const name of ['Ro', 'Rw']) {
    const d = Object.getOwnPropertyDescriptor(RwMode, name);
    assert.deepStrictEqual(
      { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable },
      { writable: false, enumerable: false, configurable: false },
      name,
    );
  }
  assert.throws(() => { 'use strict'; RwMode.Ro = 'x'; }, TypeError);
  assert.strictEqual(RwMode.Ro, 'ro');
});

test('the prototype carries the 30 methods, writable, enumerable and configurable', () => {
  const proto = kivo.KivoFileSystem.prototype;
  const names = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor').sort();
  assert.deepStrictEqual(names, [...METHODS].sort());
  for (const name of METHODS) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.strictEqual(typeof d.value, 'function', name);
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
  const statics = Object.getOwnPropertyNames(kivo.KivoFileSystem)
    .filter((n) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(n));
  assert.deepStrictEqual(statics, []);
});

test('the module loads a second time into the same environment', async () => {
  // In a child: a failed second registration aborts the process.
  const modulePath = require('node:path').join(__dirname, '..', '..', 'build', 'kivo.node');
  const script = `
    const first = require(${JSON.stringify(modulePath)});
    const again = { exports: {} };
    process.dlopen(again, ${JSON.stringify(modulePath)});
    process.stdout.write(JSON.stringify([Object.getOwnPropertyNames(again.exports).sort(),
      again.exports.RwMode.Ro, again.exports.KivoFileSystem !== first.KivoFileSystem]));
  `;
  const child = await runNode(['-e', script]);
  assert.strictEqual(child.status, 0, child.stderr.toString().slice(0, 2000));
  assert.deepStrictEqual(JSON.parse(child.stdout.toString()),
    [['KivoFileSystem', 'RwMode'], 'ro', true]);
});
