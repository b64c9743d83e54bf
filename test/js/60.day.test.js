'use strict';
// A whole day's work, as a user would run it: mount, walk the tree, edit files, rename, copy a
// directory, remove a tree, start a new change from the edits, move the bookmark to it, and read
// everything back through a second instance that mounts the bookmark.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/app';

async function walk(fs, dir, out = {}) {
  for (const e of await fs.readdirWithFileTypes(dir)) {
    const p = `${dir}/${e.name}`;
    if (e.isDirectory) await walk(fs, p, out);
    else if (e.isSymbolicLink) out[p.slice(R.length + 1)] = { link: await fs.readlink(p) };
    else out[p.slice(R.length + 1)] = await fs.readText(p);
  }
  return out;
}

test('a day of edits reaches the service and reads back through a second instance', async (t) => {
  const service = await startFakeService({
    repos: {
      app: {
        'README.md': '# app\n', 'src/main.js': 'main();\n', 'src/util/fmt.js': 'fmt\n',
        'old/a.txt': 'a', 'old/deep/b.txt': 'b', 'templates/page.html': '<p>', 'templates/l': { symlink: 'page.html' },
      },
    },
  });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'app' }] }));

  const start = await walk(fs, R);
  assert.deepStrictEqual(start, {
    'README.md': '# app\n', 'src/main.js': 'main();\n', 'src/util/fmt.js': 'fmt\n', 'old/a.txt': 'a',
    'old/deep/b.txt': 'b', 'templates/page.html': '<p>', 'templates/l': { link: 'page.html' },
  });
  const base = await fs.currentChange('app');

  await fs.writeText(`${R}/README.md`, '# app\n\nNow with docs.\n');
  await fs.appendText(`${R}/src/main.js`, 'more();\n');
  await fs.writeBytes(`${R}/src/util/data.bin`, Buffer.from([1, 2, 3]));
  await fs.writeText(`${R}/docs/guide/intro.md`, 'intro');
  await fs.mv(`${R}/src/util/fmt.js`, `${R}/src/util/format.js`);
  await fs.cp(`${R}/templates`, `${R}/templates-v2`, true);
  await fs.writeText(`${R}/templates-v2/page.html`, '<p>v2');
  await fs.rm(`${R}/old`, true);
  await fs.symlink('../README.md', `${R}/docs/readme`);

  // The edits so far are flushed into the change they were made in before the new one starts.
  const edited = (await fs.currentChange('app')).changeId;
  assert.notStrictEqual(edited, base.changeId, 'the first stored edit forked a change');
  const next = await fs.newChange('app', undefined, edited);
  assert.notStrictEqual(next.changeOid, edited);
  await fs.moveBookmark('app', 'main', edited);

  const want = {
    'README.md': '# app\n\nNow with docs.\n', 'src/main.js': 'main();\nmore();\n', 'src/util/format.js': 'fmt\n',
    'src/util/data.bin': '\u0001\u0002\u0003', 'docs/guide/intro.md': 'intro', 'docs/readme': { link: '../README.md' },
    'templates/page.html': '<p>', 'templates/l': { link: 'page.html' },
    'templates-v2/page.html': '<p>v2', 'templates-v2/l': { link: 'page.html' },
  };
  assert.deepStrictEqual(await walk(fs, R), want, 'the new change starts from the edits');
  const second = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'app', bookmark: 'main' }] }));
  assert.deepStrictEqual(await walk(second, R), want);
  assert.strictEqual((await second.currentChange('app')).changeId, edited);
  assert.strictEqual(await second.readText(`${R}/docs/readme`), '# app\n\nNow with docs.\n');
});
