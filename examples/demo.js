'use strict';
// The demo of kivo-fs: starts the fake service seeded with examples/sample-repo as acme/sample,
// mounts it, lists and reads files, writes one file, waits until the background flush has made a
// new commit, and prints it.
const path = require('node:path');
const fs = require('node:fs');
const { KivoFileSystem } = require('..');
const { startFakeService } = require('../testing/fake_service/launch');

function sampleFiles(dir, prefix = '') {
  const files = {};
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) Object.assign(files, sampleFiles(path.join(dir, entry.name), rel));
    else files[rel] = fs.readFileSync(path.join(dir, entry.name));
  }
  return files;
}

async function main() {
  const service = await startFakeService({
    repos: { sample: sampleFiles(path.join(__dirname, 'sample-repo')) },
  });
  try {
    const kfs = new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'sample' }] }),
      (r) => console.log(`[${r.level}] ${r.target}: ${r.message}`));
    console.log('organisations:', await kfs.readdir('/'));
    console.log('/acme:', await kfs.readdir('/acme'));
    for (const entry of await kfs.readdirWithFileTypes('/acme/sample')) {
      console.log(`  ${entry.isDirectory ? 'dir ' : 'file'} ${entry.name}`);
    }
    console.log('README.md:\n' + await kfs.readText('/acme/sample/README.md'));
    const stats = await kfs.stat('/acme/sample/docs/guide.txt');
    console.log('docs/guide.txt:', stats.size, 'bytes, mode', stats.mode.toString(8));
    const before = await kfs.currentChange('sample');
    console.log('current change:', before);
    await kfs.writeText('/acme/sample/docs/today.md', `Written by the demo at ${new Date().toISOString()}\n`);
    console.log('docs/today.md:', JSON.stringify(await kfs.readText('/acme/sample/docs/today.md')));
    // The write sits in the write-ahead log until the sweeper flushes it (after a short idle
    // time) into a change of its own with a new commit.
    let after = before;
    for (let i = 0; i < 600 && after.commitOid === before.commitOid; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      after = await kfs.currentChange('sample');
    }
    if (after.commitOid === before.commitOid) throw new Error('the write was not flushed');
    console.log('after the flush:', after);
  } finally {
    service.stop();
  }
  // The log callback keeps the process alive until the instance is collected.
  process.exit(0);
}

main().catch((e) => {
  console.error(`demo failed: ${e.message} (${e.code})`);
  process.exit(1);
});
