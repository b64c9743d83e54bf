// Get one repository against the fake service's REST server: the request as the service sees it,
// the reply classification, the error conversion and the retry rules.

#include "client/rest/repo_api.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/rest/rest_fixture_test_util.h"
#include "support/capture_layer.h"

namespace kivo::client {
namespace {

using testing::kApiKey;
using testing::RestTest;
namespace trace = support::trace;

// A valid record for scripted replies.
constexpr char kRepoJson[] =
    R"({"id":"r-1","org":"acme","name":"demo","default_bookmark":"main","head_change_id":"h",)"
    R"("created_at":"t","tags":{}})";

// Formats through the error's fmt formatter, which gives the same text the assertions compare and
// the failure messages print.
std::string text_of(const RestError& e) { return fmt::format("{}", e); }

class RepoApiTest : public RestTest {};

TEST_F(RepoApiTest, GetsOneRepositoryWithTheBearerAndUserAgentHeaders) {
  // rest_client() is the fixture's client with the default key. head_change_id and created_at are
  // checked against the store's record rather than fixed values.
  auto repo = repo::get(rest_client(), "acme", "demo");
  ASSERT_TRUE(repo.ok()) << text_of(repo.error());
  const auto record = fake_->store().repo("acme", "demo");
  ASSERT_TRUE(record);
  EXPECT_EQ(repo->id, repo_.id);
  EXPECT_EQ(repo->org, "acme");
  EXPECT_EQ(repo->name, "demo");
  EXPECT_EQ(repo->default_bookmark, "main");
  EXPECT_EQ(repo->head_change_id, record->head_change_id);
  EXPECT_EQ(repo->created_at, record->created_at);

  // requests() filters the server's journal by operation, so a single GetRepo entry means the
  // first attempt succeeded without a retry.
  const auto seen = requests("GetRepo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].object, "/v1/acme/demo");
  EXPECT_EQ(header(seen[0], "authorization"), "Bearer " + std::string(kApiKey));
  EXPECT_EQ(header(seen[0], "user-agent"), default_user_agent());
  EXPECT_EQ(header(seen[0], "traceparent"), std::nullopt);
}

// The chain ServiceClient::create builds holds the trace-context middleware: each call is logged,
// and no trace header goes out while no propagator is installed.
TEST_F(RepoApiTest, ACreatedClientLogsEachRequestAndAddsNoTraceHeader) {
  trace::ScopedCapture capture;
  // The second base is port 1 on loopback, which the unreachable-service test relies on to refuse
  // connections. The call still succeeds because it goes to the REST base.
  auto client = ServiceClient::create(kApiKey, fake_->rest_base_url(), "http://127.0.0.1:1");
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(repo::get(*client, "acme", "demo").ok());

  const auto seen = requests("GetRepo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header(seen[0], "traceparent"), std::nullopt);
  // The logged url is the full request URL, /v1 prefix included. Checking the field count as well
  // as the missing traceparent field shows that nothing else was recorded.
  const auto logged = capture->events_with_message("outgoing request");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, trace::Level::Debug);
  EXPECT_EQ(logged[0].target, "kivo_core::kivo_ll");
  EXPECT_EQ(logged[0].field_text("url"), fake_->rest_base_url() + "/v1/acme/demo");
  EXPECT_EQ(logged[0].field("traceparent"), nullptr);
  // Headers never reach the log: only the two fields are recorded.
  EXPECT_EQ(logged[0].fields.size(), 1u);
}

TEST_F(RepoApiTest, WithoutAKeyNoAuthorizationHeaderIsSent) {
  // rest_client(std::nullopt) builds a keyless client. The server answers 401, and the journal
  // shows that no authorization header went out at all, not even an empty one.
  auto repo = repo::get(rest_client(std::nullopt), "acme", "demo");
  ASSERT_FALSE(repo.ok());
  const auto* refused = std::get_if<RestError::ClientError>(&repo.error().v);
  ASSERT_NE(refused, nullptr) << text_of(repo.error());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(header(requests("GetRepo").at(0), "authorization"), std::nullopt);
}

TEST_F(RepoApiTest, NamesGoOutAsFormEncodedPathSegments) {
  // Each pair is a name and how its segment must appear. A space becomes '+', reserved characters
  // and bytes above 0x7F are percent-encoded, and letters, digits and *-._ pass unchanged. '..'
  // also passes unchanged, and the server must see it as sent, not collapsed as a dot segment.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a+b"}, {"a/b", "a%2Fb"},   {"&", "%26"},           {"*-._Az09", "*-._Az09"},
      {"..", ".."},   {"100%", "100%25"}, {"\xC3\xA9", "%C3%A9"}, {"q?x=1#f", "q%3Fx%3D1%23f"},
  };
  for (const auto& [name, encoded] : cases) {
    SCOPED_TRACE(name);
    // Each name needs its own repository in the store. Clearing the journal afterwards leaves
    // targets() holding only this case's request.
    ASSERT_TRUE(fake_->store().create_repo("acme", name, "main").ok()) << name;
    control().clear_journal();
    auto repo = repo::get(rest_client(), "acme", name);
    ASSERT_TRUE(repo.ok()) << name << ": " << text_of(repo.error());
    // The name coming back intact shows that the server decoded the segment to the original name.
    EXPECT_EQ(repo->name, name);
    EXPECT_EQ(targets("GetRepo"), std::vector<std::string>{"/v1/acme/" + encoded}) << name;
  }
}

TEST_F(RepoApiTest, AnUnknownRepositoryIsA404ClientErrorWithTheBody) {
  // An unknown repository is not retried. The error body is kept verbatim both in ClientError and
  // in the text after "http 404: ".
  auto repo = repo::get(rest_client(), "acme", "nope");
  ASSERT_FALSE(repo.ok());
  const auto* missing = std::get_if<RestError::ClientError>(&repo.error().v);
  ASSERT_NE(missing, nullptr) << text_of(repo.error());
  EXPECT_EQ(missing->status, 404);
  const std::string body =
      R"({"error":{"code":"not_found","message":"repository not found: acme/nope"}})";
  EXPECT_EQ(missing->body, body);
  EXPECT_EQ(text_of(repo.error()), "http 404: " + body);
  EXPECT_EQ(requests("GetRepo").size(), 1u);
}

TEST_F(RepoApiTest, OnlyTransientStatusesAreRetried) {
  // Each status is paired with whether it is retried. Of these, only 429 and 502 to 504 are
  // retried, while 500 and 501 are not, even though they still count as ServerError below.
  const std::pair<int, bool> cases[] = {{429, true},  {502, true},  {503, true},
                                        {504, true},  {500, false}, {501, false},
                                        {400, false}, {403, false}, {409, false}};
  for (const auto& [status, retried] : cases) {
    SCOPED_TRACE(status);
    control().clear_journal();
    // This script answers a single request, so a retried call reaches the normal handler on its
    // second attempt and succeeds. Two journal entries therefore mean exactly one retry.
    control().script("GetRepo", fake::FaultAction::http_reply(status, "later", "text/plain"));
    auto repo = repo::get(rest_client(), "acme", "demo");
    EXPECT_EQ(requests("GetRepo").size(), retried ? 2u : 1u) << status;
    if (retried) {
      EXPECT_TRUE(repo.ok()) << status;
      continue;
    }
    ASSERT_FALSE(repo.ok()) << status;
    EXPECT_EQ(text_of(repo.error()), fmt::format("http {}: later", status));
    // Statuses of 500 and up are ServerError and lower ones are not. Both kinds read "http
    // <status>: <body>".
    const bool server = std::holds_alternative<RestError::ServerError>(repo.error().v);
    EXPECT_EQ(server, status >= 500) << status;
  }
}

TEST_F(RepoApiTest, EachRetryWarnsWithTheErrorAndTheDelay) {
  trace::ScopedCapture capture;
  // One scripted 503 causes one retry and therefore exactly one warning.
  control().script("GetRepo", fake::FaultAction::http_reply(
                                  503, R"({"error":{"code":"busy","message":"later"}})"));
  ASSERT_TRUE(repo::get(rest_client(), "acme", "demo").ok());
  const auto warnings = capture->events_with_message("retrying REST call after transient error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, trace::Level::Warn);
  EXPECT_EQ(warnings[0].target, "kivo_dev::client::retry");
  // parent_name shows that the retry warning is emitted inside the span that repo::get enters.
  EXPECT_EQ(warnings[0].parent_name, "get");
  // The error field carries the debug form of the raw API error from before conversion: the
  // status, the body and its decoded entity.
  EXPECT_EQ(warnings[0].field_text("error"),
            "ResponseError(ResponseContent { status: 503, content: "
            "\"{\\\"error\\\":{\\\"code\\\":\\\"busy\\\",\\\"message\\\":\\\"later\\\"}}\", "
            "entity: Some(Status400(ListApiKeys400Response { error: ListApiKeys400ResponseError "
            "{ code: \"busy\", message: \"later\", details: None } })) })");
  // retry_after is the wait before the next attempt, here the 5 ms of fast_retry, written as a
  // duration.
  EXPECT_EQ(warnings[0].field_text("retry_after"), "5ms");
}

TEST_F(RepoApiTest, AFailedGetRecordsItsErrorInItsSpan) {
  trace::ScopedCapture capture;
  const std::string body = R"({"error":{"code":"bad_request","message":"no"}})";
  control().script("GetRepo", fake::FaultAction::http_reply(400, body));
  auto repo = repo::get(rest_client(), "acme", "demo");
  ASSERT_FALSE(repo.ok());
  EXPECT_EQ(text_of(repo.error()), "http 400: " + body);

  // The span carries the org and repo it was opened with, at DEBUG, under the repo target.
  const auto span = capture->find_span("get");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->level, trace::Level::Debug);
  EXPECT_EQ(span->target, "kivo_dev::client::repo");
  EXPECT_EQ(span->field_text("org"), "acme");
  EXPECT_EQ(span->field_text("repo"), "demo");
  std::vector<std::string> errors;
  // Only events whose parent is this span are gathered, so the single entry is the one repo::get
  // logs after conversion, in RestError's debug form.
  for (const auto& e : capture->events()) {
    if (e.parent_id == span->id && e.field("error")) errors.push_back(*e.field_text("error"));
  }
  EXPECT_EQ(errors, std::vector<std::string>{
                        "ClientError { status: 400, body: "
                        "\"{\\\"error\\\":{\\\"code\\\":\\\"bad_request\\\",\\\"message\\\":"
                        "\\\"no\\\"}}\" }"});
}

TEST_F(RepoApiTest, TheContentTypeDecidesWhetherASuccessBodyIsRead) {
  // The refusal names the content type that was received. As the cases show, a success body is
  // read only for application/json or a +json type, parameters after ';' allowed, and the match is
  // case-sensitive, so "Application/json" and "text/json" are refused.
  const std::string refused =
      "Received `{}` content type response that cannot be converted to "
      "`models::CreateRepo201Response`";
  struct Case {
    std::optional<std::string> content_type;
    std::string failure;  // empty: the body is decoded
    std::string body = kRepoJson;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", ""},
      {"application/problem+json", ""},
      {"text/plain; charset=utf-8", fmt::format(fmt::runtime(refused), "text/plain")},
      {"text/plain", fmt::format(fmt::runtime(refused), "text/plain")},
      {"text/html", fmt::format(fmt::runtime(refused), "text/html")},
      {"Application/json", fmt::format(fmt::runtime(refused), "Application/json")},
      {"text/json", fmt::format(fmt::runtime(refused), "text/json")},
      // A value that is not visible ASCII counts as absent.
      {"application/json; x=\xC3\xA9",
       fmt::format(fmt::runtime(refused), "application/octet-stream")},
      // The service adds a content type to every non-empty body; an empty one goes without.
      {std::nullopt, fmt::format(fmt::runtime(refused), "application/octet-stream"), ""},
  };
  for (const Case& c : cases) {
    const std::string label = c.content_type.value_or("(none)");
    SCOPED_TRACE(label);
    control().clear_journal();
    // Each case gets one 200 reply with its own body and content type. A refused type still leaves
    // one journal entry, because a Decode error ends the call without retry.
    control().script("GetRepo", fake::FaultAction::http_reply(200, c.body, c.content_type));
    auto repo = repo::get(rest_client(), "acme", "demo");
    EXPECT_EQ(requests("GetRepo").size(), 1u) << label;
    if (c.failure.empty()) {
      ASSERT_TRUE(repo.ok()) << label << ": " << text_of(repo.error());
      EXPECT_EQ(repo->id, "r-1");
      continue;
    }
    ASSERT_FALSE(repo.ok()) << label;
    EXPECT_TRUE(std::holds_alternative<RestError::Decode>(repo.error().v)) << label;
    EXPECT_EQ(text_of(repo.error()), c.failure) << label;
  }
}

TEST_F(RepoApiTest, MalformedBodiesFailWithTheReadersTextAndAreNotRetried) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // Each malformed body is paired with the reader's message, position included. A 201 body is
  // decoded like a 200, and a repeated key is refused rather than letting one value win.
  const Case cases[] = {
      {200, "{}", "missing field `id` at line 1 column 2"},
      {200, "", "EOF while parsing a value at line 1 column 0"},
      {201, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {200,
       R"({"id":"i","org":"o","name":"n","default_bookmark":"b","head_change_id":"h",)"
       R"("created_at":"c","tags":{"k":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 105"},
      {200, "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {200, "\xFF", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    control().clear_journal();
    control().script("GetRepo", fake::FaultAction::http_reply(c.status, c.body));
    auto repo = repo::get(rest_client(), "acme", "demo");
    ASSERT_FALSE(repo.ok()) << c.body;
    EXPECT_TRUE(std::holds_alternative<RestError::Decode>(repo.error().v)) << c.body;
    EXPECT_EQ(text_of(repo.error()), c.text) << c.body;
    // One request per case, because Decode errors are never retried.
    EXPECT_EQ(requests("GetRepo").size(), 1u) << c.body;
  }
}

TEST_F(RepoApiTest, AHeaderValueHttpForbidsIsRefusedAndNeverSent) {
  // Keys with CR or LF, a NUL or DEL are refused while the header is built, before any connection,
  // so the journal stays empty and no line break can split off a second header.
  const std::string forbidden[] = {"key\r\nx-injected: 1", "key\n", std::string("k\0y", 3),
                                   "k\x7Fy"};
  for (const std::string& key : forbidden) {
    // PrintToString escapes the control bytes so the trace label stays readable.
    SCOPED_TRACE(::testing::PrintToString(key));
    auto repo = repo::get(rest_client(key), "acme", "demo");
    ASSERT_FALSE(repo.ok());
    EXPECT_TRUE(std::holds_alternative<RestError::Transport>(repo.error().v));
    EXPECT_EQ(text_of(repo.error()), "builder error: invalid value for header authorization");
  }
  EXPECT_TRUE(requests("GetRepo").empty());

  // Tab and bytes above 0x7F are allowed: such a key is sent (and refused by the service).
  auto sent = repo::get(rest_client("k\ty\xC3\xA9"), "acme", "demo");
  ASSERT_FALSE(sent.ok());
  // The key goes into the header unchanged. The failure comes from the service refusing it, not
  // from the client.
  EXPECT_EQ(header(requests("GetRepo").at(0), "authorization"), "Bearer k\ty\xC3\xA9");
}

TEST_F(RepoApiTest, AnUnreachableServiceIsAMiddlewareErrorAndRetried) {
  trace::ScopedCapture capture;
  RetryConfig retry = testing::fast_retry();
  // Room for the first refused connection to come back and a 5 ms wait to follow it even on a
  // loaded machine; refused connections return at once, so the call ends near this limit.
  retry.max_elapsed_time = std::chrono::milliseconds(200);
  // Port 1 on loopback refuses each connection at once, so attempts fail fast and max_elapsed_time
  // alone bounds the call.
  auto repo = repo::get(rest_client_at("http://127.0.0.1:1/v1", kApiKey, retry), "acme", "demo");
  ASSERT_FALSE(repo.ok());
  // A failed connection surfaces as Middleware, unlike the builder and body failures, which are
  // Transport. It is retried, hence at least one warning.
  EXPECT_TRUE(std::holds_alternative<RestError::Middleware>(repo.error().v));
  EXPECT_TRUE(text_of(repo.error())
                  .starts_with("error sending request for url (http://127.0.0.1:1/v1/acme/demo): "))
      << text_of(repo.error());
  EXPECT_GE(capture->count_events("retrying REST call after transient error"), 1u);
}

// A service that stops answering, or sends its body a byte less often than once a stall, fails
// each attempt after one stall, is retried, and the retry limit ends the call; a body that keeps
// arriving lands however long it takes.
TEST_F(RepoApiTest, AStalledReplyFailsAfterTheRetryLimitAndASlowOneLands) {
  RetryConfig retry = testing::fast_retry();
  // Well past the first stall, which is seen up to about a second late and later on a loaded
  // machine: the second attempt shows the stall is retried.
  retry.max_elapsed_time = std::chrono::seconds(3);
  CurlClientOptions curl;
  // stall_limit is how long a transfer may go without progress before it fails with "Operation too
  // slow", the text asserted below.
  curl.stall_limit = std::chrono::seconds(1);
  const ServiceClient client = rest_client(std::string(kApiKey), retry, curl);
  // Far beyond the limit plus one stall: a call still running then would never have ended.
  constexpr auto kNever = std::chrono::seconds(30);
  struct Case {
    const char* what;
    fake::FaultAction action;
  };
  const Case stalls[] = {
      {"no reply", fake::FaultAction::hang()},
      {"a byte of the body every 2.5 s", fake::FaultAction::drip(std::chrono::milliseconds(2500))},
  };
  for (const Case& c : stalls) {
    trace::ScopedCapture capture;
    // The count of 1000 keeps the fault for every request of this call, so each retry stalls too
    // and the retry limit is what ends the call.
    control().script("GetRepo", c.action, 1000);
    // The call runs on another thread so the wait can be bounded by kNever instead of hanging the
    // test if the call never ends.
    auto call = std::async(std::launch::async, [&] { return repo::get(client, "acme", "demo"); });
    const bool ended = call.wait_for(kNever) == std::future_status::ready;
    // Scripts are cleared and held replies released before asserting. Otherwise a failed wait
    // would leave a server reply stuck, and the future's destructor, which waits for std::async,
    // would block.
    control().clear_scripts();
    control().release();
    ASSERT_TRUE(ended) << c.what;
    auto repo = call.get();
    ASSERT_FALSE(repo.ok()) << c.what;
    EXPECT_THAT(text_of(repo.error()), ::testing::HasSubstr("Operation too slow")) << c.what;
    EXPECT_GE(capture->count_events("retrying REST call after transient error"), 1u) << c.what;
  }

  // One byte every 10 ms is steady progress, well inside the one-second stall limit, so the whole
  // body arrives and decodes.
  control().script("GetRepo", fake::FaultAction::drip(std::chrono::milliseconds(10)));
  auto repo = repo::get(client, "acme", "demo");
  ASSERT_TRUE(repo.ok()) << text_of(repo.error());
  EXPECT_EQ(repo->name, "demo");
}

TEST_F(RepoApiTest, AnUnparsableBaseIsATransportErrorAndNotRetried) {
  trace::ScopedCapture capture;
  // A base that is not a URL fails before anything is sent. That failure is Transport, and no
  // retry warning appears.
  auto repo =
      repo::get(rest_client_at("not a url", kApiKey, testing::fast_retry()), "acme", "demo");
  ASSERT_FALSE(repo.ok());
  EXPECT_TRUE(std::holds_alternative<RestError::Transport>(repo.error().v));
  EXPECT_EQ(capture->count_events("retrying REST call after transient error"), 0u);
}

// A peer that answers every connection with headers promising more body than it sends.
class BreakingPeer {
 public:
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
  BreakingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after fd_ and port_ are set, since serve reads fd_ and the
    // test reads port_.
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ between 10 ms polls, so join returns shortly after any connection being
  // handled is done.
  ~BreakingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  // Each accepted connection is read up to the blank line that ends the headers. It is answered
  // with a Content-Length of 100 and one body byte, then closed, so the client's body read breaks
  // off.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof(buf));
        // Reading also stops when the client closes or the read fails, so a short request cannot
        // hang the thread.
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
      (void)::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Both are atomic because the serving thread writes them while the test thread reads them.
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

TEST_F(RepoApiTest, ABodyThatBreaksOffIsATransportErrorAndNotRetried) {
  BreakingPeer peer;
  auto repo = repo::get(rest_client_at(fmt::format("http://127.0.0.1:{}/v1", peer.port()), kApiKey,
                                       testing::fast_retry()),
                        "acme", "demo");
  ASSERT_FALSE(repo.ok());
  const auto* transport = std::get_if<RestError::Transport>(&repo.error().v);
  ASSERT_NE(transport, nullptr) << text_of(repo.error());
  // reading_body shows that the headers arrived and the body broke off afterwards. One connection
  // shows the call was not retried.
  EXPECT_TRUE(transport->error.reading_body);
  EXPECT_EQ(peer.connections(), 1);
}

// A flood ends the call once the body passes the bound (or announces more than it), after one
// request: nothing a later attempt could mend, and memory never holds more than the bound.
TEST_F(RepoApiTest, ABodyPastTheLimitIsATransportErrorAndNotRetried) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> declared_length;
    const char* text;
  };
  // A chunked body with no length is cut off once it passes the 67108864-byte bound. A
  // Content-Length above the bound is refused from the header alone, before the body is read.
  const Case cases[] = {
      {"endless chunked body", std::nullopt, "the body is larger than 67108864 bytes"},
      {"huge content-length", 1'000'000'000'000, "announces 1000000000000 bytes, more than"},
  };
  for (const Case& c : cases) {
    control().clear_journal();
    control().script("GetRepo", fake::FaultAction::flood_body(c.declared_length));
    auto repo = repo::get(rest_client(), "acme", "demo");
    ASSERT_FALSE(repo.ok()) << c.what;
    const auto* transport = std::get_if<RestError::Transport>(&repo.error().v);
    ASSERT_NE(transport, nullptr) << c.what << ": " << text_of(repo.error());
    EXPECT_TRUE(transport->error.reading_body) << c.what;
    EXPECT_THAT(transport->error.message, ::testing::HasSubstr(c.text)) << c.what;
    // One request per case shows that an oversized body is not retried.
    EXPECT_EQ(requests("GetRepo").size(), 1u) << c.what;
  }
}

class RepoApiTlsTest : public RestTest {
 protected:
  // start_tls serves the REST API over HTTPS with certificates from pki_. other_pki_ holds a
  // separate authority's file.
  void SetUp() override { start_tls(); }
};

TEST_F(RepoApiTlsTest, TrustsTheServiceThroughSslCertFile) {
  ASSERT_TRUE(fake_->rest_base_url().starts_with("https://"));
  auto client = [&] {
    // The certificate file is set only while the client is built. Since the call afterwards
    // succeeds, the roots are taken at creation.
    testing::ScopedCertFile roots(pki_.ca_file);
    return ServiceClient::create(kApiKey, fake_->rest_base_url(), "http://127.0.0.1:1");
  }();
  ASSERT_TRUE(client.ok());
  auto repo = repo::get(*client, "acme", "demo");
  ASSERT_TRUE(repo.ok()) << text_of(repo.error());
  EXPECT_EQ(repo->id, repo_.id);
}

TEST_F(RepoApiTlsTest, RefusesAServiceItDoesNotTrust) {
  RetryConfig retry = testing::fast_retry();
  retry.max_elapsed_time = std::chrono::milliseconds(0);
  auto repo =
      repo::get(rest_client(kApiKey, retry, CurlClientOptions{other_pki_.ca_file}), "acme", "demo");
  ASSERT_FALSE(repo.ok());
  EXPECT_TRUE(std::holds_alternative<RestError::Middleware>(repo.error().v))
      << text_of(repo.error());
  // The handshake fails before any HTTP request, so the journal records none. The failure is
  // Middleware, like a refused connection.
  EXPECT_TRUE(requests("GetRepo").empty());
}

}  // namespace
}  // namespace kivo::client
