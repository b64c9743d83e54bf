'use strict';
// Names made in directories that only this instance holds while their ancestor moves back and
// forth: each acknowledged name lies once, in its own directory, wherever that is by then.
const test = require('node:test');
const assert = require('node:assert');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';

// Neither mkdir without `recursive` nor symlink makes a missing parent, so in every order of
// these calls the moves all succeed and one of the two names is left. A name made with the place
// its directory had before a move once went into a copy of the old name, made anew beside the
// moved one: the next move was refused as "path is a directory", and the name was missing from
// its directory's listing.
test('names made below directories made here racing moves of their ancestor land in the moved directory', async () => {
  const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 's/x/f.txt': 'f' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    const writers = 4;
    const rounds = 40;
    const dir = (w) => `q/r/w${w}/d`;
    // At the root, and below a directory the service stores.
    for (const [one, two] of [['p', 'p2'], ['s/x', 's/x2']]) {
      for (let w = 0; w < writers; w++) await fs.mkdir(`${R}/${one}/${dir(w)}`, true);
      let writing = writers;
      let moves = 0;
      const refused = [];
      const mover = (async () => {
        while (writing > 0) {
          const [from, to] = moves % 2 ? [two, one] : [one, two];
          try {
            await fs.mv(`${R}/${from}`, `${R}/${to}`);
            moves++;
          } catch (e) {
            refused.push(`${from} -> ${to}: ${e.message}`);
            return;
          }
        }
      })();
      const made = Array.from({ length: writers }, () => []);
      // A writer that fails still leaves the mover's count, and the mover ends before the failure
      // is reported: a failing writer fails the test, it never leaves the mover running for ever.
      const wrote = await Promise.allSettled(
        Array.from({ length: writers }, async (_, w) => {
          try {
            for (let k = 0; k < rounds; k++) {
              // Ignored links and directories: the heap alone holds both.
              const name = k % 2 ? `l${k}.tmp` : `d${k}`;
              for (const top of [one, two]) {
                const at = `${R}/${top}/${dir(w)}/${name}`;
                try {
                  await (k % 2 ? fs.symlink(`${w}.${k}`, at) : fs.mkdir(at));
                  made[w].push(name);
                  break;
                } catch (e) {
                  // Moved away before the call found the directory: the other name has it.
                  assert.match(e.message, /^path not found: /);
                }
              }
            }
          } finally {
            writing--;
          }
        }),
      );
      await mover;
      for (const outcome of wrote) if (outcome.status === 'rejected') throw outcome.reason;
      assert.deepStrictEqual(refused, []);
      const final = moves % 2 ? two : one;
      const parent = final.includes('/') ? `${R}/s` : R;
      const listed = (await fs.readdir(parent)).map((n) => (parent === R ? n : `s/${n}`));
      assert.deepStrictEqual(listed.filter((n) => n === one || n === two), [final], `after ${moves} moves`);
      for (let w = 0; w < writers; w++) {
        const at = `${R}/${final}/${dir(w)}`;
        assert.deepStrictEqual((await fs.readdir(at)).sort(), made[w].sort(), at);
        for (const name of made[w].filter((n) => n.startsWith('l'))) {
          assert.strictEqual(await fs.readlink(`${at}/${name}`), `${w}.${name.slice(1, -4)}`);
        }
      }
    }
  } finally {
    service.stop();
  }
});

const control = (service, what, body = {}) =>
  fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`, { method: 'POST', body: JSON.stringify(body) });

// A move of a stored directory that looked for its heap part while the heap held nothing there,
// then waited for the repository's gate: a directory made below it meanwhile lives in the heap,
// and goes with the move. Left at the old name, it showed the moved directory twice, its new
// name without the directory made in it.
test('a directory made below a stored directory while its move waits moves with it', async () => {
  const service = await startFakeService({ repos: { site: { '.gitignore': '*.tmp\n', 't/f': 'f', 't/h/i': 'i', 'docs/a': 'a' } } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    await fs.readdir(`${R}/t/h`);
    // A create holds the gate the move waits for until the service answers it.
    await control(service, 'script', { method: 'ApplyOps', action: 'hang', count: 1 });
    const created = fs.writeText(`${R}/x`, 'x');
    for (const end = Date.now() + 300_000; ; await new Promise((r) => setTimeout(r, 25))) {
      const { entries } = await (await fetch(`http://127.0.0.1:${service.restPort}/_control/journal?method=ApplyOps`)).json();
      if (entries.length) break;
      assert.ok(Date.now() < end, 'the create never reached the service');
    }
    const moved = fs.mv(`${R}/t/h`, `${R}/docs/h2`);
    // Time for the move to reach the gate; were it later, the directory would be there before it.
    await new Promise((r) => setTimeout(r, 300));
    await fs.mkdir(`${R}/t/h/m`);
    await control(service, 'release', { method: 'ApplyOps' });
    await Promise.all([created, moved]);
    assert.deepStrictEqual((await fs.readdir(`${R}/docs/h2`)).sort(), ['i', 'm']);
    assert.deepStrictEqual(await fs.readdir(`${R}/t`), ['f']);
    assert.strictEqual(await fs.exists(`${R}/t/h`), false);
  } finally {
    service.stop();
  }
});
