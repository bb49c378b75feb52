// A token of the guard that has expired, or is not valid yet, names nobody: from its person's own
// address it reaches neither the session she opened nor the one the guard keeps for her, cancels
// none of her calls, and every route that reads a token refuses it.
#include <gtest/gtest.h>

#include <thread>

#include "guard_four_callers.hpp"

namespace corvd::testing {
namespace {

constexpr const char* kPlainInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";

std::string Note(const std::string& method, const std::string& text = "") {
  return R"({"jsonrpc":"2.0","id":2,"method":"note/)" + method + R"(","params":{"text":")" + text + R"("}})";
}

TEST_F(GuardZAZA, ATokenOutsideItsTimesOwnsNothing) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  auto token = [&](int64_t expiresIn, std::optional<int64_t> notBeforeIn = std::nullopt) {
    return PersonToken(home_, "http://localhost:" + std::to_string(port_), s.up.URL(), "alice", expiresIn, notBeforeIn);
  };
  const http::Headers alice = Bearer(token(3600));
  auto init = Post(kPlainInit, alice);
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string own(init.headers.Get("Mcp-Session-Id"));
  http::Headers inOwn = alice;
  inOwn.Set("Mcp-Session-Id", own);
  ASSERT_EQ(Post(Note("write", "own-notes"), inOwn).status, 200);
  ASSERT_EQ(Post(Note("write", "kept-notes"), alice).status, 200);
  Reply held;
  std::thread call([&] { held = Post(ToolCall("echo", R"({"hold":true})", 7), alice); });
  ASSERT_TRUE(s.WaitHeld(1));

  for (const std::string& bad : {token(-3600), token(3600, 3600)}) {
    const http::Headers h = Bearer(bad);
    http::Headers named = h;
    named.Set("Mcp-Session-Id", own);
    named.Set("Content-Type", "application/json");
    for (const std::string method : {"POST", "GET", "DELETE"}) {
      auto r = Call(port_, method, "/", named, method == "POST" ? Note("read") : "");
      ExpectError(r, 404, -32001, "Session not found");
    }
    // Without a session it is an anonymous caller's: a session of its own, never hers.
    auto read = Post(Note("read"), h);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(Parse(read.body).at("result").at("text"), nullptr) << read.body;
    EXPECT_NE(read.headers.Get("Mcp-Session-Id"), own);
    EXPECT_EQ(Post(CancelOf("7"), h).status, 202);
    auto call = Parse(Post(ToolCall("echo", R"({"n":1})"), h).body);
    EXPECT_FALSE(call.as_object().contains("_zaza")) << call;
    const std::string jti(Claims(bad).at("jti").as_string());
    EXPECT_EQ(Call(port_, "GET", "/zaza/approvals/stream?session_id=" + jti, h).status, 401);
    auto exchange = Post(R"({"tools":{}})", h, "/zaza/capabilities");
    EXPECT_EQ(exchange.status, 401) << exchange.body;
    EXPECT_NE(exchange.body.find("invalid or expired token"), std::string::npos) << exchange.body;
    EXPECT_EQ(Post(R"({"message":"let me in"})", h, "/zaza/access-request").status, 401);
  }
  EXPECT_TRUE(s.Cancelled().empty());
  s.Release();
  call.join();
  EXPECT_EQ(held.status, 200) << held.body;
  // Hers are as she left them.
  EXPECT_EQ(Parse(Post(Note("read"), inOwn).body).at("result").at("text"), "own-notes");
  EXPECT_EQ(Parse(Post(Note("read"), alice).body).at("result").at("text"), "kept-notes");
  for (const auto& ended : s.Ended()) EXPECT_NE(ended, own);
  EXPECT_EQ(Stop(), 0);

  // Where the guard admits signed-in callers only, it is sent to sign in.
  Start(s.up.URL(), Merge(kUnlimited, {"--min-accountability-tier", "1"}));
  for (const std::string& bad : {token(-3600), token(3600, 3600)}) {
    auto r = Post(Note("read"), Bearer(bad));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.headers.Get("WWW-Authenticate").find("resource_metadata"), std::string::npos);
  }
  EXPECT_EQ(Post(Note("read"), Bearer(token(3600))).status, 200);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
