'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { KivoFileSystem } = require('../..');
const { startFakeService } = require('../../testing/fake_service/launch');

const base = { org: 'acme', apiKey: 'k', repos: [] };

// Every failure is an Error with exactly `message` and `code`.
function throwsWith(fn, message, code) {
  let caught;
  try {
    fn();
  } catch (e) {
    caught = e;
  }
  assert.ok(caught instanceof Error, `expected a throw with ${message}`);
  assert.deepStrictEqual({ message: caught.message, code: caught.code }, { message, code });
  assert.strictEqual(caught.cause, undefined);
}

const STRING_OF = (type) => `Failed to convert JavaScript value of type \`${type}\` into a string`;

const FAILURES = [
  [{}, 'Missing field `org`', 'InvalidArg'],
  [{ org: 'a' }, 'Missing field `apiKey`', 'InvalidArg'],
  [{ org: 'a', apiKey: 'k' }, 'Missing field `repos`', 'InvalidArg'],
  [{ org: null, apiKey: 'k', repos: [] }, `${STRING_OF('null')} on JsKivoFileSystemConfig.org`, 'StringExpected'],
  [{ ...base, repos: {} }, 'Failed to get Array length on JsKivoFileSystemConfig.repos', 'ArrayExpected'],
  [{ ...base, repos: [{}] }, 'Missing field `name` on JsKivoFileSystemConfig.repos', 'InvalidArg'],
  [{ ...base, repos: [{ name: 'a' }, { name: 'b', bookmark: 1 }] },
    `${STRING_OF('number')} on JsRepoConfig.bookmark on JsKivoFileSystemConfig.repos`, 'StringExpected'],
  [{ ...base, mountedRepos: ['a', 2] }, `${STRING_OF('number')} on JsKivoFileSystemConfig.mountedRepos`, 'StringExpected'],
  [{ ...base, mountedRepos: 3 },
    'Value of type `number` matches neither accepted kind: an array of strings or a string on JsKivoFileSystemConfig.mountedRepos',
    'InvalidArg'],
  [{ ...base, cache: { diskCache: {} } },
    'Missing field `path` on JsCacheConfig.diskCache on JsKivoFileSystemConfig.cache', 'InvalidArg'],
  [{ ...base, cache: { diskCache: { path: '/tmp', maxSizeBytes: '1' } } },
    'Failed to convert JavaScript value of type `string` into a number (double) on JsDiskCacheConfig.maxSizeBytes on JsCacheConfig.diskCache on JsKivoFileSystemConfig.cache',
    'NumberExpected'],
  [{ ...base, telemetry: { logLevel: 5 } },
    `${STRING_OF('number')} on JsTelemetryConfig.logLevel on JsKivoFileSystemConfig.telemetry`, 'StringExpected'],
  [{ ...base, mode: 1 },
    `Failed to convert napi value into enum \`RwMode\`. ${STRING_OF('number')} on JsKivoFileSystemConfig.mode`, 'StringExpected'],
  [{ ...base, mode: 'RO' }, 'value `"RO"` does not match any variant of enum `RwMode` on JsKivoFileSystemConfig.mode', 'InvalidArg'],
  [{ ...base, vcsUrl: null }, `${STRING_OF('null')} on JsKivoFileSystemConfig.vcsUrl`, 'StringExpected'],
  // Second stage, in its order: repositories, then mountedRepos, then maxSizeBytes.
  [{ ...base, repos: [{ name: 'a', bookmark: 'b', changeId: 'c' }], mountedRepos: 'All' },
    'bookmark and change_id are mutually exclusive: repos[0] takes a bookmark or a changeId, not both',
    'InvalidArg'],
  [{ ...base, repos: [{ name: 'a' }, { name: 'b', changeId: 'abc' }] },
    "invalid reverse-hex change ID 'abc': expected 16 bytes, got 1; repos[1].changeId takes 32 letters from k to z",
    'InvalidArg'],
  [{ ...base, mountedRepos: 'All', cache: { diskCache: { path: '/tmp', maxSizeBytes: -1 } } },
    'mountedRepos must be an array of repo names or the string "all", got "All"', 'InvalidArg'],
  [{ ...base, cache: { diskCache: { path: '/tmp', maxSizeBytes: -1 } } },
    'disk_cache.max_size_bytes must be a non-negative finite number, got -1; cache.diskCache.maxSizeBytes takes a number of bytes from 0',
    'InvalidArg'],
  [{ ...base, cache: { diskCache: { path: '/tmp', maxSizeBytes: NaN } } },
    'disk_cache.max_size_bytes must be a non-negative finite number, got NaN; cache.diskCache.maxSizeBytes takes a number of bytes from 0',
    'InvalidArg'],
  [{ ...base, cache: { diskCache: { path: '/tmp', maxSizeBytes: Infinity } } },
    'disk_cache.max_size_bytes must be a non-negative finite number, got inf; cache.diskCache.maxSizeBytes takes a number of bytes from 0',
    'InvalidArg'],
  // The API key never travels in clear beyond this machine.
  [{ ...base, apiBaseUrl: 'http://api.example.com/v1' },
    'insecure endpoint: http://api.example.com/v1 (use https)', 'InvalidArg'],
  [{ ...base, vcsUrl: 'http://10.1.2.3:50051' },
    'insecure endpoint: http://10.1.2.3:50051 (use https)', 'InvalidArg'],
  [{ ...base, apiBaseUrl: 'https://api.example.com', vcsUrl: 'http://localhost@vcs.example.com' },
    'vcsUrl must not carry user information (user@host)', 'InvalidArg'],
  // What is not an object where an object is expected, whichever object it is.
  [null, 'expected an object for the configuration, got null', 'InvalidArg'],
  ['acme', 'expected an object for the configuration, got string', 'InvalidArg'],
  [{ ...base, cache: null }, 'expected an object, got null on JsKivoFileSystemConfig.cache', 'InvalidArg'],
  [{ ...base, cache: { diskCache: null } },
    'expected an object, got null on JsCacheConfig.diskCache on JsKivoFileSystemConfig.cache', 'InvalidArg'],
  [{ ...base, telemetry: null }, 'expected an object, got null on JsKivoFileSystemConfig.telemetry', 'InvalidArg'],
  [{ ...base, repos: [{ name: 'a' }, null] },
    'expected an object at index 1, got null on JsKivoFileSystemConfig.repos', 'InvalidArg'],
  // eslint-disable-next-line no-sparse-arrays
  [{ ...base, repos: [, { name: 'a' }] },
    'expected an object at index 0, got undefined on JsKivoFileSystemConfig.repos', 'InvalidArg'],
  // Each name becomes one directory of the tree.
  ...['', '.', '..', 'a/b', '/', 'a\0b'].map((org) => [{ ...base, org },
    `org must be one path component, got ${JSON.stringify(org).replace('\\u0000', '\\0')}`, 'InvalidArg']),
  ...['', '..', '/', 'x/y'].map((name) => [{ ...base, repos: [{ name }] },
    `repository name must be one path component, got ${JSON.stringify(name)}`, 'InvalidArg']),
  [{ ...base, repos: [{ name: 'a' }, { name: 'a', bookmark: 'main' }] },
    'repository "a" is named twice with different targets', 'InvalidArg'],
  // User information would be sent as credentials, or silently lose the organisation.
  [{ ...base, vcsUrl: 'http://10.1.2.3@127.0.0.1:5' }, 'vcsUrl must not carry user information (user@host)', 'InvalidArg'],
  [{ ...base, apiBaseUrl: 'https://user:pw@api.example.com' },
    'apiBaseUrl must not carry user information (user@host)', 'InvalidArg'],
  // The system cuts a path at a NUL: the cache would land in the directory before it.
  [{ ...base, cache: { diskCache: { path: '/tmp/kivo-nul-path\0/cache' } } },
    'diskCache.path must not hold a NUL byte, got "/tmp/kivo-nul-path\\0/cache"', 'InvalidArg'],
];

// An endpoint that cannot be dialled is refused at once, by either field; each with its text.
const ENDPOINTS = [
  ['http://127.0.0.1:1', null], ['https://api.example.com/v1/', null], ['HTTP://[::1]:65535', null],
  ['http://localhost', null],
  ['http://127.0.0.1:99999', 'has a port that is not a number from 1 to 65535, got "http://127.0.0.1:99999"'],
  ['http://127.0.0.1:-5', 'has a port that is not a number from 1 to 65535, got "http://127.0.0.1:-5"'],
  ['http://127.0.0.1:abc', 'has a port that is not a number from 1 to 65535, got "http://127.0.0.1:abc"'],
  ['http://127.0.0.1:0', 'has a port that is not a number from 1 to 65535, got "http://127.0.0.1:0"'],
  ['localhost', 'must start with http:// or https://, got "localhost"'],
  ['vcs.example.com:443', 'must start with http:// or https://, got "vcs.example.com:443"'],
  ['ftp://127.0.0.1', 'must start with http:// or https://, got "ftp://127.0.0.1"'],
  ['/run/kivo.sock', 'must start with http:// or https://, got "/run/kivo.sock"'],
  ['https://', 'must name a host, got "https://"'],
  ['http://:8080', 'must name a host, got "http://:8080"'],
  // A host no resolver takes would construct and fail every call as "path not found".
  ...['https://127.0.0.1 :5', 'https://l\u00f3calhost', 'https://a\tb', 'https://h\0x', 'https://[::1 ]']
    .map((url) => [url, `has a host with a character no host name or address holds, got ${JSON.stringify(url).replace('\\u0000', '\\0')}`]),
  // User information is refused before anything quotes the URL.
  ['ftp://u:s3cret@127.0.0.1:99999', 'must not carry user information (user@host)'],
  ['http://u:s3cret@api.example.com', 'must not carry user information (user@host)'],
];

test('endpoint URLs without an http(s) scheme, a host or a port in range throw InvalidArg naming the field', () => {
  for (const field of ['apiBaseUrl', 'vcsUrl']) {
    for (const [url, refusal] of ENDPOINTS) {
      if (refusal === null) {
        assert.ok(new KivoFileSystem({ ...base, [field]: url }), `${field}: ${url}`);
      } else {
        throwsWith(() => new KivoFileSystem({ ...base, [field]: url }), `${field} ${refusal}`, 'InvalidArg');
      }
    }
  }
});

test('apiBaseUrl with a query or fragment throws InvalidArg: the paths appended to it would land in them', () => {
  for (const url of ['http://127.0.0.1:1/api?x=1', 'https://api.example.com#v1', 'https://api.example.com/?']) {
    throwsWith(() => new KivoFileSystem({ ...base, apiBaseUrl: url }),
      `apiBaseUrl must not carry a query or fragment (? or #), got ${JSON.stringify(url)}`, 'InvalidArg');
  }
  // The gRPC endpoint dials its host and port alone: what follows them is not sent.
  assert.ok(new KivoFileSystem({ ...base, vcsUrl: 'http://127.0.0.1:1/api?x=1#y' }));
});

test('configuration failures throw their texts and codes', () => {
  for (const [config, message, code] of FAILURES) {
    throwsWith(() => new KivoFileSystem(config), message, code);
  }
});

test('the constructor called without new throws a TypeError with a code', () => {
  let caught;
  try {
    KivoFileSystem(base);
  } catch (e) {
    caught = e;
  }
  assert.ok(caught instanceof TypeError, `expected a TypeError, got ${caught}`);
  assert.strictEqual(caught.code, 'InvalidArg');
  assert.match(caught.message, /without 'new'/);
});

test('an organisation whose client cannot be made is reported with its name and the reason', async () => {
  const records = [];
  const fs = new KivoFileSystem({ ...base, vcsUrl: 'http://127.0.0.1:1/a b' }, (r) => records.push(r));
  assert.ok(fs);
  const isIt = (r) => r.level === 'error' && /failed to create a kivo client/.test(r.message);
  for (let i = 0; i < 100 && !records.some(isIt); i++) await new Promise((r) => setTimeout(r, 20));
  const error = records.find(isIt);
  assert.ok(error, JSON.stringify(records));
  assert.strictEqual(error.fields.org, 'acme');
  assert.match(String(error.fields.reason), /invalid uri character/);
});

test('a log callback that is not a function throws; null and undefined mean none', () => {
  assert.throws(() => new KivoFileSystem(base, 42), (e) => e.code === 'FunctionExpected' ||
    e.code === 'InvalidArg');
  assert.ok(new KivoFileSystem(base, null));
  assert.ok(new KivoFileSystem(base, undefined));
});

test('accepted settings construct', () => {
  const accepted = [
    { mountedRepos: 'all' }, { mountedRepos: [] }, { mountedRepos: ['a', 'a'] },
    { mode: 'ro' }, { mode: 'rw' }, { apiBaseUrl: 'http://127.0.0.1:1/v1' },
    { apiBaseUrl: 'https://api.example.com', vcsUrl: 'https://vcs.example.com' },
    { apiBaseUrl: 'http://localhost:1', vcsUrl: 'http://[::1]:1' },
    { repos: [{ name: 'a', changeId: 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz' }, { name: 'b', bookmark: 'main' }] },
    { telemetry: {} }, { cache: {} },
    { repos: [{ name: 'a', bookmark: 'main' }, { name: 'a', bookmark: 'main' }] },
    { org: '...' }, { org: 'a b' },
  ];
  for (const extra of accepted) {
    assert.ok(new KivoFileSystem({ ...base, ...extra }) instanceof KivoFileSystem, JSON.stringify(extra));
  }
});

test('apiBaseUrl reaches the service with or without a trailing slash or /v1', async (t) => {
  const service = await startFakeService({ repos: { site: { 'a.txt': 'A' } } });
  t.after(() => service.stop());
  for (const suffix of ['', '/', '/v1', '/v1/']) {
    const config = service.config('127.0.0.1', { repos: [{ name: 'site' }] });
    const kfs = new KivoFileSystem({ ...config, apiBaseUrl: config.apiBaseUrl + suffix });
    assert.deepStrictEqual(await kfs.readdir('/acme'), ['site'], suffix);
    assert.strictEqual(await kfs.readText('/acme/site/a.txt'), 'A', suffix);
    assert.strictEqual((await kfs.listBookmarks('site')).length, 1, suffix);
  }
});

test('a core that cannot be built throws GenericFailure and the next construction works', () => {
  throwsWith(
    () => new KivoFileSystem({ ...base, cache: { diskCache: { path: '/dev/null/cache' } } }, () => {}),
    'system error: cache.diskCache.path "/dev/null/cache": Not a directory', 'GenericFailure');
  assert.ok(new KivoFileSystem(base));
});

test('a disk cache path that cannot be made is named with its setting', () => {
  const long = path.join(os.tmpdir(), 'x'.repeat(300), 'cache');
  for (const [dir, reason] of [['/dev/null/cache', 'Not a directory'], ['', 'Invalid argument'],
    [long, 'File name too long']]) {
    throwsWith(() => new KivoFileSystem({ ...base, cache: { diskCache: { path: dir } } }),
      `system error: cache.diskCache.path ${JSON.stringify(dir)}: ${reason}`, 'GenericFailure');
  }
});

test('no error text shows the API key', () => {
  const apiKey = 'sk-very-secret-key';
  for (const extra of [{ repos: [{ name: 'a', changeId: 'x' }] }, { mode: 'bad' },
    { cache: { diskCache: { path: '/dev/null/x' } } }]) {
    assert.throws(() => new KivoFileSystem({ ...base, apiKey, ...extra }),
      (e) => !e.message.includes(apiKey), JSON.stringify(extra));
  }
});

// Every file and directory below `dir`: its mode, and a file's content.
function snapshot(dir) {
  const found = {};
  for (const name of fs.readdirSync(dir, { recursive: true })) {
    const full = path.join(dir, name);
    const st = fs.lstatSync(full);
    found[name] = { mode: st.mode, content: st.isFile() ? fs.readFileSync(full, 'latin1') : null };
  }
  return found;
}

test("a disk cache path holding the user's files leaves every one of them as it was", (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-user-files-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const name of ['blobs', 'trees', 'conflicts', 'wal', 'ephemeral']) {
    fs.mkdirSync(path.join(dir, name), { mode: 0o755 });
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  fs.writeFileSync(path.join(dir, 'blobs', 'block_0.dat'), 'my notes, twenty-six bytes');
  fs.writeFileSync(path.join(dir, 'trees', 'block_0.dat'), '');
  fs.writeFileSync(path.join(dir, 'trees', 'todo.txt'), 'mine');
  fs.writeFileSync(path.join(dir, 'conflicts', 'cache.lock'), 'mine too');
  fs.writeFileSync(path.join(dir, 'wal', 'notes.txt'), 'keep');
  fs.mkdirSync(path.join(dir, 'ephemeral', 'heap_chunks'));
  fs.writeFileSync(path.join(dir, 'ephemeral', 'heap_chunks', 'photo.jpg'), 'jpeg');
  const before = snapshot(dir);
  for (const diskCache of [{ path: dir }, { path: dir, maxSizeBytes: 2 ** 30 }]) {
    const records = [];
    assert.ok(new KivoFileSystem({ ...base, cache: { diskCache } }, (r) => records.push(r)));
    assert.deepStrictEqual(snapshot(dir), before, JSON.stringify(diskCache));
  }
});

test('any disk cache size builds at once and makes no more than it holds', (t) => {
  for (const maxSizeBytes of [2 ** 64, 1e300, 2 ** 63, 1e18, 1e14, 1e13]) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-huge-cache-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    assert.ok(new KivoFileSystem({ ...base, cache: { diskCache: { path: dir, maxSizeBytes } } }));
    for (const name of ['blobs', 'trees', 'conflicts']) {
      assert.deepStrictEqual(fs.readdirSync(path.join(dir, name)).sort(),
        ['block_0.dat', 'cache.lock'], `${name} with ${maxSizeBytes}`);
    }
  }
});

test('a relative disk cache path not made yet has its disk tier from the first run', (t) => {
  // Its own process: an earlier instance of this one may hold the volume's disk pool.
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-relative-cache-'));
  t.after(() => fs.rmSync(cwd, { recursive: true, force: true }));
  const script = `
    const { KivoFileSystem } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    new KivoFileSystem({ org: 'acme', apiKey: 'k', repos: [], cache: { diskCache: { path: 'a/b' } } });`;
  const child = spawnSync(process.execPath, ['-e', script], { cwd });
  assert.strictEqual(child.status, 0, child.stderr.toString());
  for (const name of ['trees', 'blobs', 'conflicts']) {
    assert.deepStrictEqual(fs.readdirSync(path.join(cwd, 'a', 'b', name)).sort(),
      ['block_0.dat', 'cache.lock'], name);
  }
});
