/*
 * Builds the repository models from reply text by giving the JSON reader a table of fields per
 * model, each entry a closure that writes into the model being filled. Tables list fields in
 * declared order, because the array form of a model is matched by position. Error replies are
 * decoded by trying the structured error shape first and then falling back to any JSON value. The
 * debug functions render decoded values as Rust-like text by nesting calls: a RepoErrorModel
 * prints its error struct, and that struct prints each detail through debug_json.
 */
#include "client/rest/models.h"

#include "support/text.h"

namespace kivo::client {

namespace {

using json::FieldSpec;
using json::Reader;
using json::Res;

// The closure holds a reference to `slot`, so it may only run while that model is alive; each
// table here lives on the stack of the read call that uses it.
std::function<Res<void>(Reader&)> text_field(std::string& slot) {
  return [&slot](Reader& r) -> Res<void> {
    slot = KIVO_TRY(r.read_string());
    return {};
  };
}

// Wraps read_string in the free-function shape that read_option takes.
Res<std::string> read_text(Reader& r) { return r.read_string(); }

// `name` only labels errors: a bad listing element fails as "expected struct Repo", while a bad
// top-level reply fails as "expected struct CreateRepo201Response". All seven fields are required,
// so the array form needs exactly seven elements.
Res<void> read_repo(Reader& r, std::string_view name, Repo& out) {
  const FieldSpec fields[] = {
      {"id", false, text_field(out.id)},
      {"org", false, text_field(out.org)},
      {"name", false, text_field(out.name)},
      {"default_bookmark", false, text_field(out.default_bookmark)},
      {"head_change_id", false, text_field(out.head_change_id)},
      {"created_at", false, text_field(out.created_at)},
      {"tags", false,
       [&](Reader& r) {
         // A repeated key keeps its last value.
         return r.read_map("a map", [&](Reader& r, std::string key) -> Res<void> {
           std::string value = KIVO_TRY(r.read_string());
           out.tags[std::move(key)] = std::move(value);
           return {};
         });
       }},
  };
  return r.read_struct(name, fields);
}

// next_cursor is required as a key but may be null; null stores nullopt.
Res<void> read_list_page(Reader& r, ListRepos200Response& out) {
  const FieldSpec fields[] = {
      {"next_cursor", false,
       [&](Reader& r) -> Res<void> {
         out.next_cursor = KIVO_TRY(r.read_option<std::string>(read_text));
         return {};
       }},
      {"has_more", false,
       [&](Reader& r) -> Res<void> {
         out.has_more = KIVO_TRY(r.read_bool());
         return {};
       }},
      {"repos", false,
       [&](Reader& r) {
         return r.read_seq("a sequence", [&](Reader& r) -> Res<void> {
           // Each element is appended first and then filled in place, and errors inside it name
           // struct Repo.
           KIVO_TRY(read_repo(r, "Repo", out.repos.emplace_back()));
           return {};
         });
       }},
  };
  return r.read_struct("ListRepos200Response", fields);
}

Res<void> read_error_detail(Reader& r, ListApiKeys400ResponseError& out) {
  using Details = std::map<std::string, nlohmann::json>;
  // details is the only optional field. An absent key leaves it nullopt and an explicit null also
  // gives nullopt, so afterwards the two cannot be told apart.
  const FieldSpec fields[] = {
      {"code", false, text_field(out.code)},
      {"message", false, text_field(out.message)},
      {"details", true,
       [&](Reader& r) -> Res<void> {
         out.details = KIVO_TRY(r.read_option<Details>([](Reader& r) -> Res<Details> {
           Details details;
           // Detail values may be any JSON type; std::map sorts the keys, and a repeated key keeps
           // its last value.
           KIVO_TRY(r.read_map("a map", [&](Reader& r, std::string key) -> Res<void> {
             details[std::move(key)] = KIVO_TRY(r.read_value());
             return {};
           }));
           return details;
         }));
         return {};
       }},
  };
  return r.read_struct("ListApiKeys400ResponseError", fields);
}

Res<void> read_error_response(Reader& r, ListApiKeys400Response& out) {
  const FieldSpec fields[] = {
      {"error", false, [&](Reader& r) { return read_error_detail(r, out.error); }},
  };
  return r.read_struct("ListApiKeys400Response", fields);
}

}  // namespace

json::Res<CreateRepo201Response> decode_create_repo_response(std::string_view text) {
  return json::decode<CreateRepo201Response>(text, [](Reader& r, CreateRepo201Response& out) {
    return read_repo(r, "CreateRepo201Response", out);
  });
}

json::Res<ListRepos200Response> decode_list_repos_response(std::string_view text) {
  return json::decode<ListRepos200Response>(text, read_list_page);
}

// Any failure of the structured shape, such as a duplicate `error` key or a `details` of 5, falls
// through to a second decode as a plain value. Both decodes call end(), so trailing text makes
// both fail and the result is nullopt.
std::optional<RepoErrorModel> decode_error_model(std::string_view text) {
  auto status400 = json::decode<ListApiKeys400Response>(text, read_error_response);
  if (status400.ok()) return RepoErrorModel{std::move(status400).value()};
  auto any = json::decode<nlohmann::json>(text, [](Reader& r, nlohmann::json& out) -> Res<void> {
    out = KIVO_TRY(r.read_value());
    return {};
  });
  if (any.ok()) return RepoErrorModel{std::move(any).value()};
  return std::nullopt;
}

std::string debug_json(const nlohmann::json& value, bool pretty) {
  using support::DebugTuple;
  // Objects print in nlohmann::json's iteration order, which is sorted for its default std::map
  // storage.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "Null";
    case nlohmann::json::value_t::boolean:
      return DebugTuple("Bool", pretty).field(value.get<bool>() ? "true" : "false").finish();
    case nlohmann::json::value_t::number_unsigned:
      return DebugTuple("Number", pretty)
          .field(std::to_string(value.get<std::uint64_t>()))
          .finish();
    // Signed and unsigned integers print alike, so 1 gives Number(1) and -7 gives Number(-7).
    case nlohmann::json::value_t::number_integer:
      return DebugTuple("Number", pretty).field(std::to_string(value.get<std::int64_t>())).finish();
    case nlohmann::json::value_t::number_float:
      return DebugTuple("Number", pretty).field(support::debug_float(value.get<double>())).finish();
    case nlohmann::json::value_t::string:
      return DebugTuple("String", pretty)
          .field(support::debug_quoted(value.get_ref<const std::string&>()))
          .finish();
    case nlohmann::json::value_t::array: {
      support::DebugList list(pretty);
      for (const auto& item : value) list.entry(debug_json(item, pretty));
      return "Array " + list.finish();
    }
    case nlohmann::json::value_t::object: {
      support::DebugMap map(pretty);
      for (const auto& [key, item] : value.items()) {
        map.entry(support::debug_quoted(key), debug_json(item, pretty));
      }
      return "Object " + map.finish();
    }
    // The remaining kinds print as Null, the same as a null value.
    default:
      return "Null";
  }
}

std::string debug_string(const ListApiKeys400ResponseError& e, bool pretty) {
  // With no details the field prints as None; otherwise the map is wrapped as Some({...}).
  std::string details(support::kDebugNone);
  if (e.details) {
    support::DebugMap map(pretty);
    for (const auto& [key, value] : *e.details) {
      map.entry(support::debug_quoted(key), debug_json(value, pretty));
    }
    details = support::debug_some(map.finish(), pretty);
  }
  return support::DebugStruct("ListApiKeys400ResponseError", pretty)
      .field("code", support::debug_quoted(e.code))
      .field("message", support::debug_quoted(e.message))
      .field("details", details)
      .finish();
}

std::string debug_string(const ListApiKeys400Response& e, bool pretty) {
  return support::DebugStruct("ListApiKeys400Response", pretty)
      .field("error", debug_string(e.error, pretty))
      .finish();
}

// The variant alternative picks the tuple name: Status400 for the structured error, UnknownValue
// for any other JSON.
std::string debug_string(const RepoErrorModel& e, bool pretty) {
  if (const auto* response = std::get_if<ListApiKeys400Response>(&e.v)) {
    return support::DebugTuple("Status400", pretty).field(debug_string(*response, pretty)).finish();
  }
  return support::DebugTuple("UnknownValue", pretty)
      .field(debug_json(std::get<nlohmann::json>(e.v), pretty))
      .finish();
}

}  // namespace kivo::client
