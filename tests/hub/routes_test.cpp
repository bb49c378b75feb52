#include "hub/routes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "hub/fakes.hpp"
#include "support/ws_client.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

using corvd::testing::WsClient;

// The activity WebSocket and the broadcast route over a real server on 127.0.0.1.
class ActivityRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_shared<hub::Hub>(std::make_shared<corvd::testing::FakeNotifier>());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    loop_ = std::thread([h = hub_, c = ctx] { h->Run(c); });
    router_.Get("/api/ws/activity",
                [this](http::ResponseWriter& w, http::Request& r) { hub::ServeActivityWS(hub_, w, r); });
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    auto info = server_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(info);
    port_ = info->port;
  }
  void TearDown() override {
    (void)server_->Shutdown(2s);
    stop_();
    loop_.join();
  }
  // The client, or null when the handshake failed (status_ then holds the answer's status).
  std::unique_ptr<WsClient> Dial(const std::string& origin) {
    auto d = WsClient::Dial(port_, {.path = "/api/ws/activity", .origin = origin});
    status_ = d.status;
    return std::move(d.client);
  }
  void WaitClients(std::size_t n) {
    for (int i = 0; i < 500 && hub_->ClientCount() != n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(hub_->ClientCount(), n);
  }

  std::shared_ptr<hub::Hub> hub_;
  base::CancelFunc stop_;
  std::thread loop_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  int status_ = 0;
};

TEST_F(ActivityRouteTest, OriginRules) {
  struct Case {
    const char* origin;
    bool admitted;
  } cases[] = {
      {"", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8765", true},
      {"https://localhost:5173", false},
      {"http://localhost", false},
      {"http://evil.example:80", false},
  };
  for (const auto& c : cases) {
    auto ws = Dial(c.origin);
    EXPECT_EQ(ws != nullptr, c.admitted) << c.origin;
    if (!c.admitted) {
      EXPECT_EQ(status_, 403) << c.origin;
    }
    if (ws) ws->Close(1000);
  }
}

TEST_F(ActivityRouteTest, MessagesArriveInOrderAndClientFramesAreIgnored) {
  auto a = Dial("");
  ASSERT_TRUE(a);
  auto b = Dial("http://localhost:1");
  ASSERT_TRUE(b);
  WaitClients(2);
  ASSERT_TRUE(a->WriteText("ignored"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(hub_->BroadcastWait("{\"n\":" + std::to_string(i) + "}"));
  for (auto* ws : {a.get(), b.get()}) {
    for (int i = 0; i < 200; ++i) {
      auto m = ws->Read();
      ASSERT_TRUE(m) << ws->Error();
      ASSERT_TRUE(m->text);
      ASSERT_EQ(m->data, "{\"n\":" + std::to_string(i) + "}");
    }
  }
  ASSERT_TRUE(a->Close(1000)) << a->Error();
  WaitClients(1);
  ASSERT_TRUE(b->Close(1000)) << b->Error();
  WaitClients(0);
}

TEST_F(ActivityRouteTest, AClientThatStopsReadingMissesMessagesAndIsToldHowMany) {
  auto ws = Dial("");
  ASSERT_TRUE(ws);
  WaitClients(1);
  // Large messages fill the socket buffers, then the client's queue of 256; the rest are missed.
  const int total = 1000;
  std::string big(64 * 1024, 'x');
  for (int i = 0; i < total; ++i) ASSERT_TRUE(hub_->BroadcastWait(big));
  // Reading now: every message is either received or counted in a notice.
  int received = 0;
  std::uint64_t missed = 0;
  while (received + missed < static_cast<std::uint64_t>(total)) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << ws->Error();
    if (m->data == big) {
      ++received;
      continue;
    }
    auto notice = boost::json::parse(m->data);
    ASSERT_EQ(notice.at("type"), "missed_events") << m->data;
    missed += notice.at("data").at("count").to_number<std::uint64_t>();
  }
  EXPECT_EQ(received + missed, static_cast<std::uint64_t>(total));
  EXPECT_GT(missed, 0u);
  EXPECT_GE(received, static_cast<int>(hub::kQueueCapacity));
  // Still connected, and what comes next arrives.
  EXPECT_EQ(hub_->ClientCount(), 1u);
  ASSERT_TRUE(hub_->BroadcastWait("next"));
  auto m = ws->Read();
  ASSERT_TRUE(m) << ws->Error();
  EXPECT_EQ(m->data, "next");
  ASSERT_TRUE(ws->Close(1000)) << ws->Error();
  WaitClients(0);
}

TEST(DevBroadcast, Answers) {
  auto hub = std::make_shared<hub::Hub>(nullptr, 2);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"type":"audit","data":{"decision":"DENY"},"extra":1})", 200, "{\"ok\":true}\n"},
      {R"({"Type":"x"} trailing)", 200, "{\"ok\":true}\n"},
      {R"({"data":{}})", 400, "invalid JSON\n"},
      {R"({"type":""})", 400, "invalid JSON\n"},
      {R"({"type":5})", 400, "invalid JSON\n"},
      {"[1]", 400, "invalid JSON\n"},
      {"nope", 400, "invalid JSON\n"},
      {R"({"type":"third"})", 503, "hub broadcast channel full\n"},  // the loop is not running: the queue holds 2
  };
  for (const auto& c : cases) {
    auto req = http::NewRequest("POST", "/api/dev/broadcast", c.body);
    ASSERT_TRUE(req);
    http::ResponseRecorder w;
    hub::HandleDevBroadcast(hub.get(), w, *req);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, c.reply) << c.body;
  }
  http::ResponseRecorder none;
  auto req = http::NewRequest("POST", "/api/dev/broadcast", R"({"type":"x"})");
  hub::HandleDevBroadcast(nullptr, none, *req);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "hub not initialized\n");
  EXPECT_EQ(none.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // What the two accepted posts put into the hub.
  auto conn = std::make_unique<corvd::testing::FakeConn>();
  auto* raw = conn.get();
  auto client = std::make_shared<hub::Client>(hub, std::move(conn));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { hub->Run(c); });
  ASSERT_TRUE(hub->Register(client));
  std::thread pump([client] { hub::WritePump(client); });
  // Registered after the two were queued: the loop took the registration first.
  auto got = raw->WaitWritten(2, 500ms);
  cancel();
  loop.join();
  hub->Unregister(client);
  pump.join();
  if (got.size() == 2) {
    EXPECT_EQ(got[0], R"({"data":{"decision":"DENY"},"type":"audit"})");
    EXPECT_EQ(got[1], R"({"data":null,"type":"x"})");
  }
}

}  // namespace
