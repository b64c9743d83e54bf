'use strict';
// Demo of kivo-fs. For now it only loads the native module and lists what it exports.
const kivo = require('..');

console.log('kivo.node loaded; exports:', Object.keys(kivo));
