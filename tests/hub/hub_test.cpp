#include "hub/hub.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "audit/entry.hpp"
#include "hub/audit_forwarder.hpp"
#include "hub/fakes.hpp"
#include "hub/send_queue.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::FakeConn;
using corvd::testing::FakeNotifier;

namespace {

// A hub whose loop runs on a thread of its own until the fixture ends.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier_ = std::make_shared<FakeNotifier>();
    hub_ = std::make_shared<hub::Hub>(notifier_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    stop_ = cancel;
    loop_ = std::thread([h = hub_, c = ctx_] { h->Run(c); });
  }
  void TearDown() override {
    Stop();
    for (auto& t : pumps_) t.join();
  }
  void Stop() {
    stop_();
    if (loop_.joinable()) loop_.join();
  }
  // A registered client with its write task running.
  std::pair<std::shared_ptr<hub::Client>, FakeConn*> Connect() {
    auto conn = std::make_unique<FakeConn>();
    auto* raw = conn.get();
    auto client = std::make_shared<hub::Client>(hub_, std::move(conn));
    EXPECT_TRUE(hub_->Register(client));
    pumps_.emplace_back([client] { hub::WritePump(client); });
    return {client, raw};
  }
  void WaitClients(std::size_t n) {
    for (int i = 0; i < 500 && hub_->ClientCount() != n; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(hub_->ClientCount(), n);
  }

  std::shared_ptr<FakeNotifier> notifier_;
  std::shared_ptr<hub::Hub> hub_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::thread loop_;
  std::vector<std::thread> pumps_;
};

TEST_F(HubTest, ClientsReceiveBroadcastsInOrder) {
  auto [a, connA] = Connect();
  auto [b, connB] = Connect();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(hub_->BroadcastWait("{\"n\":" + std::to_string(i) + "}"));
    // Rounds both keep up with: a client 256 messages behind would miss messages.
    if (i % 100 == 99) {
      connA->WaitWritten(i + 1);
      connB->WaitWritten(i + 1);
    }
  }
  for (auto* conn : {connA, connB}) {
    auto got = conn->WaitWritten(500);
    ASSERT_EQ(got.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(got[i], "{\"n\":" + std::to_string(i) + "}");
  }
  a->conn->Close();
  b->conn->Close();
  hub_->Unregister(a);
  hub_->Unregister(b);
  WaitClients(0);
}

TEST_F(HubTest, AClientThatNeverReadsMissesMessagesAloneAndIsToldHowMany) {
  auto [fast, fastConn] = Connect();
  auto [slow, slowConn] = Connect();
  slowConn->HoldWrites(true);
  const int total = 1000;
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(hub_->BroadcastWait(std::to_string(i)));
    // The slow client's writer holds the first message before its queue fills up behind it.
    if (i == 0) {
      ASSERT_TRUE(slowConn->WaitWriteStarted());
    }
    if (i % 100 == 99) {
      ASSERT_EQ(fastConn->WaitWritten(i + 1).size(), static_cast<std::size_t>(i + 1));
    }
  }
  auto all = fastConn->WaitWritten(total);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(all[i], std::to_string(i));
  // Nobody is dropped: the slow client keeps its place and counts what it missed.
  WaitClients(2);
  EXPECT_FALSE(slow->send.Closed());
  const std::size_t missed = total - 1 - hub::kQueueCapacity;  // one being written, a full queue
  for (int i = 0; i < 500 && slow->send.Missed() < missed; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(slow->send.Missed(), missed);

  // Released, it gets what its queue held, then the notice in the place of the gap, then what
  // comes next.
  slowConn->HoldWrites(false);
  const std::size_t held = hub::kQueueCapacity + 1;
  auto got = slowConn->WaitWritten(held + 1);
  ASSERT_EQ(got.size(), held + 1);
  for (std::size_t i = 0; i < held; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got[held], hub::MissedEventsNotice(missed));
  EXPECT_EQ(got[held], R"({"data":{"count":)" + std::to_string(missed) + R"(,"message":"missed )" +
                           std::to_string(missed) + R"( events"},"type":"missed_events"})");
  ASSERT_TRUE(hub_->BroadcastWait("next"));
  got = slowConn->WaitWritten(held + 2);
  ASSERT_EQ(got.size(), held + 2);
  EXPECT_EQ(got.back(), "next");
  EXPECT_EQ(fastConn->WaitWritten(total + 1).back(), "next");
  EXPECT_EQ(fast->send.Missed(), 0u);

  slow->conn->Close();
  hub_->Unregister(slow);
  EXPECT_TRUE(slow->send.Closed());
  hub_->Unregister(slow);  // a second time changes nothing
  WaitClients(1);
  fast->conn->Close();
  hub_->Unregister(fast);
  WaitClients(0);
}

// A gap in the middle of a stream: the notice stands where the messages were missed.
TEST(SendQueue, TheNoticeStandsInThePlaceOfTheGap) {
  hub::SendQueue q(2);
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_FALSE(q.TryPush("d"));
  EXPECT_EQ(*q.Pop(), "a");
  EXPECT_TRUE(q.TryPush("e"));  // the notice goes first, one place beyond the capacity
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(*q.Pop(), "b");
  EXPECT_EQ(*q.Pop(), hub::MissedEventsNotice(2));
  EXPECT_EQ(*q.Pop(), "e");
  EXPECT_TRUE(q.TryPush("f"));
  EXPECT_EQ(*q.Pop(), "f");
  EXPECT_EQ(q.Missed(), 2u);
  q.Close();
  EXPECT_FALSE(q.TryPush("g"));
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST_F(HubTest, DeniedCallsRaiseOneDesktopNoticeEach) {
  audit::AuditEntry deny;
  deny.ServerID = "github";
  deny.ToolName = "delete_repo";
  deny.Decision = "DENY";
  deny.DenyReason = "disabled by ruleset\nsecond line";
  audit::AuditEntry allow = deny;
  allow.Decision = "ALLOW";
  audit::AuditEntry approve = deny;
  approve.Decision = "APPROVE";
  // No client is connected: the messages are dropped, the notice is raised all the same.
  ASSERT_TRUE(hub_->TryBroadcast(audit::Marshal(allow)));
  ASSERT_TRUE(hub_->TryBroadcast(audit::Marshal(approve)));
  ASSERT_TRUE(hub_->TryBroadcast(hub::encodeHubMsg("audit", boost::json::object{{"decision", "DENY"}})));
  ASSERT_TRUE(hub_->TryBroadcast(R"({"decision":"DENY","server_id":5})"));  // not text: no notice
  ASSERT_TRUE(hub_->TryBroadcast("not json DENY"));
  ASSERT_TRUE(hub_->TryBroadcast(audit::Marshal(deny)));
  auto denies = notifier_->WaitDenies(1);
  std::this_thread::sleep_for(100ms);
  denies = notifier_->WaitDenies(2, 0ms);
  ASSERT_EQ(denies.size(), 1u);
  EXPECT_EQ(denies[0], FakeNotifier::Deny("github", "delete_repo", "disabled by ruleset\nsecond line"));
}

TEST_F(HubTest, FramesFromTheClientAreReadAndIgnored) {
  auto [c, conn] = Connect();
  conn->Send("hello");
  conn->Send("{\"decision\":\"DENY\"}");
  std::thread reader([c = c] { hub::ReadPump(c); });
  for (int i = 0; i < 500 && conn->ReadCount() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(conn->ReadCount(), 2);
  EXPECT_EQ(hub_->ClientCount(), 1u);
  conn->Close();  // the peer goes away: the read side unregisters
  reader.join();
  WaitClients(0);
  EXPECT_TRUE(c->send.Closed());
  EXPECT_TRUE(notifier_->WaitDenies(1, 100ms).empty());  // client frames are not broadcast
}

TEST_F(HubTest, AfterTheLoopEnds) {
  auto [c, conn] = Connect();
  Stop();
  auto late = std::make_shared<hub::Client>(hub_, std::make_unique<FakeConn>());
  EXPECT_FALSE(hub_->Register(late));
  EXPECT_EQ(hub_->ClientCount(), 1u);  // the set stays as it was
  // The producers that wait are released instead of blocking the shutdown.
  for (std::size_t i = 0; i < hub::kQueueCapacity; ++i) (void)hub_->TryBroadcast("x");
  EXPECT_FALSE(hub_->TryBroadcast("x"));
  EXPECT_FALSE(hub_->BroadcastWait("x"));
  // A client leaving now has its queue closed here, so its write task ends.
  hub_->Unregister(c);
  EXPECT_TRUE(c->send.Closed());
  EXPECT_TRUE(conn->WaitClosed());
}

// A client handed over just as the loop ends must not stay behind in the hub: it holds the
// connection, which the server's shutdown would then wait for until its deadline.
TEST(HubStop, AHandOverTheLoopNeverTookKeepsNoClient) {
  for (bool leaving : {false, true}) {
    auto h = std::make_shared<hub::Hub>(nullptr);
    auto client = std::make_shared<hub::Client>(h, std::make_unique<FakeConn>());
    std::weak_ptr<hub::Client> weak = client;
    std::thread handing([h, c = std::move(client), leaving]() mutable {
      if (leaving)
        h->Unregister(std::move(c));
      else
        EXPECT_FALSE(h->Register(std::move(c)));
    });
    std::this_thread::sleep_for(50ms);  // the hand-over waits: no loop runs yet
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    h->Run(ctx);  // ends at once, without taking it
    handing.join();
    EXPECT_TRUE(weak.expired()) << (leaving ? "unregister" : "register");
  }
}

TEST_F(HubTest, AuditForwarderRelaysEntriesAsBareObjects) {
  auto [c, conn] = Connect();
  auto entries = std::make_shared<audit::EntryQueue>(hub::kQueueCapacity);
  auto [fctx, fstop] = base::WithCancel(base::Context::Background());
  std::thread forwarder([&, fc = fctx] { hub::ForwardAudit(fc, *entries, *hub_); });
  audit::AuditEntry e;
  e.Type = "audit";
  e.ID = "id-1";
  e.ServerID = "s";
  e.ToolName = "t";
  e.Decision = "ALLOW";
  ASSERT_TRUE(entries->TryPush(e));
  auto got = conn->WaitWritten(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], audit::Marshal(e));
  EXPECT_EQ(got[0].find("\"data\""), std::string::npos);
  fstop();
  forwarder.join();
  c->conn->Close();
  hub_->Unregister(c);
}

// Entries the forwarder's queue refused while it waited (the request path never waits for it)
// reach each viewer as one notice with their number, not as a silent gap.
TEST_F(HubTest, AuditEntriesTheForwardersQueueRefusedAreAnnouncedAsMissed) {
  auto [c, conn] = Connect();
  auto entries = std::make_shared<audit::EntryQueue>(2);
  std::vector<std::string> kept;
  for (int i = 0; i < 5; ++i) {
    audit::AuditEntry e;
    e.Type = "audit";
    e.ID = "id-" + std::to_string(i);
    e.ToolName = "t";
    e.Decision = "ALLOW";
    if (entries->TryPush(e)) kept.push_back(audit::Marshal(e));
  }
  ASSERT_EQ(kept.size(), 2u);
  auto [fctx, fstop] = base::WithCancel(base::Context::Background());
  std::thread forwarder([&, fc = fctx] { hub::ForwardAudit(fc, *entries, *hub_); });
  auto got = conn->WaitWritten(3);
  fstop();
  forwarder.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], kept[0]);
  EXPECT_EQ(got[1], hub::MissedEventsNotice(3));
  EXPECT_EQ(got[2], kept[1]);
  EXPECT_EQ(entries->TakeRefused(), 0u);
  c->conn->Close();
  hub_->Unregister(c);
}

TEST(HubMessages, Envelope) {
  struct Case {
    const char* type;
    boost::json::value data;
    const char* want;
  } cases[] = {
      {"approval_decision", boost::json::object{{"ref", "CORVD-AB12"}, {"kind", "approve"}},
       R"({"data":{"ref":"CORVD-AB12","kind":"approve"},"type":"approval_decision"})"},
      // The payload's members keep their order; the envelope's are in name order.
      {"stats.tick", boost::json::object{{"b", 1}, {"a", "<x>"}},
       R"({"data":{"b":1,"a":"\u003cx\u003e"},"type":"stats.tick"})"},
      {"x", nullptr, R"({"data":null,"type":"x"})"},
      {"x", "<b>", R"({"data":"\u003cb\u003e","type":"x"})"},
      {"a&b", boost::json::array{1.5, "\u2028"}, R"({"data":[1.5,"\u2028"],"type":"a\u0026b"})"},
      // What has no JSON form is written as null rather than losing the message.
      {"x", std::numeric_limits<double>::quiet_NaN(), R"({"data":null,"type":"x"})"},
  };
  for (const auto& c : cases) {
    auto got = hub::encodeHubMsg(c.type, c.data);
    EXPECT_EQ(got, c.want) << c.type;
    EXPECT_FALSE(got.ends_with('\n'));
  }
}

}  // namespace
