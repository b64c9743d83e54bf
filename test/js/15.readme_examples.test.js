'use strict';
// Every JavaScript example of README.md, run as written: each block is a program of its own in a
// fresh project where `require('kivo-fs')` finds this checkout, pointed at kivo-fake-service
// through the variables the examples read. Each must end by itself, with status 0.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const root = path.join(__dirname, '..', '..');
// Room for a loaded machine: an example does a few dozen calls.
const EXAMPLE_BOUND_MS = 120_000;

const examples = [...fs.readFileSync(path.join(root, 'README.md'), 'utf8')
  .matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

// What the examples name: the repositories site and docs, docs with a bookmark release.
async function serviceForExamples(t) {
  const service = await startFakeService({
    repos: {
      site: {
        'README.md': '# Site\n', 'run.sh': { content: 'echo hi\n', executable: true },
        'old.txt': 'old\n', 'templates/page.html': '<p></p>\n', 'docs/index.md': '# Docs\n',
      },
      docs: { 'index.md': '# Docs\n' },
    },
  });
  t.after(() => service.stop());
  const setup = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'docs' }] }));
  await setup.createBookmark('docs', 'release');
  return service;
}

function projectFor(t, source) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'kivo-fs'), 'dir');
  fs.writeFileSync(path.join(dir, 'example.js'), source);
  return dir;
}

function run(dir, service, what) {
  const config = service.config();
  const out = spawnSync(process.execPath, ['example.js'], {
    cwd: dir,
    encoding: 'utf8',
    timeout: EXAMPLE_BOUND_MS,
    killSignal: 'SIGKILL',
    env: {
      ...process.env,
      KIVO_API_KEY: config.apiKey, KIVO_API_URL: config.apiBaseUrl, KIVO_VCS_URL: config.vcsUrl,
    },
  });
  assert.strictEqual(out.signal, null,
    `${what} did not end within ${EXAMPLE_BOUND_MS / 1000} s:\n${out.stdout}${out.stderr}`);
  assert.strictEqual(out.status, 0, `${what} exited with ${out.status}:\n${out.stdout}${out.stderr}`);
  return out.stdout;
}

test('README.md has JavaScript examples', () => {
  assert.ok(examples.length >= 3, `found ${examples.length}`);
});

for (const [i, source] of examples.entries()) {
  test(`README example ${i + 1} runs as written and ends (${source.split('\n')[0]})`, async (t) => {
    const service = await serviceForExamples(t);
    const dir = projectFor(t, source);
    const first = run(dir, service, `example ${i + 1}`);
    if (!source.includes('site-change.txt')) return;
    // The example that keeps its change: a second run writes on into the change of the first and
    // sees both runs' lines, which a run with the same configuration alone would not.
    assert.strictEqual(first.match(/run at /g)?.length, 1, first);
    const second = run(dir, service, `example ${i + 1}, run again`);
    assert.strictEqual(second.match(/run at /g)?.length, 2, second);
    const id = fs.readFileSync(path.join(dir, 'site-change.txt'), 'utf8');
    const reader = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: id }] }));
    assert.strictEqual((await reader.readText('/acme/site/runs.log')).match(/run at /g).length, 2);
    // What the README says of the other ways: the same configuration does not see the writes,
    // and two instances given the change's id each write into a new change of their own.
    const fresh = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    assert.strictEqual(await fresh.exists('/acme/site/runs.log'), false);
    const other = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId: id }] }));
    await reader.writeText('/acme/site/by-reader.txt', 'r');
    await other.writeText('/acme/site/by-other.txt', 'o');
    const changes = [(await reader.currentChange('site')).changeId, (await other.currentChange('site')).changeId];
    assert.strictEqual(new Set([id, ...changes]).size, 3, JSON.stringify({ id, changes }));
  });
}
