'use strict';
// A move or removal that the service applied but whose snapshot it refused: the call rejects, and
// the names stay as they were, here and on the service. A write acknowledged at such a name
// afterwards lands there, and a later snapshot does not store the move or removal after all.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');
const { settled } = require('../../testing/settled');

const R = '/acme/site';

async function control(service, what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) assert.fail(`${what}: ${res.status} ${await res.text()}`);
}

const read = (fs, rel) => fs.readText(`${R}/${rel}`).catch((e) => `error: ${e.message}`);

// [case, the name moved, its new name, the file below it written after the failed move]
const MOVES = [
  ['a directory', 'd', 'e', 'd/f'],
  ['a file', 'd/f', 'd/h', 'd/f'],
  ['a file onto another', 'd/f', 'd/g', 'd/f'],
];

for (const [what, from, to, written] of MOVES) {
  test(`${what} moved while the service refuses the snapshot stays where it was`, async (t) => {
    const service = await startFakeService({ repos: { site: { 'd/f': 'F', 'd/g': 'G' } } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/made.txt`, 'made');
    await settled(fs, 'site');
    // Not retried: the move has been applied to the change when the snapshot is refused.
    await control(service, 'script', { method: 'SnapshotChange', action: 'fail', code: 3, count: 1 });
    await assert.rejects(fs.mv(`${R}/${from}`, `${R}/${to}`), /scripted failure/);
    await control(service, 'clear_scripts', {});
    await fs.writeText(`${R}/${written}`, 'ACKED');
    await settled(fs, 'site');
    const { changeId } = await fs.currentChange('site');
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    for (const at of [fs, fresh]) {
      assert.deepStrictEqual([await read(at, written), await read(at, 'd/g'), await at.exists(`${R}/${to}`)],
        ['ACKED', 'G', to === 'd/g']);
    }
    // The move made again goes through.
    await fs.mv(`${R}/${from}`, `${R}/${to}`);
    assert.strictEqual(await read(fs, `${to}${written.slice(from.length)}`), 'ACKED');
  });
}

// [case, the path removed (recursively), the name below it written afterwards (empty: none)]
const REMOVALS = [
  ['a tree', 'd', 'd/f'],
  ['a file', 'd/f', 'd/f'],
  ['an executable file', 'd/x', 'd/x'],
  ['a link', 'd/l', ''],
];

for (const [what, removed, written] of REMOVALS) {
  test(`${what} removed while the service refuses the snapshot stays as it was`, async (t) => {
    const service = await startFakeService({ repos: { site: {
      'd/f': 'F', 'd/x': { content: 'X', executable: true }, 'd/l': { symlink: 'f' },
    } } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/made.txt`, 'made');
    await settled(fs, 'site');
    await control(service, 'script', { method: 'SnapshotChange', action: 'fail', code: 3, count: 1 });
    await assert.rejects(fs.rm(`${R}/${removed}`, true), /scripted failure/);
    await control(service, 'clear_scripts', {});
    if (written) await fs.writeText(`${R}/${written}`, 'ACKED');
    await fs.writeText(`${R}/other.txt`, 'other');
    await settled(fs, 'site');
    const { changeId } = await fs.currentChange('site');
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    for (const at of [fs, fresh]) {
      const shown = {
        f: await read(at, 'd/f'),
        x: [await read(at, 'd/x'), (await at.stat(`${R}/d/x`)).mode & 0o777],
        l: await at.readlink(`${R}/d/l`),
      };
      assert.deepStrictEqual(shown, {
        f: written === 'd/f' ? 'ACKED' : 'F',
        x: [written === 'd/x' ? 'ACKED' : 'X', 0o755],
        l: 'f',
      });
    }
  });
}
