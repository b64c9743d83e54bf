'use strict';
// The preamble the tests against the fake service share: the service started before a file's
// tests and stopped after them, and a KivoFileSystem on its repository acme/site (at R).
const test = require('node:test');
const { KivoFileSystem } = require('../../..');
const { startFakeService } = require('../../../testing/fake_service/launch');

const R = '/acme/site';

// Starts the service with `options` (those of startFakeService) before the file's tests, then
// awaits `ready(service)`; stops the service after the tests.
function withService(options, ready) {
  let service;
  test.before(async () => {
    service = await startFakeService(options);
    await ready(service);
  });
  test.after(() => service.stop());
}

// A KivoFileSystem on acme/site of `service`; `options` adds to or replaces the configuration's.
function siteFs(service, options = {}) {
  return new KivoFileSystem(service.config('127.0.0.1', { repos: [{ name: 'site' }], ...options }));
}

// A siteFs whose calls have short bounds: one attempt waits at most `stallMs` for progress, a call
// retries for `limitMs` (read from the environment when the instance is made).
function boundedSiteFs(service, stallMs, limitMs) {
  const names = ['KIVO_STALL_LIMIT_MS', 'KIVO_RETRY_LIMIT_MS'];
  const saved = names.map((name) => process.env[name]);
  process.env.KIVO_STALL_LIMIT_MS = String(stallMs);
  process.env.KIVO_RETRY_LIMIT_MS = String(limitMs);
  try {
    return siteFs(service);
  } finally {
    names.forEach((name, i) => {
      if (saved[i] === undefined) delete process.env[name];
      else process.env[name] = saved[i];
    });
  }
}

// Posts `body` to the service's control endpoint `what` (e.g. "script"); fails the test on an
// error status.
async function control(service, what, body = {}) {
  const res = await fetch(`http://127.0.0.1:${service.restPort}/_control/${what}`,
    { method: 'POST', body: JSON.stringify(body) });
  if (!res.ok) throw new Error(`${what}: ${res.status} ${await res.text()}`);
}

module.exports = { R, withService, siteFs, boundedSiteFs, control };
