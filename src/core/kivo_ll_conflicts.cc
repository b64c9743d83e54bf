// KivoLL::conflicted_content: a conflicted file's rendered content through the "conflicts" cache.
//
// The cache key names the inode and every term id, because the cache's disk tier outlives the
// process and an inode number may then name another file: a rendering is never served for terms
// other than its own. The fetch job owns copies of everything it uses and reads the term blobs as
// parallel tasks; the cache's get-or-fetch runs one job per key for all concurrent callers and
// keeps nothing when the job fails.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "core/conflict_render.h"
#include "core/core_runtime.h"
#include "core/kivo_ll.h"
#include "core/kivo_ll_internal.h"
#include "protocol/ids.h"
#include "support/runtime.h"

namespace kivo::core {

using Bytes = std::vector<std::uint8_t>;

namespace {

// An error that is only a text: a term task that did not complete, or terms out of shape.
class TextError final : public data::ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug(bool) const override { return fmt::format("{:?}", text_); }

 private:
  std::string text_;
};

data::DataError text_fault(std::string text) {
  return data::DataError(data::Fault::system(std::make_shared<TextError>(std::move(text))));
}

std::string conflict_key(std::uint64_t n, const std::vector<protocol::ObjectIdBytes>& adds,
                         const std::vector<protocol::ObjectIdBytes>& removes) {
  std::string key = fmt::format("{}", n);
  for (const auto& id : adds) key += "+" + protocol::fmt_oid_hex(id);
  for (const auto& id : removes) key += "-" + protocol::fmt_oid_hex(id);
  return key;
}

struct ConflictFetchJob {
  std::shared_ptr<data::KivoData> data;
  std::string org;
  std::string repo;
  std::vector<protocol::ObjectIdBytes> ids;  // adds, then removes
  std::size_t add_count = 0;

  Result<data::cache::BlobBytes, data::DataError> operator()() const {
    using Outcome = std::pair<std::size_t, Result<Bytes, data::DataError>>;
    // Set at the first failure: term tasks that have not begun their fetch skip it.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    support::TaskSet<Outcome> tasks;
    support::Runtime& runtime = core_runtime();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // conflict_blob_task: owns its copies, borrows nothing from the job.
      tasks.spawn(runtime,
                  [data = data, org = org, repo = repo, id = ids[i], i, failed]() -> Outcome {
                    if (failed->load(std::memory_order_acquire)) {
                      return Outcome(i, Err{text_fault("task was cancelled")});
                    }
                    return Outcome(i, data->read_blob(org, repo, id, 0, 0));
                  });
    }
    // Every task is collected before the job returns, also after a failure: a term task left
    // running would keep using the data layer (its caches and their registry, its clients) after
    // the operation that started it, and so possibly after the KivoLL that owns them is gone.
    std::optional<data::DataError> first_error;
    std::vector<Bytes> contents(ids.size());
    while (auto next = tasks.join_next()) {
      if (first_error) continue;
      if (!next->ok()) {
        const support::TaskFault& fault = next->error();
        first_error = text_fault(fault.is_cancelled() ? std::string("task was cancelled")
                                                      : "task panicked: " + fault.message);
      } else if (Outcome outcome = std::move(*next).value(); !outcome.second.ok()) {
        first_error = std::move(outcome.second).error();
      } else {
        contents[outcome.first] = std::move(outcome.second).value();
        continue;
      }
      failed->store(true, std::memory_order_release);
    }
    if (first_error) return Err{std::move(*first_error)};
    std::vector<std::string_view> adds, removes;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      std::string_view text(reinterpret_cast<const char*>(contents[i].data()), contents[i].size());
      (i < add_count ? adds : removes).push_back(text);
    }
    auto rendered = render_conflict(adds, removes);
    if (!rendered.ok()) {
      return Err{text_fault(fmt::format("cannot render a conflict of {} adds and {} removes",
                                        rendered.error().adds, rendered.error().removes))};
    }
    const std::string& text = rendered.value();
    return data::cache::BlobBytes(text.begin(), text.end());
  }
};

}  // namespace

Result<ConflictContent, InodeError> KivoLL::conflicted_content(
    std::uint64_t n, const std::vector<protocol::ObjectIdBytes>& adds,
    const std::vector<protocol::ObjectIdBytes>& removes) const {
  auto [org, repo] = KIVO_TRY(resolve_org_repo(n));
  // Terms out of shape come from the service's data, not from a fault here: refused before any
  // blob is read, as a plain error of the data.
  if (adds.empty() || adds.size() != removes.size() + 1) {
    return Err{
        InodeError(data::DataError(data::DataError::ConflictShape{adds.size(), removes.size()}))};
  }
  ConflictFetchJob job{kivo_data(), std::move(org), std::move(repo), adds, adds.size()};
  job.ids.insert(job.ids.end(), removes.begin(), removes.end());
  auto value = conflict_cache()->get_or_fetch<data::DataError>(conflict_key(n, adds, removes),
                                                               std::move(job));
  if (!value.ok()) return Err{internal_fault(fmt::format("fetch failed: {}", value.error()))};
  return std::move(value).value();
}

}  // namespace kivo::core
