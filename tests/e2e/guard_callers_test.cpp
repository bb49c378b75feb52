// Callers that share the guard's one upstream session, and clients behind a proxy in front of
// the guard, in plain mode: nobody receives, cancels or ends another's call, and one client's
// held connections or approval streams leave the others served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "gateway/zaza_identity.hpp"
#include "guard_forwarder.hpp"
#include "guard_zaza_fixture.hpp"
#include "identity/cgp_keys.hpp"
#include "support/hostile_requests.hpp"

namespace corvd::testing {
namespace {

namespace json = boost::json;

// An upstream that keeps sessions and records them: "initialize" opens "s<N>"; a request in any
// other session is answered 404 (the session is gone), one to another path 404 too; method
// "refuse" gets 400; a tools/call with "hold" in its arguments, and method "slow", wait until
// released; cancels are recorded.
class SessionUpstream {
 public:
  SessionUpstream() {
    up.Set([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  }
  ~SessionUpstream() { Release(); }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The upstream ends its session: every request in it is answered 404 from now on.
  void Forget() {
    std::lock_guard lk(mu_);
    current_ = "gone";
  }
  int Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  // The ids held calls arrived under, in order.
  std::vector<std::string> HeldIDs() {
    std::lock_guard lk(mu_);
    return heldIDs_;
  }
  bool WaitAsked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return asked_; });
  }
  std::vector<std::string> Answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }
  bool WaitHeld(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return waiting_ >= n; });
  }

  Recorder up;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    const json::object* o = v.if_object();
    std::string method = o && o->contains("method") ? std::string(o->at("method").as_string()) : "";
    json::value id = o && o->contains("id") ? o->at("id") : json::value(nullptr);
    w.Header().Set("Content-Type", "application/json");
    auto answer = [&](json::value result) {
      (void)w.Write(base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
    };
    if (r.target != "/mcp") {
      w.WriteHeader(404);
      return;
    }
    if (method == "initialize") {
      std::lock_guard lk(mu_);
      current_ = "s" + std::to_string(++opened_);
      w.Header().Set("Mcp-Session-Id", current_);
      return answer(json::object{});
    }
    {
      std::lock_guard lk(mu_);
      if (r.headers.Get("Mcp-Session-Id") != current_) {
        w.WriteHeader(404);
        (void)w.Write(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
        return;
      }
    }
    if (method.starts_with("notifications/")) {
      if (method == "notifications/cancelled") {
        std::lock_guard lk(mu_);
        cancelled_.push_back(base::json::Marshal(v.at("params").at("requestId")));
      }
      w.WriteHeader(202);
      return;
    }
    if (method.empty() && o && o->contains("result")) {
      // A caller's answer to the request "streamed" made.
      std::lock_guard lk(mu_);
      answers_.push_back(base::json::Marshal(v));
      cv_.notify_all();
      w.WriteHeader(202);
      return;
    }
    if (method == "streamed") {
      // Asks the caller something on the request's own stream, then answers with what it said.
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"sampling/createMessage\","
          "\"params\":{}}\n\n");
      (void)w.Flush();
      std::unique_lock lk(mu_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait_for(lk, 30s, [&] { return !answers_.empty(); });
      json::value said = answers_.empty() ? json::value(nullptr) : Parse(answers_.front()).at("result");
      lk.unlock();
      (void)w.Write("event: message\ndata: " +
                    base::json::Marshal(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", said}}) + "\n\n");
      return;
    }
    if (method == "refuse") {
      w.WriteHeader(400);
      (void)w.Write(R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Bad Request"},"id":null})");
      return;
    }
    if (method == "tools/list") return answer(json::object{{"tools", json::array{json::object{{"name", "echo"}}}}});
    const json::value* args = nullptr;
    if (method == "tools/call") args = v.at("params").as_object().if_contains("arguments");
    bool hold = method == "slow" || (args && args->is_object() && args->as_object().contains("hold"));
    if (hold) {
      std::unique_lock lk(mu_);
      heldIDs_.push_back(base::json::Marshal(id));
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      --waiting_;
    }
    answer(json::object{{"content", json::array{json::object{{"type", "text"},
                                                             {"text", args ? base::json::Marshal(*args) : method}}}}});
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string current_;
  int opened_ = 0;
  std::size_t waiting_ = 0;
  bool released_ = false;
  bool asked_ = false;
  std::vector<std::string> cancelled_, heldIDs_, answers_;
};

const std::vector<std::string> kUnlimited = {"--rate", "100000/min", "--burst", "100000"};

std::vector<std::string> Merge(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string CancelOf(const std::string& idText) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + idText + "}}";
}

// The text a tools/call result carries.
std::string TextOf(const Reply& r) {
  auto v = Parse(r.body);
  if (!v.is_object() || !v.as_object().contains("result")) return "";
  return std::string(v.at("result").at("content").at(0).at("text").as_string());
}

TEST_F(GuardZAZA, CallersOnTheSharedSessionNeverMeet) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string victimToken = Token();
  ASSERT_EQ(s.Opened(), 1);
  Reply victim;
  std::thread victimCall(
      [&] { victim = Post(ToolCall("echo", R"({"hold":true,"who":"victim"})", 7), Bearer(victimToken)); });
  ASSERT_TRUE(s.WaitHeld(1));

  // Another caller with the victim's id gets its own answer, read back or relayed.
  auto thief = Post(ToolCall("echo", R"({"who":"thief"})", 7));
  EXPECT_EQ(thief.status, 200) << thief.body;
  EXPECT_EQ(Parse(thief.body).at("id"), 7) << thief.body;
  EXPECT_EQ(TextOf(thief), R"({"who":"thief"})");
  auto relayed = Post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(relayed.status, 200) << relayed.body;
  EXPECT_EQ(Parse(relayed.body).at("id"), 7) << relayed.body;
  EXPECT_EQ(TextOf(relayed), "ping");
  // Each went up under an id of the guard's own.
  const std::string victimUp = s.HeldIDs().at(0);
  EXPECT_NE(victimUp, "7");
  for (const auto& seen : s.up.Requests()) {
    auto v = Parse(seen.body);
    if (v.is_object() && v.as_object().contains("id") && v.at("id").is_number())
      ADD_FAILURE() << "a caller's id went up: " << seen.body;
  }

  // A cancel naming the victim's id, anonymous or with another token, goes nowhere.
  const std::string other = Token();
  for (const auto& h : {http::Headers{}, Bearer(other)}) {
    auto cancel = Post(CancelOf("7"), h);
    EXPECT_EQ(cancel.status, 202) << cancel.body;
  }
  EXPECT_TRUE(s.Cancelled().empty());

  // Ten requests the upstream refuses (400), and ten it does not find (404 at another path):
  // each answer goes to its own caller, and the session stays.
  for (int i = 0; i < 10; ++i) {
    auto refused = Post(R"({"jsonrpc":"2.0","id":1,"method":"refuse"})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, "/elsewhere").status, 404);
  }
  EXPECT_EQ(s.Opened(), 1);

  // The victim's own cancel reaches the upstream, under the id its call went up with.
  EXPECT_EQ(Post(CancelOf("7"), Bearer(victimToken)).status, 202);
  EXPECT_EQ(s.Cancelled(), std::vector<std::string>{victimUp});

  s.Release();
  victimCall.join();
  EXPECT_EQ(victim.status, 200) << victim.body;
  EXPECT_EQ(Parse(victim.body).at("id"), 7) << victim.body;
  EXPECT_EQ(TextOf(victim), R"({"hold":true,"who":"victim"})");
  EXPECT_EQ(s.Opened(), 1);
  EXPECT_EQ(Stop(), 0);
}

// What the server asks on a caller's stream is that caller's to answer: another caller's answer
// goes nowhere, and the reply on the stream carries the caller's own id.
TEST_F(GuardZAZA, OnlyTheAskedCallerAnswersTheServer) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string asked = Token(), other = Token();
  Reply stream;
  std::thread a([&] {
    stream = Post(R"({"jsonrpc":"2.0","id":5,"method":"streamed"})",
                  {{"Authorization", "Bearer " + asked}, {"Accept", "application/json, text/event-stream"}});
  });
  ASSERT_TRUE(s.WaitAsked());
  auto foreign = Post(R"({"jsonrpc":"2.0","id":"srv-1","result":{"by":"other"}})", Bearer(other));
  EXPECT_EQ(foreign.status, 202);
  EXPECT_TRUE(s.Answers().empty());
  auto own = Post(R"({"jsonrpc":"2.0","id":"srv-1","result":{"by":"asked"}})", Bearer(asked));
  EXPECT_EQ(own.status, 202) << own.body;
  a.join();
  ASSERT_EQ(s.Answers().size(), 1u);
  EXPECT_EQ(Parse(s.Answers()[0]).at("result").at("by"), "asked");
  EXPECT_EQ(stream.status, 200) << stream.body;
  EXPECT_NE(stream.body.find(R"("id":"srv-1","method":"sampling/createMessage")"), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.find(R"({"jsonrpc":"2.0","id":5,"result":{"by":"asked"}})"), std::string::npos) << stream.body;
  EXPECT_EQ(stream.body.find("corvd-"), std::string::npos) << stream.body;
  // Answered once, it cannot be answered again.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":"srv-1","result":{"by":"asked"}})", Bearer(asked)).status, 202);
  EXPECT_EQ(s.Answers().size(), 1u);
  EXPECT_EQ(Stop(), 0);
}

// Only the upstream's word that the session is gone replaces it; the calls in flight within it
// then fail in their callers' own terms, and the request that found out goes on in the new one.
TEST_F(GuardZAZA, ASessionThatReallyEndedIsReplacedOnce) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  const std::string token = Token();
  Reply read, relayed;
  std::thread a([&] { read = Post(ToolCall("echo", R"({"hold":1})", 7), Bearer(token)); });
  std::thread b([&] { relayed = Post(R"({"jsonrpc":"2.0","id":"b-9","method":"slow"})"); });
  ASSERT_TRUE(s.WaitHeld(2));
  s.Forget();
  auto next = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(Parse(next.body).at("id"), 3) << next.body;
  a.join();
  b.join();
  EXPECT_EQ(read.status, 502) << read.body;
  EXPECT_NE(read.body.find("upstream session ended"), std::string::npos) << read.body;
  ExpectError(relayed, 502, -32001, "upstream session ended", false);
  EXPECT_EQ(Parse(relayed.body).at("id"), "b-9") << relayed.body;
  EXPECT_EQ(s.Opened(), 2);
  // The new session serves on, without another.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Post(ToolCall("echo", R"({"n":1})", i), Bearer(token)).status, 200);
  EXPECT_EQ(s.Opened(), 2);
  EXPECT_EQ(Stop(), 0);
}

// A request through the forwarder from the loopback address `from`; the connection stays open.
int SendVia(const Forwarder& fwd, const std::string& from, const std::string& method, const std::string& target,
            const std::string& headers, const std::string& body = {}) {
  int fd = fwd.Connect(from);
  if (fd < 0) return -1;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// The status of the answer on fd, waiting up to 30 s for its head; 0 when none came.
int StatusOn(int fd) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return FirstStatus(got);
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

// Behind a proxy every client arrives from the proxy's address: the cap counts the client the
// proxy names, not the proxy.
TEST_F(GuardZAZA, OneForwardedClientsConnectionsLeaveTheOthersServed) {
  SessionUpstream s;
  Start(s.up.URL(), kUnlimited);
  Forwarder fwd(port_, true);
  const std::string slow = R"({"jsonrpc":"2.0","id":1,"method":"slow"})";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  Fds held;
  for (int i = 0; i < 64; ++i) held.fds.push_back(SendVia(fwd, "127.0.0.2", "POST", "/", "", slow));
  // They all came at once to a guard that had no session yet: one was opened for them all.
  ASSERT_TRUE(s.WaitHeld(64)) << s.HeldIDs().size();
  EXPECT_EQ(s.Opened(), 1);
  Fds more;
  more.fds.push_back(SendVia(fwd, "127.0.0.2", "POST", "/", "", ping));
  EXPECT_EQ(StatusOn(more.fds.back()), 429);
  // Another client behind the same proxy is served, on the MCP endpoint and the sign-in routes.
  more.fds.push_back(SendVia(fwd, "127.0.0.3", "POST", "/", "", ping));
  EXPECT_EQ(StatusOn(more.fds.back()), 200);
  more.fds.push_back(SendVia(fwd, "127.0.0.3", "GET", "/.well-known/oauth-authorization-server", ""));
  EXPECT_EQ(StatusOn(more.fds.back()), 200);
  s.Release();
  for (int fd : held.fds) EXPECT_EQ(StatusOn(fd), 200);
  EXPECT_EQ(Stop(), 0);
}

int OpenStream(const Forwarder& fwd, const std::string& from, const std::string& token) {
  std::string session(Claims(token).at("jti").as_string());
  return SendVia(fwd, from, "GET", "/zaza/approvals/stream?session_id=" + session,
                 "Authorization: Bearer " + token + "\r\n");
}

TEST_F(GuardZAZA, OneForwardedClientsApprovalStreamsLeaveTheOthersServed) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  Forwarder fwd(port_, true);
  Fds streams;
  int open = 0, refused = 0;
  for (int t = 0; t < 8; ++t) {
    const std::string token = Token();
    for (int i = 0; i < 8; ++i) {
      streams.fds.push_back(OpenStream(fwd, "127.0.0.2", token));
      int status = StatusOn(streams.fds.back());
      open += status == 200;
      refused += status == 429;
    }
  }
  EXPECT_EQ(open, 16);
  EXPECT_EQ(refused, 48);
  streams.fds.push_back(OpenStream(fwd, "127.0.0.3", Token()));
  EXPECT_EQ(StatusOn(streams.fds.back()), 200);
  EXPECT_EQ(Stop(), 0);
}

// Anonymous tokens share a part of the stream places: 65 of them with 8 streams each, every
// token from an address of its own, leave a signed-in caller its stream.
TEST_F(GuardZAZA, AnonymousStreamsLeaveASignedInCallerItsStream) {
  TempDir keysDir("gate");
  auto gate = identity::NewCGPKeyStore(keysDir / "gate.pem");
  ASSERT_TRUE(gate);
  Recorder up;
  ServeTools(up);
  Start(up.URL(), kUnlimited);
  const std::string fp = (*gate)->Fingerprint();
  http::Headers withGate{{"X-ZAZA-Identity", *gateway::buildIdentityJWT(**gate, "guard")}};
  (void)Post(kZAZAInit, withGate);
  auto decide =
      Post(R"({"fingerprint":")" + fp + R"(","decision":"trust","claimed_identity":"corvd-gate/)" + fp + "\"}", {},
           "/api/guard/tofu/decide");
  ASSERT_EQ(decide.status, 200) << decide.body;
  withGate.Set("X-ZAZA-Identity", *gateway::buildIdentityJWT(**gate, "guard"));
  const std::string signedIn = Token(withGate);
  ASSERT_EQ(Claims(signedIn).at("zaza_accountability_tier"), 1) << base::json::Marshal(Claims(signedIn));

  Forwarder fwd(port_, true);
  Fds streams;
  int open = 0, full = 0;
  for (int t = 0; t < 65; ++t) {
    const std::string token = Token();
    const std::string from = "127.0.1." + std::to_string(t + 1);
    for (int i = 0; i < 8; ++i) {
      streams.fds.push_back(OpenStream(fwd, from, token));
      int status = StatusOn(streams.fds.back());
      open += status == 200;
      full += status == 503;
    }
  }
  EXPECT_EQ(open, 256);
  EXPECT_EQ(full, 65 * 8 - 256);
  streams.fds.push_back(OpenStream(fwd, "127.0.2.1", signedIn));
  EXPECT_EQ(StatusOn(streams.fds.back()), 200);
  EXPECT_EQ(Stop(), 0);
}

// Every route answers only under the guard's own names, and only pages of its own origin (or
// one it was told of) may call it: another program's page on another localhost port may not.
TEST_F(GuardZAZA, EveryRouteChecksHostAndOrigin) {
  Recorder up;
  ServeTools(up);
  Start(up.URL(), Merge(kUnlimited, {"--allowed-origin", "https://app.example.net"}));
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  const std::string token = Token();
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"POST", "/", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"POST", "/register", R"({"client_name":"c","redirect_uris":["http://127.0.0.1:1/cb"]})"},
      {"GET", "/.well-known/oauth-authorization-server", ""},
      {"GET", "/authorize?client_id=x", ""},
      {"POST", "/zaza/capabilities", R"({"tools":{"echo":"enabled"}})"},
      {"GET", "/zaza/receipts?session_id=x", ""},
  };
  struct Case {
    std::string host, origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {own, "", true},
      {own, "http://localhost:" + std::to_string(port_), true},
      {own, "https://app.example.net", true},
      {own, "http://localhost:" + std::to_string(port_ + 1), false},
      {own, "http://127.0.0.1:3000", false},
      {own, "https://evil.example.com", false},
      {"evil.example.com:" + std::to_string(port_), "", false},
  };
  for (const auto& r : routes) {
    for (const auto& c : cases) {
      http::Headers h{{"Host", c.host}, {"Authorization", "Bearer " + token}};
      if (!r.body.empty()) h.Set("Content-Type", "application/json");
      if (!c.origin.empty()) h.Set("Origin", c.origin);
      auto got = corvd::testing::Call(port_, r.method, r.path, h, r.body);
      if (c.allowed) {
        EXPECT_NE(got.status, 403) << r.path << " " << c.host << " " << c.origin << " " << got.body;
      } else {
        EXPECT_EQ(got.status, 403) << r.path << " " << c.host << " " << c.origin << " " << got.body;
        EXPECT_NE(got.body.find("Corvendal Guard"), std::string::npos) << got.body;
      }
    }
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
