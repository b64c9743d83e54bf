'use strict';
// A directory of a few thousand entries under ignore rules: rounds of creates, overwrites, renames
// and removals, with rewrites of the rules' files and reads racing them; then the writer's listing
// and contents against a model, and what reached the service through a second instance (names
// the rules cover stay here). The listings after each round are derived from the cached ones.
const test = require('node:test');
const assert = require('node:assert');
const { isDeepStrictEqual } = require('node:util');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const R = '/acme/site';
const N = 3000;
const SEED = 1;
function rng(seed) { let s = seed >>> 0; return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; }; }
// The seeded rules, which hold for the instance's life: big/ ignores *.tmp (but keep*.tmp) and ign-*; big/sub ignores *.log; root ignores *.bak.
function ignored(rel) {
  const base = rel.split('/').pop();
  if (base.endsWith('.bak')) return true;
  if (rel.startsWith('big/sub/') && base.endsWith('.log')) return true;
  if (rel.startsWith('big/')) {
    if (base.startsWith('ign-')) return true;
    if (base.endsWith('.tmp') && !/^keep.*\.tmp$/.test(base)) return true;
  }
  return false;
}
async function waitFlushed(service, quietMs = 1500) {
  const url = (w) => `http://127.0.0.1:${service.restPort}/_control/${w}`;
  let quiet = Date.now(); const start = Date.now();
  for (;;) {
    const { entries } = await (await fetch(url('journal?method=ApplyOps'))).json();
    if (entries.length) { await fetch(url('clear_journal'), { method: 'POST', body: '{}' }); quiet = Date.now(); }
    else if (Date.now() - quiet >= quietMs) return;
    if (Date.now() - start > 300_000) throw new Error('never settled');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('wide directory with ignore rules: mutations racing reads agree with a model, and ignored names stay local', { timeout: 600000 }, async () => {
  const files = { '.gitignore': '*.bak\n', 'big/.gitignore': '*.tmp\n!keep*.tmp\nign-*\n', 'big/sub/.gitignore': '*.log\n', 'big/sub/s.txt': 's' };
  for (let i = 0; i < N; i++) files[`big/f${String(i).padStart(5, '0')}${i % 7 === 0 ? '.tmp' : ''}`] = `c${i}`;
  // Seeded names that the rules cover are stored all the same: a stored ignored name is still seen.
  const service = await startFakeService({ repos: { site: files } });
  try {
    const fs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }] }));
    const model = new Map(Object.entries(files).filter(([k]) => k.startsWith('big/') && !k.startsWith('big/sub/')).map(([k, v]) => [k.slice(4), v]));
    const storedSeed = new Set(model.keys());
    const rand = rng(SEED);
    const live = () => [...model.keys()].filter((k) => !k.includes('/'));
    let gen = 0;
    const reads = [];
    const check = async (name) => {
      // Reads race the writes: each must give some state the name had or will have; only a
      // thrown fault or a wrong kind is caught here, the final state is compared below.
      const p = `${R}/big/${name}`;
      const r = await Promise.allSettled([fs.exists(p), fs.stat(p), fs.readText(p)]);
      for (const x of r) if (x.status === 'rejected' && !/not found/.test(x.reason.message)) throw x.reason;
    };
    for (let round = 0; round < 40; round++) {
      const ops = [];
      const used = new Set();
      for (let k = 0; k < 40; k++) {
        const names = live();
        const kind = Math.floor(rand() * 8);
        const pick = () => names[Math.floor(rand() * names.length)];
        if (kind <= 1) {
          const suffix = ['.txt', '.tmp', '', '.bak', '.log'][Math.floor(rand() * 5)];
          const prefix = ['n', 'ign-', 'keep', 'f0', 'F'][Math.floor(rand() * 5)];
          const name = `${prefix}${gen++}${suffix}`;
          if (used.has(name)) continue; used.add(name);
          const text = `w${gen}`;
          model.set(name, text);
          ops.push(fs.writeText(`${R}/big/${name}`, text));
        } else if (kind === 2) {
          const name = pick(); if (!name || used.has(name) || name === '.gitignore' || ignored(`big/${name}`)) continue; used.add(name);
          model.delete(name);
          ops.push(fs.rm(`${R}/big/${name}`));
        } else if (kind === 3) {
          const name = pick(); if (!name || used.has(name) || name === '.gitignore' || ignored(`big/${name}`)) continue;
          const to = `r${gen++}-${name.replace(/\.(tmp|bak|log)$/, '')}.txt`;
          used.add(name); used.add(to);
          model.set(to, model.get(name)); model.delete(name);
          ops.push(fs.mv(`${R}/big/${name}`, `${R}/big/${to}`));
        } else if (kind === 4) {
          // Also over a stored name the rules cover: the write stays here, and stays what is read.
          const name = pick(); if (!name || used.has(name) || name === '.gitignore') continue; used.add(name);
          const text = `o${gen++}`; model.set(name, text);
          ops.push(fs.writeText(`${R}/big/${name}`, text));
        } else if (kind === 5 && !used.has('.gitignore')) {
          used.add('.gitignore');
          const text = `*.tmp\n!keep*.tmp\nign-*\n# ${gen++}\n`;
          model.set('.gitignore', text);
          ops.push(fs.writeText(`${R}/big/.gitignore`, text));
          ops.push(fs.writeText(`${R}/.gitignore`, `*.bak\n# ${gen}\n`));
        } else {
          const name = pick(); if (name) reads.push(check(name));
          reads.push(fs.readdir(`${R}/big`).then((l) => assert.ok(l.length > N / 2)));
        }
      }
      await Promise.all(ops);
      await Promise.all(reads.splice(0));
    }
    // The writer's view.
    const listing = (await fs.readdir(`${R}/big`)).filter((n) => n !== 'sub').sort();
    assert.deepStrictEqual(listing, [...model.keys()].sort(), 'writer listing');
    for (const [name, text] of model) assert.strictEqual(await fs.readText(`${R}/big/${name}`), text, name);
    await waitFlushed(service);
    // What a fresh instance reads from the service. A loaded machine may pause between flushes
    // longer than the quiet spell above: the stored view is read again until it agrees, within a
    // bound of its own, and compared whole.
    const expected = [...model.keys()].filter((n) => storedSeed.has(n) || !ignored(`big/${n}`)).sort();
    // A seeded name the rules cover, written over, keeps its stored content or the new one.
    const want = { listing: expected, texts: expected.filter((n) => !ignored(`big/${n}`)).map((n) => [n, model.get(n)]) };
    const storedView = async () => {
      const { changeId } = await fs.currentChange('site');
      const other = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site', changeId }] }));
      const listing = (await other.readdir(`${R}/big`)).filter((n) => n !== 'sub').sort();
      const texts = [];
      for (const [name] of want.texts) texts.push([name, await other.readText(`${R}/big/${name}`).catch((e) => e.message)]);
      return { listing, texts };
    };
    let stored = await storedView();
    for (const until = Date.now() + 300_000; !isDeepStrictEqual(stored, want) && Date.now() < until;) {
      await new Promise((r) => setTimeout(r, 1000));
      stored = await storedView();
    }
    assert.deepStrictEqual(stored.listing, want.listing, 'stored listing');
    assert.deepStrictEqual(stored.texts, want.texts, 'stored contents');
    // The writer still sees everything after the flush.
    const again = (await fs.readdir(`${R}/big`)).filter((n) => n !== 'sub').sort();
    assert.deepStrictEqual(again, [...model.keys()].sort(), 'writer listing after flush');
  } finally {
    service.stop();
  }
});
