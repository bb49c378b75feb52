#include "mcp/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "mcp/inprocess.hpp"
#include "mcp/server.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A transport whose server is the test: it records what the client sends and lets the test
// push messages at the client.
class ScriptedTransport : public ClientTransport {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Message> sent;
    TransportHandlers handlers;
    std::function<void(const Message&)> onSend;
  };
  explicit ScriptedTransport(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Status Start(const base::Context&, TransportHandlers h) override {
    std::lock_guard lk(s_->mu);
    s_->handlers = std::move(h);
    return base::Ok();
  }
  base::Status Send(const base::Context&, const Message& m) override {
    std::function<void(const Message&)> hook;
    {
      std::lock_guard lk(s_->mu);
      s_->sent.push_back(m);
      hook = s_->onSend;
    }
    s_->cv.notify_all();
    if (hook) hook(m);
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::shared_ptr<Shared> s_;
};

// Waits until the client has sent n messages.
std::vector<Message> WaitSent(ScriptedTransport::Shared& s, std::size_t n) {
  std::unique_lock lk(s.mu);
  s.cv.wait_for(lk, 5s, [&] { return s.sent.size() >= n; });
  return s.sent;
}

TEST(Client, AnswersServerRequestsSoNoServerWaits) {
  auto shared = std::make_shared<ScriptedTransport::Shared>();
  Client c(std::make_unique<ScriptedTransport>(shared));
  ASSERT_TRUE(c.Start(base::Context::Background()));
  shared->handlers.onMessage(Request{RequestId(5), "ping", std::nullopt});
  shared->handlers.onMessage(Request{RequestId("s1"), "sampling/createMessage", json::object()});
  auto sent = WaitSent(*shared, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(EncodeMessage(sent[0]), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  const auto& err = std::get<ErrorResponse>(sent[1]);
  EXPECT_EQ(err.id.ToString(), "\"s1\"");
  EXPECT_EQ(err.error.code, kMethodNotFound);
}

TEST(Client, RefusesAServerOfAnotherProtocolVersion) {
  auto shared = std::make_shared<ScriptedTransport::Shared>();
  shared->onSend = [&](const Message& m) {
    if (auto* r = std::get_if<Request>(&m)) {
      json::object res{
          {"protocolVersion", "2023-01-01"}, {"capabilities", json::object()}, {"serverInfo", json::object()}};
      shared->handlers.onMessage(Response{r->id, res});
    }
  };
  Client c(std::make_unique<ScriptedTransport>(shared));
  auto init = c.Initialize(base::Context::Background(), {"t", "1"});
  ASSERT_FALSE(init);
  EXPECT_NE(init.error().Message().find("unsupported protocol version"), std::string::npos);
  // No notifications/initialized follows a refused handshake.
  for (const auto& m : shared->sent) EXPECT_FALSE(IsNotification(m));
}

TEST(Client, ARepliesWithTheWrongIdTypeDoNotAnswerTheCall) {
  auto shared = std::make_shared<ScriptedTransport::Shared>();
  shared->onSend = [&](const Message& m) {
    if (auto* r = std::get_if<Request>(&m)) {
      // The string form of the id is another id: the call keeps waiting.
      shared->handlers.onMessage(Response{RequestId(r->id.ToString()), json::object()});
    }
  };
  Client c(std::make_unique<ScriptedTransport>(shared));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto r = c.Ping(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::DeadlineExceeded);
  // The client told the server it stopped waiting.
  auto sent = WaitSent(*shared, 2);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::get<Notification>(sent[1]).method, kMethodCancelled);
}

TEST(Client, TransportLossFailsEveryWaitingCall) {
  auto shared = std::make_shared<ScriptedTransport::Shared>();
  Client c(std::make_unique<ScriptedTransport>(shared));
  ASSERT_TRUE(c.Start(base::Context::Background()));
  std::vector<std::thread> callers;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (!c.Ping(base::Context::Background())) ++failed;
    });
  }
  WaitSent(*shared, 4);
  shared->handlers.onClose(base::Error("child exited"));
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 4);
  auto after = c.Ping(base::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().Message().find("child exited"), std::string::npos);
}

class InProcess : public ::testing::Test {
 protected:
  InProcess() : server({"inproc", "1.0"}, {.toolsPageSize = 3}) {
    for (int i = 0; i < 7; ++i) {
      server.AddTool(NewTool("t" + std::to_string(i), "tool"),
                     [](const base::Context&, const CallToolRequest& r) -> base::Result<CallToolResult> {
                       return CallToolResult::Text(std::string(r.Name()));
                     });
    }
    server.AddTool(
        NewTool("slow_echo", "echo after a while"),
        [this](const base::Context& ctx, const CallToolRequest& r) -> base::Result<CallToolResult> {
          server.SendNotificationToClient(ctx, kMethodProgress, json::object{{"progress", 1}, {"progressToken", "p"}});
          ctx.WaitFor(20ms);
          return CallToolResult::Text(std::string(r.StringArg("message")));
        });
    server.AddTool(NewTool("block", "waits for cancellation"),
                   [this](const base::Context& ctx, const CallToolRequest&) -> base::Result<CallToolResult> {
                     ++blocked;
                     ctx.WaitFor(10s);
                     if (ctx.Done()) ++cancelled;
                     return base::Fail("cancelled");
                   });
  }
  Server server;
  std::atomic<int> blocked{0}, cancelled{0};
  base::Context bg = base::Context::Background();
};

TEST_F(InProcess, HandshakeListAndCall) {
  Client c(std::make_unique<InProcessTransport>(server, "sess-1"));
  auto init = c.Initialize(bg, {"corvd-test", "0.1"});
  ASSERT_TRUE(init) << init.error().Message();
  EXPECT_EQ(init->ProtocolVersion(), kLatestProtocolVersion);
  EXPECT_EQ(init->ServerInfo().name, "inproc");
  auto session = server.FindSession("sess-1");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->Initialized());

  auto tools = c.ListAllTools(bg);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 9u);  // three pages of three
  EXPECT_EQ((*tools)[0].Name(), "t0");
  EXPECT_EQ((*tools)[8].Name(), "block");

  auto r = c.CallTool(bg, CallToolRequest::Make("t4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Texts(), std::vector<std::string>{"t4"});
  auto missing = c.CallTool(bg, CallToolRequest::Make("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tool 'nope' not found");
  EXPECT_EQ(missing.error().Kind(), base::ErrorKind::InvalidArgument);

  ASSERT_TRUE(c.Close());
  EXPECT_EQ(server.FindSession("sess-1"), nullptr);
}

TEST_F(InProcess, ConcurrentCallsMatchTheirReplies) {
  Client c(std::make_unique<InProcessTransport>(server));
  ASSERT_TRUE(c.Initialize(bg, {"t", "1"}));
  std::atomic<int> progress{0};
  c.OnNotification([&](const Notification& n) {
    if (n.method == kMethodProgress) ++progress;
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = c.CallTool(bg, CallToolRequest::Make("slow_echo", {{"message", "m" + std::to_string(i)}}));
      if (r && r->Texts() == std::vector<std::string>{"m" + std::to_string(i)}) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 16);
  EXPECT_EQ(progress, 16);
}

TEST_F(InProcess, ACallsContextBoundsItsWait) {
  Client c(std::make_unique<InProcessTransport>(server));
  ASSERT_TRUE(c.Initialize(bg, {"t", "1"}));
  // The in-process transport serves on the caller's thread, so the handler sees the caller's
  // context end.
  auto [ctx, cancel] = base::WithTimeout(bg, 50ms);
  auto r = c.CallTool(ctx, CallToolRequest::Make("block"));
  ASSERT_FALSE(r);
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(cancelled, 1);
}

TEST_F(InProcess, DuplicateSessionIdIsRefused) {
  Client a(std::make_unique<InProcessTransport>(server, "same"));
  ASSERT_TRUE(a.Initialize(bg, {"a", "1"}));
  Client b(std::make_unique<InProcessTransport>(server, "same"));
  auto r = b.Initialize(bg, {"b", "1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::AlreadyExists);
}

TEST_F(InProcess, NotificationsOutsideARequestReachTheHook) {
  Client c(std::make_unique<InProcessTransport>(server, "hooked"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  c.OnNotification([&](const Notification& n) {
    std::lock_guard lk(mu);
    seen.push_back(n.method);
    cv.notify_all();
  });
  ASSERT_TRUE(c.Initialize(bg, {"t", "1"}));
  EXPECT_EQ(server.SendNotificationToAll(kMethodToolsListChanged), 1u);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0], kMethodToolsListChanged);
}

}  // namespace
}  // namespace corvd::mcp
