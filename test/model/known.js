'use strict';
// Divergences between the system and the model that are known faults, still open. In CI mode the
// generator leaves out the operations that would run into them (so that CI passes today); each
// rule names the fault and goes once the fault is fixed. `npm run soak -- --strict` runs without
// them and finds these faults again.
//
// A rule sees the operation about to be made and `info`, the model's answers about its paths
// (`infoFor` in driver.js: kindAt, holdsLocalOnly, throughDanglingLink, underFile, ...), and says
// whether to leave the operation out. None is open now.
const RULES = [];

// The same for the race mode: a rule sees the race's name and the state its path starts in.
const RACE_RULES = [];

module.exports = { RULES, RACE_RULES };
