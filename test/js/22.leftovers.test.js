'use strict';
// A process killed by a signal cannot remove the directories its instances made in the temporary
// directory; the next construction anywhere removes them, and never those of a live process.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runNode } = require('./helpers/child');

const MODULE = path.join(__dirname, '..', '..');
const CONSTRUCT =
  `const { KivoFileSystem } = require(${JSON.stringify(MODULE)});` +
  "globalThis.kept = new KivoFileSystem({ org: 'acme', apiKey: 'k', repos: [] });";

function dirsOf(tmp, pid) {
  return fs.readdirSync(tmp).filter(
    (name) => name.startsWith(`kivofs-wal-${pid}-`) || name.startsWith(`kivofs-ephemeral-${pid}-`),
  );
}

test('directories of a killed process go at the next construction, those of a live one stay', async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-leftovers-'));
  const env = { ...process.env, TMPDIR: tmp };
  try {
    const killed = await runNode(['-e', `${CONSTRUCT} process.kill(process.pid, 'SIGKILL');`], { env });
    assert.strictEqual(killed.signal, 'SIGKILL', killed.stderr.toString());
    assert.strictEqual(dirsOf(tmp, killed.pid).length, 2);

    // A live instance in another process, waiting until told to end.
    let live;
    const ended = runNode(
      [
        '-e',
        `${CONSTRUCT} process.stdout.write('ready'); process.stdin.on('data', () => process.exit(0));`,
      ],
      { env, stdio: ['pipe', 'pipe', 'inherit'], started: (child) => { live = child; } },
    );
    await Promise.race([new Promise((resolve) => live.stdout.once('data', resolve)), ended]);
    assert.strictEqual(dirsOf(tmp, live.pid).length, 2);

    const next = await runNode(['-e', CONSTRUCT], { env });
    assert.strictEqual(next.status, 0, next.stderr.toString());
    assert.deepStrictEqual(dirsOf(tmp, killed.pid), []);
    assert.strictEqual(dirsOf(tmp, live.pid).length, 2);

    live.stdin.write('end');
    await ended;
    assert.deepStrictEqual(dirsOf(tmp, live.pid), []);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
