// The package's ES module entry: named exports through its exports map, the very objects that
// require gives (one native module behind both).
import test from 'node:test';
import assert from 'node:assert';
import { createRequire } from 'node:module';
import * as kivo from 'kivo-fs';
import { KivoFileSystem, RwMode } from 'kivo-fs';

test('import names KivoFileSystem and RwMode, the objects require gives', () => {
  assert.deepStrictEqual(Object.keys(kivo).sort(), ['KivoFileSystem', 'RwMode']);
  const required = createRequire(import.meta.url)('kivo-fs');
  assert.strictEqual(KivoFileSystem, required.KivoFileSystem);
  assert.strictEqual(RwMode, required.RwMode);
  assert.strictEqual(typeof KivoFileSystem, 'function');
  assert.strictEqual(RwMode.Rw, 'rw');
});
