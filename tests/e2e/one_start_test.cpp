// One start of a server at a time, whoever asks: the Probe button and a caller right after a
// failed first start share the gateway's one try, each copy ends when asked (never killed
// outright), and the probe agrees with the set-up; a removed server's log file is closed, so
// the daemon's descriptors stay flat however many servers come and go.
#include <algorithm>
#include <future>
#include <map>

#include "base/strings.hpp"
#include "daemon.hpp"
#include "db/queries_client_entries.hpp"
#include "home_store.hpp"
#include "peers.hpp"
#include "servers_harness.hpp"
#include "shim_run.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

const std::string kEcho =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

std::size_t Descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class OneStart : public ServersE2E {
 protected:
  void SetUp() override {
    ServersE2E::SetUp();
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(OneStart, AFailedFirstStartThenTheProbeButtonAndACallerAtOnceStartOneCopyAtATime) {
  // Each copy notes its start ("+ pid") and its end ("- pid", also when asked to end; a copy
  // killed outright notes no end). The first start fails after 2 s; later ones take 3 s to come
  // up (a download), then serve.
  const std::string log = Home() + "/copies";
  const std::string script = R"(echo "+ $$" >>"$1"
trap 'echo "term $$" >>"$1"; [ -n "$child" ] && kill "$child" 2>/dev/null; echo "- $$" >>"$1"; exit 0' TERM
if [ ! -e "$2" ]; then touch "$2"; sleep 2 & wait $!; echo 'npm error 404 no such package' >&2; echo "- $$" >>"$1"; exit 1; fi
sleep 3 & wait $!
exec 3<&0
"$3" stdio <&3 &
child=$!
wait "$child"
echo "- $$" >>"$1"
)";
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    InsertStdioServer(*store, "flaky", "/bin/sh",
                      {"-c", script, "sh", log, Home() + "/first-done", mcp::testing::FixtureServer()}, {}, "direct");
  }
  Start();
  ASSERT_TRUE(daemon_->WaitFor("gateway: skip \"flaky\" (flaky): connect upstream: ", 30s)) << daemon_->Stderr();

  // Within the failed server's back-off: the Probe button, and a caller a moment later.
  auto probe = std::async(std::launch::async, [&] { return Api("GET", "/api/servers/flaky/probe"); });
  std::this_thread::sleep_for(300ms);
  auto caller = std::async(std::launch::async, [&] { return RunShim(Home(), "flaky", ShimSession(kEcho), 60s); });
  auto probed = probe.get();
  auto [code, out] = caller.get();
  ASSERT_EQ(probed.status, 200) << probed.body;
  auto result = ParseJSON(probed.body);
  EXPECT_EQ(Text(result.at("status")), "healthy") << probed.body;
  EXPECT_NE(out.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"})"), std::string::npos)
      << out;
  // The probe's try was the gateway's set-up: the list agrees with it.
  auto list = ParseJSON(Api("GET", "/api/servers").body);
  for (const auto& s : list.as_array()) {
    if (Text(s.at("id")) != "flaky") continue;
    EXPECT_FALSE(s.as_object().contains("setup_status")) << s;
    EXPECT_EQ(Text(s.at("conn_status")), "connected") << s;
  }

  auto allEnded = [&] {
    auto lines = Lines(log);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == '+'; }) ==
           std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == '-'; });
  };
  ASSERT_TRUE(Eventually(allEnded, 20s)) << base::Join(Lines(log), "\n");

  // Probed again once it is set up: the probe's own copies (a diagnosis, then the tool listing)
  // run one after another and are asked to end.
  auto again = Api("GET", "/api/servers/flaky/probe");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Text(ParseJSON(again.body).at("status")), "healthy") << again.body;

  ASSERT_TRUE(Eventually(allEnded, 20s)) << base::Join(Lines(log), "\n");
  std::size_t running = 0, most = 0, starts = 0;
  std::map<std::string, int> open;
  for (const auto& line : Lines(log)) {
    if (line.starts_with("+ ")) {
      ++starts;
      most = std::max(most, ++running);
      open[line.substr(2)]++;
    } else if (line.starts_with("- ")) {
      --running;
      open[line.substr(2)]--;
    }
  }
  for (const auto& [pid, n] : open) EXPECT_EQ(n, 0) << "copy " << pid << " never ended: killed outright";
  EXPECT_EQ(most, 1u) << base::Join(Lines(log), "\n");
  // The failed start, the probe's try, the caller's session, and the second probe's two.
  EXPECT_EQ(starts, 5u) << base::Join(Lines(log), "\n");
}

TEST_F(OneStart, FourHundredServersRegisteredAndRemovedLeaveTheDescriptorsFlat) {
  Start();
  // Each is handed to the gateway at registration, whose set-up (failing: nothing to start)
  // opens the server's log; its removal closes it.
  auto cycle = [&](int i) {
    const std::string name = "passing-" + std::to_string(i);
    auto r = Api("POST", "/api/servers", R"({"name":")" + name + R"(","command":"/nonexistent/server"})");
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = IdOf(name);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Eventually([&] { return fs::exists(home_.DataDir() + "/logs/" + id + ".log"); }, 10s)) << id;
    auto removed = Api("DELETE", "/api/servers/" + id);
    ASSERT_EQ(removed.status, 200) << removed.body;
  };
  for (int i = 0; i < 20; ++i) cycle(i);
  std::this_thread::sleep_for(500ms);
  const std::size_t before = Descriptors(daemon_->Pid());
  for (int i = 20; i < 420; ++i) cycle(i);
  std::this_thread::sleep_for(500ms);
  const std::size_t after = Descriptors(daemon_->Pid());
  std::printf("400 servers set up and removed: descriptors %zu -> %zu\n", before, after);
  EXPECT_LT(after, before + 10);
}

// Whether the process holds the file open.
bool HoldsOpen(pid_t pid, const std::string& file) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    if (fs::read_symlink(it->path(), ec) == file) return true;
  return false;
}

TEST_F(OneStart, AClientsRestoreTakesItsServersOutOfTheGateway) {
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    InsertStdioServer(*store, "gone", mcp::testing::FixtureServer(), {"stdio"}, {}, "shim");
    // Its place: a rewired entry in one of the client's files.
    db::ClientEntryQueries places(store->Write());
    const std::string file = home_.Path() + "/e2e.json";
    ASSERT_TRUE(places.InsertClientEntry(base::Context::Background(), "e2e", file, "gone", "gone"));
    ASSERT_TRUE(
        places.MarkClientEntryProtected(base::Context::Background(), db::NullString::Null(), "e2e", file, "gone"));
  }
  Start();
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/gone ", 60s)) << daemon_->Stderr();
  const std::string log = home_.DataDir() + "/logs/gone.log";
  ASSERT_TRUE(Eventually([&] { return HoldsOpen(daemon_->Pid(), log); }, 10s));

  // Forgotten without its file touched: the gateway serves it no more and closes its log.
  auto r = Api("POST", "/api/clients/e2e/eject", R"({"restore_config":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("ejected":1)"), std::string::npos) << r.body;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM servers WHERE id = 'gone'"), "0");
  EXPECT_TRUE(Eventually([&] { return !HoldsOpen(daemon_->Pid(), log); }, 10s)) << daemon_->Stderr();
  auto call = Api("POST", "/mcp/gone", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(call.status, 404) << call.body;
}

}  // namespace
