// The HTTP side of the fake service: the repository API, the control endpoints, and TLS on both
// servers.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "kivo/vcs/vcs.grpc.pb.h"
#include "test_certificates.h"
#include "test_support.h"

namespace kivo::fake {
namespace {

using json = nlohmann::json;
namespace pb = ::kivo::vcs;

// Fixture on the sample-service base with a repository page size of two, so the three repositories
// of "acme" ("a b/c", the seeded "demo" and "zed") come back over two pages of a listing.
class RestServerTest : public testing::SampleServiceTest {
 protected:
  void SetUp() override {
    FakeServiceOptions options;
    options.store.default_repo_page_size = 2;
    start(options);
    // A fatal failure inside start() means the service did not come up, so the fixture stops
    // before touching service_.
    if (HasFatalFailure()) return;
    // The blank and the slash in "a b/c" exercise how a repository name is encoded into one path
    // segment, and its tags are checked on the single lookup.
    ASSERT_TRUE(service_->store().create_repo("acme", "a b/c", "trunk", {{"k", "v"}}).ok());
    ASSERT_TRUE(service_->store().create_repo("acme", "zed", "main").ok());
    http_ = std::make_unique<httplib::Client>("127.0.0.1", service_->rest_port());
    // With encoding off, the test must write percent-escapes into paths itself, as the
    // single-repository lookup does.
    http_->set_url_encode(false);  // paths go out exactly as written, as the real client sends them
  }

  // Status and decoded body of a GET with the bearer key.
  std::pair<int, json> get(const std::string& path, const std::string& key = "key") {
    // An empty key sends no Authorization header at all, which the control endpoints accept and
    // the first 401 case relies on.
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
    auto res = http_->Get(path.c_str(), headers);
    // A transport failure gives status 0 and a null body; a body that is not JSON parses to a
    // discarded value instead of throwing, so assertions fail rather than the test crashing.
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::pair<int, json> post(const std::string& path, const json& body) {
    // No key is sent: only the control endpoints are posted to, and they take none.
    auto res = http_->Post(path.c_str(), body.dump(), "application/json");
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  std::unique_ptr<httplib::Client> http_;
};

TEST_F(RestServerTest, ListsRepositoriesByCursorAndGetsOne) {
  auto [status, first] = get("/v1/acme/repos");
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(first["has_more"].get<bool>());
  ASSERT_TRUE(first["next_cursor"].is_string());
  ASSERT_EQ(first["repos"].size(), 2u);
  EXPECT_EQ(first["repos"][0]["name"], "a b/c");
  const json& demo = first["repos"][1];
  EXPECT_EQ(demo["id"], seeded_.id);
  EXPECT_EQ(demo["org"], "acme");
  EXPECT_EQ(demo["default_bookmark"], "main");
  EXPECT_EQ(demo["head_change_id"], change_text(seeded_.head.change.id));
  EXPECT_TRUE(demo["tags"].is_object());
  EXPECT_FALSE(demo["created_at"].get<std::string>().empty());

  // The cursor goes as a query parameter built by httplib rather than pasted into the path.
  httplib::Params params{{"cursor", first["next_cursor"].get<std::string>()}};
  auto res = http_->Get("/v1/acme/repos", params, {{"Authorization", "Bearer key"}});
  ASSERT_TRUE(res);
  json second = json::parse(res->body);
  EXPECT_FALSE(second["has_more"].get<bool>());
  // On the last page next_cursor is JSON null, not an empty string or a missing member.
  EXPECT_TRUE(second["next_cursor"].is_null());
  ASSERT_EQ(second["repos"].size(), 1u);
  EXPECT_EQ(second["repos"][0]["name"], "zed");

  // One form-encoded segment: the blank as '+', the slash as %2F.
  auto [one_status, one] = get("/v1/acme/a+b%2Fc");
  ASSERT_EQ(one_status, 200);
  EXPECT_EQ(one["default_bookmark"], "trunk");
  EXPECT_EQ(one["tags"], json({{"k", "v"}}));
}

// Missing or wrong keys give 401, an unknown organisation or repository 404 and an unreadable
// cursor 400, and every one of them carries a string code and message under "error".
TEST_F(RestServerTest, ErrorsAreJsonWithTheirStatus) {
  struct Case {
    std::string path, key;
    int status;
  };
  for (const Case& c : {Case{"/v1/acme/demo", "", 401}, Case{"/v1/acme/demo", "nope", 401},
                        Case{"/v1/nobody/demo", "key", 404}, Case{"/v1/acme/missing", "key", 404},
                        Case{"/v1/acme/repos?cursor=zz", "key", 400}}) {
    SCOPED_TRACE(c.path + " " + c.key);
    auto [status, body] = get(c.path, c.key);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(body["error"]["code"].is_string());
    EXPECT_TRUE(body["error"]["message"].is_string());
  }
}

// A REST call is journaled without a decoded request: the journal still answers JSON, with a null
// request, and keeps the call's target and headers.
TEST_F(RestServerTest, JournalOfRestCallsIsJson) {
  ASSERT_EQ(get("/v1/acme/demo").first, 200);
  // The REST repository lookup is journaled under the gRPC method name GetRepo, with the request
  // path as its object.
  auto res = http_->Get("/_control/journal?method=GetRepo");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json journal = json::parse(res->body, nullptr, false);
  ASSERT_FALSE(journal.is_discarded()) << res->body;
  ASSERT_EQ(journal["entries"].size(), 1u);
  const json& entry = journal["entries"][0];
  EXPECT_TRUE(entry["request"].is_null());
  EXPECT_EQ(entry["object"], "/v1/acme/demo");
  // Metadata is a list of [name, value] pairs, and the header name appears lower-cased.
  EXPECT_NE(std::find(entry["metadata"].begin(), entry["metadata"].end(),
                      json::array({"authorization", "Bearer key"})),
            entry["metadata"].end());
}

// A scripted failure answers with the status a real service gives for its code, so that a client
// tells the transient ones (which it retries) from the rest.
TEST_F(RestServerTest, ScriptedFailuresAnswerWithTheirCodesStatus) {
  struct Case {
    Code code;
    int status;
    std::string text;
  };
  for (const Case& c :
       {Case{Code::kUnavailable, 503, "unavailable"},
        Case{Code::kResourceExhausted, 429, "too_many_requests"},
        Case{Code::kNotFound, 404, "not_found"}, Case{Code::kInternal, 500, "internal"}}) {
    SCOPED_TRACE(c.text);
    // Each pass scripts one failure for GetRepo and the next lookup consumes it.
    service_->control().script("GetRepo", FaultAction::fail(c.code, "scripted"));
    auto [status, body] = get("/v1/acme/demo");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["error"]["code"], c.text);
    EXPECT_EQ(body["error"]["message"], "scripted");
  }
  // The lookup after the loop succeeds, so none of the scripted failures outlived the call it
  // answered.
  EXPECT_EQ(get("/v1/acme/demo").first, 200);
}

// Drives the service only through its HTTP control endpoints and a separate gRPC channel, as a
// test running the service in another process would.
TEST_F(RestServerTest, ControlEndpointsScriptJournalAndEditFromElsewhere) {
  auto stub = pb::VCSService::NewStub(
      grpc::CreateChannel(service_->grpc_target(), grpc::InsecureChannelCredentials()));
  auto resolve = [&](pb::ResolveRefResponse* out) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer key");
    pb::ResolveRefRequest req;
    req.set_repo_id(seeded_.id);
    req.set_ref_name("refs/heads/main");
    return stub->ResolveRef(&ctx, req, out);
  };
  // The code is the numeric gRPC status; 8 is RESOURCE_EXHAUSTED, which the first call below
  // receives.
  ASSERT_EQ(post("/_control/script",
                 {{"method", "ResolveRef"}, {"action", "fail"}, {"code", 8}, {"message", "busy"}})
                .first,
            200);
  // An unknown method name is refused with 400 rather than stored.
  EXPECT_EQ(post("/_control/script", {{"method", "Nope"}, {"action", "fail"}}).first, 400);
  pb::ResolveRefResponse ref;
  EXPECT_EQ(resolve(&ref).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The second call succeeds because the scripted failure was used up by the first.
  ASSERT_TRUE(resolve(&ref).ok());

  // Both calls, the failed one included, are journaled, oldest first, and a ResolveRef entry
  // carries the decoded request with the ref name as its object.
  auto [jstatus, journal] = get("/_control/journal?method=ResolveRef", "");
  ASSERT_EQ(jstatus, 200);
  ASSERT_EQ(journal["entries"].size(), 2u);
  EXPECT_EQ(journal["entries"][0]["request"]["ref_name"], "refs/heads/main");
  EXPECT_EQ(journal["entries"][0]["object"], "refs/heads/main");
  // Calls are counted per method, objects per method and then object; the peak is 1 because the
  // two calls ran one after the other.
  auto [cstatus, counts] = get("/_control/counts", "");
  EXPECT_EQ(counts["calls"]["ResolveRef"], 2);
  EXPECT_EQ(counts["objects"]["ResolveRef"]["refs/heads/main"], 2);
  EXPECT_EQ(counts["peak_concurrency"]["ResolveRef"], 1);
  // Clearing the journal empties it for every method, as the unfiltered query shows.
  EXPECT_EQ(post("/_control/clear_journal", json::object()).first, 200);
  EXPECT_EQ(get("/_control/journal", "").second["entries"].size(), 0u);

  // Someone else adds a commit to the seeded change, then moves the bookmark onto it.
  auto [astatus, added] =
      post("/_control/add_commit", {{"org", "acme"},
                                    {"repo", "demo"},
                                    {"change", change_text(seeded_.head.change.id)},
                                    {"message", "from elsewhere"},
                                    {"files", {{"a.txt", "new\n"}, {"n/new.txt", "x"}}},
                                    {"delete", {"sub"}}});
  // The reply carries the new commit as hex; the dump shows the error body when the edit is
  // refused.
  ASSERT_EQ(astatus, 200) << added.dump();
  Oid commit = *oid_from_hex(added["commit"].get<std::string>());
  auto changed = service_->store().get_change(seeded_.id, seeded_.head.change.id);
  // The existing change now points at the new commit instead of a new change being made.
  EXPECT_EQ(changed->state.change.commit, commit);
  EXPECT_EQ(changed->state.commit.message, "from elsewhere");
  // A change without parents lists every file it holds.
  EXPECT_EQ(changed->files, (std::vector<std::string>{"a.txt", "link", "n/new.txt", "run.sh"}));

  // Moving the bookmark replies with its new update_seq, which a later ResolveRef must report.
  auto [mstatus, moved] =
      post("/_control/move_bookmark",
           {{"org", "acme"}, {"repo", "demo"}, {"bookmark", "main"}, {"commit", to_hex(commit)}});
  ASSERT_EQ(mstatus, 200) << moved.dump();
  ASSERT_TRUE(resolve(&ref).ok());
  // Over gRPC the target arrives as raw bytes, whereas the control endpoints use hex.
  EXPECT_EQ(*oid_from_bytes(ref.ref().target_oid().value()), commit);
  EXPECT_EQ(ref.ref().update_seq(), moved["update_seq"].get<std::uint64_t>());
}

// Two independent certificate sets: the service uses the first, and the second one's CA did not
// sign the server certificate, so clients trusting only it must refuse.
TEST(TlsTest, BothServersSpeakTlsWithTheGivenCertificate) {
  testing::ScratchDir dir, other;
  auto certs = write_test_certificates(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message;
  auto untrusted = write_test_certificates(other.path());
  ASSERT_TRUE(untrusted.ok());
  FakeServiceOptions options;
  // One certificate and key serve both servers, and the REST base URL switches to https.
  options.tls = TlsFiles{certs->cert_file, certs->key_file};
  auto started = FakeService::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& service = *started;
  // This test starts its own service without the fixture, so it creates the organisation and
  // repository itself.
  service->store().add_org("acme", "key");
  ASSERT_TRUE(service->store().create_repo("acme", "demo", "main").ok());
  EXPECT_EQ(service->rest_base_url(), "https://127.0.0.1:" + std::to_string(service->rest_port()));

  auto read_pem = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto list_refs = [&](const std::string& ca_file) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = read_pem(ca_file);
    auto stub = pb::VCSService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(service->grpc_port()), grpc::SslCredentials(ssl)));
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer key");
    // The deadline bounds the call in case the channel never gets connected.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::ListRefsRequest req;
    req.set_repo_id(*service->store().repo_id("acme", "demo"));
    pb::ListRefsResponse resp;
    return stub->ListRefs(&ctx, req, &resp);
  };
  grpc::Status trusted = list_refs(certs->ca_file);
  EXPECT_TRUE(trusted.ok()) << trusted.error_message();
  // A certificate the client cannot verify surfaces from gRPC as UNAVAILABLE, not as a distinct
  // TLS error.
  EXPECT_EQ(list_refs(untrusted->ca_file).error_code(), grpc::StatusCode::UNAVAILABLE);

  httplib::SSLClient https("127.0.0.1", service->rest_port());
  https.set_ca_cert_path(certs->ca_file.c_str());
  https.enable_server_certificate_verification(true);
  auto res = https.Get("/v1/acme/demo", {{"Authorization", "Bearer key"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  httplib::SSLClient refused("127.0.0.1", service->rest_port());
  refused.set_ca_cert_path(untrusted->ca_file.c_str());
  refused.enable_server_certificate_verification(true);
  // A failed handshake leaves no response, and the empty result converts to false.
  EXPECT_FALSE(refused.Get("/v1/acme/demo"));
}

}  // namespace
}  // namespace kivo::fake
