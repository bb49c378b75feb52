// Nothing one caller's calls left behind serves another: a cached result answers only the
// person who made it, in the upstream session she made it in; an upstream session answers only
// the caller that opened it; anonymous callers are never answered from the cache.
#include <gtest/gtest.h>

#include <atomic>

#include "guard_oauth_fixture.hpp"

namespace corvd::testing {
namespace {

using namespace oauth_e2e;

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";

// An upstream whose read-like tool answers with the session it was called in and the number of
// the call: a result that served another caller would show it.
class NotesUpstream {
 public:
  explicit NotesUpstream(Recorder& up) : up_(up) {
    up_.Set([this](http::ResponseWriter& w, http::Request& r) {
      auto v = Parse(r.Body());
      const auto* o = v.if_object();
      const std::string method = o && o->contains("method") ? std::string(o->at("method").as_string()) : "";
      json::object reply{{"jsonrpc", "2.0"}, {"id", o && o->contains("id") ? o->at("id") : nullptr}};
      w.Header().Set("Content-Type", "application/json");
      if (method == "initialize") {
        w.Header().Set("Mcp-Session-Id", "s" + std::to_string(++opened_));
        reply["result"] = json::object{};
      } else if (method == "tools/call") {
        std::string session(r.headers.Get("Mcp-Session-Id"));
        const std::string text =
            "notes of " + (session.empty() ? std::string("none") : session) + " #" + std::to_string(++calls_);
        reply["result"] = json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
      } else if (method.starts_with("notifications/") || method.empty()) {
        w.WriteHeader(202);
        return;
      } else {
        reply["result"] = json::object{};
      }
      (void)w.Write(base::json::Marshal(reply));
    });
  }
  int Calls() const { return calls_.load(); }

 private:
  Recorder& up_;
  std::atomic<int> opened_{0}, calls_{0};
};

std::string TextOf(const Reply& r) {
  auto v = Parse(r.body);
  if (!v.is_object() || !v.as_object().contains("result")) return "";
  return std::string(v.at("result").at("content").at(0).at("text").as_string());
}

http::Headers As(const std::string& token, const std::string& session = {}) {
  http::Headers h;
  if (!token.empty()) h.Set("Authorization", "Bearer " + token);
  if (!session.empty()) h.Set("Mcp-Session-Id", session);
  return h;
}

constexpr const char* kRead =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_notes","arguments":{"page":1}}})";

// Two people, each in an upstream session of their own, call the same read-like tool with the
// same arguments: each gets her own result, the upstream sees both calls, and a repeat is
// answered from the cache for its own caller only. Neither can name the other's session.
TEST_F(GuardOAuth, TwoPeopleInTheirOwnSessionsEachGetTheirOwnResult) {
  NotesUpstream notes(up_);
  StartOAuth();
  const std::string client = Register();
  const std::string octo(Tokens(client, "github", "octo").at("access_token").as_string());
  const std::string quiet(Tokens(client, "github", "quiet").at("access_token").as_string());
  auto octoInit = Post(kInit, As(octo));
  auto quietInit = Post(kInit, As(quiet));
  const std::string octoSession(octoInit.headers.Get("Mcp-Session-Id"));
  const std::string quietSession(quietInit.headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(octoSession.empty()) << octoInit.body;
  ASSERT_FALSE(quietSession.empty()) << quietInit.body;
  ASSERT_NE(octoSession, quietSession);

  auto first = Post(kRead, As(octo, octoSession));
  EXPECT_EQ(TextOf(first), "notes of " + octoSession + " #1") << first.body;
  EXPECT_FALSE(first.headers.Has("X-CORVD-Cache"));
  auto other = Post(kRead, As(quiet, quietSession));
  EXPECT_EQ(TextOf(other), "notes of " + quietSession + " #2") << other.body;
  EXPECT_FALSE(other.headers.Has("X-CORVD-Cache"));
  EXPECT_EQ(notes.Calls(), 2);
  // The same person in the same session: her own result, from the cache.
  auto again = Post(kRead, As(octo, octoSession));
  EXPECT_EQ(again.headers.Get("X-CORVD-Cache"), "hit");
  EXPECT_EQ(TextOf(again), "notes of " + octoSession + " #1");
  EXPECT_EQ(notes.Calls(), 2);

  // One person naming the other's session is answered as for a session that does not exist,
  // whatever she asks: a call, its event stream, its end.
  up_.Clear();
  ExpectError(Post(kRead, As(quiet, octoSession)), 404, -32001, "Session not found");
  ExpectError(Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", As(quiet, octoSession)), 404, -32001,
              "Session not found");
  ExpectError(Call(port_, "GET", "/", As(quiet, octoSession)), 404, -32001, "Session not found");
  ExpectError(Call(port_, "DELETE", "/", As(quiet, octoSession)), 404, -32001, "Session not found");
  EXPECT_TRUE(up_.Requests().empty());
  EXPECT_EQ(notes.Calls(), 2);

  // In the sessions the guard keeps for them the two are kept apart all the same.
  auto octoShared = Post(kRead, As(octo));
  auto quietShared = Post(kRead, As(quiet));
  EXPECT_FALSE(octoShared.headers.Has("X-CORVD-Cache"));
  EXPECT_FALSE(quietShared.headers.Has("X-CORVD-Cache"));
  EXPECT_NE(TextOf(octoShared), TextOf(quietShared));
  EXPECT_EQ(notes.Calls(), 4);
  EXPECT_EQ(Post(kRead, As(octo)).headers.Get("X-CORVD-Cache"), "hit");
  // Another session of the same person is another entry.
  const std::string octoSecond(Post(kInit, As(octo)).headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(octoSecond.empty());
  auto second = Post(kRead, As(octo, octoSecond));
  EXPECT_EQ(TextOf(second), "notes of " + octoSecond + " #5");
  EXPECT_EQ(notes.Calls(), 5);
  // She ends her first session: it is nobody's from then on, hers included.
  EXPECT_EQ(Call(port_, "DELETE", "/", As(octo, octoSession)).status, 202);
  ExpectError(Post(R"({"jsonrpc":"2.0","id":4,"method":"ping"})", As(octo, octoSession)), 404, -32001,
              "Session not found");
  EXPECT_EQ(Stop(), 0);
}

// Anonymous callers (no token, or an anonymous capability token) are never answered from the
// cache, and a signed-in person is never answered with what an anonymous caller got, nor the
// reverse.
TEST_F(GuardOAuth, AnonymousAndSignedInCallersNeverShareACachedResult) {
  NotesUpstream notes(up_);
  StartOAuth({"--min-accountability-tier", "0"});
  const std::string client = Register();
  const std::string octo(Tokens(client, "github", "octo").at("access_token").as_string());
  auto zaza =
      Parse(Post(R"({"jsonrpc":"2.0","id":"z","method":"initialize","params":{"_zaza":{"version":"0.1"}}})").body);
  ASSERT_TRUE(zaza.is_object()) << base::json::Marshal(zaza);
  const std::string anonymousToken(zaza.at("result").at("_zaza").at("capability_token").as_string());

  struct Step {
    std::string who, token;
    bool hit;
    int calls;  // the upstream's tools/call count after the step
  };
  const std::vector<Step> steps = {
      {"nobody", "", false, 1},
      {"nobody", "", false, 2},
      {"octo", octo, false, 3},
      {"octo", octo, true, 3},
      {"nobody", "", false, 4},
      {"anonymous token", anonymousToken, false, 5},
      {"anonymous token", anonymousToken, false, 6},
      {"octo", octo, true, 6},
  };
  std::string octoText;
  for (const auto& s : steps) {
    auto r = Post(kRead, As(s.token));
    EXPECT_EQ(r.status, 200) << s.who << ": " << r.body;
    EXPECT_EQ(r.headers.Get("X-CORVD-Cache") == "hit", s.hit) << s.who;
    EXPECT_EQ(notes.Calls(), s.calls) << s.who;
    const std::string text = TextOf(r);
    if (s.who == "octo") {
      if (octoText.empty()) octoText = text;
      EXPECT_EQ(text, octoText);
    } else {
      EXPECT_NE(text, octoText) << s.who;
      EXPECT_TRUE(text.ends_with(" #" + std::to_string(s.calls))) << s.who << ": " << text;
    }
  }
  EXPECT_EQ(Stop(), 0);
}

// One person's repeated call of a read-like tool is answered from the cache, in the reply's
// own form and audited; the same arguments written differently are another entry.
TEST_F(GuardOAuth, APersonsRepeatedReadOnlyCallIsAnsweredFromTheCache) {
  NotesUpstream notes(up_);
  StartOAuth();
  const std::string client = Register();
  const std::string octo(Tokens(client, "github", "octo").at("access_token").as_string());
  auto call = [&](const std::string& args, int id) {
    return Post(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                    R"(,"method":"tools/call","params":{"name":"read_notes","arguments":)" + args + "}}",
                As(octo));
  };
  auto first = call(R"({"page":1})", 1);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.headers.Has("X-CORVD-Cache"));
  const std::string text = TextOf(first);
  auto second = call(R"({"page":1})", 2);
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.headers.Get("X-CORVD-Cache"), "hit");
  EXPECT_EQ(Parse(second.body),
            Parse(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + text + R"("}]}})"));
  EXPECT_EQ(notes.Calls(), 1);
  // Same arguments written differently: another entry, so the upstream is asked.
  EXPECT_FALSE(call(R"({ "page":1})", 3).headers.Has("X-CORVD-Cache"));
  EXPECT_EQ(notes.Calls(), 2);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM audit_log WHERE tool_name = 'read_notes' AND decision = 'ALLOW'"), "3");
}

// Results that must not answer a later call even for the person who made them: those of tools
// that change something, and errors.
TEST_F(GuardOAuth, ChangingToolsAndErrorResultsAreNeverCached) {
  up_.Set([](http::ResponseWriter& w, http::Request& req) {
    auto v = Parse(req.Body());
    if (!v.is_object() || v.at("method") != "tools/call") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"jsonrpc":"2.0","id":"corvd-guard-session","result":{}})");
      return;
    }
    bool isError = v.at("params").at("name").as_string() == "lookup";
    json::object o{{"jsonrpc", "2.0"}, {"id", v.at("id")}};
    o["result"] = json::object{{"content", json::array{}}, {"isError", isError}};
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
  });
  StartOAuth();
  const std::string client = Register();
  const std::string octo(Tokens(client, "github", "octo").at("access_token").as_string());
  up_.Clear();
  for (const char* tool : {"lookup", "delete_item", "lookup", "delete_item", "read_item", "read_item"}) {
    auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) +
                      R"(","arguments":{}}})",
                  As(octo));
    EXPECT_EQ(r.status, 200) << tool;
  }
  std::size_t calls = 0;
  for (const auto& s : up_.Requests()) calls += Parse(s.body).at("method") == "tools/call";
  EXPECT_EQ(calls, 5u);
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
