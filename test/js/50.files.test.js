'use strict';
// readText, readBytes, writeText, writeBytes, appendText, appendBytes.
const test = require('node:test');
const assert = require('node:assert');
const { R, withService, siteFs } = require('./helpers/service');

let service;
let fs;

withService({
  repos: {
    site: {
      'README.md': 'hello\n', 'empty.txt': '', 'docs/a.txt': 'a', 'bin.dat': Buffer.from([0, 0xff, 0x80]),
      'link': { symlink: 'README.md' },
      'text/ascii.txt': 'plain '.repeat(2000),
      'text/wide.txt': 'h\u00e9 \u20ac \u4e2d \ud83d\ude00 '.repeat(500),
      'text/latin.txt': 'caf\u00e9 '.repeat(100),
      'text/bom.txt': '\ufeffa',
      'text/bad.bin': Buffer.concat([Buffer.from('x'.repeat(40)), Buffer.from([0xff])]),
      'text/cut.bin': Buffer.from([0x61, 0xe2, 0x82]),
    },
  },
}, (started) => {
  service = started;
  fs = siteFs(service);
});

function rejects(promise, message, code = 'GenericFailure') {
  return assert.rejects(promise, (e) => {
    assert.strictEqual(e.message, message);
    assert.strictEqual(e.code, code);
    return true;
  });
}

test('reads give the stored content as text, in each encoding, and as bytes', async () => {
  assert.strictEqual(await fs.readText(`${R}/README.md`), 'hello\n');
  assert.strictEqual(await fs.readText(`${R}/README.md`, null), 'hello\n');
  assert.strictEqual(await fs.readText(`${R}/README.md`, undefined), 'hello\n');
  assert.strictEqual(await fs.readText(`${R}/bin.dat`, 'hex'), '00ff80');
  assert.strictEqual(await fs.readText(`${R}/bin.dat`, 'base64'), 'AP+A');
  assert.strictEqual(await fs.readText(`${R}/bin.dat`, 'latin1'), '\u0000\u00ff\u0080');
  const bytes = await fs.readBytes(`${R}/bin.dat`);
  assert.ok(Buffer.isBuffer(bytes));
  assert.deepStrictEqual([...bytes], [0, 0xff, 0x80]);
  assert.strictEqual(await fs.readText(`${R}/link`), 'hello\n', 'a link is followed');
});

test('stored text reads the same the first time and from the cache, or fails the same', async () => {
  const wide = 'h\u00e9 \u20ac \u4e2d \ud83d\ude00 '.repeat(500);
  const cases = [
    ['ascii.txt', undefined, 'plain '.repeat(2000)],
    ['ascii.txt', 'ascii', 'plain '.repeat(2000)],
    ['wide.txt', 'utf8', wide],
    ['latin.txt', undefined, 'caf\u00e9 '.repeat(100)],
    ['bom.txt', 'utf-8', '\ufeffa'],
    ['wide.txt', 'ascii', new Error('invalid ascii: string contains non-ASCII characters')],
    ['bad.bin', undefined, new Error('invalid utf-8 sequence of 1 bytes from index 40')],
    ['bad.bin', 'ascii', new Error('invalid ascii: invalid utf-8 sequence of 1 bytes from index 40')],
    ['cut.bin', undefined, new Error('incomplete utf-8 byte sequence from index 1')],
  ];
  for (let pass = 0; pass < 2; pass++) {
    for (const [name, encoding, want] of cases) {
      const read = fs.readText(`${R}/text/${name}`, encoding);
      const row = `${name} ${encoding}, pass ${pass}`;
      if (want instanceof Error) await rejects(read, want.message).catch((e) => assert.fail(`${row}: ${e.message}`));
      else assert.strictEqual(await read, want, row);
    }
  }
});

test('an empty file reads as "" and as an empty Buffer', async () => {
  assert.strictEqual(await fs.readText(`${R}/empty.txt`), '');
  const bytes = await fs.readBytes(`${R}/empty.txt`);
  assert.ok(Buffer.isBuffer(bytes));
  assert.strictEqual(bytes.length, 0);
});

test('reads of a directory, a missing path, a relative path and with a bad encoding reject', async () => {
  for (const read of [(p) => fs.readText(p), (p) => fs.readBytes(p)]) {
    await rejects(read(`${R}/docs`), `path is a directory: ${R}/docs`);
    await rejects(read(`${R}//docs/`), `path is a directory: ${R}//docs/`);
    await rejects(read(`${R}/nope/x`), `path not found: ${R}/nope/x`);
    await rejects(read('a/b'), "invalid argument: path must be absolute, got 'a/b'");
  }
  await rejects(fs.readText(`${R}/README.md`, 'utf16le'), "unsupported encoding: 'utf16le'");
  await rejects(fs.readText(`${R}/missing`, 'utf16le'), "unsupported encoding: 'utf16le'");
});

test('wrong argument types throw at once, without a Promise', () => {
  assert.throws(() => fs.readText(1), { code: 'StringExpected' });
  assert.throws(() => fs.readText(`${R}/README.md`, 5), { code: 'StringExpected' });
  assert.throws(() => fs.writeText(`${R}/x`), { code: 'StringExpected' });
  assert.throws(() => fs.writeBytes(`${R}/x`, 'text'));
  assert.throws(() => fs.appendBytes(`${R}/x`));
});

test('writeText makes missing parents and the file, and replaces an existing content', async () => {
  await fs.writeText(`${R}/new/deep/f.txt`, 'first');
  assert.strictEqual(await fs.readText(`${R}/new/deep/f.txt`), 'first');
  assert.strictEqual((await fs.stat(`${R}/new/deep`)).isDirectory, true);
  assert.strictEqual((await fs.stat(`${R}/new/deep/f.txt`)).mode, 0o644);
  await fs.writeText(`${R}/new/deep/f.txt`, 'xy');
  assert.strictEqual(await fs.readText(`${R}/new/deep/f.txt`), 'xy');
  await fs.writeText(`${R}/new/deep/f.txt`, '');
  assert.strictEqual(await fs.readText(`${R}/new/deep/f.txt`), '');
  await fs.writeText(`${R}/new/empty`, '');
  assert.strictEqual((await fs.stat(`${R}/new/empty`)).size, 0);
  await fs.writeText(`${R}/new/hex.bin`, '00ff', 'hex');
  assert.deepStrictEqual([...await fs.readBytes(`${R}/new/hex.bin`)], [0, 0xff]);
});

test('appends add at the end; on a missing file they write it; empty data changes nothing', async () => {
  await fs.appendText(`${R}/app/log.txt`, 'one');
  assert.strictEqual(await fs.readText(`${R}/app/log.txt`), 'one');
  await fs.appendText(`${R}/app/log.txt`, '+two');
  await fs.appendBytes(`${R}/app/log.txt`, Buffer.from('+3'));
  assert.strictEqual(await fs.readText(`${R}/app/log.txt`), 'one+two+3');
  await fs.appendBytes(`${R}/app/log.txt`, Buffer.alloc(0));
  assert.strictEqual(await fs.readText(`${R}/app/log.txt`), 'one+two+3');
  await fs.appendBytes(`${R}/app/none.bin`, Buffer.alloc(0));
  assert.strictEqual((await fs.readBytes(`${R}/app/none.bin`)).length, 0);
});

test('writeBytes stores the bytes as they were when the call was made', async () => {
  const data = Buffer.from('abc');
  const pending = fs.writeBytes(`${R}/copy-of-buffer.bin`, data);
  data.fill(0x7a);  // changed before the body runs: the call copied the bytes already
  await pending;
  assert.strictEqual(await fs.readText(`${R}/copy-of-buffer.bin`), 'abc');
});

test('writeBytes and appendBytes take any view of bytes: the bytes it covers; an ArrayBuffer throws', async () => {
  const backing = new Uint8Array([0x7a, 0x61, 0x62, 0x63, 0x7a]);
  const cases = [
    [new Uint8Array([0x61, 0x62]), 'ab'],
    [backing.subarray(1, 4), 'abc'],
    [new DataView(backing.buffer, 2, 2), 'bc'],
    [new Uint16Array([0x6261]), 'ab'],  // as it lies in memory, on a little-endian machine
  ];
  for (const [i, [view, text]] of cases.entries()) {
    await fs.writeBytes(`${R}/views/${i}`, view);
    await fs.appendBytes(`${R}/views/${i}`, view);
    assert.strictEqual(await fs.readText(`${R}/views/${i}`), text + text, view.constructor.name);
  }
  assert.throws(() => fs.writeBytes(`${R}/views/x`, backing.buffer), { code: 'InvalidArg' });
  assert.throws(() => fs.appendBytes(`${R}/views/x`, [1, 2]), { code: 'InvalidArg' });
});

test('writes through a link reach its target; writes to a directory reject', async () => {
  await fs.writeText(`${R}/link`, 'via link\n');
  assert.strictEqual(await fs.readText(`${R}/README.md`), 'via link\n');
  assert.strictEqual((await fs.lstat(`${R}/link`)).isSymbolicLink, true);
  await rejects(fs.writeText(`${R}/docs`, 'x'), `path is a directory: ${R}/docs`);
  await rejects(fs.writeBytes(`${R}/docs`, Buffer.from('x')), `path is a directory: ${R}/docs`);
  await rejects(fs.appendText(`${R}/docs`, 'x'), `path is a directory: ${R}/docs`);
});

test('a text that the encoding refuses leaves the file as it was', async () => {
  await fs.writeText(`${R}/docs/a.txt`, 'kept');
  await rejects(fs.writeText(`${R}/docs/a.txt`, 'zz', 'hex'), 'invalid hex: invalid hex string');
  await assert.rejects(fs.appendText(`${R}/docs/a.txt`, 'x', 'nope'), {
    message: "unsupported encoding: 'nope'",
  });
  assert.strictEqual(await fs.readText(`${R}/docs/a.txt`), 'kept');
  await rejects(fs.writeText(`${R}/docs/never.txt`, 'x', 'nope'), "unsupported encoding: 'nope'");
  assert.strictEqual(await fs.exists(`${R}/docs/never.txt`), false);
});

test('appends started together all land, on an existing file and on a missing one', async () => {
  const parts = Array.from({ length: 16 }, (_, i) => `<${i}>`);
  await fs.writeText(`${R}/together/existing.txt`, 'start');
  for (const [path, start] of [[`${R}/together/existing.txt`, 'start'], [`${R}/together/missing.txt`, '']]) {
    await Promise.all(parts.map((p, i) => (i % 2 ? fs.appendText(path, p) : fs.appendBytes(path, Buffer.from(p)))));
    const got = await fs.readText(path);
    assert.ok(got.startsWith(start), path);
    assert.deepStrictEqual(got.slice(start.length).match(/<\d+>/g).sort(), [...parts].sort(), path);
    assert.strictEqual(got.length, start.length + parts.join('').length, path);
  }
});

test('writes started together leave exactly one of the written contents', async () => {
  const texts = Array.from({ length: 12 }, (_, i) => String.fromCharCode(97 + i).repeat(12 - i));
  for (const path of [`${R}/together/w-existing.txt`, `${R}/together/w-missing.txt`]) {
    if (path.endsWith('w-existing.txt')) await fs.writeText(path, 'old content, longer than any write');
    await Promise.all(texts.map((t) => fs.writeText(path, t)));
    assert.ok(texts.includes(await fs.readText(path)), path);
  }
});
