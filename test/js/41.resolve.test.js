'use strict';
// The module reaches the service by host name, not only by IP literal: gRPC's resolver and the
// HTTP client look the name up inside Node.js (through the hosts file here). A module whose
// resolver is bound to Node's own copies of its libraries never completes such a lookup, so the
// test has a time limit instead of hanging.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { KivoFileSystem } = require('../..');
const { withService } = require('./helpers/service');

// `localhost`, and one more name that the hosts file maps to 127.0.0.1 when there is one (no
// resolver treats that one specially).
function loopbackNames() {
  const names = ['localhost'];
  for (const line of fs.readFileSync('/etc/hosts', 'utf8').split('\n')) {
    const [address, ...aliases] = line.replace(/#.*/, '').trim().split(/\s+/);
    const other = address === '127.0.0.1' && aliases.find((n) => n !== 'localhost' && !n.includes('localhost'));
    if (other) return [...names, other];
  }
  return names;
}

let service;
withService({ repos: { site: { 'README.md': 'hello\n', 'docs/a.txt': 'a' } } }, (started) => {
  service = started;
});

for (const host of loopbackNames()) {
  test(`a file is read from the service named '${host}'`, { timeout: 300_000 }, async () => {
    const kfs = new KivoFileSystem(service.config(host, { repos: [{ name: 'site' }] }));
    assert.strictEqual(await kfs.readText('/acme/site/README.md'), 'hello\n');
    assert.deepStrictEqual(await kfs.readdir('/acme/site/docs'), ['a.txt']);
    assert.strictEqual((await kfs.currentChange('site')).changeId.length, 32);
  });
}
