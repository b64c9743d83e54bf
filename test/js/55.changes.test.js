'use strict';
// currentChange, listChanges, newChange, editChange, listBookmarks, createBookmark, moveBookmark.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;
let ro;
let original;
const CHANGE = /^[k-z]{32}$/;

withService({ repos: { site: { 'a.txt': 'a' } } }, async (started) => {
  service = started;
  fs = siteFs(service);
  ro = siteFs(service, { mode: 'ro' });
  original = await fs.currentChange('site');
});

test('currentChange of an untouched repository loads it and names its change and commit', async () => {
  assert.deepStrictEqual(Object.keys(original), ['changeId', 'commitOid']);
  assert.match(original.changeId, CHANGE);
  assert.match(original.commitOid, /^[0-9a-f]{40}$/);
  assert.deepStrictEqual(await ro.currentChange('site'), original);
  await assert.rejects(fs.currentChange('acme/site'), {
    message: "repo 'acme/acme/site' not found", code: 'GenericFailure',
  });
  assert.throws(() => fs.currentChange(), { code: 'StringExpected' });
});

test('listChanges: the limit is checked, truncated, and 0 means all', async () => {
  const all = await fs.listChanges('site', 0);
  assert.ok(all.length >= 1);
  assert.deepStrictEqual(all[0], original);
  assert.deepStrictEqual(await fs.listChanges('site', 0.5), all);
  assert.deepStrictEqual(await fs.listChanges('site'), all.slice(0, 50));
  assert.deepStrictEqual(await fs.listChanges('site', null), all.slice(0, 50));
  assert.deepStrictEqual(await fs.listChanges('site', 1.9), all.slice(0, 1));
  for (const [limit, shown] of [[-1, '-1'], [NaN, 'NaN'], [Infinity, 'inf']]) {
    await assert.rejects(fs.listChanges('site', limit), {
      message: `limit must be a non-negative finite number, got ${shown}`, code: 'InvalidArg',
    });
  }
  assert.throws(() => fs.listChanges('site', '2'), { code: 'NumberExpected' });
});

test('newChange and editChange check the revision before anything else', async () => {
  const neither = { message: 'specify either bookmark or changeId', code: 'GenericFailure' };
  await assert.rejects(fs.newChange('site'), neither);
  await assert.rejects(fs.editChange('site', null, null), neither);
  await assert.rejects(fs.newChange('site', 'main', original.changeId), {
    message: 'bookmark and change_id are mutually exclusive: newChange takes a bookmark or a changeId, not both',
    code: 'InvalidArg',
  });
  for (const bad of ['k'.repeat(31), 'k'.repeat(33), 'K'.repeat(32), 'j'.repeat(32)]) {
    await assert.rejects(fs.editChange('site', undefined, bad), (e) => {
      assert.strictEqual(e.code, 'InvalidArg');
      assert.ok(e.message.startsWith(`invalid reverse-hex change ID '${bad}': `), e.message);
      assert.ok(e.message.endsWith('; changeId takes 32 letters from k to z'), e.message);
      return true;
    });
  }
  assert.deepStrictEqual(await fs.currentChange('site'), original);
});

test('newChange follows a new change; editChange goes back, keeping pending writes where they were made', async () => {
  const { changeOid } = await fs.newChange('site', 'main');
  assert.match(changeOid, CHANGE);
  assert.notStrictEqual(changeOid, original.changeId);
  assert.strictEqual((await fs.currentChange('site')).changeId, changeOid);
  assert.strictEqual(await fs.readText(`${R}/a.txt`), 'a');

  await fs.writeText(`${R}/only-new.txt`, 'new');  // buffered, not flushed yet
  assert.deepStrictEqual(await fs.editChange('site', undefined, original.changeId), { changeOid: original.changeId });
  assert.strictEqual(await fs.exists(`${R}/only-new.txt`), false);
  assert.deepStrictEqual(await fs.editChange('site', null, changeOid), { changeOid });
  assert.strictEqual(await fs.readText(`${R}/only-new.txt`), 'new', 'the write went into its own change');

  // A read-only instance cannot start a change, but can switch what it shows.
  await assert.rejects(ro.newChange('site', 'main'), { message: 'mount is read-only', code: 'GenericFailure' });
  assert.strictEqual(await ro.exists(`${R}/only-new.txt`), false);
  await ro.editChange('site', undefined, changeOid);
  assert.strictEqual(await ro.readText(`${R}/only-new.txt`), 'new');
});

test('a switch to the followed change, with writes buffered there, keeps them: they went into its fork', async () => {
  const switches = {
    editChange: (inst, id) => inst.editChange('site', undefined, id),
    newChange: (inst, id) => inst.newChange('site', undefined, id),
  };
  for (const [name, switchTo] of Object.entries(switches)) {
    // A new instance follows the bookmark's change until its first write forks one.
    const inst = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    const { changeId: followed } = await inst.currentChange('site');
    await inst.appendText(`${R}/a.txt`, '+buffered');
    const { changeOid } = await switchTo(inst, followed);
    assert.notStrictEqual(changeOid, followed, name);
    assert.strictEqual((await inst.currentChange('site')).changeId, changeOid, name);
    assert.strictEqual(await inst.readText(`${R}/a.txt`), 'a+buffered', name);
    const reader = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }], mode: 'ro' }));
    await reader.editChange('site', undefined, changeOid);
    assert.strictEqual(await reader.readText(`${R}/a.txt`), 'a+buffered', `${name}: stored`);
    await reader.editChange('site', undefined, followed);
    assert.strictEqual(await reader.readText(`${R}/a.txt`), 'a', `${name}: the followed change is untouched`);
  }
});

test('bookmarks: list, create at the current change, move to a change', async () => {
  assert.deepStrictEqual(await fs.listBookmarks('site'), ['main']);
  await fs.editChange('site', undefined, original.changeId);
  await fs.createBookmark('site', 'feature');
  assert.deepStrictEqual([...await fs.listBookmarks('site')].sort(), ['feature', 'main']);
  const target = await fs.newChange('site', 'main');
  await fs.moveBookmark('site', 'feature', target.changeOid);
  const viaBookmark = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', bookmark: 'feature' }] }));
  assert.strictEqual((await viaBookmark.currentChange('site')).changeId, target.changeOid);
  await assert.rejects(fs.listBookmarks('nosuch'), { message: "repo 'acme/nosuch' not found" });
});

test('moveBookmark checks the change id without calling the service; read-only refuses writes', async () => {
  const takes = 'changeId takes 32 letters from k to z';
  await assert.rejects(fs.moveBookmark('site', 'main', 'k'.repeat(31)), {
    message: `invalid reverse-hex change ID '${'k'.repeat(31)}': expected 16 bytes, got 15; ${takes}`, code: 'InvalidArg',
  });
  await assert.rejects(fs.moveBookmark('site', 'main', `${'k'.repeat(31)}j`), {
    message: `invalid reverse-hex change ID '${'k'.repeat(31)}j': invalid character: j; ${takes}`, code: 'InvalidArg',
  });
  await assert.rejects(fs.moveBookmark('site', 'main', 'K'.repeat(32)), { message: /invalid character: K; changeId takes/ });
  await assert.rejects(ro.createBookmark('site', 'never'), { message: 'mount is read-only', code: 'GenericFailure' });
  await assert.rejects(ro.moveBookmark('site', 'main', original.changeId), { message: 'mount is read-only' });
  assert.ok((await ro.listBookmarks('site')).includes('main'));
  assert.throws(() => fs.moveBookmark('site', 'main'), { code: 'StringExpected' });
});
