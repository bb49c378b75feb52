// Setting servers up in the real daemon: a server whose first start downloads its package is
// started once for every caller at once; one that fails says why and is tried again once on a
// later call; failed set-ups and legacy SSE posts leave nothing growing behind; a credential
// moved into the vault at start reaches this run's sessions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "cli_run.hpp"
#include "daemon.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "mcp/client.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/sse_client.hpp"
#include "mcp/streamable_client.hpp"
#include "peers.hpp"
#include "shim_run.hpp"
#include "support/processes.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::RunCli;
using corvd::testing::RunShim;
using corvd::testing::ShimSession;
using corvd::testing::TempHome;

namespace {

namespace json = boost::json;

constexpr const char* kCatalogueEntry = "npm/@modelcontextprotocol/server-everything";
const std::string kEcho =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// A package runner on PATH whose every package is body (a shell script's text).
std::string FakeNpx(const TempHome& home, const std::string& body) {
  std::string bin = home / "fakebin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/npx") << "#!/bin/sh\n" << body;
  ::chmod((bin + "/npx").c_str(), 0755);
  return bin;
}

std::vector<std::pair<std::string, std::string>> WithPath(const std::string& bin) {
  const char* path = std::getenv("PATH");
  return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
}

// A sanitizer build starting twenty shims at once can keep a request waiting well past the
// usual ten seconds.
constexpr auto kLoadedCall = std::chrono::milliseconds(60000);

// The server list's entry of a name; null when absent.
json::value ServerEntry(int port, const std::string& name) {
  auto r = Call(port, "GET", "/api/servers", {}, {}, {}, kLoadedCall);
  auto v = base::json::Parse(r.body);
  if (!v || !v->is_array()) return nullptr;
  for (const auto& s : v->as_array())
    if (s.is_object() && s.as_object().contains("name") && s.at("name").as_string() == name) return s;
  return nullptr;
}

std::string Member(const json::value& v, const char* key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

std::string Install(int port, const std::string& name) {
  auto r = Call(port, "POST", "/api/registry/install", {},
                std::string(R"({"registry_id":")") + kCatalogueEntry + R"(","server_name":")" + name +
                    R"(","target_clients":[]})",
                {}, kLoadedCall);
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = base::json::Parse(r.body);
  return v && v->is_object() ? Member(*v, "server_id") : "";
}

void InsertRow(const TempHome& home, const std::string& id, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& route = "direct") {
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  corvd::testing::InsertStdioServer(*store, id, "/bin/sh", args, env, route);
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  TempHome home_;
};

TEST_F(Setup, ASlowFirstStartInstalledFromTheCatalogueIsStartedOnceForTwentyShims) {
  // The first start downloads for 40 s and fills the runner's cache; later starts find it.
  std::string bin = FakeNpx(home_, R"(echo start >>"$HOME/starts"
cache="$HOME/.npm/_npx/slow"
if [ ! -e "$cache/done" ]; then
  echo cold >>"$HOME/colds"
  echo "npm warn exec The following package was not found and will be installed" >&2
  mkdir -p "$cache"; sleep 40; touch "$cache/done"
fi
exec ')" + mcp::testing::FixtureServer() +
                                       "' stdio\n");
  Daemon d(home_.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, WithPath(bin));
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  const std::string id = Install(port, "slow");
  ASSERT_FALSE(id.empty());

  // Twenty shims ask for it at once while it downloads.
  std::vector<std::future<std::pair<int, std::string>>> shims;
  for (int i = 0; i < 20; ++i)
    shims.push_back(
        std::async(std::launch::async, [&] { return RunShim(home_.Path(), id, ShimSession(kEcho), 150s); }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Member(ServerEntry(port, "slow"), "setup_status"), "starting");
  auto status = RunCli(home_.Path(), {"status"});
  EXPECT_NE(status.out.find("\nStarting: slow\n"), std::string::npos) << status.out;

  for (auto& s : shims) {
    auto [code, out] = s.get();
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"})"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(Lines(home_ / "colds").size(), 1u);
  EXPECT_EQ(Member(ServerEntry(port, "slow"), "setup_status"), "");
  // What it said while it started is in its own log. By id: a loaded daemon may miss the command's
  // three seconds to answer, and the log files are named by id.
  auto logs = RunCli(home_.Path(), {"logs", id});
  EXPECT_NE(logs.out.find("STDERR npm warn exec The following package was not found"), std::string::npos)
      << logs.out << logs.err;
}

TEST_F(Setup, AFirstStartUnderWayWhenTheDaemonIsKilledIsAskedToEnd) {
  // A runner half way through its download removes its partial cache when asked to end.
  InsertRow(home_, "downloading",
            {"-c",
             "mkdir -p \"$1.partial\"; trap 'rm -rf \"$1.partial\"; echo ended >>\"$1\"; exit 0' TERM; "
             "echo started >>\"$1\"; sleep 600 & wait",
             "sh", home_ / "cache"});
  Daemon d(home_.Path());
  ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
  ASSERT_TRUE(corvd::testing::Eventually([&] { return Lines(home_ / "cache").size() == 1; }, 20s));
  // Its watcher, a copy of the daemon, is in place a moment after the program starts. The daemon's
  // other children have watchers too, and one lingers for a second after its child ends: the
  // runner's is the first forked after the runner (one thread forks them in turn), so the kill
  // waits for a watcher younger than the runner.
  const auto runners = corvd::testing::LiveProcessesWith(home_ / "cache");
  ASSERT_FALSE(runners.empty());
  const pid_t runner = *std::min_element(runners.begin(), runners.end());
  ASSERT_TRUE(corvd::testing::Eventually(
      [&] {
        for (pid_t w : corvd::testing::LiveProcessesWith("--no-tray", d.Pid()))
          if (w > runner && corvd::testing::ReadText("/proc/" + std::to_string(w) + "/comm") == "corvd-reaper\n")
            return true;
        return false;
      },
      10s));
  d.Signal(SIGKILL);
  EXPECT_TRUE(corvd::testing::Eventually(
      [&] {
        return Lines(home_ / "cache") == std::vector<std::string>{"started", "ended"};
      },
      10s));
  EXPECT_FALSE(std::filesystem::exists(home_ / "cache.partial"));
}

TEST_F(Setup, AFailedServerSaysWhyAndALaterCallTriesItOnce) {
  InsertRow(
      home_, "broken",
      {"-c", "echo start >>\"$1\"; echo 'Error: BROKEN_API_TOKEN is not set' >&2; exit 1", "sh", home_ / "starts"});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: skip \"broken\" (broken): connect upstream: ", 30s)) << d.Stderr();

  const std::string why = "server \\\"broken\\\" did not start: connect upstream: upstream \\\"broken\\\": ";
  auto [code, out] = RunShim(home_.Path(), "broken", ShimSession(kEcho));
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":")" + why), std::string::npos) << out;
  EXPECT_NE(out.find("; see corvd logs broken\"}}"), std::string::npos) << out;
  EXPECT_EQ(out.find("unknown server"), std::string::npos) << out;
  // The two requests are refused; the notification between them gets no reply at all.
  std::size_t replies = 0;
  for (std::size_t at = out.find("\"jsonrpc\""); at != std::string::npos; at = out.find("\"jsonrpc\"", at + 1))
    ++replies;
  EXPECT_EQ(replies, 2u) << out;
  EXPECT_EQ(out.find("\"id\":null"), std::string::npos) << out;
  EXPECT_EQ(Lines(home_ / "starts").size(), 1u);

  auto entry = ServerEntry(port, "broken");
  EXPECT_EQ(Member(entry, "setup_status"), "failed");
  EXPECT_TRUE(Member(entry, "setup_error").starts_with("connect upstream: upstream \"broken\": ")) << entry;
  auto status = RunCli(home_.Path(), {"status"});
  EXPECT_NE(status.out.find("\nDid not start: broken: connect upstream: "), std::string::npos) << status.out;
  auto logs = RunCli(home_.Path(), {"logs", "broken"});
  EXPECT_NE(logs.out.find("STDERR Error: BROKEN_API_TOKEN is not set"), std::string::npos) << logs.out << logs.err;

  // Past its back-off, five callers at once bring one more try.
  std::this_thread::sleep_for(6s);
  std::vector<std::future<std::pair<int, std::string>>> shims;
  for (int i = 0; i < 5; ++i)
    shims.push_back(
        std::async(std::launch::async, [&] { return RunShim(home_.Path(), "broken", ShimSession(kEcho)); }));
  for (auto& s : shims) EXPECT_NE(s.get().second.find(why), std::string::npos);
  EXPECT_EQ(Lines(home_ / "starts").size(), 2u);
}

TEST_F(Setup, AHundredFailedSetUpsLeaveTheDaemonsMemoryFlat) {
  std::string bin = FakeNpx(home_, "echo 'npm error 404 Not Found' >&2\nexit 1\n");
  // The allocator's arenas, which grow with contention whatever the work, held to a few so that
  // what is measured is what each set-up leaves.
  auto env = WithPath(bin);
  env.emplace_back("MALLOC_ARENA_MAX", "4");
  Daemon d(home_.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, env);
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  // Each install sets the server up once more, which fails; the next waits for its outcome.
  auto failOnce = [&] {
    Install(port, "failing");
    for (int i = 0; i < 400 && Member(ServerEntry(port, "failing"), "setup_status") != "failed"; ++i)
      std::this_thread::sleep_for(25ms);
  };
  for (int i = 0; i < 20; ++i) failOnce();
  std::this_thread::sleep_for(1s);
  const std::size_t vmBefore = corvd::testing::StatusNumber(d.Pid(), "VmSize");
  const std::size_t mapsBefore = corvd::testing::Mappings(d.Pid());
  const std::size_t threadsBefore = corvd::testing::StatusNumber(d.Pid(), "Threads");
  for (int i = 0; i < 100; ++i) failOnce();
  std::this_thread::sleep_for(1s);
  const std::size_t vmAfter = corvd::testing::StatusNumber(d.Pid(), "VmSize");
  const std::size_t mapsAfter = corvd::testing::Mappings(d.Pid());
  const std::size_t threadsAfter = corvd::testing::StatusNumber(d.Pid(), "Threads");
  std::printf("100 failed set-ups: VmSize %zu -> %zu kB, mappings %zu -> %zu, threads %zu -> %zu\n", vmBefore, vmAfter,
              mapsBefore, mapsAfter, threadsBefore, threadsAfter);
  // A set-up kept until the daemon stopped held 8 MiB and two mappings each.
  EXPECT_LT(vmAfter, vmBefore + 32 * 1024);
  EXPECT_LT(mapsAfter, mapsBefore + 16);
  EXPECT_LT(threadsAfter, threadsBefore + 8);
}

TEST_F(Setup, TwoThousandLegacySsePostsLeaveTheThreadsBoundedAndAreAllAnswered) {
  InsertRow(home_, "fx", {"-c", "exec \"$1\" stdio", "sh", mcp::testing::FixtureServer()});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/fx ", 30s)) << d.Stderr();

  std::mutex mu;
  std::condition_variable cv;
  std::set<int64_t> answered;
  std::size_t failed = 0;
  auto t = mcp::SSEClientTransport::Create({.url = "http://127.0.0.1:" + std::to_string(port) + "/sse/fx/sse"});
  ASSERT_TRUE(t);
  auto& transport = **t;
  ASSERT_TRUE(transport.Start(base::Context::Background(), {.onMessage = [&](mcp::Message m) {
                                std::string line = mcp::EncodeMessage(m);
                                auto v = base::json::Parse(line);
                                if (!v || !v->is_object() || !v->as_object().contains("id") || !v->at("id").is_int64())
                                  return;
                                std::lock_guard lk(mu);
                                if (!v->as_object().contains("result")) ++failed;
                                answered.insert(v->at("id").as_int64());
                                cv.notify_all();
                              }}));
  auto send = [&](const std::string& text) {
    auto m = mcp::DecodeMessage(text);
    ASSERT_TRUE(m);
    auto st = transport.Send(base::Context::Background(), *m);
    ASSERT_TRUE(st) << st.error().Message();
  };
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return answered.contains(0); }));
  }
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  const std::size_t baseline = corvd::testing::StatusNumber(d.Pid(), "Threads");
  std::atomic<bool> done{false};
  std::size_t most = baseline;
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, corvd::testing::StatusNumber(d.Pid(), "Threads"));
      std::this_thread::sleep_for(5ms);
    }
  });
  constexpr int kPosts = 2000, kPosters = 8;
  // A full backlog answers 429 at once; the posters try again a moment later, as clients do.
  std::atomic<int> refused{0};
  auto post = [&](const std::string& text) {
    auto m = mcp::DecodeMessage(text);
    ASSERT_TRUE(m);
    for (;;) {
      auto st = transport.Send(base::Context::Background(), *m);
      if (st) return;
      ASSERT_NE(st.error().Message().find("HTTP 429"), std::string::npos) << st.error().Message();
      ++refused;
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 1 + p; i <= kPosts; i += kPosters)
        post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"m"}}})");
    });
  for (auto& p : posters) p.join();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 120s, [&] { return answered.size() == kPosts + 1; })) << answered.size();
    EXPECT_EQ(failed, 0u);
  }
  done = true;
  sampler.join();
  (void)transport.Close();
  std::printf(
      "2000 legacy SSE posts (%d refused while the backlog was full): daemon threads %zu before, at most %zu during\n",
      refused.load(), baseline, most);
  // The posters' connections and a session's bounded handlers, not a thread per post.
  EXPECT_LT(most, baseline + 64);
}

TEST_F(Setup, ACredentialInTheStoredEnvironmentReachesMcpSessionsOnTheRunThatVaultsIt) {
  const std::string key = "sk-proj-Q3r7T9vW2xY5zA8bC1dE4fG6hJ0kL3mN5pR7";
  InsertRow(home_, "keyed",
            {"-c", "printf '%s\\n' \"$OPENAI_API_KEY\" >>\"$1\"; exec \"$2\" stdio", "sh", home_ / "seen",
             mcp::testing::FixtureServer()},
            {{"OPENAI_API_KEY", key}}, "proxied");
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("gateway: mounted /mcp/keyed ", 30s)) << d.Stderr();
  EXPECT_NE(d.Stderr().find("gateway: scrub: migrated 1 credential(s) to vault for server \"keyed\""),
            std::string::npos)
      << d.Stderr();

  auto t =
      mcp::StreamableHTTPClientTransport::Create({.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp/keyed"});
  ASSERT_TRUE(t);
  mcp::Client c(std::move(*t));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  ASSERT_TRUE(c.Initialize(ctx, {"e2e", "1"}));
  auto r = c.CallTool(ctx, mcp::CallToolRequest::Make("echo", {{"message", "x"}}));
  ASSERT_TRUE(r) << r.error().Message();
  // The session's program got the credential itself, from the vault.
  auto seen = Lines(home_ / "seen");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), key);
  EXPECT_EQ(d.Stderr().find("contains a plaintext credential not stored in vault"), std::string::npos) << d.Stderr();
  auto store = OpenStore(home_);
  ASSERT_TRUE(store);
  auto env = db::typed::One<std::string>(store->Read(), base::Context::Background(),
                                         "SELECT env FROM servers WHERE id = 'keyed'");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->find(key), std::string::npos) << *env;
  EXPECT_NE(env->find("$CORVD_SECRET:"), std::string::npos) << *env;
}

}  // namespace
