'use strict';
// Calls that give up while the service still holds their request, which it applies later (the
// fake's scripted delay applies a request once its delay is over, whoever still waits for it):
// each is followed by an acknowledged call on the same name, which must land. What landed is read
// from a fresh instance on the same change, once the first has sent a last create (a snapshot
// of the change, late effects included).
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, siteFs, boundedSiteFs, control: post } = require('./helpers/service');

const STALL_MS = 2000;
const LIMIT_MS = 3000;
const HELD_MS = 8000;
// Every attempt of a held call has been applied (or refused) by then.
const ALL_APPLIED_MS = HELD_MS + STALL_MS + LIMIT_MS + 2000;

let service;
const files = {
  'r1.txt': 'r1', 'r2.txt': 'r2', 'm1.sh': 'm1', 'm2.sh': 'm2', 'a1.txt': 'a1', 'u1.txt': 'u1',
  'u2.txt': 'u2',
};
withService({ repos: { site: files } }, (started) => {
  service = started;
});

const control = (what, body) => post(service, what, body);

// An instance whose calls have the short bounds.
const boundedFs = () => boundedSiteFs(service, STALL_MS, LIMIT_MS);

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// The call `held()` gives up while the service holds every ApplyOps it sends; later ones are
// not held.
async function givenUp(held) {
  await control('script', { method: 'ApplyOps', action: 'delay', delay_ms: HELD_MS, count: 6 });
  try {
    await assert.rejects(held(), (error) => {
      assert.match(error.message, /may still take effect/);
      return true;
    });
  } finally {
    await control('clear_scripts');
  }
}

// What `fs` shows at `paths`: content and mode, or null for a name that is not there.
async function viewOf(fs, paths) {
  const found = {};
  for (const path of paths) {
    const at = `${R}/${path}`;
    found[path] = (await fs.exists(at))
      ? { text: await fs.readText(at), mode: (await fs.stat(at)).mode & 0o777 }
      : null;
  }
  return found;
}

// What a fresh instance on `changeId` finds at `paths`, once `done` holds of it or 60 s have
// passed.
async function landed(changeId, paths, done) {
  let found;
  for (const until = Date.now() + 60_000; Date.now() < until; await sleep(500)) {
    found = await viewOf(siteFs(service, { repos: [{ name: 'site', changeId }] }), paths);
    if (done(found)) break;
  }
  return found;
}

// Each case: the call that gives up, whether the next call waits for the late application or
// goes out while the service still holds the request, the next call, and what must have landed.
const cases = [
  { name: 'rm, then a write of the name', late: true,
    first: (fs) => fs.rm(`${R}/r1.txt`), next: (fs) => fs.writeText(`${R}/r1.txt`, 'again'),
    want: { 'r1.txt': { text: 'again', mode: 0o644 } } },
  { name: 'rm, and a write of the name while the service holds it', late: false,
    first: (fs) => fs.rm(`${R}/r2.txt`), next: (fs) => fs.writeText(`${R}/r2.txt`, 'again'),
    want: { 'r2.txt': { text: 'again', mode: 0o644 } } },
  { name: 'chmod 755, then chmod 644', late: true,
    first: (fs) => fs.chmod(`${R}/m1.sh`, 0o755), next: (fs) => fs.chmod(`${R}/m1.sh`, 0o644),
    want: { 'm1.sh': { text: 'm1', mode: 0o644 } } },
  { name: 'chmod 755, and chmod 644 while the service holds it', late: false,
    first: (fs) => fs.chmod(`${R}/m2.sh`, 0o755), next: (fs) => fs.chmod(`${R}/m2.sh`, 0o644),
    want: { 'm2.sh': { text: 'm2', mode: 0o644 } } },
  { name: 'create, then a write of the name', late: true,
    first: (fs) => fs.writeText(`${R}/n1.txt`, 'first'), next: (fs) => fs.writeText(`${R}/n1.txt`, 'second'),
    want: { 'n1.txt': { text: 'second', mode: 0o644 } } },
  { name: 'mv, then a write of the old name', late: true,
    first: (fs) => fs.mv(`${R}/a1.txt`, `${R}/b1.txt`), next: (fs) => fs.writeText(`${R}/a1.txt`, 'again'),
    want: { 'a1.txt': { text: 'again', mode: 0o644 }, 'b1.txt': { text: 'a1', mode: 0o644 } } },
];

for (const [i, c] of cases.entries()) {
  test(`a call given up and applied later: ${c.name}; the next call lands`, { timeout: 120_000 }, async () => {
    const fs = boundedFs();
    // The instance's own change, made by a first mutation before anything is held.
    await fs.writeText(`${R}/start${i}.txt`, 'x');
    const { changeId } = await fs.currentChange('site');
    await givenUp(() => c.first(fs));
    if (c.late) await sleep(ALL_APPLIED_MS);
    await c.next(fs);
    if (!c.late) await sleep(ALL_APPLIED_MS);
    // A last call after every late application, which snapshots the change.
    await fs.writeText(`${R}/end${i}.txt`, 'x');
    const paths = Object.keys(c.want);
    const found = await landed(changeId, paths,
      (now) => paths.every((p) => JSON.stringify(now[p]) === JSON.stringify(c.want[p])));
    assert.deepStrictEqual(found, c.want);
    // The instance that gave up sees what the service holds.
    assert.deepStrictEqual(await viewOf(fs, paths), c.want);
  });
}

// A change the service applied whose snapshot gave up: the call fails saying it may still take
// effect. A removal or move is taken back, and here the taking back fails too (the ApplyOps after
// the first are refused): the instance keeps the name, the service has it no more. A file or link
// made stays made while the instance says the name is absent. A write of the name after it lands.
const takeBackRefused = [
  { method: 'ApplyOps', action: 'delay', delay_ms: 0, count: 1 },
  { method: 'ApplyOps', action: 'fail', code: 13, count: 20 },
];
const recorded = [
  { name: 'rm', first: (fs) => fs.rm(`${R}/u1.txt`), file: 'u1.txt', scripts: takeBackRefused },
  { name: 'mv', first: (fs) => fs.mv(`${R}/u2.txt`, `${R}/v2.txt`), file: 'u2.txt', scripts: takeBackRefused },
  { name: 'a new file', first: (fs) => fs.writeText(`${R}/made1.txt`, 'first'), file: 'made1.txt', scripts: [] },
  { name: 'a link', first: (fs) => fs.symlink('r1.txt', `${R}/made2.txt`), file: 'made2.txt', scripts: [] },
];
for (const c of recorded) {
  test(`${c.name} whose snapshot gives up; a write of the name lands`, { timeout: 120_000 }, async () => {
    const fs = boundedFs();
    await fs.writeText(`${R}/start-${c.file}`, 'x');
    const { changeId } = await fs.currentChange('site');
    for (const script of c.scripts) await control('script', script);
    await control('script', { method: 'SnapshotChange', action: 'delay', delay_ms: HELD_MS, count: 6 });
    try {
      await assert.rejects(c.first(fs), /may still take effect/);
    } finally {
      await control('clear_scripts');
    }
    await fs.writeText(`${R}/${c.file}`, 'again');
    await fs.writeText(`${R}/end-${c.file}`, 'x');
    const want = { [c.file]: { text: 'again', mode: 0o644 } };
    const found = await landed(changeId, [c.file], (now) => JSON.stringify(now) === JSON.stringify(want));
    assert.deepStrictEqual(found, want);
    assert.deepStrictEqual(await viewOf(fs, [c.file]), want);
  });
}
