'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const modulePath = path.join(__dirname, '..', '..', 'build', 'kivo.node');

test('the module loads through index.js', () => {
  const kivo = require('../..');
  assert.strictEqual(typeof kivo, 'object');
});

test('the module exports only the Node-API entry points', () => {
  const out = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  const names = out
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((cols) => cols.length === 3)
    .map((cols) => cols[2])
    .sort();
  assert.deepStrictEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('the module does not depend on shared gRPC, OpenSSL, c-ares or zlib', () => {
  const out = execFileSync('readelf', ['-d', modulePath], { encoding: 'utf8' });
  const needed = [...out.matchAll(/\(NEEDED\).*\[(.*)\]/g)].map((m) => m[1]);
  for (const lib of needed) {
    assert.doesNotMatch(lib, /^lib(grpc|gpr|upb|address_sorting|cares|ssl|crypto|z)\b/, lib);
  }
});
