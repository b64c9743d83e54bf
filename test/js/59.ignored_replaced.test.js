'use strict';
// Names under ignore rules replaced by other names: a stored name moved onto a file or link that
// only this instance holds takes its place for good.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';

// [what the local entry under the covered name is, how it is made]
const LOCAL = [
  ['file', (fs) => fs.writeText(`${R}/d/x.tmp`, 'local')],
  ['link', (fs) => fs.symlink('k', `${R}/d/x.tmp`)],
];

for (const [what, make] of LOCAL) {
  test(`a stored name moved onto a local ${what} under an ignored name leaves nothing of it`, async (t) => {
    const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 'd/k': 'k', g: 'G' } } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await make(fs);
    await fs.mv(`${R}/g`, `${R}/d/x.tmp`);
    assert.strictEqual(await fs.readText(`${R}/d/x.tmp`), 'G');
    await fs.mv(`${R}/d/x.tmp`, `${R}/a`);
    assert.deepStrictEqual(await fs.readdir(`${R}/d`), ['k']);
    assert.strictEqual(await fs.readText(`${R}/a`), 'G');
    await fs.rm(`${R}/a`);
    assert.strictEqual(await fs.exists(`${R}/a`), false);
    assert.deepStrictEqual((await fs.readdir(R)).sort(), ['.gitignore', 'd']);
  });
}
