'use strict';
// Files the service stores under a name the ignore rules cover: what this instance writes over
// them stays here, and stays what it reads back, whatever else changes meanwhile: the directory
// or the root re-pointed at the service's new trees, or the record pushed out of the ones kept
// after their last handle.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';
// More names than the inode table keeps after their last handle (256).
const MANY = 300;

function seed() {
  const files = { 'd/.gitignore': '*.tmp\n', 'd/a.tmp': 'stored', 'e/x.txt': 'x' };
  for (let i = 0; i < MANY; i++) files[`many/f${i}`] = `m${i}`;
  return files;
}

// How the stored file is changed here, and what it then holds.
const CHANGES = [
  { how: 'overwritten', change: (fs) => fs.writeText(`${R}/d/a.tmp`, 'written'), text: 'written' },
  { how: 'appended to', change: (fs) => fs.appendText(`${R}/d/a.tmp`, '+more'), text: 'stored+more' },
];

// What happens next; `at` is where the changed content is then, `gone` names that must be gone.
const AFTER = [
  { what: 'another name made in its directory', at: 'd/a.tmp', run: (fs) => fs.writeText(`${R}/d/b.txt`, 'b') },
  { what: 'a name made elsewhere in the repository', at: 'd/a.tmp', run: (fs) => fs.writeText(`${R}/e/y.txt`, 'y') },
  {
    what: 'many other names read',
    at: 'd/a.tmp',
    run: async (fs) => {
      for (let i = 0; i < MANY; i++) assert.strictEqual(await fs.readText(`${R}/many/f${i}`), `m${i}`);
    },
  },
  {
    what: 'a rename to another ignored name, then a change in its directory',
    at: 'd/c.tmp',
    gone: ['d/a.tmp'],
    run: async (fs) => {
      await fs.mv(`${R}/d/a.tmp`, `${R}/d/c.tmp`);
      await fs.writeText(`${R}/d/b.txt`, 'b');
    },
  },
  {
    // The new name is no longer ignored: the content written here is what the service gets there.
    what: 'a rename to a name the rules do not cover, then a change in its directory',
    at: 'd/a.txt',
    gone: ['d/a.tmp'],
    stored: true,
    run: async (fs) => {
      await fs.mv(`${R}/d/a.tmp`, `${R}/d/a.txt`);
      await fs.writeText(`${R}/d/b.txt`, 'b');
    },
  },
  {
    // The unlink takes the name from the service too: it does not come back with the stored bytes.
    what: 'an unlink, then a change in its directory',
    gone: ['d/a.tmp'],
    run: async (fs) => {
      await fs.rm(`${R}/d/a.tmp`);
      await fs.writeText(`${R}/d/b.txt`, 'b');
    },
  },
];

// What another instance reads at `rel` in the writer's change once the writer's flush reached the
// service (polled: the flush runs in the background).
async function storedText(service, fs, rel, want) {
  const { changeId } = await fs.currentChange('site');
  let text;
  for (const end = Date.now() + 300_000; Date.now() < end; await new Promise((r) => setTimeout(r, 200))) {
    const other = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    text = await other.readText(`${R}/${rel}`);
    if (text === want) break;
  }
  return text;
}

for (const c of CHANGES) {
  for (const a of AFTER) {
    test(`a stored ignored file ${c.how} keeps its content here after ${a.what}`, async () => {
      const service = await startFakeService({ repos: { site: seed() } });
      try {
        const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
        await c.change(fs);
        assert.strictEqual(await fs.readText(`${R}/d/a.tmp`), c.text);
        await a.run(fs);
        // Twice: the second read finds whatever record the first one made or kept.
        for (let round = 0; round < 2; round++) {
          if (a.at) {
            assert.strictEqual(await fs.readText(`${R}/${a.at}`), c.text);
            assert.strictEqual((await fs.stat(`${R}/${a.at}`)).size, c.text.length);
          }
          const listed = await fs.readdir(`${R}/d`);
          if (a.at) assert.strictEqual(listed.filter((n) => n === a.at.slice(2)).length, 1, `${listed}`);
          for (const g of a.gone || []) {
            assert.ok(!listed.includes(g.slice(2)), `${g} listed: ${listed}`);
            assert.strictEqual(await fs.exists(`${R}/${g}`), false, g);
            await assert.rejects(fs.readText(`${R}/${g}`), /not found/);
          }
        }
        if (a.stored) assert.strictEqual(await storedText(service, fs, a.at, c.text), c.text);
      } finally {
        service.stop();
      }
    });
  }
}

test('a stored ignored file changed here, made executable and renamed to a name the rules do not cover, is stored executable', async () => {
  const service = await startFakeService({ repos: { site: seed() } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.writeText(`${R}/d/a.tmp`, 'written');
    await fs.chmod(`${R}/d/a.tmp`, 0o755);
    await fs.mv(`${R}/d/a.tmp`, `${R}/d/run.sh`);
    assert.strictEqual(await storedText(service, fs, 'd/run.sh', 'written'), 'written');
    const { changeId } = await fs.currentChange('site');
    const other = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    assert.strictEqual((await other.stat(`${R}/d/run.sh`)).mode & 0o777, 0o755);
    assert.strictEqual((await fs.stat(`${R}/d/run.sh`)).mode & 0o777, 0o755);
  } finally {
    service.stop();
  }
});

// A stored file whose writes were not all sent yet, in a directory moved where the rules cover
// it: its writes reach the service before the move, as a moved file's do, and what is written
// at the covered name afterwards stays here, as for every stored ignored file.
test('a file with buffered writes moved along under an ignored name keeps later writes here', async () => {
  const { settled } = require('../../testing/settled');
  const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 'x.txt': 'x' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    for (const [later, text] of [['writeText', 'later'], ['appendText', 'ab+']]) {
      const d = `${R}/d-${later}`;
      await fs.writeText(`${d}/f`, 'a');
      await fs.appendText(`${d}/f`, 'b');
      await fs.mv(d, `${d}.tmp`);
      await fs[later](`${d}.tmp/f`, later === 'writeText' ? 'later' : '+');
      await settled(fs, 'site');
      const { changeId } = await fs.currentChange('site');
      const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
      assert.strictEqual(await fs.readText(`${d}.tmp/f`), text, later);
      assert.strictEqual(await fresh.readText(`${d}.tmp/f`), 'ab', later);
    }
  } finally {
    service.stop();
  }
});

test('a stored file moved under an ignored name stays stored as it was at the move; a copy there stays here', async () => {
  const { settled } = require('../../testing/settled');
  const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 'a.txt': 'A', 'b.txt': 'B' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.mv(`${R}/a.txt`, `${R}/a.tmp`);
    await fs.writeText(`${R}/a.tmp`, 'written after the move');
    await fs.cp(`${R}/b.txt`, `${R}/b.tmp`);
    await settled(fs, 'site');
    const { changeId } = await fs.currentChange('site');
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
    assert.strictEqual(await fs.readText(`${R}/a.tmp`), 'written after the move');
    assert.strictEqual(await fresh.readText(`${R}/a.tmp`), 'A');
    assert.deepStrictEqual(await fresh.readdir(R), ['.gitignore', 'a.tmp', 'b.txt']);
    assert.strictEqual(await fs.readText(`${R}/b.tmp`), 'B');
  } finally {
    service.stop();
  }
});
