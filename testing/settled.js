'use strict';
// For JavaScript tests: waits until an instance has sent what it buffered. There is no flush call
// in the API; the sweeper sends buffered writes once they have been idle a while, each as a new
// commit of the change the instance follows, so the commits stop changing once it is done.
async function settled(fs, repo, { quietMs = 1200, pollMs = 100 } = {}) {
  let last = (await fs.currentChange(repo)).commitOid;
  for (let quiet = 0; quiet < quietMs;) {
    await new Promise((resolve) => setTimeout(resolve, pollMs));
    const now = (await fs.currentChange(repo)).commitOid;
    quiet = now === last ? quiet + pollMs : 0;
    last = now;
  }
}

module.exports = { settled };
