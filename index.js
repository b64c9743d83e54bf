'use strict';
// Loads the native module built by `npm test` / `scripts/build` into build/kivo.node.
const path = require('node:path');

const native = require(path.join(__dirname, 'build', 'kivo.node'));

module.exports = native;
