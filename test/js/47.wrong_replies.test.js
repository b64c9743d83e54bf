'use strict';
// A service that answers wrongly: what it says is checked before an acknowledged write is taken as
// stored.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { KivoFileSystem } = require('../..');
const { R, withService, siteFs } = require('./helpers/service');

let service;
withService({ repos: { site: { '.gitignore': '*.secret\n', 'a.txt': 'old', 'c.txt': 'content', 'd.txt': 'hi' } } }, (started) => {
  service = started;
});

async function control(what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) assert.fail(`${what}: ${res.status} ${await res.text()}`);
}

// What `rel` holds on the change `changeId`, read by an instance of its own.
async function stored(changeId, rel) {
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
  return fs.readText(`${R}/${rel}`).catch((e) => `ERR ${e.message}`);
}

// Polls `probe` for up to 5 minutes (seconds on an idle machine).
async function until(what, probe) {
  for (const end = Date.now() + 300_000; Date.now() < end;) {
    if (await probe()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`${what} never happened`);
}

test('an ApplyOps reply that names another change, or applied nothing, leaves the write buffered until it is stored', async () => {
  // Replies after which the operation was not applied: ApplyOpsResponse { change_id: sixteen
  // bytes 0x11, last_op_id: 1, applied_ops_count: 1 }, and an empty one.
  for (const [i, rawHex] of [`0a120a10${'11'.repeat(16)}18012001`, ''].entries()) {
    const fs = siteFs(service);
    await fs.writeText(`${R}/b${i}.txt`, 'made first');  // the fork the later writes go to
    const { changeId } = await fs.currentChange('site');
    await control('script', { method: 'ApplyOps', action: 'raw', raw_hex: rawHex });
    await fs.writeText(`${R}/a.txt`, `new ${i}`);
    await until('the write reaching the service', async () => (await stored(changeId, 'a.txt')) === `new ${i}`);
    assert.strictEqual(await fs.readText(`${R}/a.txt`), `new ${i}`);
  }
});

function varint(n) {
  const out = [];
  for (; n >= 0x80; n = Math.floor(n / 128)) out.push((n % 128) | 0x80);
  out.push(n);
  return Buffer.from(out);
}

// A length-delimited field whose key byte is `key`.
function field(key, payload) {
  return Buffer.concat([Buffer.from([key]), varint(payload.length), Buffer.from(payload)]);
}

test('a blob whose content does not hash to its id is an error, and nothing of it is kept', async () => {
  const fs = siteFs(service);
  for (const lie of ['co', 'content and more', 'CONTENT']) {
    // BlobChunk { data: lie, eof: true }, for the reader and the prefetcher alike.
    const chunk = Buffer.concat([field(0x0a, lie), Buffer.from([0x10, 0x01])]);
    await control('script', { method: 'GetBlob', action: 'raw', raw_hex: chunk.toString('hex'), count: 100 });
    await assert.rejects(fs.readText(`${R}/c.txt`),
      { code: 'GenericFailure', message: /^blob [0-9a-f]{40} sent by the service does not hash to its id$/ });
    await control('clear_scripts', {});
  }
  assert.strictEqual(await fs.readText(`${R}/c.txt`), 'content');
});

test('a file whose tree entry says another size than its blob holds is neither read nor appended to', async () => {
  const blobId = (text) => crypto.createHash('sha1').update(`blob ${text.length}\0`).update(text).digest();
  const oid = blobId('hi');
  // ListTreeResponse { entries: [TreeEntry { name, mode: 100644, kind: BLOB, target_oid,
  // size_bytes }] }: the listing of the root, as it hashes (sizes are not hashed), but d.txt's
  // size says 100000.
  const entry = (name, id, size) => field(0x0a, Buffer.concat([field(0x0a, name), Buffer.from([0x10]), varint(100644),
    Buffer.from([0x18, 0x01]), field(0x22, field(0x0a, id)), Buffer.from([0x28]), varint(size)]));
  const listing = Buffer.concat([entry('.gitignore', blobId('*.secret\n'), 9), entry('a.txt', blobId('old'), 3),
    entry('c.txt', blobId('content'), 7), entry('d.txt', oid, 100000)]);
  await control('script', { method: 'ListTree', action: 'raw', raw_hex: listing.toString('hex') });
  const fs = siteFs(service);
  assert.strictEqual((await fs.stat(`${R}/d.txt`)).size, 100000);
  const wrong = { code: 'GenericFailure', message: `blob ${oid.toString('hex')} holds 2 bytes, its tree entry says 100000` };
  await assert.rejects(fs.readText(`${R}/d.txt`), wrong);
  await assert.rejects(fs.readBytes(`${R}/d.txt`), wrong);
  await assert.rejects(fs.appendText(`${R}/d.txt`, 'more'), wrong);
});

async function journal(method) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=${method}`);
  return (await res.json()).entries;
}

// The 16 bytes of a change id written as 32 letters from `k` (15) down to `z` (0).
function changeBytes(text) {
  const digits = 'zyxwvutsrqponmlk';
  return Buffer.from(Array.from({ length: 16 },
    (_, i) => (digits.indexOf(text[2 * i]) << 4) | digits.indexOf(text[2 * i + 1])));
}

test('a snapshot that does not hold the content flushed leaves it buffered until one does', async () => {
  const fs = siteFs(service);
  await fs.writeText(`${R}/e.txt`, 'made first');  // the fork the flush goes to
  const { changeId, commitOid } = await fs.currentChange('site');
  await control('clear_journal', {});
  // SnapshotChangeResponse { commit_oid: the commit the change stood on before the flush }.
  const reply = field(0x12, field(0x0a, Buffer.from(commitOid, 'hex')));
  await control('script', { method: 'SnapshotChange', action: 'raw', raw_hex: reply.toString('hex') });
  await fs.writeText(`${R}/a.txt`, 'written');
  await until('a snapshot holding the write', async () =>
    (await journal('SnapshotChange')).length >= 2 && (await stored(changeId, 'a.txt')) === 'written');
  assert.strictEqual(await fs.readText(`${R}/a.txt`), 'written');
  await fs.appendText(`${R}/a.txt`, ' and more');
  await until('the append reaching the service', async () =>
    (await stored(changeId, 'a.txt')) === 'written and more');
});

test('a new change that the service says is the change it was made from is refused', async () => {
  for (const [i, [what, make]] of [
    ['the first change', (fs, n) => fs.writeText(`${R}/fork${n}.txt`, 'x')],
    ['newChange', (fs) => fs.newChange('site', 'main')],
  ].entries()) {
    const fs = siteFs(service);
    const base = await fs.currentChange('site');
    // CreateChangeResponse { change: { id: the base change, current_commit_oid: its commit } }.
    const change = Buffer.concat([field(0x0a, field(0x0a, changeBytes(base.changeId))),
      field(0x12, field(0x0a, Buffer.from(base.commitOid, 'hex')))]);
    await control('script', { method: 'CreateChange', action: 'raw', raw_hex: field(0x0a, change).toString('hex') });
    await assert.rejects(make(fs, i), { code: 'GenericFailure', message: /CreateChange reply names the change .* it was made from/ }, what);
    assert.deepStrictEqual(await fs.currentChange('site'), base, what);
    assert.match(await stored(base.changeId, `fork${i}.txt`), /^ERR path not found/,
      `${what}: the base change is not written to`);
  }
});

test('an ignore file whose tree entry says another size still applies its rules', async () => {
  const blobId = (text) => crypto.createHash('sha1').update(`blob ${text.length}\0`).update(text).digest();
  const entry = (name, text, size) => field(0x0a, Buffer.concat([field(0x0a, name), Buffer.from([0x10]),
    varint(100644), Buffer.from([0x18, 0x01]), field(0x22, field(0x0a, blobId(text))), Buffer.from([0x28]),
    varint(size)]));
  // The root's listing as it hashes, but .gitignore's size says 1.
  const listing = Buffer.concat([entry('.gitignore', '*.secret\n', 1), entry('a.txt', 'old', 3),
    entry('c.txt', 'content', 7), entry('d.txt', 'hi', 2)]);
  await control('script', { method: 'ListTree', action: 'raw', raw_hex: listing.toString('hex') });
  const fs = siteFs(service);
  const before = await fs.currentChange('site');
  await control('clear_journal', {});
  await fs.writeText(`${R}/x.secret`, 'kept here');
  assert.strictEqual(await fs.readText(`${R}/x.secret`), 'kept here');
  assert.deepStrictEqual(await fs.currentChange('site'), before, 'nothing was forked for it');
  assert.strictEqual((await journal('ApplyOps')).length, 0, 'nothing was sent');
});
