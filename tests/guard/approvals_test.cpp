// The approvals manager: parked calls, decisions, the time-out, a caller leaving, session-wide
// approvals and the event stream.
#include "guard/approvals.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace corvd::guard {
namespace {

using namespace std::chrono_literals;

// A writer that hands every flushed write to the test.
class StreamRecorder : public http::ResponseRecorder {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lk(mu);
    body.append(data);
    cv.notify_all();
    return base::Ok();
  }
  bool WaitFor(std::size_t events, std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] {
      std::size_t n = 0;
      for (auto pos = body.find("data: "); pos != std::string::npos; pos = body.find("data: ", pos + 1)) ++n;
      return n >= events;
    });
  }
  std::string Body() {
    std::lock_guard lk(mu);
    return body;
  }
  std::mutex mu;
  std::condition_variable cv;
};

void WaitUntilWaiting(ApprovalManager& m, std::size_t n) {
  for (int i = 0; i < 200 && m.ListWaiting().size() < n; ++i) std::this_thread::sleep_for(5ms);
}

TEST(ApprovalManager, DecisionsAndTheirScope) {
  ApprovalManager m;
  auto ctx = base::Context::Background();
  auto parked = std::async(std::launch::async, [&] {
    return m.Park(ctx, {"r1", "s1", "delete", R"({ "path" : "/x" })"});
  });
  WaitUntilWaiting(m, 1);
  auto waiting = m.ListWaiting();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].arguments, R"({"path":"/x"})");
  EXPECT_TRUE(m.IsWaiting("r1", "s1"));
  EXPECT_FALSE(m.IsWaiting("r1", "s2"));
  // Another session cannot decide it; an unknown id is not found.
  EXPECT_FALSE(m.Decide("r1", std::string_view("s2"), Decision{.Approved = false}));
  EXPECT_FALSE(m.Decide("nope", std::nullopt, Decision{}));
  ASSERT_TRUE(m.Decide("r1", std::nullopt, Decision{.Approved = true, .DecidedBy = "op", .Scope = "session"}));
  // A second decision never replaces the first: it is dropped, or finds the call already gone.
  (void)m.Decide("r1", std::nullopt, Decision{.Approved = false});
  Decision d = parked.get();
  EXPECT_TRUE(d.Approved);
  EXPECT_EQ(d.RequestID, "r1");
  EXPECT_EQ(d.DecidedBy, "op");
  EXPECT_EQ(d.Scope, "session");
  EXPECT_FALSE(m.Decide("r1", std::nullopt, Decision{}));  // finished: gone

  EXPECT_FALSE(m.IsSessionApproved("s1", "delete"));
  m.RecordSessionApproval("s1", "delete");
  EXPECT_TRUE(m.IsSessionApproved("s1", "delete"));
  EXPECT_FALSE(m.IsSessionApproved("s1", "other"));
  EXPECT_FALSE(m.IsSessionApproved("s2", "delete"));
}

TEST(ApprovalManager, TimeOutAndCallerLeaving) {
  ApprovalManager m(std::chrono::seconds(1));
  Decision timedOut = m.Park(base::Context::Background(), {"r1", "s1", "t", ""});
  EXPECT_FALSE(timedOut.Approved);
  EXPECT_EQ(timedOut.Scope, "timeout");
  EXPECT_TRUE(m.ListWaiting().empty());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto parked = std::async(std::launch::async, [&, c = ctx] { return m.Park(c, {"r2", "s1", "t", ""}); });
  WaitUntilWaiting(m, 1);
  cancel();
  Decision left = parked.get();
  EXPECT_FALSE(left.Approved);
  EXPECT_EQ(left.Scope, "cancelled");
  EXPECT_FALSE(left.DecidedAt);
}

TEST(ApprovalManager, EventStreamOfOneSession) {
  ApprovalManager m;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamRecorder w;
  std::thread stream([&, c = ctx] { m.ServeStream(c, w, "s1"); });
  std::this_thread::sleep_for(50ms);
  auto bg = base::Context::Background();
  auto before = std::chrono::system_clock::now();
  auto a = std::async(std::launch::async, [&] { return m.Park(bg, {"r1", "s1", "echo", R"({"a": "<b>"})"}); });
  auto b = std::async(std::launch::async, [&] { return m.Park(bg, {"r2", "s2", "echo", ""}); });
  ASSERT_TRUE(w.WaitFor(1, 30s));
  WaitUntilWaiting(m, 2);
  ASSERT_TRUE(m.Decide("r1", std::nullopt, Decision{.Approved = false}));
  ASSERT_TRUE(m.Decide("r2", std::nullopt, Decision{.Approved = false}));
  a.get();
  b.get();
  cancel();
  stream.join();
  std::string body = w.Body();
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(body.starts_with("data: ")) << body;
  ASSERT_TRUE(body.ends_with("\n\n")) << body;
  EXPECT_EQ(body.find("data: ", 1), std::string::npos) << "only the session's own call: " << body;
  auto event = base::json::Parse(body.substr(6, body.size() - 8));
  ASSERT_TRUE(event) << body;
  auto expires = base::ParseRFC3339(event->at("expires_at").as_string());
  ASSERT_TRUE(expires);
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*expires - before).count();
  EXPECT_GE(ahead, 299);
  EXPECT_LE(ahead, 301);
  EXPECT_EQ(
      body.substr(6, body.find(",\"expires_at\"") - 6),
      R"({"type":"zaza_approval_request","request_id":"r1","tool":"echo","arguments":{"a":"\u003cb\u003e"},"session_id":"s1")");
}

TEST(ApprovalManager, AQuietStreamKeepsAliveAndEndsAfterItsIdleLimitOnceNoCallWaits) {
  ApprovalManager m(2s);
  m.SetStreamLimits({.idle = 100ms, .keepAlive = 20ms});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StreamRecorder w;
  auto bg = base::Context::Background();
  // A call of the session waits: the stream stays past its idle limit.
  auto parked = std::async(std::launch::async, [&] { return m.Park(bg, {"r1", "s1", "echo", ""}); });
  WaitUntilWaiting(m, 1);
  auto stream = std::async(std::launch::async, [&, c = ctx] { m.ServeStream(c, w, "s1"); });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(stream.wait_for(0s), std::future_status::timeout) << "ended while a call of its session waits";
  ASSERT_TRUE(m.Decide("r1", std::nullopt, Decision{.Approved = false}));
  parked.get();
  // Nothing waits now: the quiet stream ends on its own.
  bool ended = stream.wait_for(30s) == std::future_status::ready;
  cancel();
  stream.get();
  EXPECT_TRUE(ended);
  EXPECT_NE(w.Body().find(": keep-alive\n\n"), std::string::npos) << w.Body();
}

// Stream places: per address, per signed-in identity over all its tokens, a share for anonymous
// tokens and one for the signed-in beyond each identity's first, so an identity with none open
// always finds one. Each step takes a place (kept) or is refused with the reply's status.
TEST(ApprovalManager, StreamPlacesPerAddressIdentityAndShare) {
  ApprovalManager m;
  m.SetStreamLimits({.perAddress = 3, .perIdentity = 2, .anonymousShare = 2, .signedInShare = 2});
  struct Step {
    std::string address, identity;
    int want;  // 0: a place; else 429 (Busy) or 503 (Unavailable)
  };
  const std::vector<Step> steps = {
      {"10.0.0.1", "", 0},        {"10.0.0.2", "", 0},
      {"10.0.0.3", "", 503},  // the anonymous share is taken
      {"10.0.0.3", "gh\n1", 0},   {"10.0.0.4", "gh\n1", 0},
      {"10.0.0.5", "gh\n1", 429},  // one person, however many tokens and addresses
      {"10.0.0.5", "gh\n2", 0},   {"10.0.0.6", "gh\n2", 0},
      {"10.0.0.7", "gh\n3", 0},                              // its first: not held to the share
      {"10.0.0.8", "gh\n3", 503},                            // its second: the signed-in share is taken
      {"10.0.0.1", "gh\n4", 0},   {"10.0.0.1", "gh\n5", 0},  // the address's third
      {"10.0.0.1", "gh\n6", 429},                            // and no more from there
      {"", "gh\n7", 0},                                      // a local peer is not counted by address
  };
  std::vector<StreamPlace> kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto place = m.TakeStreamPlace(steps[i].address, steps[i].identity);
    if (steps[i].want == 0) {
      ASSERT_TRUE(place) << i << ": " << place.error().Message();
      kept.push_back(std::move(*place));
      continue;
    }
    ASSERT_FALSE(place) << i;
    EXPECT_EQ(place.error().Is(base::ErrorKind::Busy) ? 429 : 503, steps[i].want) << i << place.error().Message();
  }
  // Places given back are taken again.
  kept.clear();
  for (int i = 0; i < 2; ++i) {
    auto again = m.TakeStreamPlace("10.0.0.9", "gh\n1");
    ASSERT_TRUE(again) << i;
    kept.push_back(std::move(*again));
  }
  EXPECT_EQ(m.TakeStreamPlace("10.0.0.9", "gh\n1").error().Message(),
            "too many open approval streams for this identity");
}

}  // namespace
}  // namespace corvd::guard
