'use strict';
// A process that writes and ends at once keeps its writes: the content reaches the service before
// the process is gone, whether it calls process.exit() right after the write settles or simply
// returns from its script with the write still in flight.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const os = require('node:os');
const fsp = require('node:fs/promises');
const { runNode } = require('./helpers/child');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const MODULE = path.join(__dirname, '..', '..');

// The change that received the modification of `file`, as the service's journal shows it.
async function changeThatGot(service, file) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=ApplyOps`);
  const { entries } = await res.json();
  const hits = entries.filter((e) => e.request.ops.some((op) => op.modify_file?.path === file));
  return hits.map((e) => e.object);
}

const EXIT_AFTER_WRITE =
  `fs.writeText(file, text).then(() => process.exit(0), (e) => { console.error(e); process.exit(3); });`;
// [ending, construction, script end]. A log callback keeps the event loop alive for the instance's
// life, so that process can only end with process.exit(); its flush logs while Node.js exits.
const ENDINGS = [
  ['process.exit() right after the write settles', 'new KivoFileSystem(config)', EXIT_AFTER_WRITE],
  ['returning from the script with the write in flight', 'new KivoFileSystem(config)',
    `fs.writeText(file, text).catch((e) => { console.error(e); process.exitCode = 3; });`],
  ['process.exit() with a debug-level log callback', `new KivoFileSystem(
    { ...config, telemetry: { logLevel: 'debug' } }, (r) => { if (r.level === 'error') console.error(r); })`,
  EXIT_AFTER_WRITE],
];

for (const [ending, construct, code] of ENDINGS) {
  test(`a write survives ${ending}`, async (t) => {
    const service = await startFakeService({ repos: { site: { 'README.md': 'old\n', 'other.txt': 'x' } } });
    t.after(() => service.stop());
    const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
    const text = `written by a process that ends at once: ${ending}\n`;
    const script = `
      const { KivoFileSystem } = require(${JSON.stringify(MODULE)});
      const config = JSON.parse(process.argv[1]);
      const fs = ${construct};
      const file = '/acme/site/README.md';
      const text = ${JSON.stringify(text)};
      ${code}`;
    const child = await runNode(['-e', script, JSON.stringify(config)]);
    assert.strictEqual(child.signal, null, child.stderr.toString());
    assert.strictEqual(child.status, 0, child.stderr.toString());
    const left = (await fsp.readdir(os.tmpdir())).filter((name) =>
      name.startsWith(`kivofs-wal-${child.pid}-`) || name.startsWith(`kivofs-ephemeral-${child.pid}-`));
    assert.deepStrictEqual(left, []);

    const changes = await changeThatGot(service, 'README.md');
    assert.strictEqual(changes.length, 1, 'one modification reached the service');
    const second = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: changes[0] }] }));
    assert.strictEqual(await second.readText('/acme/site/README.md'), text);
    assert.strictEqual(await second.readText('/acme/site/other.txt'), 'x');
  });
}

// A write that cannot land before the stall limit is reported on one line of standard error, the
// count and the repository's share exact however few writes are lost.
test('one write lost at exit is reported on standard error', async (t) => {
  const service = await startFakeService({ repos: { site: { 'README.md': 'old\n' } } });
  const release = () => fetch(`http://127.0.0.1:${service.restPort}/_control/release`, { method: 'POST', body: '{}' });
  t.after(async () => {
    await release();
    service.stop();
  });
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const script = `
    const { KivoFileSystem } = require(${JSON.stringify(MODULE)});
    const config = JSON.parse(process.argv[1]);
    const fs = new KivoFileSystem(config);
    fetch(config.apiBaseUrl + '/_control/script', { method: 'POST',
      body: JSON.stringify({ method: 'ApplyOps', action: 'hang', count: 10000 }) })
      .then(() => fs.writeText('/acme/site/README.md', 'lost'))
      .then(() => process.exit(0), (e) => { console.error(e); process.exit(3); });`;
  const child = await runNode(['-e', script, JSON.stringify(config)],
    { env: { ...process.env, KIVO_TEARDOWN_DEADLINE_MS: '300' } });
  const stderr = child.stderr.toString();
  assert.strictEqual(child.status, 0, stderr);
  assert.strictEqual(stderr, 'kivo-fs: 1 acknowledged writes not flushed: acme/site (1)\n');
});

// A limit too large for the clock to count means no limit, and a value that is not a count of
// milliseconds leaves the default: neither gives the writes up at once.
test('a slow write lands at exit whatever number the teardown limits are set to', async (t) => {
  const service = await startFakeService({ repos: { site: { 'README.md': 'old\n' } } });
  t.after(() => service.stop());
  const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
  const script = `
    const { KivoFileSystem } = require(${JSON.stringify(MODULE)});
    const config = JSON.parse(process.argv[1]);
    const fs = new KivoFileSystem(config);
    fetch(config.apiBaseUrl + '/_control/script', { method: 'POST',
      body: JSON.stringify({ method: 'ApplyOps', action: 'delay', delay_ms: 500 }) })
      .then(() => fs.writeText('/acme/site/README.md', process.argv[2]))
      .then(() => process.exit(0), (e) => { console.error(e); process.exit(3); });`;
  const settings = [
    ['KIVO_TEARDOWN_CAP_MS', '99999999999999999999'],
    ['KIVO_TEARDOWN_CAP_MS', '9223372036854775807'],
    ['KIVO_TEARDOWN_DEADLINE_MS', '18446744073709551615'],
    ['KIVO_TEARDOWN_CAP_MS', '-1'],
  ];
  for (const [name, value] of settings) {
    const text = `${name}=${value}`;
    const child = await runNode(['-e', script, JSON.stringify(config), text],
      { env: { ...process.env, [name]: value } });
    const stderr = child.stderr.toString();
    assert.deepStrictEqual({ status: child.status, stderr }, { status: 0, stderr: '' }, text);
  }
  const changes = await changeThatGot(service, 'README.md');
  assert.strictEqual(changes.length, settings.length, 'every write reached the service');
});
