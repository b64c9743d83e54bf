#pragma once
// The JSON models of the repository REST API, their decoders and the error models of its error
// replies. Field names are the JSON keys.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/rest/json_reader.h"

namespace kivo::client {

// One repository of a listing page.
struct Repo {
  std::string id;  // the id by which the version-control service addresses the repository
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;  // not parsed here
  std::string created_at;      // not parsed here
  std::map<std::string, std::string> tags;
};

// The reply of get one repository: the fields of a Repo.
struct CreateRepo201Response : Repo {};

// One page of an organisation's repositories.
struct ListRepos200Response {
  std::optional<std::string> next_cursor;  // none: no further page
  bool has_more = false;
  std::vector<Repo> repos;
};

struct ListApiKeys400ResponseError {
  std::string code;
  std::string message;
  std::optional<std::map<std::string, nlohmann::json>> details;
};

struct ListApiKeys400Response {
  ListApiKeys400ResponseError error;
};

// The decoded body of an error reply (the error model of both calls). Its variants are tried in
// order and the first that decodes wins, whatever the reply's status: Status400, Status401,
// Status403, Status404, Status406, Status409 and Status500 all hold a ListApiKeys400Response, so
// such a body is always Status400; any other JSON value is UnknownValue.
struct RepoErrorModel {
  std::variant<ListApiKeys400Response, nlohmann::json> v;

  bool is_status400() const { return v.index() == 0; }
};
using GetRepoError = RepoErrorModel;
using ListReposError = RepoErrorModel;

json::Res<CreateRepo201Response> decode_create_repo_response(std::string_view text);
json::Res<ListRepos200Response> decode_list_repos_response(std::string_view text);
// None when the body is not well-formed JSON.
std::optional<RepoErrorModel> decode_error_model(std::string_view text);

std::string debug_json(const nlohmann::json& value, bool pretty = false);
std::string debug_string(const ListApiKeys400ResponseError& e, bool pretty = false);
std::string debug_string(const ListApiKeys400Response& e, bool pretty = false);
std::string debug_string(const RepoErrorModel& e, bool pretty = false);

}  // namespace kivo::client
