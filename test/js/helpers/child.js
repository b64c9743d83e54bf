'use strict';
// A child node process with a bound: its outcome as spawnSync gives it, or, when it is still
// running after the bound, a failed assertion that says what each of its threads waited in.
const assert = require('node:assert');
const fs = require('node:fs');
const { spawn } = require('node:child_process');

// The state and the kernel function each thread of a process sleeps in (its wait channel).
function threadWaits(pid) {
  const read = (file) => {
    try {
      return fs.readFileSync(file, 'utf8').trim();
    } catch {
      return '?';
    }
  };
  try {
    return fs.readdirSync(`/proc/${pid}/task`).map((tid) => {
      const task = `/proc/${pid}/task/${tid}`;
      const state = read(`${task}/stat`).replace(/^.*\) /, '').split(' ')[0];
      return `  ${tid} ${read(`${task}/comm`)}: ${state} in ${read(`${task}/wchan`)}`;
    }).join('\n');
  } catch (e) {
    return `  (${e.message})`;
  }
}

// Runs node with `args`; resolves with { pid, status, signal, stdout, stderr } once it ended
// (stdout and stderr Buffers, or texts with `encoding`). `started`, when given, is called with the
// child process at once (to follow its output as it comes). A child still running after `limitMs`
// is killed (SIGKILL: a handler may block other signals) and rejects with what its threads waited
// in and what it wrote to stderr.
function runNode(args, options = {}) {
  const { env = process.env, stdio = 'pipe', encoding, limitMs = 300_000, started } = options;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env, stdio });
    started?.(child);
    const out = [];
    const err = [];
    child.stdout?.on('data', (chunk) => out.push(chunk));
    child.stderr?.on('data', (chunk) => err.push(chunk));
    let hung = null;
    let settled = false;
    const settle = (status, signal) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      const stdout = Buffer.concat(out);
      const stderr = Buffer.concat(err);
      if (hung) {
        reject(new assert.AssertionError({
          message: `${hung}\nits stderr:\n${stderr.toString('utf8')}`,
        }));
        return;
      }
      const text = (b) => (encoding ? b.toString(encoding) : b);
      resolve({ pid: child.pid, status, signal, stdout: text(stdout), stderr: text(stderr) });
    };
    const timer = setTimeout(() => {
      hung = `the child was still running after ${limitMs} ms; its threads:\n` +
        threadWaits(child.pid);
      child.kill('SIGKILL');
      // A process it started may still hold its pipes open.
      setTimeout(() => settle(null, 'SIGKILL'), 2000).unref();
    }, limitMs);
    child.on('error', (e) => {
      settled = true;
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', settle);
  });
}

module.exports = { runNode };
