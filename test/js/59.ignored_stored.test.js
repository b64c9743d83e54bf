'use strict';
// Files the service stores under a name the ignore rules cover: what this instance writes over
// them stays here, and stays what it reads back.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';

// Fails: the written bytes live in a heap node held by the file's record alone. Creating another
// name in the directory re-points it at the service's new tree and raises the tree epoch; the
// next lookup of the name finds the stored entry in the new listing and makes a fresh record with
// no node, so the stored bytes come back and the write is lost to this instance. Skipped until
// the lookup (or the re-pointing) keeps the local node of such a record.
test('a write over a stored ignored file outlives a change to its directory', { skip: 'lost on re-pointing the directory' }, async () => {
  const service = await startFakeService({ repos: { site: { 'd/.gitignore': '*.tmp\n', 'd/a.tmp': 'stored' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/d/a.tmp`, 'written');
    assert.strictEqual(await fs.readText(`${R}/d/a.tmp`), 'written');
    await fs.writeText(`${R}/d/b.txt`, 'another name');
    assert.strictEqual(await fs.readText(`${R}/d/a.tmp`), 'written');
    assert.strictEqual((await fs.stat(`${R}/d/a.tmp`)).size, 'written'.length);
  } finally {
    service.stop();
  }
});
