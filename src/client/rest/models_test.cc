/*
 * Checks the repository model decoders end to end on literal reply bodies, comparing results field
 * by field and failures by their exact formatted text, which includes line and column. Columns
 * count bytes from one and mostly name the last byte the reader consumed before stopping, so each
 * expected column can be checked by counting characters in the body. Further tests cover the
 * fallback order of the error model, the debug rendering, Unicode escapes and the cleaning of
 * reply bytes into text.
 */
#include "client/rest/models.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/rest/json_reader.h"

namespace kivo::client {
namespace {

// Yields "ok" or the error text, so a failed assertion prints what the decoder actually reported.
std::string failure_of(const json::Res<CreateRepo201Response>& r) {
  return r.ok() ? "ok" : fmt::format("{}", r.error());
}
std::string failure_of(const json::Res<ListRepos200Response>& r) {
  return r.ok() ? "ok" : fmt::format("{}", r.error());
}

TEST(RepoModel, DecodesAnObjectOrAnArrayOfItsFields) {
  // The repeated "k" tag and the unknown key holding nested values show that repeats overwrite and
  // that unknown keys are skipped whatever they contain.
  auto object = decode_create_repo_response(
      R"({"id":"r1","org":"acme","name":"demo","default_bookmark":"main","head_change_id":"h",)"
      R"("created_at":"t","tags":{"k":"v","k":"w","x":"y"},"unknown":[1,{"a":null}]})");
  ASSERT_TRUE(object.ok()) << failure_of(object);
  EXPECT_EQ(object->id, "r1");
  EXPECT_EQ(object->org, "acme");
  EXPECT_EQ(object->name, "demo");
  EXPECT_EQ(object->default_bookmark, "main");
  EXPECT_EQ(object->head_change_id, "h");
  EXPECT_EQ(object->created_at, "t");
  // A repeated tag keeps its later value.
  EXPECT_EQ(object->tags, (std::map<std::string, std::string>{{"k", "w"}, {"x", "y"}}));

  // The array form assigns values by position in read_repo's table order, so the third element is
  // name and the seventh is tags.
  auto array = decode_create_repo_response(R"(["i","o","n\u00e9","b","h","c",{}])");
  ASSERT_TRUE(array.ok()) << failure_of(array);
  EXPECT_EQ(array->name, "n\xC3\xA9");
  EXPECT_TRUE(array->tags.empty());
}

TEST(RepoModel, FailuresCarryTheReadersTextAndPosition) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":-1})", "invalid type: integer `-1`, expected a string at line 1 column 8"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 9"},
      {R"({"id":1e2})",
       "invalid type: floating point `100.0`, expected a string at line 1 column 9"},
      {R"({"id":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 8"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":{}})", "invalid type: map, expected a string at line 1 column 6"},
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {"{\n  \"id\": true\n}",
       "invalid type: boolean `true`, expected a string at line 2 column 12"},
      {R"("repo")",
       "invalid type: string \"repo\", expected struct CreateRepo201Response at line 1 column 6"},
      {R"(["i","o","n","b","h","c"])",
       "invalid length 6, expected struct CreateRepo201Response with 7 elements at line 1 column "
       "25"},
      {R"(["i","o","n","b","h","c",{},8])",
       "invalid length 8, expected struct CreateRepo201Response with 7 elements at line 1 column "
       "30"},
      {R"(["i","o","n","b","h","c",{}] x)", "trailing characters at line 1 column 30"},
      {R"(["i","o","n","b","h","c",{"k":1}])",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"(["i","o","n","b","h","c",[]])",
       "invalid type: sequence, expected a map at line 1 column 25"},
      {R"({"id":"i","org":"o","name":"n","default_bookmark":"b",)"
       R"("head_change_id":"h","created_at":"c"})",
       "missing field `tags` at line 1 column 92"},
      {R"({"id":"i",})", "trailing comma at line 1 column 11"},
      {R"({"id" "i"})", "expected `:` at line 1 column 7"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":1e400})", "number out of range at line 1 column 11"},
      {R"({"id":"x\q"})", "invalid escape at line 1 column 10"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
      {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"id":"abc)", "EOF while parsing a string at line 1 column 10"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {std::string(200, '[') + std::string(200, ']'),
       "invalid type: sequence, expected a string at line 1 column 1"},
  };
  // A repeated key is reported at column 14, the closing quote of the second "id", not at the
  // object's end. An over-long array is read to its end first, so 8 elements are counted at column
  // 30. -0 reads as the floating point -0.0. The 200-bracket body fails on the type of its first
  // element before any depth check.
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(failure_of(decode_create_repo_response(body)), text) << body;
  }
}

// The unknown key `x` is skipped by descending through its brackets, which count against the depth
// limit together with the enclosing object. The brackets start at column 6, and the refusal comes
// at column 132, the 127th bracket.
TEST(RepoModel, DeeplyNestedValuesAreRefused) {
  const std::string body = R"({"id":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(failure_of(decode_create_repo_response(R"({"x":)" + std::string(200, '[') +
                                                   std::string(200, ']') + "}")),
            "recursion limit exceeded at line 1 column 132");
  // Under `id` the first bracket already has the wrong type, so the depth limit is never reached.
  EXPECT_EQ(failure_of(decode_create_repo_response(body)),
            "invalid type: sequence, expected a string at line 1 column 6");
}

TEST(ListPageModel, DecodesPagesAndRefusesBrokenOnes) {
  auto page = decode_list_repos_response(
      R"({"next_cursor":"c2","has_more":true,"repos":[)"
      R"(["a","o","n1","main","h","t",{}],["b","o","n2","dev","h","t",{"x":"y"}]]})");
  ASSERT_TRUE(page.ok()) << failure_of(page);
  EXPECT_EQ(page->next_cursor, std::optional<std::string>("c2"));
  EXPECT_TRUE(page->has_more);
  ASSERT_EQ(page->repos.size(), 2u);
  EXPECT_EQ(page->repos[1].default_bookmark, "dev");

  // This is the array form of a last page: a null cursor, has_more false and an empty repo list.
  auto last = decode_list_repos_response("[null,false,[]]");
  ASSERT_TRUE(last.ok()) << failure_of(last);
  EXPECT_EQ(last->next_cursor, std::nullopt);
  EXPECT_FALSE(last->has_more);

  // A nested Repo missing `tags` is reported at column 138, the end of that inner object rather
  // than the page. The element 5 is named struct Repo because read_list_page passes that name.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"has_more":false,"repos":[]})", "missing field `next_cursor` at line 1 column 29"},
      {R"({"next_cursor":null,"has_more":null,"repos":[]})",
       "invalid type: null, expected a boolean at line 1 column 35"},
      {R"({"next_cursor":1,"has_more":false,"repos":[]})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"next_cursor":null,"has_more":false,"repos":{}})",
       "invalid type: map, expected a sequence at line 1 column 45"},
      {R"({"next_cursor":null,"has_more":false,"repos":[{"id":"i","org":"o","name":"n",)"
       R"("default_bookmark":"b","head_change_id":"h","created_at":"c"}]})",
       "missing field `tags` at line 1 column 138"},
      {R"({"next_cursor":null,"has_more":false,"repos":[5]})",
       "invalid type: integer `5`, expected struct Repo at line 1 column 47"},
      {"[null,false]",
       "invalid length 2, expected struct ListRepos200Response with 3 elements at line 1 column "
       "12"},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(failure_of(decode_list_repos_response(body)), text) << body;
  }
}

// Bodies matching the structured shape become Status400. JSON that fails it, such as details of 5
// or a repeated `error` key, becomes UnknownValue, and the plain value keeps the later `error`.
// Text that is not exactly one JSON value gives no model.
TEST(ErrorModel, TheFirstShapeThatDecodesWins) {
  struct Case {
    std::string body;
    std::optional<std::string> debug;  // none: not JSON, no entity
  };
  // Detail keys print sorted (l, n, s), 1 prints as Number(1) and 1.5 keeps its fraction.
  // [["c","m",null]] is the array form of both nested structs at once.
  const Case cases[] = {
      {R"({"error":{"code":"c","message":"m"}})",
       "Status400(ListApiKeys400Response { error: ListApiKeys400ResponseError { code: \"c\", "
       "message: \"m\", details: None } })"},
      {R"({"error":{"code":"c","message":"m","details":null}})",
       "Status400(ListApiKeys400Response { error: ListApiKeys400ResponseError { code: \"c\", "
       "message: \"m\", details: None } })"},
      {R"({"error":{"code":"c","message":"m","details":{"n":1,"s":"t","l":[true,null,1.5]}}})",
       "Status400(ListApiKeys400Response { error: ListApiKeys400ResponseError { code: \"c\", "
       "message: \"m\", details: Some({\"l\": Array [Bool(true), Null, Number(1.5)], \"n\": "
       "Number(1), \"s\": String(\"t\")}) } })"},
      {R"([["c","m",null]])",
       "Status400(ListApiKeys400Response { error: ListApiKeys400ResponseError { code: \"c\", "
       "message: \"m\", details: None } })"},
      {R"({"error":{"code":"c","message":"m","details":5}})",
       "UnknownValue(Object {\"error\": Object {\"code\": String(\"c\"), \"details\": Number(5), "
       "\"message\": String(\"m\")}})"},
      {R"({"error":{"code":"c","message":"m"},"error":{"code":"d","message":"n"}})",
       "UnknownValue(Object {\"error\": Object {\"code\": String(\"d\"), \"message\": "
       "String(\"n\")}})"},
      {"-7", "UnknownValue(Number(-7))"},
      {"not json", std::nullopt},
      {"{\"a\":1} trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<RepoErrorModel> model = decode_error_model(c.body);
    ASSERT_EQ(model.has_value(), c.debug.has_value()) << c.body;
    if (model) {
      EXPECT_EQ(debug_string(*model), *c.debug) << c.body;
    }
  }
}

// Escapes become UTF-8; a surrogate pair makes one code point above U+FFFF.
TEST(JsonReader, UnicodeEscapesDecodeToUtf8) {
  // Hex digits may be in either case, as the last pair shows.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"("\u0041")", "A"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
  };
  for (const auto& [text, utf8] : cases) {
    json::Reader reader(text);
    auto read = reader.read_string();
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, utf8) << text;
  }
}

// A lone invalid byte and a truncated sequence each become one U+FFFD. The three bytes of an
// encoded surrogate become three, because ED cannot be followed by A0 in UTF-8. A valid four-byte
// sequence passes through unchanged.
TEST(BodyText, ReplacesIllFormedUtf8AndDropsAByteOrderMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(json::body_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace kivo::client
