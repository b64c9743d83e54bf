'use strict';
// Starts build/kivo-fake-service seeded from directories and returns its endpoints; the service
// stops when `stop()` closes its standard input (or when this process exits).
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawn } = require('node:child_process');
const readline = require('node:readline');

const binary = path.join(__dirname, '..', '..', 'build', 'kivo-fake-service');

// files: { 'repo': { 'README.md': 'text', 'docs/a.txt': 'x' } } below organisation `org`; a value
// may also be { symlink: 'target' } or { content: 'text', executable: true }.
function seedDirs(org, repos) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-js-seed-'));
  const args = [];
  for (const [repo, files] of Object.entries(repos)) {
    const dir = path.join(root, repo);
    for (const [rel, content] of Object.entries(files)) {
      const file = path.join(dir, rel);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      if (content && content.symlink !== undefined) {
        fs.symlinkSync(content.symlink, file);
      } else if (content && content.content !== undefined) {
        fs.writeFileSync(file, content.content);
        if (content.executable) fs.chmodSync(file, 0o755);
      } else {
        fs.writeFileSync(file, content);
      }
    }
    fs.mkdirSync(dir, { recursive: true });
    args.push('--seed', `${org}/${repo}=${dir}`);
  }
  return { root, args };
}

// `fixture`: repositories in the fake's JSON fixture format (testing/fake_service/seed.h), for
// states a directory cannot hold (several changes, conflicts); the organisation `org` with
// `apiKey` is added to it. `args`: further command-line arguments (e.g. '--blob-chunk-size', 'N').
async function startFakeService({ org = 'acme', apiKey = 'secret', repos = {}, fixture,
  args = [] } = {}) {
  const seed = seedDirs(org, repos);
  if (fixture) {
    const file = path.join(seed.root, 'fixture.json');
    fs.writeFileSync(file, JSON.stringify({ orgs: { [org]: { api_key: apiKey } }, ...fixture }));
    seed.args.push('--fixture', file);
  }
  const child = spawn(binary, [...seed.args, ...args, '--api-key', apiKey], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`kivo-fake-service exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', resolve);
  });
  const { grpc_port: grpcPort, rest_port: restPort } = JSON.parse(line);
  return {
    org,
    apiKey,
    grpcPort,
    restPort,
    // The service's process, for tests that stop it (SIGSTOP) and let it go on (SIGCONT).
    pid: child.pid,
    config(host = '127.0.0.1', extra = {}) {
      return {
        org,
        apiKey,
        repos: [],
        apiBaseUrl: `http://${host}:${restPort}`,
        vcsUrl: `http://${host}:${grpcPort}`,
        ...extra,
      };
    },
    stop() {
      child.stdin.end();
      fs.rmSync(seed.root, { recursive: true, force: true });
    },
  };
}

module.exports = { startFakeService };
