#pragma once
// FetchJoin: one fetch per object in flight. Concurrent misses of one object in one repository
// (readers, listings, the prefetcher, in any order) run one fetch; whoever misses while it runs
// waits for it and takes its outcome.
//
// - The first caller (the leader) runs the fetch on its own thread, to its end: nobody can cancel
//   it, and a caller that joined never affects it or the other callers.
// - Everyone who joined gets the leader's outcome: the same value, or the same error (a copy), or
//   the same fault (the exception rethrown). Nobody waits longer than the fetch itself takes with
//   its retries.
// - The fetch stores its value in the cache before the flight ends, and joiners take the value
//   from the flight, not from the cache: an eviction meanwhile loses nothing, and a caller that
//   misses after the flight ended finds the cache entry (the leader looks once more after it
//   registered, for a flight that ended between its miss and its registration).
// - A failure stores nothing and ends the flight: the next miss fetches again.
//
// The key holds the repository besides the object id: an error names the repository it was
// fetched through, and a repository that is not open fails alone.
//
// The fetch must not wait for another flight (it only calls the service and stores), so flights
// never wait for each other. Joiners block their thread; the runtime grows when its workers block.

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "data/errors.h"
#include "protocol/ids.h"
#include "support/mutex.h"
#include "support/result.h"

namespace kivo::data {

template <class V>
class FetchJoin {
 public:
  struct Outcome {
    support::Result<V, DataError> result;
    // This call ran the fetch (and so the value was not cached before it).
    bool fetched = false;
    // This call waited for another caller's fetch.
    bool joined = false;
  };

  // For a cache miss seen by the caller. `cached()` gives the cached value (V null when absent);
  // `fetch()` fetches the object, stores it in the cache and returns it, as a
  // Result<V, DataError>; `on_join()` runs when this call joins a fetch in flight, before it
  // waits (the joiner is then sure to get that fetch's outcome).
  template <class Cached, class Fetch, class OnJoin>
  Outcome run(const protocol::ObjectIdBytes& id, std::string_view org, std::string_view repo,
              Cached&& cached, Fetch&& fetch, OnJoin&& on_join) {
    Key key{id, std::string(org), std::string(repo)};
    Shard& shard = shards_[KeyHash{}(key) % kShards];
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      support::MutexGuard lock(shard.mu);
      auto [it, fresh] = shard.flights.try_emplace(key);
      if (fresh) it->second = std::make_shared<Flight>();
      flight = it->second;
      leader = fresh;
    }
    if (!leader) {
      on_join();
      return Outcome{flight->wait(), false, true};
    }

    // Whatever happens, the flight ends: the key is free for the next fetch, then the joiners are
    // released with what was published.
    struct Finish {
      Shard& shard;
      const Key& key;
      Flight& flight;
      ~Finish() {
        {
          support::MutexGuard lock(shard.mu);
          shard.flights.erase(key);
        }
        flight.finish();
      }
    } finish{shard, key, *flight};

    if (V v = cached()) {
      flight->publish(v);
      return Outcome{std::move(v), false, false};
    }
    std::optional<support::Result<V, DataError>> fetched;
    try {
      fetched.emplace(fetch());
    } catch (...) {
      flight->publish_fault(std::current_exception());
      throw;
    }
    flight->publish(*fetched);
    const bool ok = fetched->ok();
    return Outcome{std::move(*fetched), ok, false};
  }

  // Joins the fetch of the object in flight, if there is one: its outcome, as run() gives a
  // joiner; nothing when no fetch of it runs now.
  template <class OnJoin>
  std::optional<Outcome> join(const protocol::ObjectIdBytes& id, std::string_view org,
                              std::string_view repo, OnJoin&& on_join) {
    Key key{id, std::string(org), std::string(repo)};
    Shard& shard = shards_[KeyHash{}(key) % kShards];
    std::shared_ptr<Flight> flight;
    {
      support::MutexGuard lock(shard.mu);
      auto it = shard.flights.find(key);
      if (it == shard.flights.end()) return std::nullopt;
      flight = it->second;
    }
    on_join();
    return Outcome{flight->wait(), false, true};
  }

 private:
  static constexpr std::size_t kShards = 16;

  struct Key {
    protocol::ObjectIdBytes id;
    std::string org;
    std::string repo;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      // Object ids are digests: one of their words is hash enough; the repository rarely differs.
      std::uint64_t word;
      std::memcpy(&word, k.id.data(), sizeof(word));
      return static_cast<std::size_t>(word ^ (word >> 29));
    }
  };

  class Flight {
   public:
    void publish(const support::Result<V, DataError>& outcome) {
      support::MutexGuard lock(mu_);
      outcome_.emplace(outcome);
    }
    void publish_fault(std::exception_ptr fault) {
      support::MutexGuard lock(mu_);
      fault_ = std::move(fault);
    }
    void finish() {
      {
        support::MutexGuard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
    }
    // The published outcome once the flight ended; rethrows a fault.
    support::Result<V, DataError> wait() {
      support::MutexLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return done_; });
      if (fault_) std::rethrow_exception(fault_);
      // A leader always publishes before it finishes, unless publishing itself failed.
      if (!outcome_) throw std::runtime_error("joined fetch ended without an outcome");
      return *outcome_;
    }

   private:
    support::Mutex mu_;
    support::CondVar cv_;
    bool done_ GUARDED_BY(mu_) = false;
    std::optional<support::Result<V, DataError>> outcome_ GUARDED_BY(mu_);
    std::exception_ptr fault_ GUARDED_BY(mu_);
  };

  struct Shard {
    support::Mutex mu;
    std::unordered_map<Key, std::shared_ptr<Flight>, KeyHash> flights GUARDED_BY(mu);
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace kivo::data
