'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { runNode } = require('./helpers/child');
const { KivoFileSystem } = require('../..');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const base = { org: 'acme', apiKey: 'k', repos: [] };
// An INFO event that every construction emits inside its instance's span.
const BUILD_EVENT = 'compiled global kivoignore matcher';

const turn = () => new Promise((resolve) => setImmediate(resolve));

async function until(predicate) {
  while (!predicate()) await turn();
}

test('a log callback sees its own instance events only, at its level', async () => {
  const seen = { warn: [], error: [], trace: [], info: [], debug: [] };
  const make = (level) => new KivoFileSystem({ ...base, telemetry: { logLevel: level } },
    (record) => seen[level].push(record));
  // The instances that must stay silent are made first, so their records would be queued first.
  let instances = [make('warn'), make('error'), make('trace'), make('info'), make('debug')];
  await until(() => seen.info.length > 0 && seen.debug.length > 0);
  await turn();

  for (const level of ['info', 'debug']) {
    const built = seen[level].filter((r) => r.message === BUILD_EVENT);
    assert.strictEqual(built.length, 1, level);
    const r = built[0];
    assert.deepStrictEqual(Object.keys(r), ['level', 'target', 'message', 'timestamp', 'fields'], level);
    assert.strictEqual(r.level, 'info', level);
    assert.strictEqual(r.target, 'kivo_core::kivo_data', level);
    assert.strictEqual(typeof r.timestamp, 'number', level);
    assert.strictEqual(typeof r.fields.rule_count, 'number', level);
    assert.strictEqual(r.fields.kivo_instance_id, undefined, level);
    assert.ok(seen[level].every((x) => ['info', 'warn', 'error'].includes(x.level) ||
      (level === 'debug' && x.level === 'debug')), level);
  }
  for (const level of ['warn', 'error', 'trace']) {
    assert.deepStrictEqual(seen[level].filter((r) => r.message === BUILD_EVENT), [], level);
  }

  // Once collected, the instances release their callbacks, so this process can end.
  instances = null;
  gc();
});

test('a log callback that throws becomes an uncaught exception', async () => {
  const script = `
    const { KivoFileSystem } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    new KivoFileSystem({ org: 'acme', apiKey: 'k', repos: [], telemetry: { logLevel: 'info' } },
      () => { throw new Error('thrown by the log callback'); });
  `;
  const child = await runNode(['-e', script], { encoding: 'utf8' });
  assert.notStrictEqual(child.status, 0);
  assert.match(child.stderr, /thrown by the log callback/);
});
