// currentChange, listChanges, newChange, editChange, listBookmarks, createBookmark, moveBookmark:
// the change a repository of the instance's organisation follows, and its bookmarks. The
// repository is named as the caller wrote it; the organisation is the instance's.

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "addon/call.h"
#include "addon/config.h"
#include "addon/methods.h"
#include "addon/value_text.h"
#include "protocol/ids.h"

namespace kivo::addon {

using support::err;
using FsPtr = std::shared_ptr<core::KivoFs>;

namespace {

constexpr double kDefaultChangeLimit = 50;

struct JsChangeInfo {
  std::string change_id;
  std::string commit_oid;
};

JsResult<napi_value> change_info_to_js(napi_env env, JsChangeInfo& info) {
  napi_value change_id = KIVO_TRY(from_string(env, info.change_id));
  napi_value commit_oid = KIVO_TRY(from_string(env, info.commit_oid));
  const NamedValue props[] = {{"changeId", change_id}, {"commitOid", commit_oid}};
  return object_from(env, props);
}

JsResult<napi_value> change_infos_to_js(napi_env env, std::vector<JsChangeInfo>& infos) {
  napi_value array = nullptr;
  napi_status s = napi_create_array_with_length(env, infos.size(), &array);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript array"));
  for (std::size_t i = 0; i < infos.size(); ++i) {
    napi_value item = KIVO_TRY(change_info_to_js(env, infos[i]));
    s = napi_set_element(env, array, static_cast<std::uint32_t>(i), item);
    if (s != napi_ok) return err(JsError::from_status(s, "Failed to set an array element"));
  }
  return array;
}

// JsChangeOid: the id of the change followed after a switch.
JsResult<napi_value> change_oid_to_js(napi_env env, std::string& change_id) {
  napi_value value = KIVO_TRY(from_string(env, change_id));
  const NamedValue props[] = {{"changeOid", value}};
  return object_from(env, props);
}

// The arguments of createBookmark (repository, bookmark) and moveBookmark (and a change id).
struct BookmarkArgs {
  std::string repo;
  std::string name;
  std::string change_id;  // moveBookmark's text, not yet parsed
};

template <class Args>
JsResult<BookmarkArgs> bookmark_args(napi_env env, const Args& args) {
  BookmarkArgs out;
  out.repo = KIVO_TRY(to_string(env, args[0]));
  out.name = KIVO_TRY(to_string(env, args[1]));
  if constexpr (std::tuple_size<Args>::value > 2) out.change_id = KIVO_TRY(to_string(env, args[2]));
  return out;
}

// Nothing, or the inode layer's failure as the rejection.
JsResult<Nothing> nothing_or(const support::Result<void, core::InodeError>& done) {
  if (!done.ok()) return err(core_error(done.error()));
  return Nothing{};
}

// newChange and editChange: the revision is checked on the worker, before the core is called.
template <class Switch>
napi_value switch_method(napi_env env, napi_callback_info info, Switch op) {
  return method_call<3>(
      env, info,
      [op](napi_env env, const auto& args,
           const KivoFileSystem& self) -> JsResult<Body<std::string>> {
        std::string repo = KIVO_TRY(to_string(env, args[0]));
        std::optional<std::string> bookmark = KIVO_TRY(to_opt_string(env, args[1]));
        std::optional<std::string> change_id = KIVO_TRY(to_opt_string(env, args[2]));
        return Body<std::string>(
            [op, org = self.org(), repo = std::move(repo), bookmark = std::move(bookmark),
             change_id = std::move(change_id)](const FsPtr& fs) -> JsResult<std::string> {
              std::optional<protocol::RepoTarget> rev =
                  KIVO_TRY(repo_target_from_js(bookmark, change_id));
              if (!rev) return err(JsError::generic("specify either bookmark or changeId"));
              auto id = op(*fs, org, repo, *rev);
              if (!id.ok()) return err(core_error(id.error()));
              return fmt::format("{}", *id);
            });
      },
      change_oid_to_js);
}

// createBookmark and moveBookmark: `op(fs, org, args)` runs on the worker.
template <std::size_t N, class Op>
napi_value bookmark_method(napi_env env, napi_callback_info info, Op op) {
  return method_call<N>(
      env, info,
      [&op](napi_env env, const auto& args, const KivoFileSystem& self) -> JsResult<Body<Nothing>> {
        BookmarkArgs names = KIVO_TRY(bookmark_args(env, args));
        return Body<Nothing>([op, org = self.org(), names = std::move(names)](const FsPtr& fs) {
          return op(*fs, org, names);
        });
      },
      nothing_to_js);
}

}  // namespace

napi_value current_change(napi_env env, napi_callback_info info) {
  return method_call<1>(
      env, info,
      [](napi_env env, const auto& args,
         const KivoFileSystem& self) -> JsResult<Body<JsChangeInfo>> {
        std::string repo = KIVO_TRY(to_string(env, args[0]));
        return Body<JsChangeInfo>(
            [org = self.org(), repo = std::move(repo)](const FsPtr& fs) -> JsResult<JsChangeInfo> {
              auto current = fs->current_change(org, repo);
              if (!current.ok()) return err(core_error(current.error()));
              const auto& [change, commit] = *current;
              return JsChangeInfo{fmt::format("{}", change), protocol::fmt_oid_hex(commit.bytes())};
            });
      },
      change_info_to_js);
}

napi_value list_changes(napi_env env, napi_callback_info info) {
  return method_call<2>(
      env, info,
      [](napi_env env, const auto& args,
         const KivoFileSystem& self) -> JsResult<Body<std::vector<JsChangeInfo>>> {
        std::string repo = KIVO_TRY(to_string(env, args[0]));
        const double limit = KIVO_TRY(to_opt_number(env, args[1])).value_or(kDefaultChangeLimit);
        return Body<std::vector<JsChangeInfo>>(
            [org = self.org(), repo = std::move(repo),
             limit](const FsPtr& fs) -> JsResult<std::vector<JsChangeInfo>> {
              auto count = non_negative_finite("limit", limit);
              if (!count.ok()) return err(JsError::invalid_arg(std::move(count).error()));
              auto changes = fs->list_changes(org, repo, *count);
              if (!changes.ok()) return err(core_error(changes.error()));
              std::vector<JsChangeInfo> out;
              out.reserve(changes->size());
              for (auto& c : *changes) {
                out.push_back({std::move(c.change_id), std::move(c.commit_id)});
              }
              return out;
            });
      },
      change_infos_to_js);
}

napi_value new_change(napi_env env, napi_callback_info info) {
  return switch_method(
      env, info,
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const protocol::RepoTarget& rev) { return fs.new_change(org, repo, rev); });
}

napi_value edit_change(napi_env env, napi_callback_info info) {
  return switch_method(
      env, info,
      [](const core::KivoFs& fs, const std::string& org, const std::string& repo,
         const protocol::RepoTarget& rev) { return fs.edit_change(org, repo, rev); });
}

napi_value list_bookmarks(napi_env env, napi_callback_info info) {
  return method_call<1>(
      env, info,
      [](napi_env env, const auto& args,
         const KivoFileSystem& self) -> JsResult<Body<std::vector<std::string>>> {
        std::string repo = KIVO_TRY(to_string(env, args[0]));
        return Body<std::vector<std::string>>(
            [org = self.org(),
             repo = std::move(repo)](const FsPtr& fs) -> JsResult<std::vector<std::string>> {
              auto names = fs->ll().list_bookmarks(org, repo);
              if (!names.ok()) return err(core_error(names.error()));
              return std::move(*names);
            });
      },
      texts_to_js);
}

napi_value create_bookmark(napi_env env, napi_callback_info info) {
  return bookmark_method<2>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org,
         const BookmarkArgs& names) -> JsResult<Nothing> {
        // current_change loads the repository on the way, so an untouched one has a change.
        auto current = fs.current_change(org, names.repo);
        if (!current.ok()) return err(core_error(current.error()));
        const protocol::RepoTarget rev{protocol::RepoTarget::Change{current->first}};
        return nothing_or(fs.ll().create_bookmark(org, names.repo, names.name, rev));
      });
}

napi_value move_bookmark(napi_env env, napi_callback_info info) {
  return bookmark_method<3>(
      env, info,
      [](const core::KivoFs& fs, const std::string& org,
         const BookmarkArgs& names) -> JsResult<Nothing> {
        const std::string& text = names.change_id;
        auto id = protocol::ChangeId::from_reverse_hex(text);
        if (!id.ok()) {
          return err(JsError::invalid_arg(
              fmt::format("invalid reverse-hex change ID '{}': {}", text, id.error())));
        }
        return nothing_or(fs.ll().move_bookmark(
            org, names.repo, names.name, protocol::RepoTarget{protocol::RepoTarget::Change{*id}}));
      });
}

}  // namespace kivo::addon
