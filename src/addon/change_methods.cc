// currentChange, listChanges, newChange, editChange, listBookmarks, createBookmark, moveBookmark:
// the change a repository of the instance's organisation follows, and its bookmarks. The
// repository is named as the caller wrote it; the organisation is the instance's.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addon/call.h"
#include "addon/config.h"
#include "addon/methods.h"
#include "addon/value_text.h"
#include "protocol/ids.h"

namespace kivo::addon {

using support::err;

namespace {

// Used when listChanges gets undefined or null for its limit; it goes through the same
// non_negative_finite check as a caller's value.
constexpr double kDefaultChangeLimit = 50;

// The text forms of a change, converted into a JavaScript object {changeId, commitOid}.
struct JsChangeInfo {
  std::string change_id;
  std::string commit_oid;
};

// Both strings are converted before the object is built; the first failing conversion is the
// result.
JsResult<napi_value> change_info_to_js(napi_env env, JsChangeInfo& info) {
  napi_value change_id = KIVO_TRY(from_string(env, info.change_id));
  napi_value commit_oid = KIVO_TRY(from_string(env, info.commit_oid));
  const NamedValue props[] = {{"changeId", change_id}, {"commitOid", commit_oid}};
  return object_from(env, props);
}

// JsChangeOid: the id of the change followed after a switch.
JsResult<napi_value> change_oid_to_js(napi_env env, std::string& change_id) {
  // newChange and editChange resolve with {changeOid: id}; the key differs from the changeId key
  // of change_info_to_js.
  napi_value value = KIVO_TRY(from_string(env, change_id));
  const NamedValue props[] = {{"changeOid", value}};
  return object_from(env, props);
}

// Nothing, or the inode layer's failure as the rejection.
JsResult<Nothing> nothing_or(const support::Result<void, core::InodeError>& done) {
  if (!done.ok()) return err(core_error(done.error()));
  return Nothing{};
}

// newChange and editChange (`method`): the revision is checked on the worker, before the core is
// called.
template <class Switch>
napi_value switch_method(napi_env env, napi_callback_info info, std::string_view method,
                         Switch op) {
  // The arguments are the repository name, an optional bookmark and an optional change id. They
  // are read on the JavaScript thread, and the first failing one is thrown instead of returning a
  // Promise.
  return repo_method<to_string, to_opt_string, to_opt_string>(
      env, info,
      [op, method](const core::KivoFs& fs, const std::string& org, const std::string& repo,
                   const std::optional<std::string>& bookmark,
                   const std::optional<std::string>& change_id) -> JsResult<std::string> {
        // This runs inside the body, so a bad bookmark or changeId rejects the Promise instead of
        // throwing. `method` names the calling method in those messages.
        std::optional<protocol::RepoTarget> rev =
            KIVO_TRY(repo_target_from_js(bookmark, change_id, method, "changeId"));
        // An empty target, where neither a bookmark nor a changeId was given, is rejected as a
        // generic failure.
        if (!rev) return err(JsError::generic("specify either bookmark or changeId"));
        auto id = op(fs, org, repo, *rev);
        if (!id.ok()) return err(core_error(id.error()));
        // The id the core returns is resolved in its fmt display form.
        return fmt::format("{}", *id);
      },
      change_oid_to_js);
}

}  // namespace

napi_value current_change(napi_env env, napi_callback_info info) {
  return repo_method<to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org,
         const std::string& repo) -> JsResult<JsChangeInfo> {
        // The result pairs a change with its commit. The change is shown in its fmt form, the
        // commit as hex of its bytes.
        auto current = fs.current_change(org, repo);
        if (!current.ok()) return err(core_error(current.error()));
        const auto& [change, commit] = *current;
        return JsChangeInfo{fmt::format("{}", change), protocol::fmt_oid_hex(commit.bytes())};
      },
      change_info_to_js);
}

napi_value list_changes(napi_env env, napi_callback_info info) {
  return repo_method<to_string, to_opt_number>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const std::optional<double>& limit) -> JsResult<std::vector<JsChangeInfo>> {
        // A limit that fails non_negative_finite rejects as an invalid argument with that check's
        // message. Otherwise the checked count goes to list_changes.
        auto count = non_negative_finite("limit", limit.value_or(kDefaultChangeLimit));
        if (!count.ok()) return err(JsError::invalid_arg(std::move(count).error()));
        auto changes = fs.list_changes(org, repo, *count);
        if (!changes.ok()) return err(core_error(changes.error()));
        std::vector<JsChangeInfo> out;
        out.reserve(changes->size());
        for (auto& c : *changes) {
          // The core's entries are consumed, so their strings are moved rather than copied.
          out.push_back({std::move(c.change_id), std::move(c.commit_id)});
        }
        return out;
      },
      array_to_js<change_info_to_js>);
}

// The method name is passed so revision errors from repo_target_from_js name newChange.
napi_value new_change(napi_env env, napi_callback_info info) {
  return switch_method(
      env, info, "newChange",
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const protocol::RepoTarget& rev) { return fs.new_change(org, repo, rev); });
}

// The core's failure becomes a GenericFailure rejection inside switch_method.
napi_value edit_change(napi_env env, napi_callback_info info) {
  return switch_method(
      env, info, "editChange",
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const protocol::RepoTarget& rev) { return fs.edit_change(org, repo, rev); });
}

napi_value list_bookmarks(napi_env env, napi_callback_info info) {
  return repo_method<to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo) {
        // Goes to ll() directly. A failure rejects as GenericFailure through core_value, and the
        // names are converted by texts_to_js with its ASCII path.
        return core_value(fs.ll().list_bookmarks(org, repo));
      },
      texts_to_js);
}

napi_value create_bookmark(napi_env env, napi_callback_info info) {
  return repo_method<to_string, to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const std::string& name) -> JsResult<Nothing> {
        // current_change loads the repository on the way, so an untouched one has a change.
        auto current = fs.current_change(org, repo);
        if (!current.ok()) return err(core_error(current.error()));
        // The bookmark is pointed at the current change's id, not its commit.
        const protocol::RepoTarget rev{protocol::RepoTarget::Change{current->first}};
        return nothing_or(fs.ll().create_bookmark(org, repo, name, rev));
      },
      nothing_to_js);
}

napi_value move_bookmark(napi_env env, napi_callback_info info) {
  return repo_method<to_string, to_string, to_string>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const std::string& name, const std::string& text) -> JsResult<Nothing> {
        // The text must parse as a reverse-hex change id. A parse failure rejects as an invalid
        // argument, quoting the text, the parse error and the expected form.
        auto id = protocol::ChangeId::from_reverse_hex(text);
        if (!id.ok()) {
          return err(JsError::invalid_arg(
              fmt::format("invalid reverse-hex change ID '{}': {}; changeId takes 32 letters from "
                          "k to z",
                          text, id.error())));
        }
        // No current-change lookup is made here; the core's result is returned as-is through
        // nothing_or.
        return nothing_or(fs.ll().move_bookmark(
            org, repo, name, protocol::RepoTarget{protocol::RepoTarget::Change{*id}}));
      },
      nothing_to_js);
}

}  // namespace kivo::addon
