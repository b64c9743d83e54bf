'use strict';
// A directory moved while reads go on below its old name, through a directory that only this
// instance holds (made under an ignored name): the old name must be gone once the move returns.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';

// A read of x/l1/l2/q.tmp/in.txt racing the move once bound the old name to the local part of the
// directory (an empty x/l1 or x/l1m left behind, and the move back refused with "path is a
// directory"), or the new name to the local part alone (its stored entries unreachable).
test('reads below an ignored local directory racing moves of its ancestor leave no old name behind', async () => {
  const service = await startFakeService({ repos: { site: { 'x/l1/l2/f2.txt': 'f2', 'x/l1/l2/l3/f3.txt': 'f3' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/x/l1/l2/.gitignore`, '*.tmp\n');
    await fs.mkdir(`${R}/x/l1/l2/q.tmp`);
    await fs.writeText(`${R}/x/l1/l2/q.tmp/in.txt`, 'in');
    let stop = false;
    const readers = Array.from({ length: 12 }, async (_, r) => {
      for (let i = 0; !stop; i++) {
        const top = (i + r) % 2 ? 'l1' : 'l1m';
        const p = `${R}/x/${top}/l2/q.tmp/in.txt`;
        await Promise.allSettled([fs.readText(p), fs.exists(p), fs.readdir(`${R}/x/${top}/l2`)]);
      }
    });
    try {
      for (let k = 0; k < 20; k++) {
        const [from, to] = k % 2 ? ['l1m', 'l1'] : ['l1', 'l1m'];
        await fs.mv(`${R}/x/${from}`, `${R}/x/${to}`);
        assert.deepStrictEqual(await fs.readdir(`${R}/x`), [to], `after move ${k}`);
        assert.strictEqual(await fs.readText(`${R}/x/${to}/l2/q.tmp/in.txt`), 'in');
        assert.strictEqual(await fs.readText(`${R}/x/${to}/l2/f2.txt`), 'f2', `after move ${k}`);
      }
    } finally {
      stop = true;
      await Promise.all(readers);
    }
  } finally {
    service.stop();
  }
});
