'use strict';
// A service that floods a reply or never ends a listing: the call fails with a clear error in
// bounded time instead of running on and filling memory.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { withService } = require('./helpers/service');

// Far longer than any of these calls takes once bounded (a flood of a million small messages takes
// 10 s here, several times that on a loaded machine); a call that runs on fails its test.
const BOUND = { timeout: 600_000 };

let service;
withService({ repos: { site: { 'd/f.txt': 'f' } } }, (started) => {
  service = started;
});

async function control(what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) assert.fail(`${what}: ${res.status} ${await res.text()}`);
}

test('an organisation listing whose body never ends, or announces too much, fails', BOUND, async () => {
  const fs = new KivoFileSystem(service.config());
  for (const [flood, message] of [
    [{}, /the body is larger than 67108864 bytes/],
    [{ declared_length: 1e12 }, /announces 1000000000000 bytes, more than 67108864/],
  ]) {
    await control('script', { method: 'ListRepos', action: 'flood_body', ...flood });
    await assert.rejects(fs.readdir('/acme'), { code: 'GenericFailure', message });
  }
  assert.deepStrictEqual(await fs.readdir('/acme'), ['site'], 'the next listing is whole');
});

test('an organisation listing that hands out the same cursor again fails', BOUND, async () => {
  const fs = new KivoFileSystem(service.config());
  await control('script', {
    method: 'ListRepos', action: 'http', count: 1_000_000,
    body: JSON.stringify({ next_cursor: 'again', has_more: true, repos: [] }),
  });
  try {
    await assert.rejects(fs.readdir('/acme'), { message: /the service sent a cursor it had already sent/ });
  } finally {
    await control('clear_scripts', {});
  }
});

test('a directory listing that hands out the same page token again fails', BOUND, async () => {
  // ListTreeResponse { next_page_token: "t" }, no entries.
  await control('script', { method: 'ListTree', action: 'raw', raw_hex: '120174', count: 1_000_000 });
  try {
    const fs = new KivoFileSystem(service.config());
    await assert.rejects(fs.readdir('/acme/site/d'), { message: /the service sent a page token it had already sent/ });
  } finally {
    await control('clear_scripts', {});
  }
});

test('a file whose content keeps coming past the size its directory gives fails', BOUND, async () => {
  const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
  await control('script', { method: 'GetBlob', action: 'flood_items', data: 'more', count: 1000 });
  try {
    // Its 1 byte and one largest message (4 MiB and 64 KiB).
    await assert.rejects(fs.readText('/acme/site/d/f.txt'),
      { code: 'GenericFailure', message: /the service sent more than 4259841 bytes of blob [0-9a-f]{40}/ });
  } finally {
    await control('clear_scripts', {});
  }
  assert.strictEqual(await fs.readText('/acme/site/d/f.txt'), 'f', 'the next read is whole');
});
