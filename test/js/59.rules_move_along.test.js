'use strict';
// A directory's own ignore files move with it: when a directory moves, the names below it are
// judged at their new paths by the rules read for it and the directories below it at their old
// names, and the directories above the new name keep their own. What those rules cover stays
// here, before the move and after it, and names made there later are judged alike.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');
const { settled } = require('../../testing/settled');

const R = '/acme/site';

const read = (fs, rel) => fs.readText(`${R}/${rel}`).catch((e) => `error: ${e.message}`);
const gone = (rel) => `error: path not found: ${R}/${rel}`;

// An instance on the change `fs` writes into.
async function freshOf(service, fs) {
  const { changeId } = await fs.currentChange('site');
  return new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
}

// [case, seed, stored directories listed and then removed, names written before the move, the
// move, names written after it (at the new name), the names at the new name that the service
// holds then (the others stay here)]
const MOVED_WITH_RULES = [
  ['a rule of its own', { 'a/.gitignore': '*.log\n', 'a/k.c': 'k' },
    [], ['a/x.log'], ['a', 'b'], ['b/y.log'], []],
  ['a directory-only rule of its own', { 'a/.gitignore': 'build/\n', 'a/k.c': 'k' },
    [], ['a/build/o'], ['a', 'b'], ['b/build/p'], []],
  ['a rule of a directory below it', { 'a/s/.gitignore': '*.log\n', 'a/s/k.c': 'k' },
    [], ['a/s/x.log', 'a/t.log'], ['a', 'z'], ['z/s/y.log'], ['z/t.log']],
  ['a rule of a directory two levels below it', { 'a/b/c/.gitignore': '*.log\n', 'a/b/c/k.c': 'k' },
    [], ['a/b/c/x.log', 'a/b/t.log'], ['a', 'z'], ['z/b/c/y.log'], ['z/b/t.log']],
  ['a negation of its own', { 'a/.gitignore': '*.env\n!public.env\n', 'a/k.c': 'k' },
    [], ['a/x.env', 'a/public.env'], ['a', 'b'], ['b/y.env'], ['b/public.env']],
  ['its own rule, from an ignored name', { '.gitignore': 'ign/\n', 'ign/.gitignore': '*.log\n', 'ign/k.c': 'k' },
    [], ['ign/x.log', 'ign/n.c'], ['ign', 'b'], ['b/y.log'], ['b/n.c']],
  // The rules read for a directory removed from the new name were its own, and went with it.
  ['a rule of its own, where another rules file was read', {
    'a/.gitignore': '*.log\n', 'a/k.c': 'k', 'b/.gitignore': '*.tmp\n', 'b/k.c': 'k',
  }, ['b'], ['a/x.log', 'a/n.tmp'], ['a', 'b'], ['b/y.log', 'b/m.tmp'], ['b/n.tmp', 'b/m.tmp']],
];

for (const [what, seed, removed, before, [from, to], after, sent] of MOVED_WITH_RULES) {
  test(`a directory moved with ${what} keeps here what that rule covers`, async (t) => {
    const service = await startFakeService({ repos: { site: seed } });
    t.after(() => service.stop());
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    for (const dir of removed) {
      await fs.readdir(`${R}/${dir}`);
      await fs.rm(`${R}/${dir}`, true);
    }
    for (const name of before) await fs.writeText(`${R}/${name}`, `SECRET ${name}`);
    await fs.mv(`${R}/${from}`, `${R}/${to}`);
    const names = before.map((name) => ({ at: to + name.slice(from.length), text: `SECRET ${name}` }));
    for (const name of after) {
      await fs.writeText(`${R}/${name}`, `SECRET ${name}`);
      names.push({ at: name, text: `SECRET ${name}` });
    }
    await settled(fs, 'site');
    const fresh = await freshOf(service, fs);
    for (const { at, text } of names) {
      assert.strictEqual(await read(fs, at), text, at);
      assert.strictEqual(await read(fresh, at), sent.includes(at) ? text : gone(at), at);
    }
    // What the service stored below the directory moved along.
    const kept = Object.keys(seed).find((p) => p.endsWith('k.c'));
    assert.strictEqual(await read(fresh, to + kept.slice(from.length)), 'k');
  });
}

// The rules known at a name were those of the directory that moved away from it: a directory
// moved there afterwards, with no rules of its own, is judged by none of them.
test('a directory moved to where another left with its rules is not judged by them', async (t) => {
  const service = await startFakeService({
    repos: { site: { 'a/.gitignore': '*.log\n', 'a/k.c': 'k', 'c/k.c': 'k' } },
  });
  t.after(() => service.stop());
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await fs.readdir(`${R}/a`);
  await fs.readdir(`${R}/c`);
  await fs.mv(`${R}/a`, `${R}/b`);
  await fs.mv(`${R}/c`, `${R}/a`);
  for (const name of ['a/y.log', 'b/y.log']) await fs.writeText(`${R}/${name}`, `SECRET ${name}`);
  await settled(fs, 'site');
  const fresh = await freshOf(service, fs);
  assert.strictEqual(await read(fresh, 'a/y.log'), 'SECRET a/y.log');
  assert.strictEqual(await read(fresh, 'b/y.log'), gone('b/y.log'));
  assert.strictEqual(await read(fs, 'b/y.log'), 'SECRET b/y.log');
  assert.strictEqual(await read(fresh, 'a/k.c'), 'k');
});
