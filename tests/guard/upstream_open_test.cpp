// The guard's own record of the sessions it opens, against an upstream in this process: an
// initialize answered with an error is a failure with its cause and a pause, never "keeps no
// sessions"; a session is let go only on the upstream's 404 for it, never on a 400.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "guard/upstream.hpp"
#include "http/client.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"

namespace corvd::guard {
namespace {

using namespace std::chrono_literals;

// Opens "s<N>" on initialize, or answers it 200 with a JSON-RPC error while failing (a program
// that cannot start); method "refuse" gets 400, "gone" 404, another path 404; DELETEs are
// recorded.
class Stateful {
 public:
  Stateful() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = server_.ListenTCP("127.0.0.1", 0);
    port_ = l ? l->port : 0;
  }
  ~Stateful() { (void)server_.Shutdown(2s); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::atomic<bool> failing{false};
  std::atomic<int> initializes{0};
  std::vector<std::string> Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    (void)r.LoadBody(1 << 20);
    if (r.target != "/mcp") {
      w.WriteHeader(404);
      return;
    }
    if (r.method == "DELETE") {
      std::lock_guard lk(mu_);
      ended_.emplace_back(r.headers.Get("Mcp-Session-Id"));
      return;
    }
    auto v = base::json::Parse(r.Body());
    const auto* o = v ? v->if_object() : nullptr;
    const auto* id = o ? o->if_contains("id") : nullptr;
    if (!id) {
      w.WriteHeader(202);
      return;
    }
    const std::string method(o->at("method").as_string());
    w.Header().Set("Content-Type", "application/json");
    boost::json::object reply{{"jsonrpc", "2.0"}, {"id", *id}, {"result", boost::json::object{}}};
    if (method == "initialize") {
      ++initializes;
      if (failing) {
        reply.erase("result");
        reply["error"] = boost::json::object{{"code", -32603}, {"message", "the program could not start"}};
      } else {
        w.Header().Set("Mcp-Session-Id", "s" + std::to_string(++opened_));
      }
    } else if (method == "refuse") {
      w.WriteHeader(400);
    } else if (method == "gone") {
      w.WriteHeader(404);
    }
    (void)w.Write(base::json::Marshal(reply));
  }
  std::mutex mu_;
  std::vector<std::string> ended_;
  std::atomic<int> opened_{0};
  http::Server server_;
  int port_ = 0;
};

const SessionlessCaller kAnonymous{.holder = {.address = "10.0.0.1"}};

TEST(UpstreamOpen, AFailedOpenIsAPauseWithItsCauseAndTheNextOpenServes) {
  Stateful s;
  s.failing = true;
  Upstream up(s.URL(), {});
  const auto ctx = base::Context::Background();
  auto failed = up.Place(ctx, kAnonymous, "caller");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_EQ(failed.error().why,
            "Corvendal Guard: the upstream could not open a session; try again later: the program could not start");
  EXPECT_EQ(failed.error().retryAfter, 1);
  // Within the pause the cause is told again, and the upstream is not asked.
  auto paused = up.Place(ctx, kAnonymous, "caller");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().why, failed.error().why);
  EXPECT_EQ(s.initializes.load(), 1);
  EXPECT_FALSE(up.KeepsNoSessions(ctx));
  EXPECT_EQ(up.SessionsHeld(), 0u);

  s.failing = false;
  std::this_thread::sleep_for(1100ms);
  auto placed = up.Place(ctx, kAnonymous, "caller");
  ASSERT_TRUE(placed) << placed.error().why;
  EXPECT_TRUE(placed->handedBack);
  EXPECT_EQ(placed->session, "s1");
  EXPECT_FALSE(up.KeepsNoSessions(ctx));
  EXPECT_EQ(up.SessionsHeld(), 1u);
}

// A request of the session's own fault (400) leaves the session held and handed over; the
// upstream's 404 at its path lets it go. Stopping, the guard ends the ones it holds.
TEST(UpstreamOpen, OnlyTheUpstreamsNotFoundLetsASessionGo) {
  Stateful s;
  Upstream up(s.URL(), {});
  const auto ctx = base::Context::Background();
  auto call = [&](const std::string& method) {
    auto placed = up.Place(ctx, kAnonymous, "caller");
    EXPECT_TRUE(placed);
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + method + "\"}";
    auto r = up.Call(ctx, body, {}, boost::json::value(7), "caller", nullptr, &*placed);
    EXPECT_TRUE(r);
    return std::make_pair(placed->session, r ? *r : UpstreamReply{});
  };
  auto [refused, refusedReply] = call("refuse");
  EXPECT_EQ(refusedReply.status, 400);
  EXPECT_EQ(refusedReply.handedSession, refused);
  EXPECT_TRUE(up.IsCallersSession(refused, "caller"));
  auto [gone, goneReply] = call("gone");
  EXPECT_EQ(goneReply.status, 404);
  EXPECT_EQ(goneReply.handedSession, "");
  EXPECT_FALSE(up.IsCallersSession(gone, "caller"));
  EXPECT_EQ(up.SessionsHeld(), 1u);
  up.EndAll(3s);
  EXPECT_EQ(s.Ended(), std::vector<std::string>{refused});
}

// Relayed within a caller's own session: a 404 for another path and a 400 keep the session; the
// upstream's 404 at the session's own path lets it go.
TEST(UpstreamOpen, ARelayedNotFoundForAnotherPathKeepsTheSession) {
  Stateful s;
  Upstream up(s.URL(), {});
  auto placed = up.Place(base::Context::Background(), kAnonymous, "caller");
  ASSERT_TRUE(placed);
  http::Server front([&](http::ResponseWriter& w, http::Request& r) {
    (void)r.LoadBody(1 << 20);
    up.Proxy(w, r, r.Body(), Relay{.caller = "caller", .holder = kAnonymous.holder});
  });
  auto l = front.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l);
  http::Client client;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    http::ClientRequest req{.method = method,
                            .url = "http://127.0.0.1:" + std::to_string(l->port) + path,
                            .headers = {{"Mcp-Session-Id", placed->session}, {"Content-Type", "application/json"}},
                            .body = body};
    auto r = client.Do(base::Context::Background(), req);
    return r ? r->status : -1;
  };
  EXPECT_EQ(send("GET", "/x"), 404);
  EXPECT_EQ(send("POST", "/x", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), 404);
  EXPECT_EQ(send("POST", "/", R"({"jsonrpc":"2.0","id":2,"method":"refuse"})"), 400);
  EXPECT_EQ(up.SessionsHeld(), 1u);
  EXPECT_TRUE(up.IsCallersSession(placed->session, "caller"));
  EXPECT_EQ(send("POST", "/", R"({"jsonrpc":"2.0","id":3,"method":"gone"})"), 404);
  EXPECT_EQ(up.SessionsHeld(), 0u);
  (void)front.Shutdown(2s);
}

}  // namespace
}  // namespace corvd::guard
