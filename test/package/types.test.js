'use strict';
// The package's types as a TypeScript project sees them: a strict compile of programs that use
// every method, through `import` and through the CommonJS form, in a project without Node's types
// (`@types/node`) and in one with them, where `readBytes` still gives a `Buffer`.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

// Every method and value type, as a user's program would call them.
const uses = `
const fs = new KivoFileSystem({
  org: 'acme', apiKey: 'k', repos: [{ name: 'site', bookmark: 'main' }], mountedRepos: 'all',
  cache: { diskCache: { path: '/tmp/c', maxSizeBytes: 1 << 20 } }, telemetry: { logLevel: 'info' },
  mode: RwMode.Ro,
}, (record: LogRecord) => { const l: string = record.level; void l; });
async function run(): Promise<void> {
  const text: string = await fs.readText('/acme/site/a', 'utf8');
  const bytes = await fs.readBytes('/acme/site/b');
  const first: number | undefined = bytes[0];
  const view: Uint8Array = bytes;
  await fs.writeText('/acme/site/a', text, null);
  await fs.writeBytes('/acme/site/b', new Uint8Array([1, 2]));
  await fs.appendBytes('/acme/site/b', new DataView(new ArrayBuffer(2)));
  await fs.appendText('/acme/site/a', 'x');
  const st: JsStats = await fs.stat('/acme/site/a');
  const lst = await fs.lstat('/acme/site/a');
  const there: boolean = await fs.exists('/acme/site/a');
  await fs.chmod('/acme/site/a', 0o755);
  await fs.utimes('/acme/site/a', Date.now(), Date.now());
  const names: string[] = await fs.readdir('/acme/site');
  const entries: JsDirent[] = await fs.readdirWithFileTypes('/acme/site');
  await fs.mkdir('/acme/site/d', true);
  await fs.rm('/acme/site/d', true, false);
  await fs.link('/acme/site/a', '/acme/site/l').catch(() => undefined);
  await fs.mv('/acme/site/a', '/acme/site/c');
  await fs.cp('/acme/site/c', '/acme/site/e', false);
  await fs.symlink('c', '/acme/site/s');
  const target: string = await fs.readlink('/acme/site/s');
  const real: string = await fs.realpath('/acme/site/s');
  const change: JsChangeInfo = await fs.currentChange('site');
  const changes: JsChangeInfo[] = await fs.listChanges('site', 10);
  const made: JsChangeOid = await fs.newChange('site', 'main');
  await fs.editChange('site', undefined, change.changeId);
  const marks: string[] = await fs.listBookmarks('site');
  await fs.createBookmark('site', 'feature');
  await fs.moveBookmark('site', 'feature', made.changeOid);
  const joined: string = fs.resolvePath('/acme/site', '../x');
  const all: string[] = fs.getAllPaths();
  const mode: RwMode = 'rw';
  void [first, view, st.mtime, lst.isFile, there, names, entries, target, real, changes, marks, joined, all, mode];
}
void run;
`;
const header = (from) => `import { KivoFileSystem, RwMode } from '${from}';
import type { JsStats, JsDirent, JsChangeInfo, JsChangeOid, LogRecord } from '${from}';
`;
// Only where Node's types are there: the bytes read are a Buffer, with its own methods.
const withNode = `
async function buffer(fs: KivoFileSystem): Promise<number> {
  const b: Buffer = await fs.readBytes('/acme/site/b');
  return b.readUInt8(0) + Buffer.byteLength(b.toString('hex'));
}
void buffer;
`;

// A project holding the package (a link to this checkout, found through its "exports") and, when
// asked, Node's types; its tsconfig names exactly the type packages it loads.
function project(nodeTypes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-types-'));
  fs.mkdirSync(path.join(dir, 'node_modules', '@types'), { recursive: true });
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'kivo-fs'));
  if (nodeTypes) {
    fs.symlinkSync(path.join(root, 'node_modules', '@types', 'node'), path.join(dir, 'node_modules', '@types', 'node'));
  }
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'user', private: true, type: 'commonjs' }));
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, noEmit: true, target: 'es2022', module: 'nodenext', moduleResolution: 'nodenext',
      noUncheckedIndexedAccess: true, exactOptionalPropertyTypes: true, skipLibCheck: false,
      types: nodeTypes ? ['node'] : [],
    },
    files: ['cjs.ts', 'esm.mts'],
  }));
  const extra = nodeTypes ? withNode : '';
  fs.writeFileSync(path.join(dir, 'cjs.ts'), header('kivo-fs') + uses + extra);
  fs.writeFileSync(path.join(dir, 'esm.mts'), header('kivo-fs') + uses + extra);
  return dir;
}

function compile(dir) {
  return spawnSync(process.execPath, [tsc, '-p', dir], { cwd: dir, encoding: 'utf8' });
}

test('a strict TypeScript compile of a program using the package needs no other package', (t) => {
  const dir = project(false);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = compile(dir);
  assert.strictEqual(out.status, 0, out.stdout + out.stderr);
  // The project has no Buffer of its own: a use of it fails, so the compile above did not find one.
  fs.appendFileSync(path.join(dir, 'cjs.ts'), withNode);
  const without = compile(dir);
  assert.notStrictEqual(without.status, 0);
  assert.match(without.stdout, /Cannot find name 'Buffer'/);
});

test('with Node\'s types, the bytes read are a Buffer', (t) => {
  const dir = project(true);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = compile(dir);
  assert.strictEqual(out.status, 0, out.stdout + out.stderr);
});
