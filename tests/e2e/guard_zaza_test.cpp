// The guard's ZAZA layer end to end: its signing key and key set, the initialize exchange and
// capability tokens, receipts checked offline with openssl, the guard's own upstream session and
// a ZAZA session on the reference server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "guard/engine.hpp"
#include "guard_zaza_fixture.hpp"
#include "peers.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;
using mcp::testing::Child;

TEST_F(GuardZAZA, SigningKeyFileKeySetAndRotation) {
  Recorder up;
  Start(up.URL());
  struct stat st {};
  ASSERT_EQ(::stat(Pem().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto pem = base::ReadFile(Pem()).value_or("");
  EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);
  std::string fromOpenSSL =
      Shell("openssl ec -in " + Pem() + " -pubout -outform DER 2>/dev/null | sha256sum | cut -c1-16");
  auto keys = Call(port_, "GET", "/.well-known/jwks.json");
  EXPECT_EQ(keys.status, 200);
  EXPECT_EQ(keys.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Kid(), fromOpenSSL);
  EXPECT_EQ(Stop(), 0);
  Start(up.URL());
  EXPECT_EQ(Kid(), fromOpenSSL);
  EXPECT_EQ(Stop(), 0);

  std::string rotated = Corvd(home_.Path(), "guard rotate-key");
  std::string newKid = Shell("openssl ec -in " + Pem() + " -pubout -outform DER 2>/dev/null | sha256sum | cut -c1-16");
  EXPECT_NE(newKid, fromOpenSSL);
  EXPECT_EQ(rotated, "corvd guard: key rotated \u2014 new kid: " + newKid + "\nexit=0");
  Start(up.URL());
  EXPECT_EQ(Kid(), newKid);
  EXPECT_EQ(Stop(), 0);

  // A key file without a PEM block: the guard runs on without a key, and the key routes say so.
  ASSERT_TRUE(base::WriteFileAtomic(Pem(), "not a key\n", 0600));
  Start(up.URL());
  EXPECT_NE(guard_->Stderr().find("corvd guard: ZAZA key store init (non-fatal): zaza_keys: no PEM block found in " +
                                  Pem() + "\n"),
            std::string::npos)
      << guard_->Stderr();
  for (const char* path : {"/.well-known/jwks.json", "/zaza/receipts?session_id=x", "/zaza/receipts/x"})
    EXPECT_EQ(Call(port_, "GET", path).status, 501) << path;
  auto init = Post(kZAZAInit);
  EXPECT_EQ(init.status, 500);
  EXPECT_NE(init.body.find("zaza: issue capability token: key store not configured"), std::string::npos) << init.body;
  EXPECT_EQ(Stop(), 0);
}

TEST_F(GuardZAZA, InitializeExchangeAndCapabilityTokens) {
  Recorder up;
  ServeTools(up);
  Start(up.URL());
  up.Clear();
  auto r = Post(kZAZAInit);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = Parse(r.body);
  EXPECT_EQ(v.at("id"), "i-1");
  const auto& res = v.at("result");
  EXPECT_EQ(res.at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(res.at("serverInfo"), Parse(R"({"name":"corvd-guard","version":"0.1.0"})"));
  const auto& z = res.at("_zaza");
  EXPECT_EQ(z.at("compliance_level").to_number<int>(), 3);
  EXPECT_EQ(z.at("supported_identity_models"), Parse(R"(["anonymous"])"));
  EXPECT_EQ(z.at("supported_approval_methods"), Parse(R"(["sse"])"));
  EXPECT_EQ(z.at("vkq_jwks_uri"), ("http://localhost:" + std::to_string(port_) + "/.well-known/jwks.json").c_str());
  EXPECT_EQ(z.at("minimum_accountability_tier").to_number<int>(), 0);
  std::string token(z.at("capability_token").as_string());
  EXPECT_EQ(base::Base64URLDecode(token.substr(0, token.find('.'))).value_or(""), R"({"alg":"ES256","typ":"JWT"})");
  auto c = Claims(token);
  EXPECT_EQ(c.at("sub"), "anonymous");
  EXPECT_EQ(c.at("iss"), ("localhost:" + std::to_string(port_)).c_str());
  // The audience names this guard: its public address and the server it fronts.
  EXPECT_EQ(c.at("aud"), (json::array{("http://localhost:" + std::to_string(port_)).c_str(),
                                      guard::GuardServerID(up.URL()).c_str()}));
  EXPECT_EQ(c.at("exp").to_number<int64_t>() - c.at("iat").to_number<int64_t>(), 3600);
  EXPECT_EQ(c.at("mcp_capabilities"), Parse(R"({"danger":"enabled","echo":"enabled","off":"enabled"})"));
  EXPECT_TRUE(base::IsUUID(c.at("jti").as_string()));
  // One tools/list went upstream; the client's initialize did not (only the guard's own one).
  EXPECT_EQ(Count(up, "tools/list"), 1u);
  for (const auto& s : up.Requests()) EXPECT_EQ(s.body.find("_zaza"), std::string::npos) << s.body;

  // Without "_zaza" (or with an empty version) the upstream answers, unchanged.
  up.Set([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Mcp-Session-Id", "up-1");
    (void)w.Write(R"({"jsonrpc":"2.0","id":2,"result":{"from":"upstream"}})");
  });
  for (const char* params : {R"({"protocolVersion":"2025-03-26"})", R"({"_zaza":{"version":""}})"}) {
    auto plain = Post(std::string(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":)") + params + "}");
    EXPECT_EQ(plain.body, R"({"jsonrpc":"2.0","id":2,"result":{"from":"upstream"}})");
    EXPECT_EQ(plain.headers.Get("Mcp-Session-Id"), "up-1");
  }
  // Params that are no initialize's: a parse error, without what the parser made of them.
  ExpectError(Post(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"), 400, -32700, "Parse error");
  EXPECT_EQ(Stop(), 0);

  // An approval tool shortens the token's life; a minimum tier refuses the anonymous caller.
  SetToolMode(guard::GuardServerID(up.URL()), "danger", "approval");
  SetToolMode(guard::GuardServerID(up.URL()), "off", "disabled");
  ServeTools(up);
  Start(up.URL());
  auto shortLived = Claims(Token());
  EXPECT_EQ(shortLived.at("exp").to_number<int64_t>() - shortLived.at("iat").to_number<int64_t>(), 900);
  EXPECT_EQ(shortLived.at("mcp_capabilities"), Parse(R"({"danger":"approval","echo":"enabled","off":"disabled"})"));
  EXPECT_EQ(Stop(), 0);
  for (int tier : {1, 2}) {
    Start(up.URL(), {"--min-accountability-tier", std::to_string(tier)});
    auto refused = Post(kZAZAInit);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(
        Parse(refused.body),
        Parse(
            R"({"id":"i-1","jsonrpc":"2.0","error":{"code":-32005,"message":"zaza_tier_insufficient","data":{"minimum_tier":)" +
            std::to_string(tier) + R"(,"actual_tier":0}}})"));
    EXPECT_EQ(Stop(), 0);
  }
}

TEST_F(GuardZAZA, ReceiptsVerifyOfflineWithTheKeySetAlone) {
  if (Shell("command -v python3 >/dev/null && command -v openssl >/dev/null && echo yes") != "yes")
    GTEST_SKIP() << "python3 and openssl are needed";
  auto fixture = Child::Start({CORVD_MCP_FIXTURE_SERVER, "stateless"});
  ASSERT_TRUE(fixture);
  auto p = (*fixture)->WaitStderr("PORT=");
  ASSERT_TRUE(p);
  std::string url = "http://127.0.0.1:" + *p + "/mcp";
  Start(url);
  EXPECT_EQ(Stop(), 0);
  SetToolMode(guard::GuardServerID(url), "fail", "disabled");
  // One insert fails: the store refuses receipts of get-sum.
  Query(
      "CREATE TRIGGER boom BEFORE INSERT ON zaza_receipts WHEN NEW.tool = 'get-sum' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  Start(url);
  std::string token = Token();
  std::string session(Claims(token).at("jti").as_string());
  auto a = Post(ToolCall("echo", R"({"message":"m","extra":{"b":1,"a":[1,2]}})", 1), Bearer(token));
  auto b = Post(ToolCall("echo", R"({"extra":{"a":[1,2],"b":1},"message":"m"})", 2), Bearer(token));
  ASSERT_EQ(a.status, 200) << a.body;
  auto ra = Parse(a.body).at("_zaza").at("receipt");
  auto rb = Parse(b.body).at("_zaza").at("receipt");
  EXPECT_EQ(ra.at("prev_hash"), "sha256:SESSION_START");
  EXPECT_EQ(ra.at("decision"), "allowed");
  EXPECT_EQ(rb.at("prev_hash"), ("sha256:" + base::Sha256Hex(ra.at("signature").as_string())).c_str());
  auto failedInsert = Post(ToolCall("get-sum", R"({"a":1,"b":2})", 3), Bearer(token));
  EXPECT_EQ(failedInsert.status, 200);
  EXPECT_FALSE(Parse(failedInsert.body).as_object().contains("_zaza")) << failedInsert.body;
  EXPECT_TRUE(guard_->WaitFor("\"msg\":\"guard: issue receipt (non-fatal)\"", 30s)) << guard_->Stderr();
  auto denied = Post(ToolCall("fail", "{}", 4), Bearer(token));
  ExpectError(denied, 200, -32005, "tool not found", false);
  auto after = Post(ToolCall("echo", R"({"message":"after"})", 5), Bearer(token));
  // An anonymous caller gets no receipt.
  EXPECT_FALSE(Parse(Post(ToolCall("echo", R"({"message":"anon"})", 6)).body).as_object().contains("_zaza"));

  auto list = Call(port_, "GET", "/zaza/receipts?session_id=" + session);
  ASSERT_EQ(list.status, 200);
  auto receipts = Parse(list.body);
  ASSERT_EQ(receipts.as_array().size(), 4u) << list.body;
  std::string argsA, argsB;
  for (const auto& r : receipts.as_array()) {
    if (r.at("receipt_id") == ra.at("receipt_id")) argsA = r.at("arguments_hash").as_string();
    if (r.at("receipt_id") == rb.at("receipt_id")) argsB = r.at("arguments_hash").as_string();
  }
  EXPECT_FALSE(argsA.empty());
  EXPECT_EQ(argsA, argsB);
  auto one = Call(port_, "GET", "/zaza/receipts/" + std::string(ra.at("receipt_id").as_string()));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Parse(one.body).at("signature"), ra.at("signature"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> errors = {
      {"/zaza/receipts/nope", 404, "{\"error\":\"receipt not found\"}\n"},
      {"/zaza/receipts", 400, "{\"error\":\"session_id query param is required\"}\n"},
      {"/zaza/receipts?session_id=none", 200, "[]\n"},
  };
  for (const auto& e : errors) {
    auto r = Call(port_, "GET", e.path);
    EXPECT_EQ(r.status, e.status) << e.path;
    EXPECT_EQ(r.body, e.body) << e.path;
  }

  TempDir files("offline");
  std::ofstream(files / "jwks.json") << Call(port_, "GET", "/.well-known/jwks.json").body;
  std::ofstream(files / "token") << token;
  std::ofstream(files / "receipts.json") << list.body;
  std::string script = std::string(CORVD_SOURCE_DIR) + "/tests/e2e/scripts/zaza_offline_check.py";
  EXPECT_EQ(Shell("python3 " + script + " " + (files / "jwks.json") + " " + (files / "token") + " " +
                  (files / "receipts.json") + " 2>&1"),
            "ok: token and 4 receipts verified, one chain");
  // A receipt changed after signing does not verify.
  auto tampered = receipts;
  tampered.as_array()[0].as_object()["tool"] = "other";
  std::ofstream(files / "tampered.json") << base::json::Marshal(tampered);
  EXPECT_NE(Shell("python3 " + script + " " + (files / "jwks.json") + " " + (files / "token") + " " +
                  (files / "tampered.json") + " 2>&1")
                .find("fail: receipt"),
            std::string::npos);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT decision FROM zaza_receipts WHERE session_id = '" + session + "' AND tool = 'fail'"),
            "denied");
}

// A ZAZA session on the reference server (stateful): its calls go within the guard's own
// upstream session, and the guard's token never reaches the upstream.
TEST_F(GuardZAZA, SessionOnStatefulServerAndNoTokenPassthrough) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything =
      Child::Start({"node", "-r", mcp::testing::LoopbackPreload(), mcp::testing::EverythingMain(), "streamableHttp"},
                   {{"PORT", "0"}});
  ASSERT_TRUE(everything);
  auto p = (*everything)->WaitStderr("CORVD_TEST_PORT=");
  ASSERT_TRUE(p) << (*everything)->Stderr();
  Start("http://127.0.0.1:" + *p + "/mcp");
  std::string token = Token();
  EXPECT_GT(Claims(token).at("mcp_capabilities").as_object().size(), 3u);
  auto echo = Parse(Post(ToolCall("echo", R"({"message":"via zaza"})"), Bearer(token)).body);
  ASSERT_TRUE(echo.is_object());
  EXPECT_EQ(echo.at("result").at("content").at(0).at("text"), "Echo: via zaza");
  EXPECT_EQ(echo.at("_zaza").at("receipt").at("decision"), "allowed");
  auto sum = Parse(Post(ToolCall("get-sum", R"({"a":2,"b":3})", 2), Bearer(token)).body);
  EXPECT_NE(base::json::Marshal(sum).find("5"), std::string::npos) << base::json::Marshal(sum);
  EXPECT_EQ(Stop(), 0);

  // Forwarded requests lose an "Authorization" that carries the guard's own token, no other.
  Recorder up;
  Start(up.URL());
  std::string own = Token();
  up.Clear();
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Bearer(own)).status, 200);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", Bearer("someone-elses")).status, 200);
  auto seen = up.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FALSE(seen[seen.size() - 2].headers.Has("Authorization"));
  EXPECT_EQ(seen.back().headers.Get("Authorization"), "Bearer someone-elses");
  for (const auto& s : seen) EXPECT_EQ(s.headers.Get("Authorization").find(own), std::string::npos);
  EXPECT_EQ(Stop(), 0);
}

// A ZAZA caller without an upstream session of its own calls within the one the guard keeps for
// its capability session: opened once (at its initialize) with an initialize and its
// notification, reused, and opened again when the upstream forgets it.
TEST_F(GuardZAZA, TheSessionKeptForAZAZACaller) {
  Recorder up;
  std::atomic<int> opened{0};
  std::atomic<bool> forget{false};
  up.Set([&](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    std::string method =
        v.is_object() && v.as_object().contains("method") ? std::string(v.at("method").as_string()) : "";
    w.Header().Set("Content-Type", "application/json");
    if (method == "initialize") {
      forget = false;
      w.Header().Set("Mcp-Session-Id", "g" + std::to_string(++opened));
      (void)w.Write(R"({"jsonrpc":"2.0","id":"corvd-guard-session","result":{}})");
      return;
    }
    if (method == "notifications/initialized") {
      w.WriteHeader(202);
      return;
    }
    std::string want = "g" + std::to_string(opened.load());
    // A forgotten session stays forgotten: every request in it is refused until a new one.
    if (r.headers.Get("Mcp-Session-Id") != want || forget) {
      w.WriteHeader(404);
      return;
    }
    (void)w.Write(
        base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", v.at("id")}, {"result", json::object{}}}));
  });
  Start(up.URL());
  std::string token = Token();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(Post(ToolCall("echo", "{}", 1), Bearer(token)).status, 200);
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", Bearer(token)).status, 200);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(Count(up, "notifications/initialized"), 1u);
  forget = true;
  auto again = Post(ToolCall("echo", R"({"fresh":1})", 3), Bearer(token));  // not from the cache
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Parse(again.body).at("id").to_number<int>(), 3) << again.body;
  EXPECT_EQ(opened.load(), 2);
  for (const auto& s : up.Requests()) {
    auto v = Parse(s.body);
    if (v.is_object() && v.at("method") == "tools/call") {
      EXPECT_FALSE(s.headers.Get("Mcp-Session-Id").empty());
    }
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
