// A session the guard keeps for a caller is nobody's to take or end: only that caller's POSTs go
// within it, and what comes back on its streams is the caller's own. A GET or DELETE (with a
// JSON body or without) and a Last-Event-ID without a session of the caller's own never reach
// one, in plain and TLS mode, against a stand-in upstream that records what it sees and against
// the reference server; two session headers, an upstream's "not found" for a caller's own
// session and a reply past the guard's cut are answered as such.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "guard_everything.hpp"
#include "guard_session_upstream.hpp"
#include "guard_zaza_fixture.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// What an anonymous caller tries on the guard's root without a session of its own: GET and
// DELETE with and without a JSON body, some with an event id to resume from.
struct Attempt {
  std::string method, body;
  bool lastEventID;
};
const std::vector<Attempt> kAttempts = {
    {"DELETE", "", false}, {"DELETE", kInitialized, false}, {"DELETE", kPing, true},
    {"GET", "", false},    {"GET", kInitialized, false},    {"GET", kPing, true},
    {"GET", "", true},
};

// The lines of an event stream that name an event id.
bool HasEventID(const std::string& stream) {
  return stream.starts_with("id:") || stream.find("\nid:") != std::string::npos;
}

class GuardSession : public GuardZAZA, public ::testing::WithParamInterface<bool> {
 protected:
  void Begin(const std::string& upstream) { Start(upstream, kUnlimited, 0, GetParam()); }
  // Every attempt, ten times over; none is served from a session the guard keeps.
  void TryAttempts(const std::string& lastEventID, const std::string& secret) {
    for (int round = 0; round < 10; ++round) {
      for (const auto& a : kAttempts) {
        http::Headers h{{"Accept", "application/json, text/event-stream"}};
        if (!a.body.empty()) h.Set("Content-Type", "application/json");
        if (a.lastEventID) h.Set("Last-Event-ID", lastEventID);
        auto r = Call(port_, a.method, "/", h, a.body);
        EXPECT_NE(r.status, 200) << a.method << " " << a.body << ": " << r.body;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << a.method << " " << a.body << ": " << r.body;
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, GuardSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(GuardSession, NoGetOrDeleteEntersAKeptSession) {
  SessionUpstream s;
  Begin(s.up.URL());
  const std::string token = Token();
  ASSERT_EQ(s.Opened(), 1);
  const std::string shared = s.Current();
  Reply victim;
  std::thread call([&] { victim = Post(ToolCall("echo", R"({"hold":true,"who":"victim"})", 7), Bearer(token)); });
  ASSERT_TRUE(s.WaitHeld(1));

  TryAttempts("ev-1", "notifications/message");
  // An anonymous POST goes within a session of its own, handed to it, its event id left behind.
  auto own = Post(kPing, {{"Last-Event-ID", "ev-1"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.headers.Get("Mcp-Session-Id"), shared);
  EXPECT_FALSE(own.headers.Get("Mcp-Session-Id").empty());

  // Every GET and DELETE reached the upstream without a session: none within the one kept.
  EXPECT_EQ(s.Ended(), std::vector<std::string>(30, ""));
  EXPECT_EQ(s.Streams(), std::vector<std::string>(40, ""));
  for (const auto& seen : s.up.Requests())
    EXPECT_FALSE(seen.headers.Has("Last-Event-ID")) << seen.method << " " << seen.body;
  EXPECT_EQ(s.Opened(), 2);
  EXPECT_EQ(s.Live(), 2u);

  s.Release();
  call.join();
  EXPECT_EQ(victim.status, 200) << victim.body;
  EXPECT_EQ(Parse(victim.body).at("id"), 7) << victim.body;
  EXPECT_EQ(TextOf(victim), R"({"hold":true,"who":"victim"})");
  EXPECT_EQ(Stop(), 0);
}

// What the server asks on a call's stream within a kept session is that caller's alone: to read,
// without the session's event ids (another caller resuming from one hears nothing of it), and
// to answer, once (another caller's answer goes nowhere); the reply carries the caller's own id.
TEST_P(GuardSession, AKeptSessionsStreamsAreItsCallersOwn) {
  SessionUpstream s;
  Begin(s.up.URL());
  const std::string asked = Token(), other = Token();
  Reply stream;
  std::thread a([&] {
    stream = Post(R"({"jsonrpc":"2.0","id":5,"method":"streamed"})",
                  {{"Authorization", "Bearer " + asked}, {"Accept", "application/json, text/event-stream"}});
  });
  ASSERT_TRUE(s.WaitAsked());
  for (const std::string method : {"GET", "POST"}) {
    auto r = Call(port_, method, "/",
                  {{"Authorization", "Bearer " + other},
                   {"Accept", "application/json, text/event-stream"},
                   {"Last-Event-ID", "ev-1"},
                   {"Content-Type", "application/json"}},
                  method == "POST" ? kPing : "");
    EXPECT_EQ(r.body.find("sampling/createMessage"), std::string::npos) << method << ": " << r.body;
  }
  const std::string answer = R"({"jsonrpc":"2.0","id":"srv-1","result":{"by":")";
  EXPECT_EQ(Post(answer + R"(other"}})", Bearer(other)).status, 202);
  EXPECT_TRUE(s.Answers().empty());
  EXPECT_EQ(Post(answer + R"(asked"}})", Bearer(asked)).status, 202);
  a.join();
  ASSERT_EQ(s.Answers().size(), 1u);
  EXPECT_EQ(Parse(s.Answers()[0]).at("result").at("by"), "asked");
  EXPECT_EQ(stream.status, 200) << stream.body;
  EXPECT_NE(stream.body.find(R"("id":"srv-1","method":"sampling/createMessage")"), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.find(R"({"jsonrpc":"2.0","id":5,"result":{"by":"asked"}})"), std::string::npos) << stream.body;
  EXPECT_EQ(stream.body.find("corvd-"), std::string::npos) << stream.body;
  EXPECT_FALSE(HasEventID(stream.body)) << stream.body;
  // Answered once, it cannot be answered again.
  EXPECT_EQ(Post(answer + R"(asked"}})", Bearer(asked)).status, 202);
  EXPECT_EQ(s.Answers().size(), 1u);
  EXPECT_EQ(Stop(), 0);
}

// The reference server keeps every event of a session for resuming: a kept session gives none
// of its event ids out and takes no GET or DELETE, so a ZAZA caller's long call is answered
// and its secret stays its own.
TEST_P(GuardSession, TheReferenceServersKeptSessionIsNobodysToTakeOrEnd) {
  if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto everything = StartEverything();
  ASSERT_TRUE(everything);
  Begin(everything->url);
  const std::string token = Token();
  Reply longCall;
  std::thread victim([&] {
    longCall = Post(ToolCall("trigger-long-running-operation", R"({"duration":3,"steps":3})", 9), Bearer(token));
  });
  auto secret = Post(ToolCall("echo", R"({"message":"victim-secret-4711"})", 10), Bearer(token));
  EXPECT_NE(secret.body.find("Echo: victim-secret-4711"), std::string::npos) << secret.body;
  // An anonymous caller's relayed ping goes within a session of its own.
  auto ping = Post(kPing, {{"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(ping.status, 200) << ping.body;
  EXPECT_NE(ping.body.find("data:"), std::string::npos) << ping.body;
  EXPECT_FALSE(ping.headers.Get("Mcp-Session-Id").empty());
  EXPECT_EQ(ping.body.find("victim-secret-4711"), std::string::npos) << ping.body;
  // The ZAZA caller's own stream carries none of its kept session's event ids.
  auto mine = Post(R"({"jsonrpc":"2.0","id":12,"method":"ping"})",
                   {{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}});
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(mine.body.find("data:"), std::string::npos) << mine.body;
  EXPECT_FALSE(HasEventID(mine.body)) << mine.body;

  TryAttempts("0", "victim-secret-4711");
  victim.join();
  EXPECT_EQ(longCall.status, 200) << longCall.body;
  EXPECT_NE(longCall.body.find("Long running operation completed"), std::string::npos) << longCall.body;
  // The session serves on.
  auto after = Post(ToolCall("echo", R"({"message":"after"})", 11), Bearer(token));
  EXPECT_NE(after.body.find("Echo: after"), std::string::npos) << after.body;
  EXPECT_EQ(Stop(), 0);
}

// Two session header lines could name two sessions, one to the guard and one to the upstream.
TEST_F(GuardZAZA, TwoSessionHeaderLinesAreRefused) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  (void)Token();
  const std::string shared = s.Current();
  s.up.Clear();
  for (const auto& [first, second] :
       std::vector<std::pair<std::string, std::string>>{{"mine", shared}, {shared, "mine"}, {"mine", "mine"}}) {
    for (const std::string method : {"POST", "GET", "DELETE"}) {
      http::Headers h{{"Content-Type", "application/json"}};
      h.Add("Mcp-Session-Id", first);
      h.Add("Mcp-Session-Id", second);
      auto r = Call(port_, method, "/", h, method == "POST" ? kPing : "");
      ExpectError(r, 400, -32600, "Corvendal Guard: more than one Mcp-Session-Id header");
    }
  }
  EXPECT_TRUE(s.up.Requests().empty());
  EXPECT_EQ(Stop(), 0);
}

// A caller naming a session the upstream does not know hears so, however the guard handled
// its request, and knows to start a new one.
TEST_F(GuardZAZA, AnUpstreamsNotFoundForACallersSessionReachesIt) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  for (const std::string& body :
       {ToolCall("echo", R"({"a":1})"), std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
        std::string(kPing)}) {
    auto r = Post(body, {{"Mcp-Session-Id", "made-up"}});
    EXPECT_EQ(r.status, 404) << body << ": " << r.body;
    EXPECT_NE(r.body.find("Session not found"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Stop(), 0);
}

// A reply past the guard's cut fails, however it comes, with an error that names the limit and
// carries the caller's id; never a cut body answered as a success.
TEST_F(GuardZAZA, AReplyPastTheCutFailsNamingTheLimit) {
  Recorder up;
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    const auto* o = v.if_object();
    const json::value* params = o ? o->if_contains("params") : nullptr;
    const json::value* args = params && params->is_object() ? params->as_object().if_contains("arguments") : nullptr;
    if (!args && params && params->is_object()) args = params;
    std::size_t size = 0;
    bool sse = false;
    if (args && args->is_object()) {
      if (const auto* n = args->as_object().if_contains("size")) size = n->to_number<std::size_t>();
      if (const auto* e = args->as_object().if_contains("sse")) sse = e->as_bool();
    }
    std::string id = o && o->contains("id") ? base::json::Marshal(o->at("id")) : "null";
    std::string reply = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" +
                        std::string(size, 'x') + R"("}]}})";
    w.Header().Set("Content-Type", sse ? "text/event-stream" : "application/json");
    (void)w.Write(sse ? "event: message\ndata: " + reply + "\n\n" : reply);
  });
  Start(up.URL(), kUnlimited);
  struct Case {
    std::string method;
    std::size_t size;
    bool sse;
    int status;
    std::string failure;  // "" when the reply comes whole
  };
  const std::string cut4 = "upstream reply larger than the guard's limit of 4194304 bytes";
  const std::string cut16 = "upstream reply larger than the guard's limit of 16777216 bytes";
  const std::vector<Case> cases = {
      {"tools/call", 4 << 20, false, 502, "upstream error: " + cut4},
      {"tools/call", 4 << 20, true, 502, "upstream error: " + cut4},
      {"tools/call", 1 << 20, false, 200, ""},
      {"tools/call", 1 << 20, true, 200, ""},
      {"resources/read", 16 << 20, false, 502, cut16},
      {"resources/read", 16 << 20, true, 200, cut16},
      {"resources/read", 4 << 20, true, 200, ""},
  };
  for (const auto& c : cases) {
    const std::string args = R"({"size":)" + std::to_string(c.size) + R"(,"sse":)" + (c.sse ? "true" : "false") + "}";
    const std::string body = c.method == "tools/call"
                                 ? ToolCall("big", args, 41)
                                 : R"({"jsonrpc":"2.0","id":41,"method":")" + c.method + R"(","params":)" + args + "}";
    auto r = Post(body, {{"Accept", "application/json, text/event-stream"}});
    const std::string what = c.method + " " + std::to_string(c.size) + (c.sse ? " sse" : " json");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body.substr(0, 300);
    std::string data = r.body;
    if (auto at = data.rfind("data: "); c.sse && c.method != "tools/call" && at != std::string::npos)
      data = data.substr(at + 6);
    auto parsed = base::json::Parse(data, {.maxBytes = 64 << 20, .maxDepth = 16});
    ASSERT_TRUE(parsed && parsed->is_object()) << what << ": " << r.body.substr(0, 300);
    const json::value& v = *parsed;
    if (c.failure.empty()) {
      EXPECT_EQ(v.at("result").at("content").at(0).at("text").as_string().size(), c.size) << what;
      EXPECT_EQ(v.at("id"), 41) << what;
      continue;
    }
    EXPECT_EQ(v.at("error").at("code"), -32001) << what;
    EXPECT_EQ(v.at("error").at("message").as_string(), c.failure) << what;
    // A relayed reply's failure is the caller's, under its own id.
    if (c.method != "tools/call") {
      EXPECT_EQ(v.at("id"), 41) << what;
    }
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
