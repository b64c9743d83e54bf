'use strict';
// A service that refuses a call: the operation that met the refusal ends with it, having asked
// once, and the next operation asks again.
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, siteFs } = require('./helpers/service');

let service;
const files = { 'a.txt': 'a', 'a0.txt': 'a', 'a1.txt': 'a', 'dir/b.txt': 'b' };
withService({ repos: { site: files } }, (started) => {
  service = started;
});

async function control(what, body) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) assert.fail(`${what}: ${res.status} ${await res.text()}`);
}

async function requests(method) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=${method}`);
  return (await res.json()).entries.length;
}

// A refusal that is not retried (REST 500, gRPC PERMISSION_DENIED), so each call the client makes
// is one request in the journal: the organisation listing, and the resolution of the bookmark
// that opens the repository. A service that is down fails the same calls after the retry limit;
// each call asked again costs the operation that limit again. Each operation runs on an instance
// of its own, which has not yet listed the organisation.
const refusals = [{ method: 'ListRepos', code: 13 }, { method: 'ResolveRef', code: 7 }];
const operations = [
  ['writeText of a new file', (fs) => fs.writeText(`${R}/new.txt`, 'x')],
  ['writeText of a new file in a new directory', (fs) => fs.writeText(`${R}/n/e/w.txt`, 'x')],
  ['writeText over a file', (fs) => fs.writeText(`${R}/a.txt`, 'x')],
  ['appendText', (fs) => fs.appendText(`${R}/new.txt`, 'x')],
  ['mkdir', (fs, n) => fs.mkdir(`${R}/made${n}`)],
  ['mkdir -p', (fs, n) => fs.mkdir(`${R}/made${n}/x/y`, true)],
  ['mv', (fs, n) => fs.mv(`${R}/a${n}.txt`, `${R}/moved${n}.txt`)],
  ['symlink', (fs, n) => fs.symlink('a.txt', `${R}/link${n}`)],
  ['rm -f', (fs, n) => fs.rm(`${R}/gone${n}.txt`, false, true)],
  ['readText', (fs) => fs.readText(`${R}/dir/b.txt`)],
];

test('an operation that meets a refusal asks once and ends with its error', async () => {
  for (const [n, { method, code }] of refusals.entries()) {
    for (const [what, run] of operations) {
      const fs = siteFs(service);
      await control('clear_journal', {});
      await control('script', { method, action: 'fail', code, message: 'refused', count: 1000 });
      await assert.rejects(run(fs, n), { code: 'GenericFailure', message: /refused/ },
        `${what}, ${method}`);
      assert.strictEqual(await requests(method), 1, `${what}, ${method}`);
      // The next call after the service is back is served at once.
      await control('clear_scripts', {});
      await run(fs, n);
    }
  }
});
