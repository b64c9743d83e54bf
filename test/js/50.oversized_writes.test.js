'use strict';
// A file's content goes to the service in one request, of at most 256 MiB. A write that would
// leave a stored file with more than that is refused when it is made, and the file keeps what it
// held, here and for every later reader; a resolved write is one the service can be sent.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;
const MiB = 1 << 20;

withService({ repos: { site: { 'a.txt': 'A', 'b.txt': 'B' } } }, (started) => {
  service = started;
  fs = siteFs(service);
});

function refusedFor(bytes) {
  return (e) => {
    assert.match(e.message, new RegExp(`file content of ${bytes} bytes is larger than the \\d+ bytes one request carries`));
    return true;
  };
}

// Sends what the instance buffered: a switch to the change it follows sends every buffered write
// first, and fails when one cannot be sent. Returns that change.
async function flushed() {
  const { changeId } = await fs.currentChange('site');
  await fs.editChange('site', undefined, changeId);
  return changeId;
}

test('an overwrite or an append past the limit rejects, and the stored files stay as they were', async () => {
  const overwrite = 257 * MiB;
  await assert.rejects(fs.writeBytes(`${R}/a.txt`, Buffer.alloc(overwrite, 0x61)), refusedFor(overwrite));
  // The appended bytes alone would fit; the file with them would not.
  await assert.rejects(fs.appendBytes(`${R}/b.txt`, Buffer.alloc(256 * MiB, 0x62)), refusedFor(256 * MiB + 1));

  const check = async (reader, when) => {
    assert.strictEqual(await reader.readText(`${R}/a.txt`), 'A', when);
    assert.strictEqual(await reader.readText(`${R}/b.txt`), 'B', when);
    assert.strictEqual((await reader.stat(`${R}/b.txt`)).size, 1, when);
  };
  await check(fs, 'in the writer');
  const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fresh.editChange('site', undefined, await flushed());
  await check(fresh, 'in a fresh instance');
});
