// The guard's own record decides the upstream sessions it holds and the places callers take, in
// plain and TLS mode, in front of a stand-in that keeps sessions:
// - an initialize the upstream answers with an error (a program that cannot start) is a failure
//   the callers read, with its cause, for a pause; once the upstream opens sessions again every
//   kind of caller is served in one;
// - a 400 or a 404 for another path inside a session leaves it held: the address's bound still
//   counts it, and the guard ends it upstream when it idles out; the upstream's 404 at the
//   session's own path lets it go;
// - event streams of one account, from two addresses, leave another person's stream and every
//   call served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/context.hpp"
#include "guard_four_callers.hpp"
#include "http/client.hpp"

namespace corvd::testing {
namespace {

class GuardRecord : public GuardZAZA, public ::testing::WithParamInterface<bool> {
 protected:
  void Begin(const std::string& upstream, std::vector<std::string> extra) {
    upstream_ = upstream;
    Start(upstream, Merge(kUnlimited, extra), 0, GetParam());
  }
  std::string Base() const { return (GetParam() ? "https://localhost:" : "http://localhost:") + std::to_string(port_); }
  http::Headers Person(const std::string& who, const std::string& from = "10.9.0.1") {
    http::Headers h = Bearer(PersonToken(home_, Base(), upstream_, who));
    h.Set("X-Forwarded-For", from);
    return h;
  }
  static http::Headers From(const std::string& address, http::Headers h = {}) {
    h.Set("X-Forwarded-For", address);
    h.Set("Accept", "application/json, text/event-stream");
    return h;
  }
  std::string upstream_;
};

INSTANTIATE_TEST_SUITE_P(Modes, GuardRecord, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

constexpr const char* kRead = R"({"jsonrpc":"2.0","id":1,"method":"note/read"})";
constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})";

TEST_P(GuardRecord, AFailedOpenIsAPauseAndCallersAreServedOnceTheUpstreamOpensAgain) {
  SessionUpstream s;
  s.FailOpens(true);
  Begin(s.up.URL(), {});
  auto failed = Post(kRead, From("10.1.0.1"));
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_NE(failed.body.find("the upstream could not open a session; try again later: the program could not start"),
            std::string::npos)
      << failed.body;
  EXPECT_FALSE(failed.headers.Get("Retry-After").empty());
  // A signed-in person meanwhile reads the same, never a sessionless upstream's answer.
  auto person = Post(kRead, Person("alice"));
  EXPECT_EQ(person.status, 503) << person.body;
  EXPECT_EQ(person.body.find("Mcp-Session-Id header is required"), std::string::npos) << person.body;
  EXPECT_EQ(s.Opened(), 0);

  s.FailOpens(false);
  Reply served;
  for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
    served = Post(kRead, From("10.1.0.1"));
    if (served.status != 503) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_FALSE(served.headers.Get("Mcp-Session-Id").empty()) << "the anonymous caller is handed a session";
  auto kept = Post(kRead, Person("alice"));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_NE(kept.body.find("\"result\""), std::string::npos) << kept.body;
  EXPECT_EQ(s.Opened(), 2);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(s.Live(), 0u);
}

TEST_P(GuardRecord, RefusalsInsideASessionKeepItCountedAndEndedWhenIdle) {
  SessionUpstream s;
  Begin(s.up.URL(), {"--max-upstream-sessions-per-ip", "3", "--upstream-session-idle", "3s"});
  std::vector<std::string> own;
  for (int i = 0; i < 3; ++i) {
    auto r = Post(kInit, From("10.2.0.1"));
    ASSERT_EQ(r.status, 200) << r.body;
    own.emplace_back(r.headers.Get("Mcp-Session-Id"));
  }
  // In each: a GET of another path (404 for the path) and a request the upstream refuses (400).
  for (const auto& id : own) {
    EXPECT_EQ(Call(port_, "GET", "/x", From("10.2.0.1", {{"Mcp-Session-Id", id}})).status, 404);
    EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"refuse"})", From("10.2.0.1", {{"Mcp-Session-Id", id}})).status,
              400);
    auto still = Post(kRead, From("10.2.0.1", {{"Mcp-Session-Id", id}}));
    EXPECT_EQ(still.status, 200) << id << ": " << still.body;
  }
  // The three are still counted: the address reads why, a sessionless request to another path too.
  EXPECT_EQ(Post(kInit, From("10.2.0.1")).status, 429);
  EXPECT_EQ(Post(kRead, From("10.2.0.1"), "/x").status, 429);
  EXPECT_EQ(s.Live(), 3u);
  EXPECT_EQ(s.Opened(), 3);

  // Sessionless requests to another path from a second address: each is handed a session, none
  // is let go on the path's 404, and those past the bound are ended upstream when reclaimed.
  for (int i = 0; i < 6; ++i) {
    auto r = Post(kRead, From("10.2.0.2"), "/x");
    EXPECT_EQ(r.status, 404) << r.body;
  }
  EXPECT_LE(s.Live(), 6u);
  // Idle, every one is ended upstream.
  for (auto until = std::chrono::steady_clock::now() + 40s; s.Live() > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.Live(), 0u);
  const auto ended = s.Ended();
  for (const auto& id : own) EXPECT_NE(std::ranges::find(ended, id), ended.end()) << id;

  // The upstream's own 404 for a session lets it go, and the address has room again.
  std::vector<std::string> fresh;
  for (int i = 0; i < 3; ++i) fresh.emplace_back(Post(kInit, From("10.2.0.3")).headers.Get("Mcp-Session-Id"));
  EXPECT_EQ(Post(kInit, From("10.2.0.3")).status, 429);
  s.Forget();
  for (const auto& id : fresh) EXPECT_EQ(Post(kRead, From("10.2.0.3", {{"Mcp-Session-Id", id}})).status, 404);
  EXPECT_EQ(Post(kInit, From("10.2.0.3")).status, 200);
  EXPECT_EQ(Stop(), 0);
}

// An event stream held open through the guard until stopped; its status once the head came.
class HeldStream {
 public:
  HeldStream(const std::string& url, const std::string& ca, http::Headers h) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, url, ca, h = std::move(h), ctx = ctx]() mutable {
      http::Client client(http::ClientOptions{.extraCAFile = ca});
      h.Set("Accept", "text/event-stream");
      http::ClientRequest req{.method = "GET", .url = url, .headers = std::move(h)};
      (void)client.Stream(
          ctx, req,
          [&](const http::Response& head) {
            std::lock_guard lk(mu_);
            status_ = head.status;
            cv_.notify_all();
            return true;
          },
          [](std::string_view) { return true; });
      std::lock_guard lk(mu_);
      if (status_ == 0) status_ = -1;
      cv_.notify_all();
    });
  }
  ~HeldStream() { cancel_(); }
  int Status() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return status_ != 0; });
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// An upstream whose event streams stay open until it is released; initialize opens a session,
// a call is answered at once.
class StreamingUpstream {
 public:
  StreamingUpstream() {
    up.Set([this](http::ResponseWriter& w, http::Request& r) {
      if (r.method == "GET") {
        w.Header().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        (void)w.Write(": open\n\n");
        (void)w.Flush();
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 60s, [&] { return released_; });
        return;
      }
      if (r.method == "DELETE") return;
      auto v = Parse(r.Body());
      const auto* o = v.if_object();
      const auto* id = o ? o->if_contains("id") : nullptr;
      if (!id) {
        w.WriteHeader(202);
        return;
      }
      const bool init = o->contains("method") && o->at("method") == "initialize";
      w.Header().Set("Content-Type", "application/json");
      if (init) w.Header().Set("Mcp-Session-Id", "s-" + std::to_string(++opened_));
      (void)w.Write(
          base::json::Marshal(boost::json::object{{"jsonrpc", "2.0"}, {"id", *id}, {"result", boost::json::object{}}}));
    });
  }
  ~StreamingUpstream() {
    Release();
    up.Set({});
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Recorder up;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> opened_{0};
};

TEST_P(GuardRecord, StreamsOfOneAccountLeaveAnotherPersonAndCallsServed) {
  StreamingUpstream s;
  // 16 call places: 4 stream places besides them, one kept for signed-in callers, one a holder.
  Begin(s.up.URL(), {"--max-calls", "16"});
  auto sessionOf = [&](const http::Headers& h) {
    http::Headers with = h;
    with.Set("Accept", "application/json, text/event-stream");
    auto r = Post(kInit, with);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(r.headers.Get("Mcp-Session-Id"));
  };
  auto streamOf = [&](http::Headers h) {
    h.Set("Mcp-Session-Id", sessionOf(h));
    return std::make_unique<HeldStream>(URL("/"), CA(), h);
  };
  auto alice1 = streamOf(Person("alice", "10.3.0.1"));
  ASSERT_EQ(alice1->Status(), 200);
  auto alice2 = streamOf(Person("alice", "10.3.0.2"));
  EXPECT_EQ(alice2->Status(), 503) << "one account holds its share from any address";
  // Anonymous streams from other addresses fill what is not kept (three, alice's among them).
  std::vector<std::unique_ptr<HeldStream>> anonymous;
  for (int i = 0; i < 2; ++i) {
    anonymous.push_back(streamOf(From("10.4.0." + std::to_string(i))));
    EXPECT_EQ(anonymous.back()->Status(), 200) << i;
  }
  anonymous.push_back(streamOf(From("10.4.0.9")));
  EXPECT_EQ(anonymous.back()->Status(), 503);
  auto bob = streamOf(Person("bob", "10.3.0.3"));
  EXPECT_EQ(bob->Status(), 200) << "another person's stream is served";
  // Calls have every place of theirs.
  for (int i = 0; i < 4; ++i) {
    auto r = Post(kRead, Person("carol", "10.3.0.4"));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  s.Release();
  alice1.reset();
  bob.reset();
  anonymous.clear();
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace corvd::testing
