#include "rest_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>

namespace kivo::fake {

namespace {

using json = nlohmann::json;

// A member of a JSON object, or null (which iterates as empty) when it is absent. Returning a
// reference avoids the temporaries of json::value(), which g++ 12 warns about.
const json& member(const json& object, const char* key) {
  // A static null keeps the returned reference valid after the function returns.
  static const json kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment in the form the client writes it: percent escapes, and '+' for a blank.
std::string decode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is kept literally, while "a%2Fb" becomes "a/b" and
    // "a+b" becomes "a b".
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
               hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The raw request target split into decoded segments, so that an escaped '/' stays inside its
// segment.
std::vector<std::string> path_segments(const std::string& target) {
  std::string_view path(target);
  path = path.substr(0, path.find('?'));
  std::vector<std::string> out;
  // Starting at 1 skips the leading '/'. "/v1/acme/repos?limit=2" gives ["v1", "acme", "repos"]; a
  // trailing slash adds an empty last segment, and an empty target gives no segments.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(decode_segment(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  static const std::map<int, std::string> kCodes{{400, "bad_request"}, {401, "unauthorized"},
                                                 {404, "not_found"},   {405, "method_not_allowed"},
                                                 {409, "conflict"},    {429, "too_many_requests"},
                                                 {500, "internal"},    {503, "unavailable"}};
  auto code = kCodes.find(status);
  // Statuses outside the table get the code "error"; the reply is {"error": {"code": ...,
  // "message": ...}}.
  send_json(
      res, status,
      {{"error", {{"code", code == kCodes.end() ? "error" : code->second}, {"message", message}}}});
}

int http_status(Code code) {
  switch (code) {
    case Code::kInvalidArgument:
    case Code::kOutOfRange:
      return 400;
    case Code::kUnauthenticated:
      return 401;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
    case Code::kFailedPrecondition:
      return 409;
    // The statuses a client retries: a scripted outage must look like one over REST too.
    case Code::kResourceExhausted:
      return 429;
    case Code::kUnavailable:
      return 503;
    default:
      return 500;
  }
}

json repo_json(const RepoInfo& r) {
  return {{"id", r.id},
          {"org", r.org},
          {"name", r.name},
          {"default_bookmark", r.default_bookmark},
          {"head_change_id", r.head_change_id},
          {"created_at", r.created_at},
          {"tags", r.tags}};
}

std::string bearer_key(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  // rfind at position 0 is a prefix test, and 7 is the length of "Bearer ". A missing header or
  // another scheme yields the empty key.
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : "";
}

// A JSON request body, or a 400 reply.
std::optional<json> body_json(const httplib::Request& req, httplib::Response& res) {
  // An empty body counts as an empty object, so POSTs that need no fields may send nothing.
  if (req.body.empty()) return json::object();
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    send_error(res, 400, "request body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

Res<FaultAction> kind_from_json(const json& body) {
  // json::value throws when a present member has the wrong type; control() turns that into a 400
  // reply.
  std::string kind = body.value("action", "");
  std::uint32_t after = body.value("after_items", 0u);
  if (kind == "fail") {
    return FaultAction::fail(static_cast<Code>(body.value("code", 14)),
                             body.value("message", "scripted failure"), after);
  }
  if (kind == "delay")
    return FaultAction::delay_by(std::chrono::milliseconds(body.value("delay_ms", 0)));
  if (kind == "hang") return FaultAction::hang(after);
  if (kind == "drip") {
    return FaultAction::drip(std::chrono::milliseconds(body.value("delay_ms", 0)));
  }
  if (kind == "throttle") return FaultAction::throttle(body.value("bytes_per_second", 1u));
  if (kind == "raw") {
    auto bytes = bytes_from_hex(body.value("raw_hex", ""));
    if (!bytes) return fail(Code::kInvalidArgument, "raw_hex is not hex");
    return FaultAction::raw_reply(*bytes, after);
  }
  if (kind == "drop_field") return FaultAction::drop_field(body.value("field", ""));
  if (kind == "http") {
    // An absent content_type is JSON's; null sends none.
    const json& type = member(body, "content_type");
    std::optional<std::string> content_type = "application/json";
    if (body.contains("content_type")) {
      content_type = type.is_string() ? std::optional(type.get<std::string>()) : std::nullopt;
    }
    return FaultAction::http_reply(body.value("status", 200), body.value("body", ""),
                                   std::move(content_type));
  }
  if (kind == "flood_items") return FaultAction::flood_items(body.value("data", ""));
  if (kind == "flood_body") {
    const json& length = member(body, "declared_length");
    return FaultAction::flood_body(length.is_number() ? std::optional(length.get<std::uint64_t>())
                                                      : std::nullopt);
  }
  return fail(Code::kInvalidArgument, "unknown action: " + kind);
}

Res<FaultAction> action_from_json(const json& body) {
  FaultAction action = KIVO_TRY(kind_from_json(body));
  // An absent trailing_metadata is null and adds nothing; a value that is not a string throws and
  // becomes a 400.
  for (const auto& [key, value] : member(body, "trailing_metadata").items()) {
    action.trailing_metadata.emplace_back(key, value.get<std::string>());
  }
  return action;
}

json journal_json(const std::vector<JournalEntry>& entries) {
  json out = json::array();
  for (const JournalEntry& e : entries) {
    json metadata = json::array();
    // Each metadata entry becomes a two-element array [name, value].
    for (const auto& [k, v] : e.metadata) metadata.push_back({k, v});
    // REST calls and requests that do not decode have no JSON form: null, so the reply stays
    // JSON whatever was journaled.
    json request = json::parse(e.request, nullptr, false);
    if (request.is_discarded()) request = nullptr;
    out.push_back({{"method", e.method},
                   {"object", e.object},
                   {"request", std::move(request)},
                   {"metadata", metadata},
                   {"time", {{"seconds", e.time.seconds}, {"nanos", e.time.nanos}}}});
  }
  return out;
}

}  // namespace

// Outside the anonymous namespace: RestServer::Impl holds one, and a type with linkage that
// holds a type without it draws a warning where this file is compiled inside another (the unity
// build).
class RestHandler {
 public:
  RestHandler(Store& store, Control& control, RestServer::GrpcSwitch grpc_switch)
      : store_(store), control_(control), grpc_switch_(std::move(grpc_switch)) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::vector<std::string> seg = path_segments(req.target);
    if (!seg.empty() && seg[0] == "v1") return api(req, res, seg);
    if (!seg.empty() && seg[0] == "_control" && seg.size() == 2) return control(req, res, seg[1]);
    send_error(res, 404, "no such endpoint");
  }

 private:
  void api(const httplib::Request& req, httplib::Response& res,
           const std::vector<std::string>& seg) {
    // Only /v1/<org>/<name> is served. The name "repos" selects ListRepos, and any other name is
    // looked up with GetRepo.
    if (req.method != "GET") return send_error(res, 405, "only GET is served");
    if (seg.size() != 3) return send_error(res, 404, "no such endpoint");
    const std::string method = seg[2] == "repos" ? "ListRepos" : "GetRepo";
    // Journaling comes before the scripted action, so failed, hung and replaced calls all appear
    // in the journal; next_action takes one scripted action per call.
    journal(method, req);
    auto action = control_.next_action(method);
    if (action && scripted(method, *action, res)) return;
    answer(req, res, seg);
    // Drip runs after the normal answer because it slows down the body that answer built.
    if (action && action->kind == FaultAction::Kind::kDrip) drip(action->delay, res);
  }

  void answer(const httplib::Request& req, httplib::Response& res,
              const std::vector<std::string>& seg) {
    const std::string& org = seg[1];
    // Authorization comes first, so an unknown key fails even for a repository that does not
    // exist.
    auto auth = store_.authorize_org(org, bearer_key(req));
    if (!auth) return send_error(res, http_status(auth.error().code), auth.error().message);
    if (seg[2] == "repos") {
      std::optional<std::int64_t> limit;
      if (req.has_param("limit")) {
        try {
          // stoll throws on text without a leading number or on overflow, and both become a 400.
          limit = std::stoll(req.get_param_value("limit"));
        } catch (const std::exception&) {
          return send_error(res, 400, "limit is not a number");
        }
      }
      auto page = store_.list_repos(org, req.get_param_value("cursor"), limit);
      if (!page) return send_error(res, http_status(page.error().code), page.error().message);
      json repos = json::array();
      for (const RepoInfo& r : page->items) repos.push_back(repo_json(r));
      // next_cursor is null on the last page, and has_more mirrors it.
      json next = page->next_token.empty() ? json(nullptr) : json(page->next_token);
      return send_json(
          res, 200,
          {{"next_cursor", next}, {"has_more", !page->next_token.empty()}, {"repos", repos}});
    }
    auto repo = store_.repo(org, seg[2]);
    if (!repo) return send_error(res, 404, fmt::format("repository not found: {}/{}", org, seg[2]));
    send_json(res, 200, repo_json(*repo));
  }

  // REST calls are journaled as "GetRepo" or "ListRepos" with the request target exactly as
  // received as the object and the headers (names in lower case) as the metadata.
  void journal(const std::string& method, const httplib::Request& req) {
    if (!control_.journal_enabled()) return;
    // The request field stays empty, which journal_json reports as null.
    JournalEntry entry{method, req.target, "", "", {}, now()};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      // Header names are lower-cased so that REST entries match the lower-case metadata keys of
      // gRPC calls.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      entry.metadata.emplace_back(std::move(lower), value);
    }
    control_.record(std::move(entry));
  }

  // Applies a scripted action of a REST call; true when it has answered the call.
  bool scripted(const std::string& method, const FaultAction& action, httplib::Response& res) {
    switch (action.kind) {
      case FaultAction::Kind::kFail:
        send_error(res, http_status(action.code), action.message);
        return true;
      // Delay and hang return false: the call goes on to its normal answer once the wait ends.
      case FaultAction::Kind::kDelay:
        std::this_thread::sleep_for(action.delay);
        return false;
      case FaultAction::Kind::kHang:
        control_.hang(method);
        return false;
      case FaultAction::Kind::kHttpReply:
        res.status = action.http_status;
        if (action.content_type) {
          res.set_content(action.raw, *action.content_type);
        } else {
          res.body = action.raw;
        }
        return true;
      case FaultAction::Kind::kFloodBody:
        flood(action, res);
        return true;
      // Drip returns false so that api answers normally and then drips the body; the other kinds
      // here do nothing over REST.
      case FaultAction::Kind::kDrip:
      case FaultAction::Kind::kRawReply:
      case FaultAction::Kind::kDropField:
      case FaultAction::Kind::kFloodItems:
      case FaultAction::Kind::kThrottle:
        break;
    }
    return false;
  }

  // Sends the body of the reply made one byte at a time, `delay` before each, until the client
  // hangs up.
  static void drip(std::chrono::milliseconds delay, httplib::Response& res) {
    const std::string type = res.get_header_value("Content-Type");
    // The old Content-Type is erased because set_content_provider sets the header again from the
    // type passed to it.
    res.headers.erase("Content-Type");
    // The body is shared with the provider, which httplib calls after this handler has returned.
    auto body = std::make_shared<const std::string>(std::move(res.body));
    res.body.clear();
    res.set_content_provider(
        body->size(), type,
        [body, delay](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(delay);
          // Each call writes a single byte at the offset httplib passes, so a 300-byte body with a
          // 10 ms delay takes at least 3 seconds.
          return sink.write(body->data() + offset, 1);
        });
  }

  // Spaces (a JSON body that never gets to its value) until the client hangs up. The flood stops
  // after kFloodCap bytes all the same, so that a client that reads on for ever fails its test
  // instead of hanging it.
  static void flood(const FaultAction& action, httplib::Response& res) {
    // kFloodCap is 512 MiB, written in 64 KiB blocks of spaces.
    static constexpr std::size_t kFloodCap = std::size_t{512} << 20;
    auto provider = [](std::size_t offset, httplib::DataSink& sink) {
      static const std::string kSpaces(64 << 10, ' ');
      // Returning false ends the stream once the offset reaches the cap or a write fails.
      return offset < kFloodCap && sink.write(kSpaces.data(), kSpaces.size());
    };
    res.status = 200;
    // A declared length goes out as Content-Length; otherwise the spaces go out as chunked
    // transfer.
    if (action.declared_length) {
      res.set_content_provider(
          static_cast<std::size_t>(*action.declared_length), "application/json",
          [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return provider(offset, sink);
          });
    } else {
      res.set_chunked_content_provider("application/json", provider);
    }
  }

  void control(const httplib::Request& req, httplib::Response& res, const std::string& what) {
    if (req.method == "GET") {
      if (what == "journal") {
        return send_json(
            res, 200, {{"entries", journal_json(control_.journal(req.get_param_value("method")))}});
      }
      if (what == "counts") {
        json objects = json::object();
        // Object counts are gathered for each method that has a call count.
        for (const auto& [m, n] : control_.call_counts()) objects[m] = control_.object_counts(m);
        return send_json(res, 200,
                         {{"calls", control_.call_counts()},
                          {"objects", objects},
                          {"peak_concurrency", control_.peak_concurrency()}});
      }
      if (what == "hanging") {
        return send_json(res, 200, {{"hanging", control_.hanging(req.get_param_value("method"))}});
      }
      return send_error(res, 404, "no such control endpoint");
    }
    if (req.method != "POST") return send_error(res, 405, "control endpoints take GET or POST");
    auto body = body_json(req, res);
    if (!body) return;
    // json::exception covers missing members from at() and wrongly typed values, so malformed
    // control bodies get a 400 instead of escaping the handler.
    try {
      control_post(*body, res, what);
    } catch (const json::exception& e) {
      send_error(res, 400, e.what());
    }
  }

  void control_post(const json& body, httplib::Response& res, const std::string& what) {
    auto ok = [&] { send_json(res, 200, json::object()); };
    if (what == "script") {
      std::string method = body.value("method", "");
      const auto& names = method_names();
      // Any gRPC method name is accepted, and so are the two REST names; count defaults to one
      // call.
      if (std::find(names.begin(), names.end(), method) == names.end() && method != "GetRepo" &&
          method != "ListRepos") {
        return send_error(res, 400, "unknown method: " + method);
      }
      auto action = action_from_json(body);
      if (!action) return send_error(res, 400, action.error().message);
      control_.script(method, *action, body.value("count", 1u));
      return ok();
    }
    if (what == "clear_scripts") return control_.clear_scripts(), ok();
    if (what == "latency") {
      control_.set_latency(std::chrono::milliseconds(body.value("ms", 0)));
      return ok();
    }
    if (what == "release") return control_.release(body.value("method", "")), ok();
    if (what == "clear_journal") return control_.clear_journal(), ok();
    if (what == "reset_counts") return control_.reset_counts(), ok();
    // Without a gRPC switch, "serving" falls through to the 404 at the end.
    if (what == "serving" && grpc_switch_) {
      auto switched = grpc_switch_(body.at("grpc").get<bool>());
      if (!switched) return send_error(res, 500, switched.error().message);
      return ok();
    }
    if (what == "move_bookmark" || what == "add_commit") return edit(body, res, what);
    send_error(res, 404, "no such control endpoint");
  }

  // Edits "from elsewhere": another client of the service changing a repository.
  void edit(const json& body, httplib::Response& res, const std::string& what) {
    auto id = store_.repo_id(body.at("org").get<std::string>(), body.at("repo").get<std::string>());
    if (!id) return send_error(res, 404, "repository not found");
    if (what == "move_bookmark") {
      // The commit must be exactly 40 hex digits, as oid_from_hex requires.
      auto commit = oid_from_hex(body.at("commit").get<std::string>());
      if (!commit) return send_error(res, 400, "commit is not 40 hex digits");
      auto ref = store_.force_bookmark(*id, body.at("bookmark").get<std::string>(), *commit);
      if (!ref) return send_error(res, http_status(ref.error().code), ref.error().message);
      return send_json(res, 200,
                       {{"ref_name", ref->name},
                        {"commit", to_hex(ref->target)},
                        {"change_id", change_text(ref->change_id)},
                        {"update_seq", ref->update_seq}});
    }
    auto change = change_from_text(body.at("change").get<std::string>());
    if (!change) return send_error(res, 400, "change is not a 32-letter change id");
    std::vector<FileOp> ops;
    // "files" maps each path to its new content and "delete" lists paths; both may be absent.
    for (const auto& [path, content] : member(body, "files").items()) {
      ops.push_back(CreateFileOp{path, content.get<std::string>(), 0});
    }
    for (const auto& path : member(body, "delete")) {
      ops.push_back(DeletePathOp{path.get<std::string>(), true});
    }
    auto result = store_.add_commit(*id, *change, ops, body.value("message", ""));
    if (!result) return send_error(res, http_status(result.error().code), result.error().message);
    send_json(res, 200,
              {{"commit", to_hex(result->commit)}, {"change", change_text(result->change_id)}});
  }

  Store& store_;
  Control& control_;
  const RestServer::GrpcSwitch grpc_switch_;
};

struct RestServer::Impl {
  // The handler is owned here, so the raw pointer in the route lambdas stays valid as long as the
  // server exists.
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<RestHandler> handler;
  std::thread thread;
  int port = 0;
};

RestServer::RestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RestServer::~RestServer() { stop(); }

int RestServer::port() const { return impl_->port; }

Res<std::unique_ptr<RestServer>> RestServer::start(Store& store, Control& control,
                                                   const FakeServiceOptions& options,
                                                   GrpcSwitch grpc_switch) {
  auto impl = std::make_unique<Impl>();
  if (options.tls) {
    impl->server = std::make_unique<httplib::SSLServer>(options.tls->cert_file.c_str(),
                                                        options.tls->key_file.c_str());
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  // is_valid is false when the TLS certificate or key cannot be loaded.
  if (!impl->server->is_valid()) return fail(Code::kInvalidArgument, "cannot load the TLS files");
  // A client that reads slowly on a loaded machine must not see a reply cut short by the
  // server's own send timeout (5 s by default): floods and large bodies end when the client says.
  impl->server->set_write_timeout(60, 0);
  impl->handler = std::make_unique<RestHandler>(store, control, std::move(grpc_switch));
  auto serve = [h = impl->handler.get()](const httplib::Request& req, httplib::Response& res) {
    h->handle(req, res);
  };
  // The ".*" patterns send every path of each method to the handler, which does its own routing
  // and method checks.
  impl->server->Get(".*", serve);
  impl->server->Post(".*", serve);
  impl->server->Put(".*", serve);
  impl->server->Delete(".*", serve);
  impl->server->Patch(".*", serve);
  // An idle keep-alive connection holds a worker that stop() waits for; one request per
  // connection keeps stopping quick, and loopback connections cost next to nothing.
  impl->server->set_keep_alive_max_count(1);
  if (options.rest_port == 0) {
    // Port 0 asks for any free port; bind_to_any_port returns the chosen port, or a negative value
    // on failure.
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
  } else if (impl->server->bind_to_port("127.0.0.1", options.rest_port)) {
    impl->port = options.rest_port;
  }
  // A failed bind leaves port at 0 or below.
  if (impl->port <= 0) {
    return fail(Code::kUnavailable,
                fmt::format("cannot listen on 127.0.0.1:{}", options.rest_port));
  }
  impl->thread = std::thread([s = impl->server.get()] { s->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; connections queue on the bound socket
  // meanwhile, so this wait is short and costs clients nothing.
  while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<RestServer>(new RestServer(std::move(impl)));
}

void RestServer::stop() {
  // After the join the thread is no longer joinable, so a second stop, or the destructor after an
  // explicit stop, does nothing.
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->server->stop();
  impl_->thread.join();
}

}  // namespace kivo::fake
