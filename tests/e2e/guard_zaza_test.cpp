// The guard's ZAZA layer end to end: its signing key and key set, the initialize exchange and
// capability tokens, receipts checked offline with openssl, approvals over the event stream,
// trust on first use of gateway identities with the trust commands, and access requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "gateway/zaza_identity.hpp"
#include "guard/engine.hpp"
#include "guard_fixture.hpp"
#include "identity/cgp_keys.hpp"
#include "peers.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;
using mcp::testing::Child;

constexpr const char* kZAZAInit =
    R"({"jsonrpc":"2.0","id":"i-1","method":"initialize","params":{"protocolVersion":"2025-06-18","_zaza":{"version":"0.1"}}})";

json::value Claims(const std::string& token) {
  auto a = token.find('.'), b = token.rfind('.');
  return Parse(base::Base64URLDecode(token.substr(a + 1, b - a - 1)).value_or("null"));
}

std::string Corvd(const std::string& home, const std::string& args) {
  return Shell("HOME=" + home + " " + CorvdPath() + " " + args + " 2>&1; echo \"exit=$?\"");
}

// An upstream with three tools that echoes tools/call arguments back.
void ServeTools(Recorder& up) {
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    json::object o{{"jsonrpc", "2.0"}, {"id", v.is_object() && v.as_object().contains("id") ? v.at("id") : nullptr}};
    std::string method =
        v.is_object() && v.as_object().contains("method") ? std::string(v.at("method").as_string()) : "";
    if (method == "tools/list") {
      json::array tools;
      for (const char* n : {"echo", "danger", "off"}) tools.push_back(json::object{{"name", n}});
      o["result"] = json::object{{"tools", tools}};
    } else if (method == "tools/call") {
      o["result"] = json::object{
          {"content",
           json::array{json::object{{"type", "text"}, {"text", base::json::Marshal(v.at("params").at("arguments"))}}}}};
    } else {
      o["result"] = json::object{};
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
  });
}

class GuardZAZA : public Guard {
 protected:
  std::string Token(const http::Headers& h = {}) {
    auto r = Post(kZAZAInit, h);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = Parse(r.body);
    if (!v.is_object() || !v.as_object().contains("result")) {
      ADD_FAILURE() << r.body;
      return "";
    }
    return std::string(v.at("result").at("_zaza").at("capability_token").as_string());
  }
  static http::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  std::string Pem() const { return home_.DataDir() + "/guard-signing.pem"; }
  std::string Kid() {
    return std::string(Parse(Call(port_, "GET", "/.well-known/jwks.json").body).at("keys").at(0).at("kid").as_string());
  }
  // The upstream's requests whose JSON-RPC method is m.
  static std::size_t Count(Recorder& up, const std::string& m) {
    std::size_t n = 0;
    for (const auto& s : up.Requests()) {
      auto v = Parse(s.body);
      if (v.is_object() && v.as_object().contains("method") && v.at("method") == m.c_str()) ++n;
    }
    return n;
  }
};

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
  EXPECT_EQ(c.at("aud"), json::array{c.at("iss")});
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
  ExpectError(Post(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"), 500, -32603,
              "zaza: parse initialize params: json: unexpected end of JSON input");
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

// The lines of a session's approval event stream, read as they come.
class EventStream {
 public:
  EventStream(int port, const std::string& session, const std::string& token) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, port, session, token, ctx = ctx] {
      http::Client client;
      http::ClientRequest req{
          .method = "GET",
          .url = "http://127.0.0.1:" + std::to_string(port) + "/zaza/approvals/stream?session_id=" + session};
      req.headers.Set("Authorization", "Bearer " + token);
      (void)client.Stream(
          ctx, req,
          [this](const http::Response& head) {
            std::lock_guard lk(mu_);
            status_ = head.status;
            type_ = head.headers.Get("Content-Type");
            return true;
          },
          [this](std::string_view chunk) {
            std::lock_guard lk(mu_);
            text_.append(chunk);
            cv_.notify_all();
            return true;
          });
    });
  }
  ~EventStream() {
    cancel_();
    thread_.join();
  }
  // The n-th "data:" line's JSON (0-based), waiting up to 5 s for it.
  boost::json::value Event(std::size_t n) {
    std::unique_lock lk(mu_);
    std::vector<std::string> events;
    cv_.wait_for(lk, 5s, [&] { return Lines().size() > n; });
    auto lines = Lines();
    return lines.size() > n ? Parse(lines[n]) : boost::json::value(nullptr);
  }
  std::size_t Count() {
    std::lock_guard lk(mu_);
    return Lines().size();
  }
  std::string Type() {
    std::lock_guard lk(mu_);
    return type_;
  }

 private:
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (std::size_t pos = 0; (pos = text_.find("data: ", pos)) != std::string::npos;) {
      auto end = text_.find("\n\n", pos);
      if (end == std::string::npos) break;
      out.push_back(text_.substr(pos + 6, end - pos - 6));
      pos = end;
    }
    return out;
  }
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string type_;
  int status_ = 0;
};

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
  std::this_thread::sleep_for(200ms);  // the stream joins before the call parks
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
  std::this_thread::sleep_for(200ms);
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

// An identity assertion in the gateway's form, signed by keys and claiming the given values.
std::string Assertion(const identity::CGPKeyStore& keys, const std::string& fingerprint, const std::string& identity,
                      int64_t ttl = 300) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return *keys.Sign(json::object{{"sub", fingerprint},
                                 {"aud", json::array{"guard"}},
                                 {"iat", now},
                                 {"exp", now + ttl},
                                 {"jti", base::NewUUIDv4()},
                                 {"gate_fingerprint", fingerprint},
                                 {"gate_identity", identity}});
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
  http::Headers withGate{{"X-ZAZA-Identity", *gateway::buildIdentityJWT(**gate, "guard")}};
  for (int i = 0; i < 2; ++i) {
    auto r = Parse(Post(kZAZAInit, withGate).body);
    EXPECT_EQ(r.at("error").at("message"), "zaza_tier_insufficient");
  }
  auto tofu = Parse(Call(port_, "GET", "/api/guard/tofu").body);
  EXPECT_EQ(tofu, Parse(R"({"pending":[{"fingerprint":")" + fp + R"(","claimed_identity":"corvd-gate/)" + fp +
                        R"(","trusted_at":"0001-01-01T00:00:00Z","trusted_by":""}],"trusted":[]})"));
  // The operator trusts it: tier 1 now, and the file holds it.
  auto decide =
      Post(R"({"fingerprint":")" + fp + R"(","decision":"trust","claimed_identity":"corvd-gate/)" + fp + "\"}", {},
           "/api/guard/tofu/decide");
  EXPECT_EQ(decide.status, 200);
  EXPECT_EQ(decide.body, R"({"ok":true})");
  withGate.Set("X-ZAZA-Identity", *gateway::buildIdentityJWT(**gate, "guard"));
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
  EXPECT_TRUE(guard_->WaitFor(fp2, 2s));
  EXPECT_NE(guard_->Stderr().find("\"trusted_fingerprint\":\"" + fp + "\""), std::string::npos) << guard_->Stderr();
  EXPECT_NE(Call(port_, "GET", "/api/guard/tofu").body.find("\"fingerprint\":\"" + fp2 + "\""), std::string::npos);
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
  withGate.Set("X-ZAZA-Identity", *gateway::buildIdentityJWT(**gate, "guard"));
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

// A caller without an upstream session of its own calls within the guard's: opened once with
// an initialize and its notification, reused, and opened again when the upstream forgets it.
TEST_F(GuardZAZA, TheGuardsOwnUpstreamSession) {
  Recorder up;
  std::atomic<int> opened{0};
  std::atomic<bool> forget{false};
  up.Set([&](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    std::string method =
        v.is_object() && v.as_object().contains("method") ? std::string(v.at("method").as_string()) : "";
    w.Header().Set("Content-Type", "application/json");
    if (method == "initialize") {
      w.Header().Set("Mcp-Session-Id", "g" + std::to_string(++opened));
      (void)w.Write(R"({"jsonrpc":"2.0","id":"corvd-guard-session","result":{}})");
      return;
    }
    if (method == "notifications/initialized") {
      w.WriteHeader(202);
      return;
    }
    std::string want = "g" + std::to_string(opened.load());
    if (r.headers.Get("Mcp-Session-Id") != want || forget.exchange(false)) {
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
    if (v.is_object() && v.at("method") == "tools/call") EXPECT_FALSE(s.headers.Get("Mcp-Session-Id").empty());
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
