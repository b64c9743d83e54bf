'use strict';
// The demo of kivo-fs: starts the fake service seeded with examples/sample-repo as acme/sample,
// mounts it, lists and reads files, and prints the repository's current change.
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
    console.log('current change:', await kfs.currentChange('sample'));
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
