'use strict';
// Loads the native module: build/kivo.node, made by `npm install` of the package
// (scripts/install-module) or, in the development checkout, by `npm test` / `scripts/build`.
const fs = require('node:fs');
const path = require('node:path');

const modulePath = path.join(__dirname, 'build', 'kivo.node');
if (!fs.existsSync(modulePath)) {
  throw new Error(
    `kivo-fs: the native module ${modulePath} was not built: reinstall kivo-fs without ` +
      '--ignore-scripts (in the development checkout: scripts/build)');
}

module.exports = require(modulePath);
