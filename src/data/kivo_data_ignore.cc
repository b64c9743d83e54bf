// KivoData: ignore evaluation over the repositories' IgnoreTrackers.
//
// A repository has a tracker from its first probe until clear_ignore_tracker; without one nothing
// is ignored, the global rules included. Probes read the ignore files through read_blob with no
// lock held; a clear that runs during a probe leaves the probe filling the detached tracker.

#include "data/ignore/ignore_rules.h"
#include "data/kivo_data.h"
#include "data/kivo_data_internal.h"
#include "support/text.h"
#include "support/trace.h"

namespace kivo::data {

namespace trace = support::trace;
using kivo_data_detail::kTarget;

namespace {

constexpr std::string_view kIgnoreFileNames[] = {".gitignore", ".kivoignore"};

// The first entry named exactly `name`; nullptr when none.
const DirEntry* find_entry(std::span<const DirEntry> entries, std::string_view name) {
  for (const DirEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Where `text` stops being UTF-8: "invalid utf-8 at byte N" (N the start of the first ill-formed
// sequence). Only called on text that is not UTF-8.
std::string utf8_error_text(std::string_view text) {
  std::size_t valid = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len > text.size() || !support::is_utf8(text.substr(i, len))) break;
    i += len;
    valid = i;
  }
  return fmt::format("invalid utf-8 at byte {}", valid);
}

// A directory's matcher: rooted at "/kivo/<dir>/", invalid lines skipped without a message.
GitignoreMatcher build_dir_matcher(std::string_view dir, std::string_view text) {
  GitignoreBuilder builder(dir.empty() ? fmt::format("{}/", kIgnoreMatchRoot)
                                       : fmt::format("{}/{}/", kIgnoreMatchRoot, dir));
  for (std::string_view line : split_rule_lines(text)) {
    (void)builder.add_line(line);
  }
  return std::move(builder).build();
}

}  // namespace

bool KivoData::is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                          bool is_dir) const {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::is_ignored",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("path", path), trace::field("is_dir", is_dir));
  trace::EnterGuard entered = span.enter();
  std::optional<std::shared_ptr<IgnoreTracker>> tracker =
      ignore_trackers_.get_cloned(RepoKey(org, repo));
  if (!tracker) return false;
  return (*tracker)->is_ignored(path, is_dir);
}

bool KivoData::is_ignored_moved(std::string_view org, std::string_view repo, std::string_view path,
                                bool is_dir, std::string_view from, std::string_view to) const {
  std::optional<std::shared_ptr<IgnoreTracker>> tracker =
      ignore_trackers_.get_cloned(RepoKey(org, repo));
  if (!tracker) return false;
  return (*tracker)->is_ignored_moved(path, is_dir, from, to);
}

void KivoData::move_ignore_rules(std::string_view org, std::string_view repo, std::string_view from,
                                 std::string_view to) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::move_ignore_rules",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("from", from), trace::field("to", to));
  trace::EnterGuard entered = span.enter();
  if (std::optional<std::shared_ptr<IgnoreTracker>> tracker =
          ignore_trackers_.get_cloned(RepoKey(org, repo))) {
    (*tracker)->move_dir_rules(from, to);
  }
}

std::shared_ptr<IgnoreTracker> KivoData::get_or_create_ignore_tracker(std::string_view org,
                                                                      std::string_view repo) {
  trace::Span span =
      KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::get_or_create_ignore_tracker",
                trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  // Every lookup asks for the tracker and nearly always finds it: a shared look first keeps them
  // off the shard's exclusive lock. Creation is insert-if-absent and read-back in one hold, so
  // racing callers agree on one tracker and a concurrent clear cannot leave this call without one.
  if (std::optional<std::shared_ptr<IgnoreTracker>> found =
          ignore_trackers_.get_cloned(RepoKey(org, repo))) {
    return std::move(*found);
  }
  return ignore_trackers_.insert_if_absent(
      RepoKey(org, repo), [&] { return std::make_shared<IgnoreTracker>(global_matcher_); },
      [](std::shared_ptr<IgnoreTracker>& tracker, bool) { return tracker; });
}

void KivoData::clear_ignore_tracker(std::string_view org, std::string_view repo) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::clear_ignore_tracker",
                               trace::field("org", org), trace::field("repo", repo));
  trace::EnterGuard entered = span.enter();
  ignore_trackers_.remove(RepoKey(org, repo));
}

std::shared_ptr<const IgnoreTracker> KivoData::probe_ignore_files(
    std::string_view org, std::string_view repo, std::string_view dir_path,
    std::span<const DirEntry> entries) {
  trace::Span span = KIVO_SPAN(trace::Level::Debug, kTarget, "KivoData::probe_ignore_files",
                               trace::field("org", org), trace::field("repo", repo),
                               trace::field("dir_path", dir_path));
  trace::EnterGuard entered = span.enter();

  std::shared_ptr<IgnoreTracker> tracker = get_or_create_ignore_tracker(org, repo);
  if (tracker->is_probed(dir_path)) return tracker;

  std::string text;
  for (std::string_view name : kIgnoreFileNames) {
    const DirEntry* entry = find_entry(entries, name);
    if (entry == nullptr) continue;
    const auto* blob = std::get_if<EntryObject::Blob>(&entry->object.v);
    if (blob == nullptr) continue;
    // The entry's size bounds the read; a size it misstates does not keep the rules from
    // applying: the content, which matched its id, is cached then and read again from there.
    auto content = read_blob(org, repo, blob->id, 0, 0, entry->size);
    if (const auto* wrong =
            content.ok() ? nullptr : std::get_if<DataError::BlobMismatch>(&content.error().v);
        wrong != nullptr && wrong->entry_size) {
      content = read_blob(org, repo, blob->id, 0, 0);
    }
    if (!content.ok()) {
      KIVO_WARN(kTarget, "failed to read ignore blob", trace::field_error("err", content.error()),
                trace::field("name", name), trace::field("dir_path", dir_path));
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(content->data()), content->size());
    if (!support::is_utf8(bytes)) {
      const std::string error = utf8_error_text(bytes);
      KIVO_WARN(kTarget, "non-utf8 ignore blob, skipping", trace::field_error("err", error),
                trace::field("name", name), trace::field("dir_path", dir_path));
      continue;
    }
    if (!text.empty()) text += '\n';
    text += bytes;
  }

  if (!text.empty()) {
    KIVO_DEBUG(kTarget, "loaded per-dir ignore rules", trace::field("dir_path", dir_path),
               trace::field("bytes", text.size()));
    tracker->add_dir_matcher(std::string(dir_path), build_dir_matcher(dir_path, text));
  }
  tracker->mark_probed(std::string(dir_path));
  return tracker;
}

}  // namespace kivo::data
