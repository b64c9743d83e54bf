#pragma once
// The release of a KivoLL that flushes first: acknowledged writes must reach the service before
// the instance (or the process) goes, within bounds that a hung or failing service cannot stretch.
//
// The dirty entries are grouped by repository and each repository is flushed by its own task, so
// one slow repository does not hold up the others. Within a repository the files go together
// (WriteWal::flush_batch: few ApplyOps and one snapshot instead of two calls per file); a file
// whose batch failed twice is flushed alone from then on, so that one file the service refuses
// cannot hold back the others. A failed flush is retried after a doubling wait; a flush that can
// never succeed (hopeless_flush) is given up at once. The release gives up on what is left once
// it has made no progress for `stall` (no flush ended well, and no call of a flush in flight sent
// its request or got its reply: client/call_progress.h), or `cap` after it began; a flush then in
// flight, whoever flushes (the sweeper too: core/flush_calls.h), is waited for while it makes
// progress, for at most one `stall` more. The instance's last release then stops every call of
// its log that may change what the service holds from going out, and waits for those already out
// (and the reads that follow them) as before, so that no flush stores after the report a write it
// names, and none that stored its file is named. It reports what is still not stored (ERROR
// "write_wal: acknowledged writes not flushed at release" {count, repos}); a task still waiting for
// the service then keeps the inode layer alive until its call ends.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/kivo_ll.h"
#include "support/runtime.h"

namespace kivo::core {

struct ReleaseLimits {
  // Give up once the release has made no progress for this long.
  std::chrono::nanoseconds stall = std::chrono::seconds(10);
  // Give up this long after the release began, however it goes (a flush in flight then still
  // has up to one stall time to end, while it makes progress).
  std::chrono::nanoseconds cap = std::chrono::seconds(120);
  // The wait before a failed file is tried again, doubled after each failure up to the maximum
  // (the client's retry settings).
  std::chrono::nanoseconds retry_initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds retry_max = std::chrono::seconds(10);
};

// The acknowledged writes a release could not flush: files per "org/repo" ("?" for files that
// could not be located).
struct Abandoned {
  std::map<std::string, std::size_t> by_repo;
  // "org/repo/path" of each file ("inode N" for one that could not be located), in order.
  std::vector<std::string> paths;

  std::size_t total() const;
  void merge(const Abandoned& other);
  // "N acknowledged writes not flushed: org/repo (k), ..."
  std::string summary() const;
  // The paths, joined by ", ".
  std::string path_list() const;
};

// Releases `ll` without losing acknowledged writes: a task on `runtime`, inside the span current
// now, flushes every dirty log entry as described above and then drops `ll`. Its result is what
// was given up. Never waits itself. `last`: the instance ends with this release, and its log
// sends no change once the release has given up (false for a flush of instances that live on).
support::JoinHandle<Abandoned> release_flushing(KivoLL ll, support::Runtime& runtime,
                                                ReleaseLimits limits = {}, bool last = true);

}  // namespace kivo::core
