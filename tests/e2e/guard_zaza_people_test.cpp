// The guard's ZAZA layer end to end, where people decide: approvals over the event stream, trust
// on first use of gateway identities with the trust commands, and access requests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "guard/engine.hpp"
#include "guard_zaza_fixture.hpp"
#include "identity/cgp_keys.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

TEST_F(GuardZAZA, ApprovalsOverTheEventStream) {
  Recorder up;
  ServeTools(up);
  Start(up.URL());
  EXPECT_EQ(Stop(), 0);
  SetToolMode(guard::GuardServerID(up.URL()), "danger", "approval");
  Start(up.URL());
  std::string token = Token();
  std::string session(Claims(token).at("jti").as_string());

  // The stream and the decide route want the session's own token.
  EXPECT_EQ(Call(port_, "GET", "/zaza/approvals/stream?session_id=" + session).status, 401);
  auto other = Token();
  auto wrongSession = Call(port_, "GET", "/zaza/approvals/stream?session_id=" + session, Bearer(other));
  EXPECT_EQ(wrongSession.status, 401);
  EXPECT_EQ(wrongSession.body, "{\"error\":\"invalid or expired token\",\"code\":-32001}\n");
  auto noSession = Call(port_, "GET", "/zaza/approvals/stream", Bearer(token));
  EXPECT_EQ(noSession.status, 400);
  EXPECT_EQ(noSession.body, "{\"error\":\"session_id query param is required\"}\n");

  EventStream stream(port_, session, token);
  std::this_thread::sleep_for(500ms);  // the stream joins before the call parks (no event waits for it)
  auto before = std::chrono::system_clock::now();
  auto first =
      std::async(std::launch::async, [&] { return Post(ToolCall("danger", R"({"x": 1})", 11), Bearer(token)); });
  auto event = stream.Event(0);
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(stream.Type(), "text/event-stream");
  EXPECT_EQ(event.at("type"), "zaza_approval_request");
  EXPECT_EQ(event.at("tool"), "danger");
  EXPECT_EQ(event.at("session_id"), session.c_str());
  EXPECT_EQ(event.at("arguments"), Parse(R"({"x":1})"));
  std::string requestID(event.at("request_id").as_string());
  auto expires = base::ParseRFC3339(event.at("expires_at").as_string());
  ASSERT_TRUE(expires);
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*expires - before).count();
  EXPECT_GE(ahead, 299);
  EXPECT_LE(ahead, 301);

  // The caller cannot approve its own call: refused, and the call waits on.
  std::string decidePath = "/zaza/approvals/" + requestID + "/decide";
  auto self = Post(R"({"decision":"approved"})", Bearer(token), decidePath);
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(self.body, "{\"error\":\"a caller cannot approve its own call\"}\n");
  EXPECT_EQ(Post(R"({"decision":"maybe"})", Bearer(token), decidePath).status, 400);
  EXPECT_EQ(Post("nope", Bearer(token), decidePath).body, "{\"error\":\"invalid JSON body\"}\n");
  EXPECT_EQ(Post(R"({"decision":"denied"})", Bearer(other), decidePath).status, 404);
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  auto waiting = Parse(Call(port_, "GET", "/api/guard/approvals").body);
  ASSERT_EQ(waiting.as_array().size(), 1u);
  EXPECT_EQ(waiting.at(0).at("request_id"), requestID.c_str());
  EXPECT_EQ(waiting.at(0).at("session_id"), session.c_str());
  EXPECT_EQ(waiting.at(0).at("tool"), "danger");
  EXPECT_EQ(waiting.at(0).at("arguments"), Parse(R"({"x":1})"));
  EXPECT_EQ(waiting.at(0).at("expires_at"), event.at("expires_at"));

  // The operator approves for the whole session: this call runs, and the next one of the tool
  // runs at once without a new event.
  auto approve = Post(R"({"decision":"approved","scope":"session","decided_at":"2026-03-01T10:00:00+02:00"})", {},
                      "/api/guard/approvals/" + requestID + "/decide");
  EXPECT_EQ(approve.status, 204) << approve.body;
  auto ran = Parse(first.get().body);
  ASSERT_TRUE(ran.is_object());
  EXPECT_EQ(ran.at("result").at("content").at(0).at("text"), R"({"x":1})");
  EXPECT_EQ(ran.at("_zaza").at("receipt").at("decision"), "approved");
  auto again = Parse(Post(ToolCall("danger", "{}", 12), Bearer(token)).body);
  EXPECT_EQ(again.at("_zaza").at("receipt").at("decision"), "session_approved");
  EXPECT_EQ(stream.Count(), 1u);
  EXPECT_EQ(Post(R"({"decision":"approved"})", {}, "/api/guard/approvals/" + requestID + "/decide").status, 404);

  // Another session: its own client denies.
  std::string token2 = Token();
  std::string session2(Claims(token2).at("jti").as_string());
  EventStream stream2(port_, session2, token2);
  std::this_thread::sleep_for(500ms);
  auto denied = std::async(std::launch::async, [&] { return Post(ToolCall("danger", "{}", 13), Bearer(token2)); });
  auto ev2 = stream2.Event(0);
  ASSERT_TRUE(ev2.is_object());
  auto deny = Post(R"({"decision":"denied","decided_by":"client"})", Bearer(token2),
                   "/zaza/approvals/" + std::string(ev2.at("request_id").as_string()) + "/decide");
  EXPECT_EQ(deny.status, 204);
  ExpectError(denied.get(), 200, -32006, "approval denied", false);

  // A caller that leaves while waiting is recorded as denied.
  {
    http::Client impatient(http::ClientOptions{.timeout = 1s});
    http::ClientRequest req{.method = "POST",
                            .url = "http://127.0.0.1:" + std::to_string(port_) + "/",
                            .body = ToolCall("danger", "{}", 14)};
    req.headers.Set("Authorization", "Bearer " + token2);
    req.headers.Set("Content-Type", "application/json");
    EXPECT_FALSE(impatient.Do(base::Context::Background(), req));
  }
  for (int i = 0;
       i < 100 && Parse(Call(port_, "GET", "/zaza/receipts?session_id=" + session2).body).as_array().size() < 2; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Parse(Call(port_, "GET", "/api/guard/approvals").body).as_array().empty());
  auto receipts2 = Parse(Call(port_, "GET", "/zaza/receipts?session_id=" + session2).body);
  ASSERT_EQ(receipts2.as_array().size(), 2u);
  for (const auto& r : receipts2.as_array()) EXPECT_EQ(r.at("decision"), "rejected");
  auto receipts1 = Parse(Call(port_, "GET", "/zaza/receipts?session_id=" + session).body);
  ASSERT_EQ(receipts1.as_array().size(), 2u);
  for (const auto& r : receipts1.as_array()) {
    if (r.at("decision") != "approved") continue;
    EXPECT_EQ(r.at("decided_by"), "operator");
    EXPECT_EQ(r.at("decided_at"), "2026-03-01T08:00:00Z");
    EXPECT_EQ(r.at("approval_token_id"), requestID.c_str());
  }
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(
      Query("SELECT decision || ':' || ifnull(deny_reason, '') FROM audit_log WHERE tool_name = 'danger' ORDER BY "
            "created_at, rowid"),
      "ALLOW:\nALLOW:session_approved\nDENY:approval_denied\nDENY:approval_denied");
}

TEST_F(GuardZAZA, TrustOnFirstUseAndTheTrustCommands) {
  TempDir keysDir("gate");
  auto gate = identity::NewCGPKeyStore(keysDir / "gate.pem");
  auto impostor = identity::NewCGPKeyStore(keysDir / "impostor.pem");
  ASSERT_TRUE(gate && impostor);
  const std::string fp = (*gate)->Fingerprint(), fp2 = (*impostor)->Fingerprint();
  const std::string home = home_.Path();

  Recorder up;
  ServeTools(up);
  Start(up.URL(), {"--min-accountability-tier", "1"});
  // A fresh gateway key: refused at tier 1 and recorded as pending, once.
  http::Headers withGate{{"X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard")}};
  for (int i = 0; i < 2; ++i) {
    auto r = Parse(Post(kZAZAInit, withGate).body);
    EXPECT_EQ(r.at("error").at("message"), "zaza_tier_insufficient");
  }
  auto tofu = Parse(Call(port_, "GET", "/api/guard/tofu").body);
  ASSERT_TRUE(tofu.is_object() && tofu.at("pending").as_array().size() == 1u) << base::json::Marshal(tofu);
  // When it was first seen tells it apart from keys that claim its label.
  auto& seen = tofu.at("pending").as_array()[0].as_object();
  EXPECT_TRUE(seen.at("first_seen").as_string().starts_with("20")) << base::json::Marshal(tofu);
  seen.erase("first_seen");
  EXPECT_EQ(tofu, Parse(R"({"pending":[{"fingerprint":")" + fp + R"(","claimed_identity":"corvd-gate/)" + fp +
                        R"(","trusted_at":"0001-01-01T00:00:00Z","trusted_by":"","seen_from":"127.0.0.1"}],)"
                        R"("trusted":[]})"));
  // The operator trusts it: tier 1 now, and the file holds it.
  auto decide =
      Post(R"({"fingerprint":")" + fp + R"(","decision":"trust","claimed_identity":"corvd-gate/)" + fp + "\"}", {},
           "/api/guard/tofu/decide");
  EXPECT_EQ(decide.status, 200);
  EXPECT_EQ(decide.body, R"({"ok":true})");
  withGate.Set("X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard"));
  auto trusted = Parse(Post(kZAZAInit, withGate).body);
  ASSERT_TRUE(trusted.as_object().contains("result")) << base::json::Marshal(trusted);
  EXPECT_EQ(trusted.at("result").at("_zaza").at("supported_identity_models"), Parse(R"(["anonymous"])"));
  EXPECT_NE(base::ReadFile(home_.DataDir() + "/known_cgps.json").value_or("").find("\"trusted_by\":\"operator\""),
            std::string::npos);

  // Another key claiming the trusted identity: a changed identity, refused and left pending.
  auto changed = Parse(Post(kZAZAInit, {{"X-ZAZA-Identity", Assertion(**impostor, fp2, "corvd-gate/" + fp)}}).body);
  EXPECT_EQ(changed.at("error"),
            Parse(R"({"code":-32005,"message":"zaza_identity_changed","data":{"claimed_identity":"corvd-gate/)" + fp +
                  R"(","fingerprint":")" + fp2 + R"("}})"));
  EXPECT_TRUE(guard_->WaitFor(fp2, 30s));
  EXPECT_TRUE(guard_->WaitFor("\"trusted_fingerprint\":\"" + fp + "\"", 10s)) << guard_->Stderr();
  // The pending key shows the label it claims, and that another key holds that label.
  auto pendingNow = Parse(Call(port_, "GET", "/api/guard/tofu/").body);
  ASSERT_TRUE(pendingNow.is_object());
  bool shown = false;
  for (const auto& e : pendingNow.at("pending").as_array()) {
    if (e.at("fingerprint") != fp2.c_str()) continue;
    shown = true;
    EXPECT_EQ(e.at("claimed_identity"), ("corvd-gate/" + fp).c_str());
    EXPECT_EQ(e.at("warning"), ("already trusted under " + fp).c_str());
  }
  EXPECT_TRUE(shown) << base::json::Marshal(pendingNow);
  // An assertion naming the trusted fingerprint that does not verify: invalid, whatever the reason.
  for (const auto& bad :
       {Assertion(**impostor, fp, "corvd-gate/" + fp), Assertion(**gate, fp, "corvd-gate/" + fp, -10)}) {
    auto invalid = Parse(Post(kZAZAInit, {{"X-ZAZA-Identity", bad}}).body);
    EXPECT_EQ(invalid.at("error"),
              Parse(R"({"code":-32005,"message":"zaza_identity_invalid","data":{"fingerprint":")" + fp + R"("}})"));
  }
  // A failing assertion of an unknown key is ignored: tier 0, nothing recorded.
  auto ignored = Parse(Post(kZAZAInit, {{"X-ZAZA-Identity", "not.a.token"}}).body);
  EXPECT_EQ(ignored.at("error").at("message"), "zaza_tier_insufficient");

  // The commands with the guard running: it reloads at once and no second line is printed.
  EXPECT_EQ(Corvd(home, "guard revoke " + fp), "Revoked fingerprint: " + fp + "\nexit=0");
  withGate.Set("X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard"));
  EXPECT_EQ(Parse(Post(kZAZAInit, withGate).body).at("error").at("message"), "zaza_tier_insufficient");
  EXPECT_EQ(Corvd(home, "guard trust " + fp + " my-gate"), "Trusted fingerprint: " + fp + "\nexit=0");
  EXPECT_TRUE(Parse(Post(kZAZAInit, withGate).body).as_object().contains("result"));
  EXPECT_EQ(Post(R"({"fingerprint":"x","decision":"maybe"})", {}, "/api/guard/tofu/decide").body,
            "{\"error\":\"decision must be trust or reject\"}\n");
  EXPECT_EQ(Call(port_, "DELETE", "/api/guard/tofu/" + fp).body, R"({"ok":true})");
  EXPECT_EQ(Stop(), 0);

  // A store file that does not parse: the guard runs without a store, and says so.
  ASSERT_TRUE(base::WriteFileAtomic(home_.DataDir() + "/known_cgps.json", "[", 0600));
  Start(up.URL());
  EXPECT_NE(guard_->Stderr().find("\"msg\":\"guard: tofu store load (non-fatal)\""), std::string::npos)
      << guard_->Stderr();
  EXPECT_EQ(Call(port_, "GET", "/api/guard/tofu").body, "{\"pending\":[],\"trusted\":[]}\n");
  auto unavailable = Post(R"({"fingerprint":"x","decision":"trust"})", {}, "/api/guard/tofu/decide");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "{\"error\":\"tofu store not available\"}\n");
  EXPECT_EQ(Post("", {}, "/api/guard/tofu/reload").body, R"({"ok":true,"message":"tofu store not initialized"})");
  EXPECT_TRUE(Parse(Post(kZAZAInit, withGate).body).as_object().contains("result"));
  EXPECT_EQ(Stop(), 0);
}

// The trust commands reach a running guard at the port in guard.json, else at 8766: on the
// fixed port, so in a network namespace of its own.
TEST_F(GuardZAZA, TrustCommandsWithAndWithoutARunningGuard) {
  if (std::getenv("CORVD_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string home = home_.Path();
  const std::string saved =
      "Trust saved to disk. Guard not running or unreachable \u2014 changes will take effect on next guard start.\n";
  EXPECT_EQ(Corvd(home, "guard list-trusted"), "No trusted fingerprints.\nexit=0");
  EXPECT_EQ(Corvd(home, "guard trust abcd"), "Trusted fingerprint: abcd\n" + saved + "exit=0");
  auto table = Corvd(home, "guard list-trusted");
  EXPECT_TRUE(table.starts_with(fmt::format("{:<50}  {:<30}  {:<12}  {}\n{:<50}  {:<30}  {:<12}  ", "FINGERPRINT",
                                            "IDENTITY", "TRUSTED_BY", "TRUSTED_AT", "abcd", "abcd", "cli")))
      << table;
  EXPECT_TRUE(table.ends_with("Z\nexit=0")) << table;
  EXPECT_EQ(Corvd(home, "guard revoke abcd"), "Revoked fingerprint: abcd\n" + saved + "exit=0");
  EXPECT_EQ(Corvd(home, "guard list-trusted"), "No trusted fingerprints.\nexit=0");
  EXPECT_EQ(Corvd(home, "guard trust"), "usage: corvd guard trust <fingerprint> [claimed-identity]\nexit=1");

  Recorder up;
  Start(up.URL(), {}, 8766);
  // guard.json naming no usable port: the reload goes to 8766, where this guard listens.
  for (const char* text : {R"({"port":"9000"})", R"({"port":0})", "not json"}) {
    ASSERT_TRUE(base::WriteFileAtomic(home_.DataDir() + "/guard.json", text, 0600));
    EXPECT_EQ(Corvd(home, "guard trust abcd"), "Trusted fingerprint: abcd\nexit=0") << text;
  }
  EXPECT_NE(Call(port_, "GET", "/api/guard/tofu").body.find("\"abcd\""), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(home_.DataDir() + "/guard.json", R"({"port":9})", 0600));
  EXPECT_EQ(Corvd(home, "guard trust efgh"), "Trusted fingerprint: efgh\n" + saved + "exit=0");
  EXPECT_EQ(Stop(), 0);
}

TEST_F(GuardZAZA, AccessRequests) {
  Recorder up;
  Start(up.URL());
  std::string token = Token();
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> refused = {
      {{},
       R"({"requested_tools":["danger"],"message":"m"})",
       401,
       R"({"error":"access requests require authentication","code":-32001})"},
      {{{"Authorization", "Bearer x.y.z"}}, "{}", 401, R"({"error":"invalid or expired token","code":-32001})"},
      {Bearer(token), R"({"requested_tools":"danger"})", 400, R"({"error":"invalid json body"})"},
  };
  for (const auto& c : refused) {
    auto r = Post(c.body, c.headers, "/zaza/access-request");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  auto created = Post(R"({"requested_tools":["danger"],"message":"please"})", Bearer(token), "/zaza/access-request");
  EXPECT_EQ(created.status, 202) << created.body;
  std::string id(Parse(created.body).at("request_id").as_string());
  auto list = Parse(Call(port_, "GET", "/api/guard/access-requests?status=pending").body);
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("requester_sub"), "anonymous");
  EXPECT_EQ(list.at(0).at("requester_iss"), ("localhost:" + std::to_string(port_)).c_str());
  EXPECT_EQ(list.at(0).at("requested_tools"), Parse(R"(["danger"])"));
  std::string path = "/api/guard/access-requests/" + id + "/decide";
  auto noRuleset = Post(R"({"decision":"approved"})", {}, path);
  EXPECT_EQ(noRuleset.status, 400);
  EXPECT_EQ(noRuleset.body, R"({"error":"ruleset_id is required for approval"})");
  EXPECT_EQ(Post(R"({"decision":"denied"})", {}, path).body, R"({"ok":true})");
  auto twice = Post(R"({"decision":"denied"})", {}, path);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.body, R"({"error":"request not found or already decided"})");
  EXPECT_EQ(Call(port_, "GET", "/api/guard/access-requests?status=pending").body, "[]\n");
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT tool_name || '|' || decision || '|' || ifnull(deny_reason, '') || '|' || session_id || '|' "
                  "|| access_mode "
                  "FROM audit_log WHERE tool_name LIKE 'access_request%' ORDER BY created_at, rowid"),
            "access_request_created|APPROVE||" + id + "|guard-inbound\naccess_request_decided|DENY|operator|" + id +
                "|guard-inbound");
  EXPECT_EQ(Query("SELECT arguments FROM audit_log WHERE tool_name = 'access_request_decided'"),
            R"({"decided_by":"operator","decision":"denied","request_id":")" + id + R"(","ruleset_id":""})");
}

}  // namespace
}  // namespace corvd::testing
