#pragma once
// ReaderFirst: the prefetcher's blob fetches give way to readers. While readers fetch blobs, at
// most kBesideReaders prefetch fetches run; a prefetch fetch that would be one more waits until a
// running one ends. The readers keep that hold until a prefetch fetch runs from start to end with
// no reader fetch beside it; from then on the prefetcher fetches at its full width again.
//
// Fetches in flight share the cores and the one connection to the service. A lone reader of cold
// files beside eight prefetch streams waited for nine streams at each read, and the bytes buffered
// for all of them took fresh pages. The hold outlasts each reader fetch because such a reader
// alternates misses with hits on what the prefetcher brought: had every hit opened the gate, eight
// fetches would have started at each one, and its next miss would have found them in flight.
//
// Readers never wait here, at least one prefetch fetch may always run, and a prefetch fetch
// waits before it starts its flight (one already in flight is joined, not gated), so nothing
// waits on a flight held at this gate.

#include <cstdint>

#include "support/mutex.h"

namespace kivo::data {

class ReaderFirst {
 public:
  static constexpr std::uint64_t kBesideReaders = 1;

  // A reader's blob fetch (or its wait on one in flight), counted while this lives.
  class Reader {
   public:
    explicit Reader(ReaderFirst& gate) : gate_(&gate) {
      support::MutexLock lock(gate_->mu_);
      ++gate_->readers_;
      ++gate_->reader_fetches_;
      gate_->held_ = true;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
      support::MutexLock lock(gate_->mu_);
      --gate_->readers_;
    }

   private:
    ReaderFirst* gate_;
  };

  // A prefetch fetch, let through once readers leave it room; counted while this lives.
  class Prefetch {
   public:
    explicit Prefetch(ReaderFirst& gate) : gate_(&gate) {
      support::MutexLock lock(gate_->mu_);
      if (gate_->held_ && gate_->prefetching_ >= kBesideReaders) {
        ++gate_->deferred_;
        gate_->changed_.wait(lock, [&]() REQUIRES(gate_->mu_) {
          return !gate_->held_ || gate_->prefetching_ < kBesideReaders;
        });
      }
      ++gate_->prefetching_;
      alone_at_start_ = gate_->readers_ == 0;
      reader_fetches_at_start_ = gate_->reader_fetches_;
    }
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;
    ~Prefetch() {
      {
        support::MutexLock lock(gate_->mu_);
        --gate_->prefetching_;
        // No reader fetched while this one ran: the readers have gone quiet.
        if (alone_at_start_ && gate_->readers_ == 0 &&
            gate_->reader_fetches_ == reader_fetches_at_start_) {
          gate_->held_ = false;
        }
      }
      gate_->changed_.notify_all();
    }

   private:
    ReaderFirst* gate_;
    bool alone_at_start_ = false;
    std::uint64_t reader_fetches_at_start_ = 0;
  };

  // Prefetch fetches that had to wait for a reader, so far.
  std::uint64_t deferred() const {
    support::MutexLock lock(mu_);
    return deferred_;
  }

 private:
  mutable support::Mutex mu_;
  support::CondVar changed_;
  std::uint64_t readers_ GUARDED_BY(mu_) = 0;
  std::uint64_t reader_fetches_ GUARDED_BY(mu_) = 0;  // ever begun
  bool held_ GUARDED_BY(mu_) = false;
  std::uint64_t prefetching_ GUARDED_BY(mu_) = 0;
  std::uint64_t deferred_ GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::data
