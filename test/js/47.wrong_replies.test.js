'use strict';
// A service that answers wrongly: what it says is checked before an acknowledged write is taken as
// stored.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { R, withService, siteFs } = require('./helpers/service');

let service;
withService({ repos: { site: { 'a.txt': 'old' } } }, (started) => {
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

async function until(what, probe) {
  for (let i = 0; i < 200; i++) {
    if (await probe()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`${what} never happened`);
}

test('an ApplyOps reply that names another change leaves the write buffered until it is stored', async () => {
  const fs = siteFs(service);
  await fs.writeText(`${R}/b.txt`, 'made first');  // the fork the later writes go to
  const { changeId } = await fs.currentChange('site');
  // ApplyOpsResponse { change_id: sixteen bytes 0x11, last_op_id: 1, applied_ops_count: 1 }: the
  // operation was not applied.
  await control('script', { method: 'ApplyOps', action: 'raw', raw_hex: `0a120a10${'11'.repeat(16)}18012001` });
  await fs.writeText(`${R}/a.txt`, 'new');
  await until('the write reaching the service', async () => (await stored(changeId, 'a.txt')) === 'new');
  assert.strictEqual(await fs.readText(`${R}/a.txt`), 'new');
});
