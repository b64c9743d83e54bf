'use strict';
// A conflicted file written, appended to and moved: afterwards every reader (the writer before and
// after its writes are sent, and a fresh instance on the same change) sees one content, the
// rendered text plus what was appended, or what was written.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');
const { settled } = require('../../testing/settled');

let service;
const R = '/acme/site';
const SIDES = { adds: ['a\nours\n', 'a\ntheirs\n'], removes: ['a\nbase\n'] };

test.before(async () => {
  const conflicts = {};
  for (const name of ['written.txt', 'appended.txt', 'moved.txt']) conflicts[name] = SIDES;
  service = await startFakeService({
    fixture: {
      repos: [{
        org: 'acme', name: 'site', default_bookmark: 'main',
        changes: [
          { label: 'base', files: { 'written.txt': 'a\nbase\n', 'appended.txt': 'a\nbase\n', 'moved.txt': 'a\nbase\n' } },
          { label: 'work', parent: 'base', conflicts },
        ],
        bookmarks: { main: 'work' },
      }],
    },
  });
});
test.after(() => service.stop());

// An instance on `changeId`, or on the bookmark "main": the conflicts of a change are known once
// it is switched to.
async function instance(changeId) {
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fs.editChange('site', changeId ? undefined : 'main', changeId);
  return fs;
}

test('a written, an appended and a moved conflicted file read the same everywhere', async () => {
  const fs = await instance();
  const rendered = await fs.readText(`${R}/written.txt`);
  assert.match(rendered, /^a\n<<<<<<< conflict 1 of 1\n/);
  // The same terms render the same text; appended.txt is not read before its append.

  await fs.writeText(`${R}/written.txt`, 'resolved\n');
  await fs.appendText(`${R}/appended.txt`, 'more\n');
  await fs.mv(`${R}/moved.txt`, `${R}/moved-to.txt`);
  const expected = {
    'written.txt': 'resolved\n', 'appended.txt': `${rendered}more\n`, 'moved-to.txt': rendered,
  };
  const check = async (reader, when) => {
    for (const [name, content] of Object.entries(expected)) {
      assert.strictEqual(await reader.readText(`${R}/${name}`), content, `${name}, ${when}`);
      assert.strictEqual((await reader.stat(`${R}/${name}`)).size, Buffer.byteLength(content), `${name}, ${when}`);
    }
    assert.strictEqual(await reader.exists(`${R}/moved.txt`), false, when);
  };
  await check(fs, 'the writer, before the flush');
  await settled(fs, 'site');
  await check(fs, 'the writer, after the flush');
  await check(await instance((await fs.currentChange('site')).changeId), 'a fresh instance');
});
