/*
 * Holds the test-side state of the fake service: fault scripts per method, hanging calls, the call
 * journal, and call counts per method. A handler calls enter() to be counted, record() to be
 * journaled, next_action() to take its fault, and hang() when that fault says so. Tests call
 * script(), release(), wait_for_hanging(), journal() and the count getters. Scripts and hangs
 * share mu_ and cv_. The journal has its own journal_mu_. Each method's counts sit behind that
 * method's own mutex, in a map whose shape never changes after construction.
 */
#include "control.h"

#include <algorithm>

namespace kivo::fake {

// Built once, on first use, as a function-local static; the same vector is returned on every call.
const std::vector<std::string>& method_names() {
  static const std::vector<std::string> kNames{"GetChange",      "GetCommit",      "ResolveRef",
                                               "ListChanges",    "CreateChange",   "MoveBookmark",
                                               "CreateBookmark", "SnapshotChange", "GetBlob",
                                               "ApplyOps",       "ListRefs",       "ListTree"};
  return kNames;
}

FaultAction FaultAction::fail(Code code, std::string message, std::uint32_t after_items) {
  FaultAction a;
  a.kind = Kind::kFail;
  a.code = code;
  a.message = std::move(message);
  a.after_items = after_items;
  return a;
}

FaultAction FaultAction::delay_by(std::chrono::milliseconds delay) {
  FaultAction a;
  a.kind = Kind::kDelay;
  a.delay = delay;
  return a;
}

FaultAction FaultAction::hang(std::uint32_t after_items) {
  FaultAction a;
  a.kind = Kind::kHang;
  a.after_items = after_items;
  return a;
}

FaultAction FaultAction::drip(std::chrono::milliseconds delay) {
  FaultAction a;
  a.kind = Kind::kDrip;
  a.delay = delay;
  return a;
}

FaultAction FaultAction::throttle(std::uint64_t bytes_per_second) {
  FaultAction a;
  a.kind = Kind::kThrottle;
  // A rate of zero becomes 1 byte a second, so the blob stream's wait divides by at least 1. For
  // example, throttle(0) yields bytes_per_second == 1.
  a.bytes_per_second = std::max<std::uint64_t>(bytes_per_second, 1);
  return a;
}

FaultAction FaultAction::raw_reply(std::string bytes, std::uint32_t after_items) {
  FaultAction a;
  a.kind = Kind::kRawReply;
  a.raw = std::move(bytes);
  a.after_items = after_items;
  return a;
}

FaultAction FaultAction::drop_field(std::string field) {
  FaultAction a;
  a.kind = Kind::kDropField;
  a.field = std::move(field);
  return a;
}

FaultAction FaultAction::http_reply(int status, std::string body,
                                    std::optional<std::string> content_type) {
  FaultAction a;
  a.kind = Kind::kHttpReply;
  a.http_status = status;
  a.raw = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

FaultAction FaultAction::flood_body(std::optional<std::uint64_t> declared_length) {
  FaultAction a;
  a.kind = Kind::kFloodBody;
  a.declared_length = declared_length;
  return a;
}

FaultAction FaultAction::flood_items(std::string data) {
  FaultAction a;
  a.kind = Kind::kFloodItems;
  a.raw = std::move(data);
  return a;
}

// Callable only on an rvalue, so it chains onto a factory result, as in fail(code,
// msg).with_trailing_metadata("k", "v"). The entry is appended and the whole action is moved out.
FaultAction FaultAction::with_trailing_metadata(std::string key, std::string value) && {
  trailing_metadata.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

// A count of zero adds nothing and leaves scripted_ untouched. Otherwise scripted_ grows by the
// full count; for example, count 3 adds 3, and next_action takes 1 per use.
void Control::script(const std::string& method, FaultAction action, std::uint32_t count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  // Appended behind the method's earlier scripts, so they are used first-in, first-out.
  scripts_[method].push_back({std::move(action), count});
  scripted_.fetch_add(count);
}

void Control::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  // Zeroing the counter keeps it equal to the number of script uses left, which is now none.
  scripted_.store(0);
}

std::optional<FaultAction> Control::next_action(const std::string& method) {
  // Scripts are added before the calls they are meant for, so a call that reads zero here may
  // take the lock-free way out.
  if (scripted_.load() == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  // The front script is copied on each use and is popped only when its last use is taken. With
  // count 2, the first call leaves remaining at 1 and the second pops it.
  Script& front = it->second.front();
  FaultAction action = front.action;
  if (--front.remaining == 0) it->second.pop_front();
  scripted_.fetch_sub(1);
  return action;
}

void Control::hang(const std::string& method) {
  std::unique_lock lock(mu_);
  // After shutdown() a hang returns at once, without counting itself in hanging_.
  if (stopped_) return;
  // A snapshot of the method's release generation: only a release() made after this point changes
  // it. A release that came earlier does not free this call.
  std::uint64_t gen = release_gen_[method];
  ++hanging_[method];
  // Wakes wait_for_hanging(), which waits on the same condition variable for hanging_ to reach its
  // target.
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopped_ || release_gen_[method] != gen; });
  --hanging_[method];
}

void Control::release(const std::string& method) {
  std::lock_guard lock(mu_);
  if (method.empty()) {
    // Bumps only the methods already in release_gen_. hang() creates that entry through
    // operator[], so every method that has ever hung is covered.
    for (auto& [m, gen] : release_gen_) ++gen;
  } else {
    ++release_gen_[method];
  }
  cv_.notify_all();
}

std::uint32_t Control::hanging(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = hanging_.find(method);
  return it == hanging_.end() ? 0 : it->second;
}

bool Control::wait_for_hanging(const std::string& method, std::uint32_t n,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Waits on cv_, which hang() notifies each time a call starts hanging. Returns false if fewer
  // than n calls of the method hang when the timeout runs out.
  return cv_.wait_for(lock, timeout, [&] {
    auto it = hanging_.find(method);
    return it != hanging_.end() && it->second >= n;
  });
}

void Control::shutdown() {
  std::lock_guard lock(mu_);
  // Stays set until reopen(), so later hangs return at once too.
  stopped_ = true;
  cv_.notify_all();
}

void Control::reopen() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

void Control::set_journal_enabled(bool enabled) {
  journal_enabled_.store(enabled, std::memory_order_relaxed);
}

void Control::record(JournalEntry entry) {
  // With the journal off, the entry is dropped before any lock is taken.
  if (!journal_enabled()) return;
  std::lock_guard lock(journal_mu_);
  journal_.push_back(std::move(entry));
}

void Control::render_locked() const {
  // With no renderer set, entries keep render_request set and an empty request.
  if (renderer_ == nullptr) return;
  for (JournalEntry& e : journal_) {
    if (e.render_request) {
      // Done at most once per entry, because the flag is cleared right after. journal_ is mutable,
      // so a const read can fill it in.
      e.request = renderer_(e.method, e.request_bytes);
      e.render_request = false;
    }
  }
}

std::vector<JournalEntry> Control::journal(const std::string& method) const {
  std::lock_guard lock(journal_mu_);
  // Renders under journal_mu_, so entries recorded concurrently are never half-rendered when they
  // are copied out.
  render_locked();
  // An empty method name returns a copy of every entry; otherwise only the entries whose method
  // matches.
  if (method.empty()) return journal_;
  std::vector<JournalEntry> out;
  std::copy_if(journal_.begin(), journal_.end(), std::back_inserter(out),
               [&](const JournalEntry& e) { return e.method == method; });
  return out;
}

void Control::clear_journal() {
  std::lock_guard lock(journal_mu_);
  journal_.clear();
}

// seen stays true after reset_counts(), so a method that was called and then reset still shows in
// the maps, with 0 calls.
struct Control::MethodStats {
  std::mutex mu;
  bool seen = false;                             // guarded by mu: called since construction
  std::uint64_t calls = 0;                       // guarded by mu
  std::map<std::string, std::uint64_t> objects;  // guarded by mu
  std::uint32_t in_flight = 0;                   // guarded by mu
  std::uint32_t peak = 0;                        // guarded by mu
};

// Any name missing from by_method is counted in other, so a lookup never inserts and the map needs
// no lock.
struct Control::MethodStatsMap {
  std::map<std::string, std::unique_ptr<MethodStats>, std::less<>> by_method;
  // Calls of a method no server names; kept so that a stray name cannot corrupt the map.
  MethodStats other;
};

Control::Control() : stats_(std::make_unique<MethodStatsMap>()) {
  // Registers the twelve gRPC names and then the two REST calls. The map is not changed after this
  // loop.
  for (const std::string& name : method_names()) {
    stats_->by_method.emplace(name, std::make_unique<MethodStats>());
  }
  for (const char* name : {"GetRepo", "ListRepos"}) {
    stats_->by_method.emplace(name, std::make_unique<MethodStats>());
  }
}

Control::~Control() = default;

Control::MethodStats* Control::stats_of(const std::string& method) const {
  auto it = stats_->by_method.find(method);
  // A name not registered in the constructor gets the shared other entry.
  return it == stats_->by_method.end() ? &stats_->other : it->second.get();
}

Control::CallGuard Control::enter(const std::string& method, const std::string& object) {
  MethodStats* s = stats_of(method);
  std::lock_guard lock(s->mu);
  s->seen = true;
  ++s->calls;
  ++s->objects[object];
  // For example, with 2 calls already in flight, in_flight becomes 3 and peak becomes max(2, 3) =
  // 3.
  s->peak = std::max(s->peak, ++s->in_flight);
  return CallGuard(s);
}

Control::CallGuard::~CallGuard() {
  // A moved-from guard holds null and changes nothing.
  if (!stats_) return;
  std::lock_guard lock(stats_->mu);
  --stats_->in_flight;
}

std::map<std::string, std::uint64_t> Control::call_counts() const {
  std::map<std::string, std::uint64_t> out;
  // Walks only the registered methods, listing those ever called; counts kept in other are not
  // included.
  for (const auto& [m, s] : stats_->by_method) {
    std::lock_guard lock(s->mu);
    if (s->seen) out[m] = s->calls;
  }
  return out;
}

std::uint64_t Control::call_count(const std::string& method) const {
  MethodStats* s = stats_of(method);
  std::lock_guard lock(s->mu);
  return s->calls;
}

std::map<std::string, std::uint64_t> Control::object_counts(const std::string& method) const {
  MethodStats* s = stats_of(method);
  std::lock_guard lock(s->mu);
  return s->objects;
}

std::uint64_t Control::object_count(const std::string& method, const std::string& object) const {
  MethodStats* s = stats_of(method);
  std::lock_guard lock(s->mu);
  auto o = s->objects.find(object);
  return o == s->objects.end() ? 0 : o->second;
}

std::map<std::string, std::uint32_t> Control::peak_concurrency() const {
  std::map<std::string, std::uint32_t> out;
  for (const auto& [m, s] : stats_->by_method) {
    std::lock_guard lock(s->mu);
    if (s->seen) out[m] = s->peak;
  }
  return out;
}

std::uint32_t Control::peak_concurrency(const std::string& method) const {
  MethodStats* s = stats_of(method);
  std::lock_guard lock(s->mu);
  return s->peak;
}

void Control::reset_counts() {
  // Calls in flight keep their place so that their guards still balance.
  for (const auto& [m, s] : stats_->by_method) {
    std::lock_guard lock(s->mu);
    s->calls = 0;
    s->objects.clear();
    // Peak restarts at the number of calls in flight, not at zero. If 2 calls are running during
    // the reset, the new peak starts at 2.
    s->peak = s->in_flight;
  }
}

}  // namespace kivo::fake
