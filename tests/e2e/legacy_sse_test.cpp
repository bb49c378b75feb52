// Legacy SSE in the real daemon: a call cancelled while it waits behind the session's running
// calls leaves the queue and never reaches the upstream; a stream the gateway will not serve
// tells the official SDK client why.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "daemon.hpp"
#include "home_store.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/sse_client.hpp"
#include "peers.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::StopOnExit;
using corvd::testing::TempHome;
using mcp::testing::Child;

namespace {

namespace json = boost::json;

// What the upstream wrote down, one JSON object a line.
std::vector<json::value> Notes(const std::string& log) {
  std::vector<json::value> out;
  std::ifstream f(log);
  for (std::string line; std::getline(f, line);)
    if (auto v = base::json::Parse(line)) out.push_back(*v);
  return out;
}

std::size_t Count(const std::vector<json::value>& notes, std::string_view key, std::string_view value = {}) {
  std::size_t n = 0;
  for (const auto& v : notes) {
    const auto* m = v.as_object().if_contains(key);
    if (m && (value.empty() || (m->is_string() && m->as_string() == value))) ++n;
  }
  return n;
}

// One legacy SSE session: the messages that came back, by id.
class Session {
 public:
  explicit Session(const std::string& url) {
    auto t = mcp::SSEClientTransport::Create({.url = url});
    EXPECT_TRUE(t);
    if (t) transport_ = std::move(*t);
  }
  ~Session() {
    if (transport_) (void)transport_->Close();
  }
  bool Start() {
    return transport_ && transport_->Start(base::Context::Background(), {.onMessage = [this](mcp::Message m) {
                                             auto v = base::json::Parse(mcp::EncodeMessage(m));
                                             if (!v || !v->is_object() || !v->as_object().contains("id")) return;
                                             std::lock_guard lk(mu_);
                                             answers_[base::json::Marshal(v->at("id"))] = *v;
                                             cv_.notify_all();
                                           }});
  }
  void Send(const std::string& text) {
    auto m = mcp::DecodeMessage(text);
    ASSERT_TRUE(m) << text;
    auto st = transport_->Send(base::Context::Background(), *m);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // The answer to id, waiting up to limit for it.
  std::optional<json::value> Answer(int id, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    const std::string key = std::to_string(id);
    cv_.wait_for(lk, limit, [&] { return answers_.contains(key); });
    auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unique_ptr<mcp::SSEClientTransport> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json::value> answers_;
};

std::string CallOf(int id, const std::string& tool, int n) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{"n":)" + std::to_string(n) + "}}}";
}

std::string CancelOf(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
         R"(,"reason":"the test changed its mind"}})";
}

class LegacySSE : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) FAIL() << why;
  }
  TempHome home_;
};

TEST_F(LegacySSE, ACallCancelledWhileQueuedNeverReachesTheUpstream) {
  const std::string log = home_.Path() + "/upstream-calls.jsonl";
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    corvd::testing::InsertNodeServer(
        *store, "rec", {mcp::testing::SourceDir() + "/tests/fixtures/gateway/recording_server.mjs", log}, "direct");
  }
  Daemon d(home_.Path());
  StopOnExit stop{d};
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/rec ", 60s)) << d.Stderr();

  Session s("http://127.0.0.1:" + std::to_string(port) + "/sse/rec/sse");
  ASSERT_TRUE(s.Start());
  s.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  ASSERT_TRUE(s.Answer(0, 30s)) << d.Stderr();
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // Eight calls take the session's eight places and wait upstream.
  for (int id = 1; id <= 8; ++id) s.Send(CallOf(id, "hold", id));
  ASSERT_TRUE(corvd::testing::Eventually([&] { return Count(Notes(log), "call", "hold") == 8; }, 30s)) << d.Stderr();
  // The ninth waits behind them, and is cancelled there.
  s.Send(CallOf(9, "mark", 9));
  s.Send(CancelOf(9));
  // The eight end; the queue goes on past where the ninth stood.
  for (int id = 1; id <= 8; ++id) s.Send(CancelOf(id));
  ASSERT_TRUE(corvd::testing::Eventually([&] { return Count(Notes(log), "cancelled") == 8; }, 30s)) << d.Stderr();
  s.Send(CallOf(10, "mark", 10));
  auto after = s.Answer(10, 30s);
  ASSERT_TRUE(after) << d.Stderr();
  EXPECT_EQ(base::json::Marshal(after->at("result").at("content").at(0).at("text")), "\"mark 10\"");

  // The upstream saw the eight and the tenth, never the ninth, and nothing answers it.
  const auto notes = Notes(log);
  EXPECT_EQ(Count(notes, "call", "mark"), 1u);
  for (const auto& v : notes) EXPECT_NE(base::json::Marshal(v), R"({"call":"mark","arguments":{"n":9}})");
  EXPECT_FALSE(s.Answer(9, 500ms));
}

// The official SDK reads nothing of a refused event stream but its status: the gateway opens the
// stream all the same, and the reason answers its first post.
TEST_F(LegacySSE, TheSdkIsToldWhyAStreamIsNotServed) {
  const std::string marker = home_.Path() + "/set-up-once";
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    // Never starts.
    corvd::testing::InsertStdioServer(*store, "broken", "sh",
                                      {"-c", "echo 'Error: BROKEN_API_TOKEN is not set' >&2; exit 1"}, {}, "direct");
    // Starts for its set-up, then refuses every session's own start.
    corvd::testing::InsertStdioServer(
        *store, "flaky", "sh",
        {"-c", "if [ -e \"$1\" ]; then echo 'Error: quota exhausted' >&2; exit 3; fi; touch \"$1\"; exec \"$2\" stdio",
         "sh", marker, mcp::testing::FixtureServer()},
        {}, "direct");
  }
  Daemon d(home_.Path());
  StopOnExit stop{d};
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/flaky ", 60s)) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: skip \"broken\" (broken): ", 60s)) << d.Stderr();

  const struct {
    std::string id, why;
  } cases[] = {
      {"broken", "server \\\"broken\\\" did not start: connect upstream: "},
      {"flaky", "connect upstream \\\\\\\"flaky\\\\\\\": "},
  };
  for (const auto& c : cases) {
    auto child = Child::Start({"node", mcp::testing::SdkClientScript(), "sse",
                               "http://127.0.0.1:" + std::to_string(port) + "/sse/" + c.id + "/sse", "basic"});
    ASSERT_TRUE(child);
    auto got = (*child)->NextJson(60s);
    ASSERT_TRUE(got.is_object()) << c.id << ": " << (*child)->Stderr();
    const std::string text = base::json::Marshal(got);
    EXPECT_NE(text.find(c.why), std::string::npos) << c.id << ": " << text;
    EXPECT_EQ(text.find("Non-200"), std::string::npos) << c.id << ": " << text;
  }
}

}  // namespace
