'use strict';
// Names under ignore rules replaced by other names: a stored name moved onto a file or link that
// only this instance holds takes its place for good, and a link made over a stored ignored name
// while other calls remove, move or replace that name gives each call an answer some order gives.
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

// A link made over a stored ignored name, racing another call on that name. In either order both
// calls find a name to act on, so both succeed; the name then holds a link or is gone.
// [racer, what the name may show after]
const RACERS = [
  ['rm', (fs) => fs.rm(`${R}/a.tmp`), ['target', `path not found: ${R}/a.tmp`]],
  ['mv', (fs) => fs.mv(`${R}/a.tmp`, `${R}/b.txt`), ['target', `path not found: ${R}/a.tmp`]],
  ['another link', (fs) => fs.symlink('other', `${R}/a.tmp`), ['target', 'other']],
];

for (const [what, race, after] of RACERS) {
  test(`a link made over a stored ignored name racing ${what} of the name: both succeed`, async () => {
    for (let round = 0; round < 12; round++) {
      const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 'a.tmp': 'stored' } } });
      try {
        const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
        const results = await Promise.allSettled([fs.symlink('target', `${R}/a.tmp`), race(fs)]);
        assert.deepStrictEqual(results.map((r) => r.reason && r.reason.message), [undefined, undefined], `round ${round}`);
        const link = await fs.readlink(`${R}/a.tmp`).catch((e) => e.message);
        assert.ok(after.includes(link), `round ${round}: ${link}`);
      } finally {
        service.stop();
      }
    }
  });
}
