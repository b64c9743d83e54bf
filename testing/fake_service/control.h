#pragma once
// The test-facing control of the fake service: scripted faults per method, the journal of calls,
// call counts per method and per object, and the peak number of concurrent calls per method.
// Thread-safe; shared by the gRPC handlers and the control endpoints. What every call goes through
// takes no service-wide lock: a call's counts take its method's own lock, the journal flag and the
// "anything scripted" test are atomics, and recording a call in the journal keeps its raw bytes
// only (they become JSON when the journal is read).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

namespace kivo::fake {

// The bare names of the twelve service methods, e.g. "GetBlob".
const std::vector<std::string>& method_names();

// What one scripted call does.
struct FaultAction {
  enum class Kind {
    kFail,        // end the call with `code` and `message`
    kDelay,       // wait `delay`, then answer normally
    kHang,        // wait until released (or the service stops), then answer normally; GetBlob:
                  // after `after_items` chunks
    kDrip,        // answer normally, slowly: GetBlob waits `delay` before each chunk, REST before
                  // each byte of the body (the headers go out at once)
    kRawReply,    // answer with the bytes `raw` in place of the encoded reply
    kDropField,   // answer normally with the reply field `field` (dotted path) cleared
    kHttpReply,   // REST only: answer with `http_status`, the body `raw` and `content_type`
    kFloodBody,   // REST only: status 200 and a JSON body of spaces that never ends; chunked, or
                  // declaring `declared_length` bytes when that is set
    kFloodItems,  // GetBlob only: the blob's chunks, none marked eof, then chunks holding `raw`
                  // (empty ones when it is empty) until the client hangs up
    kThrottle,    // GetBlob only: answer normally over a link of `bytes_per_second`: each chunk is
                  // sent once the time its bytes take at that rate has passed
  };
  Kind kind = Kind::kFail;
  Code code = Code::kUnavailable;
  std::string message = "scripted failure";
  std::chrono::milliseconds delay{0};
  std::string raw;
  std::string field;
  // GetBlob only: a failure, raw item or hang comes after this many good chunks.
  std::uint32_t after_items = 0;
  std::uint64_t bytes_per_second = 0;  // kThrottle
  int http_status = 200;
  std::optional<std::string> content_type;       // none: the reply has no content-type header
  std::optional<std::uint64_t> declared_length;  // kFloodBody: the content-length it announces
  // gRPC only: entries the call's trailing metadata carries, whatever the call's outcome.
  std::vector<std::pair<std::string, std::string>> trailing_metadata;

  FaultAction with_trailing_metadata(std::string key, std::string value) &&;

  static FaultAction fail(Code code, std::string message, std::uint32_t after_items = 0);
  static FaultAction delay_by(std::chrono::milliseconds delay);
  static FaultAction hang(std::uint32_t after_items = 0);
  static FaultAction drip(std::chrono::milliseconds delay);
  static FaultAction throttle(std::uint64_t bytes_per_second);
  static FaultAction raw_reply(std::string bytes, std::uint32_t after_items = 0);
  static FaultAction drop_field(std::string field);
  static FaultAction http_reply(int status, std::string body,
                                std::optional<std::string> content_type = "application/json");
  // A body that goes on until the client hangs up (or the service stops).
  static FaultAction flood_body(std::optional<std::uint64_t> declared_length = std::nullopt);
  // A blob stream that never ends, its chunks past the blob's end holding `data`.
  static FaultAction flood_items(std::string data);
};

struct JournalEntry {
  std::string method;         // bare method name, e.g. "GetBlob"
  std::string object;         // the object the call is about (hex id, change text, ref or prefix)
  std::string request;        // the decoded request as JSON (proto field names)
  std::string request_bytes;  // the request as received on the wire
  std::vector<std::pair<std::string, std::string>> metadata;
  Timestamp time;
  // `request` is still to be made from `request_bytes` (done when the journal is read).
  bool render_request = false;
};

class Control {
 public:
  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Turns a journaled request's bytes into its JSON text; set once, before any call.
  using RequestRenderer = std::string (*)(const std::string& method, const std::string& bytes);
  void set_request_renderer(RequestRenderer renderer) { renderer_ = renderer; }

  // The next `count` calls of `method` take `action`, after any already scripted.
  void script(const std::string& method, FaultAction action, std::uint32_t count = 1);
  void clear_scripts();
  // Takes the next scripted action of `method`, if any.
  std::optional<FaultAction> next_action(const std::string& method);

  // Blocks the calling handler until release() of its method or shutdown().
  void hang(const std::string& method);
  // Releases the calls of `method` that hang now (all methods when empty).
  void release(const std::string& method = "");
  // Calls now hanging in `method`; wait_for_hanging polls it up to `timeout`.
  std::uint32_t hanging(const std::string& method) const;
  bool wait_for_hanging(const std::string& method, std::uint32_t n,
                        std::chrono::milliseconds timeout) const;
  // Releases every hanging call and makes later hangs return at once.
  void shutdown();
  // Undoes shutdown(): later hangs wait again (the service serves again after an outage).
  void reopen();

  // Every gRPC call waits this long before it is answered (an ordinary remote service's latency),
  // besides any scripted action; 0 turns it off.
  void set_latency(std::chrono::milliseconds latency) {
    latency_ms_.store(latency.count(), std::memory_order_relaxed);
  }
  std::chrono::milliseconds latency() const {
    return std::chrono::milliseconds(latency_ms_.load(std::memory_order_relaxed));
  }

  void set_journal_enabled(bool enabled);
  bool journal_enabled() const { return journal_enabled_.load(std::memory_order_relaxed); }
  // An entry marked render_request gets its JSON text from the renderer when the journal is read.
  void record(JournalEntry entry);
  std::vector<JournalEntry> journal(const std::string& method = "") const;
  void clear_journal();

  struct MethodStats;

  // Counts one call of `method` on `object` and marks it in flight until the guard goes.
  class CallGuard {
   public:
    explicit CallGuard(MethodStats* stats) : stats_(stats) {}
    CallGuard(CallGuard&& other) noexcept : stats_(std::exchange(other.stats_, nullptr)) {}
    CallGuard& operator=(CallGuard&&) = delete;
    ~CallGuard();

   private:
    MethodStats* stats_;
  };
  [[nodiscard]] CallGuard enter(const std::string& method, const std::string& object);

  std::map<std::string, std::uint64_t> call_counts() const;
  std::uint64_t call_count(const std::string& method) const;
  std::map<std::string, std::uint64_t> object_counts(const std::string& method) const;
  std::uint64_t object_count(const std::string& method, const std::string& object) const;
  std::map<std::string, std::uint32_t> peak_concurrency() const;
  std::uint32_t peak_concurrency(const std::string& method) const;
  void reset_counts();

 private:
  struct Script {
    FaultAction action;
    std::uint32_t remaining;
  };
  // One method's counts behind its own lock. The map of them is filled in the constructor (the
  // twelve gRPC methods and the two REST calls) and never changes shape afterwards, so finding a
  // method's entry takes no lock.
  struct MethodStatsMap;
  MethodStats* stats_of(const std::string& method) const;
  void render_locked() const;

  std::unique_ptr<MethodStatsMap> stats_;
  RequestRenderer renderer_ = nullptr;
  std::atomic<bool> journal_enabled_{true};
  std::atomic<std::int64_t> latency_ms_{0};
  // Scripts not yet used up, so that a call finds out without a lock that nothing is scripted.
  std::atomic<std::uint64_t> scripted_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Script>> scripts_;  // guarded by mu_
  std::map<std::string, std::uint64_t> release_gen_;   // guarded by mu_
  std::map<std::string, std::uint32_t> hanging_;       // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
  mutable std::mutex journal_mu_;
  mutable std::vector<JournalEntry> journal_;  // guarded by journal_mu_; rendered when read
};

}  // namespace kivo::fake
