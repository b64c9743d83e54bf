#include "control.h"

#include <algorithm>

namespace kivo::fake {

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

FaultAction FaultAction::hang() {
  FaultAction a;
  a.kind = Kind::kHang;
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

FaultAction FaultAction::with_trailing_metadata(std::string key, std::string value) && {
  trailing_metadata.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}

void Control::script(const std::string& method, FaultAction action, std::uint32_t count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  scripts_[method].push_back({std::move(action), count});
}

void Control::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::optional<FaultAction> Control::next_action(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Script& front = it->second.front();
  FaultAction action = front.action;
  if (--front.remaining == 0) it->second.pop_front();
  return action;
}

void Control::hang(const std::string& method) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  std::uint64_t gen = release_gen_[method];
  ++hanging_[method];
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopped_ || release_gen_[method] != gen; });
  --hanging_[method];
}

void Control::release(const std::string& method) {
  std::lock_guard lock(mu_);
  if (method.empty()) {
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
  return cv_.wait_for(lock, timeout, [&] {
    auto it = hanging_.find(method);
    return it != hanging_.end() && it->second >= n;
  });
}

void Control::shutdown() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void Control::reopen() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

void Control::set_journal_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  journal_enabled_ = enabled;
}

bool Control::journal_enabled() const {
  std::lock_guard lock(mu_);
  return journal_enabled_;
}

void Control::record(JournalEntry entry) {
  std::lock_guard lock(mu_);
  if (journal_enabled_) journal_.push_back(std::move(entry));
}

std::vector<JournalEntry> Control::journal(const std::string& method) const {
  std::lock_guard lock(mu_);
  if (method.empty()) return journal_;
  std::vector<JournalEntry> out;
  std::copy_if(journal_.begin(), journal_.end(), std::back_inserter(out),
               [&](const JournalEntry& e) { return e.method == method; });
  return out;
}

void Control::clear_journal() {
  std::lock_guard lock(mu_);
  journal_.clear();
}

Control::CallGuard Control::enter(const std::string& method, const std::string& object) {
  std::lock_guard lock(mu_);
  MethodStats& s = stats_[method];
  ++s.calls;
  ++s.objects[object];
  s.peak = std::max(s.peak, ++s.in_flight);
  return CallGuard(this, method);
}

Control::CallGuard::~CallGuard() {
  if (!control_) return;
  std::lock_guard lock(control_->mu_);
  --control_->stats_[method_].in_flight;
}

std::map<std::string, std::uint64_t> Control::call_counts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [m, s] : stats_) out[m] = s.calls;
  return out;
}

std::uint64_t Control::call_count(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(method);
  return it == stats_.end() ? 0 : it->second.calls;
}

std::map<std::string, std::uint64_t> Control::object_counts(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(method);
  return it == stats_.end() ? std::map<std::string, std::uint64_t>{} : it->second.objects;
}

std::uint64_t Control::object_count(const std::string& method, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(method);
  if (it == stats_.end()) return 0;
  auto o = it->second.objects.find(object);
  return o == it->second.objects.end() ? 0 : o->second;
}

std::map<std::string, std::uint32_t> Control::peak_concurrency() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint32_t> out;
  for (const auto& [m, s] : stats_) out[m] = s.peak;
  return out;
}

std::uint32_t Control::peak_concurrency(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(method);
  return it == stats_.end() ? 0 : it->second.peak;
}

void Control::reset_counts() {
  std::lock_guard lock(mu_);
  // Calls in flight keep their place so that their guards still balance.
  for (auto& [m, s] : stats_) {
    s.calls = 0;
    s.objects.clear();
    s.peak = s.in_flight;
  }
}

}  // namespace kivo::fake
