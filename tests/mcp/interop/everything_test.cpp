// Our client against the reference server from npm, over each of its transports.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "mcp/client.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/stdio_client.hpp"
#include "mcp/streamable_client.hpp"
#include "peers.hpp"

namespace corvd::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Child;

// Picks which transport a run of the parameterized suite uses; SetUp and Name both branch on it.
enum class Kind { Stdio, Streamable, SSE };

// Gives the suffix of each generated test name, so the streamable run of the first test reads
// Transports/Everything.ListsAndCallsTools/StreamableHTTP. GoogleTest accepts letters, digits and
// underscores here and needs the names to be distinct. The default case covers SSE and gives every
// path a return.
std::string Name(const ::testing::TestParamInfo<Kind>& p) {
  switch (p.param) {
    case Kind::Stdio:
      return "Stdio";
    case Kind::Streamable:
      return "StreamableHTTP";
    default:
      return "SSE";
  }
}

class Everything : public ::testing::TestWithParam<Kind> {
 protected:
  // Leaves an unconnected transport for Connect. For Stdio the transport gets the node command
  // line itself, so server stays null; the other two kinds start the server as a child first and
  // then point a transport at its URL.
  void SetUp() override {
    if (auto why = testing::PeersMissing(); !why.empty()) FAIL() << why;
    if (GetParam() == Kind::Stdio) {
      auto t = std::make_unique<StdioClientTransport>(
          StdioClientOptions{.command = "node", .args = {testing::EverythingMain(), "stdio"}});
      // The raw pointer is taken before ownership moves away, because KillServer needs the pid
      // later. It is valid only while the transport lives, which after Connect means while the
      // client lives.
      stdio = t.get();
      transport = std::move(t);
      return;
    }
    bool sse = GetParam() == Kind::SSE;
    auto child = Child::Start(
        {"node", "-r", testing::LoopbackPreload(), testing::EverythingMain(), sse ? "sse" : "streamableHttp"},
        {{"PORT", "0"}});
    ASSERT_TRUE(child) << child.error().Message();
    server = std::move(*child);
    auto port = server->WaitStderr("CORVD_TEST_PORT=");
    ASSERT_TRUE(port) << server->Stderr();
    std::string base = "http://127.0.0.1:" + *port;
    if (sse) {
      auto t = SSEClientTransport::Create({.url = base + "/sse"});
      ASSERT_TRUE(t);
      transport = std::move(*t);
    } else {
      auto t = StreamableHTTPClientTransport::Create({.url = base + "/mcp"});
      ASSERT_TRUE(t);
      transport = std::move(*t);
    }
  }

  // A connected, initialized client.
  std::unique_ptr<Client> Connect() {
    // Moves the transport out of the fixture, so Connect can be called only once in a test.
    auto c = std::make_unique<Client>(std::move(transport));
    // Registered before Initialize so that no notification sent during or after the handshake goes
    // unrecorded.
    c->OnNotification([this](const Notification& n) {
      std::lock_guard lk(mu);
      notes.push_back(n);
    });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto init = c->Initialize(ctx, {"corvd-interop", "1.0"});
    EXPECT_TRUE(init) << init.error().Message();
    // ASSERT macros return void and cannot be used in a function with a result, so a failure is
    // recorded by EXPECT and signalled by null, which the tests then assert on.
    if (!init) return nullptr;
    EXPECT_EQ(init->ServerInfo().name, "mcp-servers/everything");
    EXPECT_TRUE(IsSupportedProtocolVersion(init->ProtocolVersion()));
    return c;
  }

  // Kills the server process (and its group).
  void KillServer() {
    // Exactly one branch applies: server is set for the two HTTP kinds, stdio for the other. The
    // negative pid addresses the process group with that id, so helpers started by the program die
    // too.
    if (server) {
      server->Kill();
    } else if (stdio) {
      ::kill(-stdio->Pid(), SIGKILL);
    }
  }

  std::unique_ptr<Child> server;
  std::unique_ptr<ClientTransport> transport;
  StdioClientTransport* stdio = nullptr;
  // Guards notes, which the client's handler appends to. The client is a local of each test body,
  // so it is destroyed before the fixture members its handler uses.
  std::mutex mu;
  std::vector<Notification> notes;
};

// Folds success and failure into one string so that a test can compare a single value: a failed
// call gives "error: " and its message, a reply without texts gives an empty string. Each call has
// its own 30 second deadline.
std::string CallText(Client& c, const CallToolRequest& req) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto r = c.CallTool(ctx, req);
  if (!r) return "error: " + r.error().Message();
  auto t = r->Texts();
  return t.empty() ? "" : t[0];
}

TEST_P(Everything, ListsAndCallsTools) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto tools = c->ListAllTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.emplace_back(t.Name());
  // Looks for these names only, so further tools on the server do not fail the test.
  for (const char* want : {"echo", "get-sum", "trigger-long-running-operation"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Members we do not model come through: the reference tools carry a title and annotations.
  auto echo = std::find_if(tools->begin(), tools->end(), [](const Tool& t) { return t.Name() == "echo"; });
  // Must stop the test here, as the next lines dereference the iterator.
  ASSERT_NE(echo, tools->end());
  EXPECT_EQ(echo->Json().at("title").as_string(), "Echo Tool");
  EXPECT_EQ(echo->Annotations()->at("readOnlyHint").as_bool(), true);

  EXPECT_EQ(CallText(*c, CallToolRequest::Make("echo", {{"message", "hi there"}})), "Echo: hi there");
  EXPECT_EQ(CallText(*c, CallToolRequest::Make("get-sum", {{"a", 2}, {"b", 3}})), "The sum of 2 and 3 is 5.");
  ASSERT_TRUE(c->Ping(ctx));
  EXPECT_TRUE(c->Close());
}

TEST_P(Everything, LongRunningToolReportsProgress) {
  auto c = Connect();
  ASSERT_TRUE(c);
  auto req = CallToolRequest::Make("trigger-long-running-operation", {{"duration", 1}, {"steps", 4}});
  // The token is put into the request by hand; the loop below uses it to pick out the
  // notifications belonging to this call.
  req.MutableJson()["_meta"] = json::object{{"progressToken", "tok-7"}};
  EXPECT_EQ(CallText(*c, req), "Long running operation completed. Duration: 1 seconds, Steps: 4.");
  std::lock_guard lk(mu);
  std::vector<int64_t> progress;
  for (const auto& n : notes) {
    if (n.method != kMethodProgress || !n.params) continue;
    const auto& p = n.params->as_object();
    if (p.at("progressToken").as_string() == "tok-7") progress.push_back(p.at("progress").to_number<int64_t>());
  }
  // Comparing whole vectors checks order and count as well: four steps must give 1, 2, 3, 4 with
  // none lost, repeated or swapped.
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_P(Everything, ManyCallsInFlightOnOneSession) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 12; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. Each
    // text is unique, so a reply handed to the wrong caller, say msg-4 for msg-3, is not counted.
    threads.emplace_back([&, i] {
      std::string m = "msg-" + std::to_string(i);
      if (CallText(*c, CallToolRequest::Make("echo", {{"message", m}})) == "Echo: " + m) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 12);
}

TEST_P(Everything, ServerKilledMidCallFailsTheCall) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // Written by the caller thread and read only after join, so it needs no lock.
  std::string result;
  auto started = std::chrono::steady_clock::now();
  std::thread caller([&] {
    result = CallText(*c, CallToolRequest::Make("trigger-long-running-operation", {{"duration", 300}, {"steps", 2}}));
  });
  // Gives the call time to reach the server, so that the kill lands while the operation of 300
  // seconds is running.
  std::this_thread::sleep_for(500ms);
  KillServer();
  caller.join();
  EXPECT_TRUE(result.starts_with("error: ")) << result;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Later calls fail at once, they do not hang.
  EXPECT_TRUE(CallText(*c, CallToolRequest::Make("echo", {{"message", "x"}})).starts_with("error: "));
  EXPECT_TRUE(c->Close());
}

INSTANTIATE_TEST_SUITE_P(Transports, Everything, ::testing::Values(Kind::Stdio, Kind::Streamable, Kind::SSE), Name);

TEST(EverythingHandshake, OlderProtocolVersionsAreSpoken) {
  if (auto why = testing::PeersMissing(); !why.empty()) FAIL() << why;
  // Each version gets a fresh client and server process, since the version is settled once in the
  // handshake. The server must answer with the very version offered.
  for (const char* v : {"2025-06-18", "2025-03-26", "2024-11-05"}) {
    Client c(std::make_unique<StdioClientTransport>(
        StdioClientOptions{.command = "node", .args = {testing::EverythingMain(), "stdio"}}));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto init = c.Initialize(ctx, {"corvd-interop", "1.0"}, v);
    ASSERT_TRUE(init) << v << ": " << init.error().Message();
    EXPECT_EQ(init->ProtocolVersion(), v);
    EXPECT_EQ(CallText(c, CallToolRequest::Make("echo", {{"message", v}})), std::string("Echo: ") + v);
  }
}

}  // namespace
}  // namespace corvd::mcp
