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
  auto change_id = from_string(env, info.change_id);
  if (!change_id.ok()) return change_id;
  auto commit_oid = from_string(env, info.commit_oid);
  if (!commit_oid.ok()) return commit_oid;
  const NamedValue props[] = {{"changeId", *change_id}, {"commitOid", *commit_oid}};
  return object_from(env, props);
}

JsResult<napi_value> change_infos_to_js(napi_env env, std::vector<JsChangeInfo>& infos) {
  napi_value array = nullptr;
  napi_status s = napi_create_array_with_length(env, infos.size(), &array);
  if (s != napi_ok) return err(JsError::from_status(s, "Failed to create a JavaScript array"));
  for (std::size_t i = 0; i < infos.size(); ++i) {
    auto item = change_info_to_js(env, infos[i]);
    if (!item.ok()) return item;
    s = napi_set_element(env, array, static_cast<std::uint32_t>(i), *item);
    if (s != napi_ok) return err(JsError::from_status(s, "Failed to set an array element"));
  }
  return array;
}

// JsChangeOid: the id of the change followed after a switch.
JsResult<napi_value> change_oid_to_js(napi_env env, std::string& change_id) {
  auto value = from_string(env, change_id);
  if (!value.ok()) return value;
  const NamedValue props[] = {{"changeOid", *value}};
  return object_from(env, props);
}

// newChange and editChange: the revision is checked on the worker, before the core is called.
template <class Switch>
napi_value switch_method(napi_env env, napi_callback_info info, Switch op) {
  return method_call<3>(
      env, info,
      [op](napi_env env, const auto& args,
           const KivoFileSystem& self) -> JsResult<Body<std::string>> {
        auto repo = to_string(env, args[0]);
        if (!repo.ok()) return err(std::move(repo).error());
        auto bookmark = to_opt_string(env, args[1]);
        if (!bookmark.ok()) return err(std::move(bookmark).error());
        auto change_id = to_opt_string(env, args[2]);
        if (!change_id.ok()) return err(std::move(change_id).error());
        return Body<std::string>(
            [op, org = self.org(), repo = std::move(*repo), bookmark = std::move(*bookmark),
             change_id = std::move(*change_id)](const FsPtr& fs) -> JsResult<std::string> {
              auto rev = repo_target_from_js(bookmark, change_id);
              if (!rev.ok()) return err(std::move(rev).error());
              if (!rev->has_value())
                return err(JsError::generic("specify either bookmark or changeId"));
              auto id = op(*fs, org, repo, **rev);
              if (!id.ok()) return err(core_error(id.error()));
              return fmt::format("{}", *id);
            });
      },
      change_oid_to_js);
}

}  // namespace

napi_value current_change(napi_env env, napi_callback_info info) {
  return method_call<1>(
      env, info,
      [](napi_env env, const auto& args,
         const KivoFileSystem& self) -> JsResult<Body<JsChangeInfo>> {
        auto repo = to_string(env, args[0]);
        if (!repo.ok()) return err(std::move(repo).error());
        return Body<JsChangeInfo>(
            [org = self.org(), repo = std::move(*repo)](const FsPtr& fs) -> JsResult<JsChangeInfo> {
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
        auto repo = to_string(env, args[0]);
        if (!repo.ok()) return err(std::move(repo).error());
        auto limit = to_opt_number(env, args[1]);
        if (!limit.ok()) return err(std::move(limit).error());
        return Body<std::vector<JsChangeInfo>>(
            [org = self.org(), repo = std::move(*repo),
             limit = limit->value_or(kDefaultChangeLimit)](
                const FsPtr& fs) -> JsResult<std::vector<JsChangeInfo>> {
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
        auto repo = to_string(env, args[0]);
        if (!repo.ok()) return err(std::move(repo).error());
        return Body<std::vector<std::string>>(
            [org = self.org(),
             repo = std::move(*repo)](const FsPtr& fs) -> JsResult<std::vector<std::string>> {
              auto names = fs->ll().list_bookmarks(org, repo);
              if (!names.ok()) return err(core_error(names.error()));
              return std::move(*names);
            });
      },
      texts_to_js);
}

napi_value create_bookmark(napi_env env, napi_callback_info info) {
  return method_call<2>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem& self) -> JsResult<Body<Nothing>> {
        auto repo = to_string(env, args[0]);
        if (!repo.ok()) return err(std::move(repo).error());
        auto name = to_string(env, args[1]);
        if (!name.ok()) return err(std::move(name).error());
        return Body<Nothing>([org = self.org(), repo = std::move(*repo),
                              name = std::move(*name)](const FsPtr& fs) -> JsResult<Nothing> {
          // current_change loads the repository on the way, so an untouched one has a change.
          auto current = fs->current_change(org, repo);
          if (!current.ok()) return err(core_error(current.error()));
          const protocol::RepoTarget rev{protocol::RepoTarget::Change{current->first}};
          auto done = fs->ll().create_bookmark(org, repo, name, rev);
          if (!done.ok()) return err(core_error(done.error()));
          return Nothing{};
        });
      },
      nothing_to_js);
}

napi_value move_bookmark(napi_env env, napi_callback_info info) {
  return method_call<3>(
      env, info,
      [](napi_env env, const auto& args, const KivoFileSystem& self) -> JsResult<Body<Nothing>> {
        auto repo = to_string(env, args[0]);
        if (!repo.ok()) return err(std::move(repo).error());
        auto name = to_string(env, args[1]);
        if (!name.ok()) return err(std::move(name).error());
        auto change_id = to_string(env, args[2]);
        if (!change_id.ok()) return err(std::move(change_id).error());
        return Body<Nothing>([org = self.org(), repo = std::move(*repo), name = std::move(*name),
                              text = std::move(*change_id)](const FsPtr& fs) -> JsResult<Nothing> {
          auto id = protocol::ChangeId::from_reverse_hex(text);
          if (!id.ok()) {
            return err(JsError::invalid_arg(
                fmt::format("invalid reverse-hex change ID '{}': {}", text, id.error())));
          }
          auto done = fs->ll().move_bookmark(
              org, repo, name, protocol::RepoTarget{protocol::RepoTarget::Change{*id}});
          if (!done.ok()) return err(core_error(done.error()));
          return Nothing{};
        });
      },
      nothing_to_js);
}

}  // namespace kivo::addon
