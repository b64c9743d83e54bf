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

module.exports = { R, withService, siteFs };
