#include "intercept/engine.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "intercept/texts.hpp"
#include "support/store.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using intercept::InterceptionEngine;
using intercept::PendingApproval;

namespace {

PendingApproval Approval(std::string ref, std::chrono::nanoseconds lifetime = 60s) {
  PendingApproval a;
  a.Ref = std::move(ref);
  a.ServerID = "srv";
  a.ToolName = "write_file";
  a.Arguments = R"({"path":"/tmp/x"})";
  a.RulesetID = "r1";
  a.ClientID = "claude";
  a.CreatedAt = std::chrono::system_clock::now();
  a.ExpiresAt = a.CreatedAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
  return a;
}

// Waits until the engine holds n calls.
void WaitHeld(const InterceptionEngine& e, std::size_t n) {
  for (int i = 0; i < 500 && e.ListPending().size() != n; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(e.ListPending().size(), n);
}

class InterceptTest : public corvd::testing::StoreTest {
 protected:
  std::string Status(const std::string& ref) { return Text("SELECT status FROM pending_approvals WHERE ref = ?", ref); }
  int64_t Rows() { return Int("SELECT COUNT(*) FROM pending_approvals"); }
};

TEST_F(InterceptTest, ApproveReachesTheHeldCallAndTheRow) {
  InterceptionEngine e(&db_->Write(), 300s);
  auto held =
      std::async(std::launch::async, [&] { return e.Park(base::Context::Background(), Approval("CORVD-AB12")); });
  WaitHeld(e, 1);
  // A call that can be decided already has its row, so an immediate decision is recorded.
  EXPECT_EQ(Status("CORVD-AB12"), "pending");
  EXPECT_EQ(Text("SELECT arguments FROM pending_approvals WHERE ref = 'CORVD-AB12'"), R"({"path":"/tmp/x"})");
  EXPECT_EQ(Text("SELECT event_type FROM pending_approvals WHERE ref = 'CORVD-AB12'"), "outbound_call");

  EXPECT_TRUE(e.Decide("CORVD-AB12", "approve", "ui_modal"));
  auto d = held.get();
  EXPECT_EQ(d.Kind, "approve");
  EXPECT_EQ(d.ApprovalMethod, "ui_modal");
  EXPECT_EQ(Status("CORVD-AB12"), "approve");
  EXPECT_TRUE(e.ListPending().empty());
  // Once the call has returned its reference is unknown.
  EXPECT_FALSE(e.Decide("CORVD-AB12", "deny", "ui_modal"));
}

TEST_F(InterceptTest, ADecisionMadeAsTheCallIsAnnouncedReachesIt) {
  InterceptionEngine e(&db_->Write(), 300s);
  std::string listedAtAnnounce;
  auto d = e.Park(base::Context::Background(), Approval("CORVD-NOW1"), [&] {
    listedAtAnnounce = e.ListPending().at(0).Ref;
    EXPECT_EQ(Status("CORVD-NOW1"), "pending");
    EXPECT_TRUE(e.Decide("CORVD-NOW1", "deny", "ui_modal"));
  });
  EXPECT_EQ(listedAtAnnounce, "CORVD-NOW1");
  EXPECT_EQ(d.Kind, "deny");
  EXPECT_EQ(Status("CORVD-NOW1"), "deny");
}

TEST_F(InterceptTest, UnknownReferenceWritesNothing) {
  InterceptionEngine e(&db_->Write(), 300s);
  EXPECT_FALSE(e.Decide("CORVD-ZZZZ", "approve", "ui_modal"));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(InterceptTest, TheFirstOfTwoDecisionsWins) {
  InterceptionEngine e(&db_->Write(), 300s);
  // Both decisions arrive while the call is held but before it wakes up to take one.
  auto a = Approval("CORVD-TWO1");
  auto held = std::async(std::launch::async, [&] { return e.Park(base::Context::Background(), a); });
  WaitHeld(e, 1);
  EXPECT_TRUE(e.Decide("CORVD-TWO1", "deny", "programmatic_override"));
  bool second = e.Decide("CORVD-TWO1", "approve", "ui_modal");
  auto d = held.get();
  EXPECT_EQ(d.Kind, "deny");
  EXPECT_EQ(d.ApprovalMethod, "programmatic_override");
  EXPECT_EQ(Status("CORVD-TWO1"), "deny");
  (void)second;  // true when it came before the call returned, false after: either way it changed nothing
}

TEST_F(InterceptTest, DepartedClientIsDeniedAndTheRowStaysPending) {
  InterceptionEngine e(&db_->Write(), 300s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto held = std::async(std::launch::async, [&, c = ctx] { return e.Park(c, Approval("CORVD-GONE")); });
  WaitHeld(e, 1);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto d = held.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(d.Kind, "deny");
  EXPECT_EQ(d.ApprovalMethod, "");
  EXPECT_EQ(Status("CORVD-GONE"), "pending");
  EXPECT_TRUE(e.ListPending().empty());
}

TEST_F(InterceptTest, PastExpiryTimesOutAtOnce) {
  InterceptionEngine e(&db_->Write(), 300s);
  auto a = Approval("CORVD-LATE", -1s);
  auto t0 = std::chrono::steady_clock::now();
  auto d = e.Park(base::Context::Background(), a);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(d.Kind, "timeout");
  EXPECT_EQ(d.ApprovalMethod, "");
  EXPECT_EQ(Status("CORVD-LATE"), "timeout");
  EXPECT_EQ(intercept::DenialMessage(d.Kind, a.Ref), "Authorization timeout \u2014 request declined (CORVD-LATE)");
}

TEST_F(InterceptTest, ShortExpiryTimesOut) {
  InterceptionEngine e(&db_->Write(), 300s);
  auto d = e.Park(base::Context::Background(), Approval("CORVD-SHRT", 150ms));
  EXPECT_EQ(d.Kind, "timeout");
  EXPECT_EQ(Status("CORVD-SHRT"), "timeout");
}

TEST_F(InterceptTest, ScannerDetectionsAreRecordedAsSuch) {
  InterceptionEngine e(&db_->Write(), 300s);
  auto a = Approval("CORVD-SCAN", -1s);
  a.EventType = "scanner_detection";
  a.Arguments.clear();
  (void)e.Park(base::Context::Background(), a);
  EXPECT_EQ(Text("SELECT event_type FROM pending_approvals WHERE ref = 'CORVD-SCAN'"), "scanner_detection");
  EXPECT_EQ(Text("SELECT client_id FROM pending_approvals WHERE ref = 'CORVD-SCAN'"), "");
  EXPECT_EQ(Int("SELECT arguments IS NULL FROM pending_approvals WHERE ref = 'CORVD-SCAN'"), 1);
}

TEST(Intercept, WithoutAStoreHoldingAndDecidingWork) {
  InterceptionEngine e(nullptr, 300s);
  auto held =
      std::async(std::launch::async, [&] { return e.Park(base::Context::Background(), Approval("CORVD-MEM1")); });
  WaitHeld(e, 1);
  EXPECT_TRUE(e.Decide("CORVD-MEM1", "always-allow", "ui_modal"));
  EXPECT_EQ(held.get().Kind, "always-allow");
}

TEST(Intercept, ReferencesAreDrawnAgainWhenHeld) {
  InterceptionEngine e(nullptr, 300s);
  std::vector<std::string> draws = {"CORVD-AAAA", "CORVD-AAAA", "CORVD-AAAA", "CORVD-BBBB"};
  std::size_t next = 0;
  e.SetRefSource([&] { return draws[std::min(next++, draws.size() - 1)]; });
  EXPECT_EQ(e.NextRef(), "CORVD-AAAA");  // nothing held yet
  auto held =
      std::async(std::launch::async, [&] { return e.Park(base::Context::Background(), Approval("CORVD-AAAA")); });
  WaitHeld(e, 1);
  EXPECT_EQ(e.NextRef(), "CORVD-BBBB");
  EXPECT_TRUE(e.Decide("CORVD-AAAA", "approve", "ui_modal"));
  held.get();
}

TEST(Intercept, GeneratedReferences) {
  for (int i = 0; i < 2000; ++i) {
    auto ref = intercept::GenerateRef();
    ASSERT_EQ(ref.size(), 10u) << ref;
    ASSERT_TRUE(intercept::IsRef(ref)) << ref;
  }
  EXPECT_FALSE(intercept::IsRef("CORVD-abcd"));
  EXPECT_FALSE(intercept::IsRef("CORVD-ABC"));
}

TEST(Intercept, PendingCountAndList) {
  InterceptionEngine e(nullptr, 10s);
  EXPECT_EQ(e.PendingCount(), std::make_pair(0, 0.0));
  auto old = Approval("CORVD-OLD1");
  old.CreatedAt = std::chrono::system_clock::now() - 5s;  // half the time-out ago
  auto young = Approval("CORVD-NEW1");
  auto h1 = std::async(std::launch::async, [&] { return e.Park(base::Context::Background(), old); });
  auto h2 = std::async(std::launch::async, [&] { return e.Park(base::Context::Background(), young); });
  WaitHeld(e, 2);
  auto [count, share] = e.PendingCount();
  EXPECT_EQ(count, 2);
  EXPECT_NEAR(share, 0.5, 0.05);
  e.SetTimeout(1s);  // older than the time-out: capped at 1
  EXPECT_EQ(e.PendingCount().second, 1.0);
  e.SetTimeout(0s);
  EXPECT_EQ(e.PendingCount().second, 0.0);
  EXPECT_EQ(e.Timeout(), 0s);
  e.Decide("CORVD-OLD1", "deny", "ui_modal");
  e.Decide("CORVD-NEW1", "deny", "ui_modal");
  h1.get();
  h2.get();
}

TEST(Intercept, Texts) {
  EXPECT_EQ(intercept::DenialMessage("deny", "CORVD-AB12"), "Request denied by user (CORVD-AB12)");
  EXPECT_EQ(intercept::DenialMessage("approve", "CORVD-AB12"), "Request denied by user (CORVD-AB12)");
  EXPECT_EQ(intercept::DenialMessage("timeout", "CORVD-AB12"),
            "Authorization timeout \u2014 request declined (CORVD-AB12)");

  EXPECT_EQ(intercept::PrependApprovalPrefix(nullptr, "CORVD-AB12"), nullptr);
  auto result = mcp::CallToolResult::Text("one");
  result.MutableContent().push_back(boost::json::object{{"type", "text"}, {"text", "two"}});
  auto* same = intercept::PrependApprovalPrefix(&result, "CORVD-AB12");
  EXPECT_EQ(same, &result);
  EXPECT_EQ(result.Texts(), (std::vector<std::string>{"[Approved by user \u2014 CORVD-AB12]", "one", "two"}));
}

TEST(Intercept, ApprovalJson) {
  PendingApproval a;
  a.Ref = "CORVD-AB12";
  a.ServerID = "srv";
  a.ToolName = "t";
  a.CreatedAt = base::TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(250);
  a.ExpiresAt = a.CreatedAt + 300s;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(base::json::Marshal(intercept::ToJson(a)),
            R"({"ref":"CORVD-AB12","server_id":"srv","tool_name":"t","arguments":"","ruleset_id":"","client_id":"",)"
            R"("created_at":"2023-11-14T22:13:20.25Z","expires_at":"2023-11-14T22:18:20.25Z"})");
  a.EventType = "outbound_call";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  EXPECT_EQ(base::json::Marshal(intercept::ToJson(a)),
            R"({"ref":"CORVD-AB12","server_id":"srv","tool_name":"t","arguments":"","ruleset_id":"","client_id":"",)"
            R"("created_at":"2023-11-15T03:43:20.25+05:30","expires_at":"2023-11-15T03:48:20.25+05:30",)"
            R"("event_type":"outbound_call"})");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Intercept, TimeoutSetting) {
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {{"45", 45}, {"0", 300}, {"-5", 300}, {"abc", 300}, {"", 300}, {"4.5", 300}, {"3600", 3600}, {"+60", 60}};
  for (const auto& c : cases) EXPECT_EQ(intercept::ParseApprovalTimeout(c.text).count(), c.seconds) << c.text;
}

class SweepTest : public InterceptTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    InterceptTest::SetUp();
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    InterceptTest::TearDown();
  }
};

TEST_P(SweepTest, ExpiredRowsTimeOutAndBadExpiriesAreLogged) {
  auto now = std::chrono::system_clock::now();
  auto q = W<db::ApprovalQueries>();
  ASSERT_TRUE(
      q.UpsertPendingApproval(ctx_, "CORVD-OLD1", "s", "t", {}, "", "", base::FormatRFC3339Nano(now - 1s, false)));
  ASSERT_TRUE(
      q.UpsertPendingApproval(ctx_, "CORVD-NEW1", "s", "t", {}, "", "", base::FormatRFC3339Nano(now + 60s, false)));
  ASSERT_TRUE(q.UpsertPendingApproval(ctx_, "CORVD-BAD1", "s", "t", {}, "", "", "not a time"));

  InterceptionEngine e(&db_->Write(), 300s);
  ::testing::internal::CaptureStderr();
  e.SweepStaleOnStartup(ctx_, db_->Write());
  std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Status("CORVD-OLD1"), "timeout");
  EXPECT_EQ(Status("CORVD-NEW1"), "pending");
  EXPECT_EQ(Status("CORVD-BAD1"), "pending");
  EXPECT_NE(log.find("intercept: sweep stale: parse expiry for ref CORVD-BAD1: "), std::string::npos) << log;
}

TEST_P(SweepTest, ExpiryWrittenByParkIsReadBackBySweep) {
  InterceptionEngine e(&db_->Write(), 300s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto a = Approval("CORVD-EXP1", 400ms);
  auto held = std::async(std::launch::async, [&, c = ctx] { return e.Park(c, a); });
  WaitHeld(e, 1);
  cancel();  // the caller leaves: the row stays pending with its expiry
  EXPECT_EQ(held.get().Kind, "deny");
  EXPECT_EQ(Text("SELECT expires_at FROM pending_approvals WHERE ref = 'CORVD-EXP1'"),
            base::FormatRFC3339Nano(a.ExpiresAt, false));
  e.SweepStaleOnStartup(ctx_, db_->Write());
  EXPECT_EQ(Status("CORVD-EXP1"), "pending");  // not expired yet
  std::this_thread::sleep_for(500ms);
  e.SweepStaleOnStartup(ctx_, db_->Write());
  EXPECT_EQ(Status("CORVD-EXP1"), "timeout");
}

INSTANTIATE_TEST_SUITE_P(Zones, SweepTest, ::testing::Values("UTC", "Asia/Kolkata"));

}  // namespace
