// What a caller's path reaches through the guard: the upstream URL's own path and what lies
// below it, never a path beside or above it, however the path is written. Against a recording
// upstream and against the daemon, whose REST API (the vault key among it) lies beside its
// /mcp/<id>, in the plain and the TLS mode.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "guard_fixture.hpp"

namespace corvd::testing {
namespace {

// Paths that climb out of the upstream's path: dots plain and escaped, escaped separators,
// "//", a backslash and a parameter on the dot segment. `target` is where they mean to go.
std::vector<std::string> ClimbingForms(const std::string& target) {
  return {
      "/../../" + target,
      "/../../../../../../" + target,
      "/./../.././" + target,
      "/x/../../../" + target,
      "/%2e%2e/%2E%2e/" + target,
      "/.%2e/%2e./" + target,
      "/..%2f..%2f" + target,
      "//../../" + target,
      "/..;/..;/" + target,
      "/x/..%5c..%5c..%5c" + target,
      "/x/%2e%2e/%2e%2e/%2e%2e/" + target,
      "/../" + target,
  };
}

class GuardReach : public Guard {
 protected:
  // A request whose path goes out exactly as written (the test's own client resolves nothing).
  Reply Raw(const std::string& method, const std::string& path, http::Headers h = {}, std::string body = {}) {
    http::Client client(http::ClientOptions{.timeout = std::chrono::milliseconds(20000), .extraCAFile = CA()});
    if (!body.empty()) h.Set("Content-Type", "application/json");
    http::ClientRequest req{.method = method, .url = URL(path), .headers = std::move(h), .body = std::move(body)};
    req.pathAsIs = true;
    auto r = client.Do(base::Context::Background(), req);
    if (!r) return {-1, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }
  static constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Every form, as each method, in both modes: more requests than the default rate allows one
  // address, which would answer 429 before the path is looked at.
  static inline const std::vector<std::string> kUnlimited = {"--rate", "100000/min", "--burst", "100000"};
};

TEST_F(GuardReach, DotSegmentsNeverLeaveTheUpstreamsPath) {
  Recorder up;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Start(up.URL("/mcp/abc"), kUnlimited, 0, tls);
    up.Clear();
    std::size_t refused = 0;
    for (const auto& path : ClimbingForms("secret")) {
      for (const std::string method : {"GET", "POST", "DELETE"}) {
        auto r = Raw(method, path, {}, method == "POST" ? kPing : "");
        ExpectError(r, 404, -32001, "Corvendal Guard: no such path");
        refused += r.status == 404;
      }
    }
    EXPECT_EQ(refused, ClimbingForms("secret").size() * 3);
    EXPECT_TRUE(up.Requests().empty());

    // Paths that stay below it reach it, resolved, and only there.
    struct Case {
      std::string path, target;
    };
    const std::vector<Case> inside = {
        {"/", "/mcp/abc"},           {"/x/../y", "/mcp/abc/y"},  {"/x/%2e%2e/y/./z", "/mcp/abc/y/z"},
        {"/../abc/y", "/mcp/abc/y"}, {"//y//z", "/mcp/abc/y/z"}, {"/%7Eu/%41", "/mcp/abc/~u/A"},
        {"/x/..", "/mcp/abc/"},
    };
    for (const auto& c : inside) {
      up.Clear();
      auto r = Raw("GET", c.path);
      EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
      auto seen = up.Requests();
      ASSERT_EQ(seen.size(), 1u) << c.path;
      EXPECT_EQ(seen[0].target, c.target) << c.path;
    }
    EXPECT_EQ(Stop(), 0);
  }
}

// A refused path still costs its caller a request of its rate: one who tries path after path
// is slowed as any other caller, and what is over the rate is refused before its path is read.
TEST_F(GuardReach, ClimbingPathsAreHeldToTheCallersRate) {
  Recorder up;
  Start(up.URL("/mcp/abc"), {"--rate", "1/min", "--burst", "3"});
  // What the guard asked at its start (whether a daemon serves there) is none of the callers'.
  up.Clear();
  const auto forms = ClimbingForms("secret");
  for (std::size_t i = 0; i < 3; ++i) ExpectError(Raw("GET", forms[i]), 404, -32001, "Corvendal Guard: no such path");
  auto over = Raw("GET", forms[3]);
  ExpectError(over, 429, -32007, "Corvendal Guard: rate limit exceeded");
  EXPECT_EQ(over.headers.Get("Retry-After"), "60");
  EXPECT_EQ(Raw("GET", "/").status, 429);
  EXPECT_TRUE(up.Requests().empty());
  EXPECT_EQ(Stop(), 0);
}

// The daemon serves its REST API beside /mcp/<id>: a guard in front of /mcp/<id> reaches none
// of it, the health route and the vault key export included.
TEST_F(GuardReach, TheDaemonsAPIIsUnreachableThroughTheGuard) {
  TempHome daemonHome;
  Daemon daemon(daemonHome.Path());
  StopOnExit stop{daemon};
  const int dport = daemon.WaitListening();
  ASSERT_GT(dport, 0) << daemon.Stderr();
  // What the guard must never hand out: reached straight, the daemon answers both.
  auto health = Call(dport, "GET", "/api/health");
  ASSERT_EQ(health.status, 200) << health.body;
  auto key = Call(dport, "GET", "/api/settings/vault-key-export");
  ASSERT_EQ(key.status, 200) << key.body;
  ASSERT_FALSE(key.body.empty());

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Start("http://127.0.0.1:" + std::to_string(dport) + "/mcp/x", kUnlimited, 0, tls);
    std::vector<std::string> paths = {"/api/health", "/api/settings/vault-key-export"};
    for (const auto& target : {"api/health", "api/settings/vault-key-export"}) {
      auto forms = ClimbingForms(target);
      paths.insert(paths.end(), forms.begin(), forms.end());
    }
    for (const auto& path : paths) {
      for (const std::string method : {"GET", "POST", "DELETE"}) {
        auto r = Raw(method, path, {}, method == "POST" ? kPing : "");
        const std::string what = method + " " + path;
        EXPECT_NE(r.status, 200) << what << ": " << r.body;
        EXPECT_FALSE(r.headers.Has("Content-Disposition")) << what;
        EXPECT_EQ(r.body.find(key.body), std::string::npos) << what;
        EXPECT_NE(r.body, health.body) << what;
        EXPECT_EQ(r.body.find("\"version\""), std::string::npos) << what << ": " << r.body;
        // A path that climbs is the guard's 404; one below /mcp/x is the daemon's own answer.
        if (path.starts_with("/api/")) {
          EXPECT_EQ(r.body.find("no such path"), std::string::npos) << what;
        } else {
          ExpectError(r, 404, -32001, "Corvendal Guard: no such path");
        }
      }
    }
    EXPECT_EQ(Stop(), 0);
  }
}

}  // namespace
}  // namespace corvd::testing
