// What goes on with the relay and what comes back: client addresses only as the guard knows
// them, the operator's query never repeated by a caller's, gateway keys of one look-alike label
// bounded and told apart, and a call that fails after its stream began ended under the caller's
// own id.
#include <gtest/gtest.h>

#include "guard_session_upstream.hpp"
#include "guard_zaza_fixture.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The requests a caller made, out of all the upstream saw (the guard's own initialize left out).
std::vector<Recorder::Seen> CallersRequests(Recorder& up) {
  std::vector<Recorder::Seen> out;
  for (auto& s : up.Requests())
    if (s.body.find("corvd-guard-session") == std::string::npos) out.push_back(s);
  return out;
}

// Address headers a caller wrote reach the upstream only from a proxy the guard trusts; from
// anyone else the upstream reads the connection's peer alone, whichever header the guard reads.
TEST_F(Guard, ClientAddressesReachTheUpstreamOnlyAsTheGuardKnowsThem) {
  Recorder up;
  const http::Headers claimed{{"X-Forwarded-For", "6.6.6.6"},  {"X-Real-IP", "6.6.6.6"},
                              {"Forwarded", "for=6.6.6.6"},    {"True-Client-IP", "6.6.6.6"},
                              {"CF-Connecting-IP", "6.6.6.6"}, {"Content-Type", "application/json"}};
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--trusted-proxy", "192.0.2.1/32"},
        std::vector<std::string>{"--trusted-proxy", "192.0.2.1/32", "--client-ip-header", "X-Real-IP"}}) {
    Start(up.URL(), flags);
    up.Clear();
    EXPECT_EQ(Call(port_, "POST", "/", claimed, kPing).status, 200);
    EXPECT_EQ(Call(port_, "GET", "/", claimed).status, 200);
    auto seen = CallersRequests(up);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
      EXPECT_EQ(s.headers.Values("X-Forwarded-For").size(), 1u) << s.method;
      EXPECT_EQ(s.headers.Get("X-Forwarded-For"), "127.0.0.1") << s.method;
      for (const std::string h : {"X-Real-IP", "Forwarded", "True-Client-IP", "CF-Connecting-IP"})
        EXPECT_FALSE(s.headers.Has(h)) << s.method << " " << h;
    }
    EXPECT_EQ(Stop(), 0);
  }
  // A proxy the guard trusts (this host, by default) names the client: that goes on, the
  // proxy's own address after it.
  Start(up.URL(), {"--client-ip-header", "X-Real-IP"});
  up.Clear();
  EXPECT_EQ(
      Call(port_, "POST", "/", {{"X-Real-IP", "203.0.113.5"}, {"Content-Type", "application/json"}}, kPing).status,
      200);
  auto seen = CallersRequests(up);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("X-Real-IP"), "203.0.113.5");
  EXPECT_EQ(seen[0].headers.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(Stop(), 0);
}

// A name the operator set in the upstream URL's query is the operator's: a caller's parameter
// of that name, however written, does not go up.
TEST_F(Guard, TheOperatorsQueryIsNeverRepeatedByACaller) {
  Recorder up;
  Start(up.URL("/mcp?profile=ro"));
  up.Clear();
  for (const std::string query : {"?profile=admin&x=1", "?pro%66ile=admin&x=1", "?x=1;profile=admin&x=1"}) {
    (void)Post(kPing, {}, "/" + query);
    (void)Call(port_, "GET", "/" + query);
  }
  for (const auto& s : CallersRequests(up)) {
    EXPECT_EQ(s.target, "/mcp?profile=ro&x=1") << s.method;
  }
  EXPECT_EQ(CallersRequests(up).size(), 6u);
  EXPECT_EQ(Stop(), 0);
}

// Keys claiming one label: one address lists only a few, each shown with when and where it was
// first seen, and trusting one of them says how many others claimed the label.
TEST_F(GuardZAZA, LookAlikeGatewayKeysAreBoundedAndToldApart) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  TempDir keysDir("gates");
  auto initAs = [&](const identity::CGPKeyStore& keys, const std::string& from) {
    (void)Post(kZAZAInit,
               {{"X-ZAZA-Identity", Assertion(keys, keys.Fingerprint(), "acme-gateway")}, {"X-Forwarded-For", from}});
  };
  for (int i = 0; i < 20; ++i) {
    auto keys = identity::NewCGPKeyStore(keysDir / ("k" + std::to_string(i) + ".pem"));
    ASSERT_TRUE(keys);
    initAs(**keys, "198.51.100.7");
  }
  auto real = identity::NewCGPKeyStore(keysDir / "real.pem");
  ASSERT_TRUE(real);
  const std::string fp = (*real)->Fingerprint();
  initAs(**real, "203.0.113.20");
  auto listed = Parse(Call(port_, "GET", "/api/guard/tofu").body);
  ASSERT_TRUE(listed.is_object());
  const auto& pending = listed.at("pending").as_array();
  ASSERT_EQ(pending.size(), 9u) << base::json::Marshal(listed);
  for (const auto& e : pending) {
    const bool isReal = e.at("fingerprint") == fp.c_str();
    EXPECT_EQ(e.at("seen_from"), isReal ? "203.0.113.20" : "198.51.100.7");
    EXPECT_TRUE(e.at("first_seen").as_string().starts_with("20")) << base::json::Marshal(e);
    EXPECT_EQ(e.at("warning"), "8 other pending keys claim this label");
  }
  auto trusted = Post(R"({"fingerprint":")" + fp + R"(","decision":"trust","claimed_identity":"acme-gateway"})", {},
                      "/api/guard/tofu/decide");
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(Parse(trusted.body),
            Parse(R"({"ok":true,"warning":"8 other pending keys claim the label \"acme-gateway\"; only )" + fp +
                  R"( is trusted"})"));
  EXPECT_EQ(Stop(), 0);
}

// A tools/call whose event stream has begun (a progress notice relayed to its caller) and then
// fails: the stream's last event is the failure, under the caller's own id.
TEST_F(Guard, ACallThatFailsAfterItsStreamBeganEndsUnderTheCallersID) {
  Recorder up;
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    if (v.at("method") == "initialize") {
      w.Header().Set("Mcp-Session-Id", "s-1");
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", v.at("id")}, {"result", json::object{}}}));
      return;
    }
    // A notice, then the stream ends without the reply.
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write(
        "event: message\ndata: "
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":1,"
        "\"progress\":1}}\n\n");
  });
  Start(up.URL());
  auto init = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_EQ(init.headers.Get("Mcp-Session-Id"), "s-1");
  auto r =
      Post(ToolCall("echo", "{}", 21), {{"Mcp-Session-Id", "s-1"}, {"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_NE(r.body.find("notifications/progress"), std::string::npos) << r.body;
  auto at = r.body.rfind("data: ");
  ASSERT_NE(at, std::string::npos) << r.body;
  auto last = Parse(r.body.substr(at + 6, r.body.find('\n', at) - at - 6));
  EXPECT_EQ(last.at("id"), 21) << r.body;
  EXPECT_EQ(last.at("error").at("code"), -32001) << r.body;
  EXPECT_TRUE(last.at("error").at("message").as_string().starts_with("upstream error: ")) << r.body;
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
