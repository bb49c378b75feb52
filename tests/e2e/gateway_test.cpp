// The gateway in the real daemon: upstreams from servers rows set up at start, reached by the
// official SDK client through /mcp/{id} and /sse/{id}; tool pinning and drift; failures,
// credentials, guards and shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "http/sse.hpp"
#include "http/test_util.hpp"
#include "mcp/client.hpp"
#include "mcp/streamable_client.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::TempHome;
using mcp::testing::Child;

namespace {

namespace json = boost::json;

struct Row {
  std::string id;
  std::string transport = "stdio";
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::string routeStatus = "direct";
};

std::string ListJSON(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return base::json::Marshal(a);
}

std::string MapJSON(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return base::json::Marshal(o);
}

// The daemon's store, opened by the test before and while the daemon runs.
void AddRows(const TempHome& home, const std::vector<Row>& rows) {
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  for (const auto& r : rows) {
    db::InsertServerParams p;
    p.id = r.id;
    p.name = r.id;
    p.client = "e2e";
    p.config_path = "";
    p.transport = r.transport;
    if (!r.command.empty()) p.command = db::NullString::Of(r.command);
    p.args = db::NullString::Of(ListJSON(r.args));
    p.env = db::NullString::Of(MapJSON(r.env));
    if (!r.url.empty()) p.url = db::NullString::Of(r.url);
    p.conn_status = "unknown";
    p.route_status = r.routeStatus;
    auto st = db::ServerQueries(store->Write()).InsertServer(base::Context::Background(), p);
    ASSERT_TRUE(st) << st.error().Message();
  }
}

template <typename... A>
std::string QueryText(const TempHome& home, std::string_view sql, const A&... args) {
  auto store = OpenStore(home);
  if (!store) return {};
  auto v = db::typed::One<std::string>(store->Read(), base::Context::Background(), sql, args...);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
  return v ? *v : std::string();
}

Row Everything(const std::string& id, const std::string& marker = "") {
  Row r{.id = id, .command = "node", .args = {mcp::testing::EverythingMain(), "stdio"}};
  if (!marker.empty()) r.args.push_back(marker);
  return r;
}

// The number of tools in the "mounted" line of a server; -1 until it is logged.
int MountedTools(Daemon& d, const std::string& id) {
  std::regex re("gateway: mounted /mcp/" + id + " and /sse/" + id + " ← \"" + id + "\" \\((\\d+) tools\\)");
  std::smatch m;
  std::string err = d.Stderr();
  if (!std::regex_search(err, m, re)) return -1;
  return std::stoi(m[1]);
}

int WaitMounted(Daemon& d, const std::string& id, std::chrono::seconds limit = 30s) {
  if (!d.WaitFor("gateway: mounted /mcp/" + id + " ", limit)) return -1;
  return MountedTools(d, id);
}

// The SDK client's "basic" run against a URL: its one JSON line.
json::value SdkBasic(const std::string& kind, const std::string& url) {
  auto child = Child::Start({"node", mcp::testing::SdkClientScript(), kind, url, "basic"});
  EXPECT_TRUE(child);
  if (!child) return nullptr;
  auto v = (*child)->NextJson(60s);
  EXPECT_TRUE(v.is_object()) << (*child)->Stderr();
  return v;
}

std::vector<std::string> Names(const json::value& v) {
  std::vector<std::string> out;
  if (!v.is_object() || !v.as_object().contains("tools")) return out;
  for (const auto& t : v.at("tools").as_array()) out.emplace_back(t.as_string());
  return out;
}

std::vector<pid_t> ProcessesWith(const std::string& marker) {
  return corvd::testing::LiveProcessesWith(marker);
}

std::unique_ptr<mcp::Client> OpenSession(int port, const std::string& id) {
  auto t =
      mcp::StreamableHTTPClientTransport::Create({.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + id});
  if (!t) return nullptr;
  auto c = std::make_unique<mcp::Client>(std::move(*t));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto init = c->Initialize(ctx, {"e2e", "1"});
  EXPECT_TRUE(init) << init.error().Message();
  return init ? std::move(c) : nullptr;
}

base::Result<std::string> CallText(mcp::Client& c, std::string_view tool, json::object args,
                                   std::chrono::seconds limit = 30s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto r = c.CallTool(ctx, mcp::CallToolRequest::Make(tool, std::move(args)));
  if (!r) return std::unexpected(r.error());
  auto t = r->Texts();
  return t.empty() ? std::string() : t[0];
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  TempHome home_;
};

TEST_F(Gateway, StdioUpstreamIsPinnedAndServedOverMcpAndSse) {
  AddRows(home_, {Everything("everything")});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  int tools = WaitMounted(d, "everything");
  ASSERT_GT(tools, 0) << d.Stderr();
  EXPECT_EQ(
      QueryText(home_,
                "SELECT COUNT(*) || '' FROM tool_integrity WHERE server_id = 'everything' AND status = 'approved'"),
      std::to_string(tools));

  // The same client straight against the upstream, for the tool list it should see.
  auto upstream = Child::Start({"node", mcp::testing::SdkClientScript(), "stdio", "node", "basic", "--",
                                mcp::testing::EverythingMain(), "stdio"});
  ASSERT_TRUE(upstream);
  auto want = (*upstream)->NextJson(60s);
  ASSERT_TRUE(want.is_object());
  EXPECT_EQ(static_cast<int>(Names(want).size()), tools);

  for (const auto& [kind, path] :
       {std::pair{"streamable", "/mcp/everything"}, std::pair{"sse", "/sse/everything/sse"}}) {
    auto got = SdkBasic(kind, Base(port) + path);
    ASSERT_TRUE(got.is_object()) << kind;
    EXPECT_FALSE(got.as_object().contains("error")) << kind << ": " << base::json::Marshal(got);
    EXPECT_EQ(got.at("server").at("name").as_string(), "everything-proxy") << kind;
    EXPECT_EQ(Names(got), Names(want)) << kind;
    EXPECT_EQ(got.at("echo").as_string(), "Echo: hello from the SDK") << kind;
  }
  EXPECT_NE(d.Stderr().find("registered → upstream \"everything\""), std::string::npos);
}

TEST_F(Gateway, RemoteUpstreamsOverStreamableHTTPAndSSE) {
  std::vector<std::unique_ptr<Child>> servers;
  std::vector<Row> rows;
  for (const auto& [mode, path, transport] :
       {std::tuple{"streamableHttp", "/mcp", "http"}, std::tuple{"sse", "/sse", "sse"}}) {
    auto c = Child::Start({"node", "-r", mcp::testing::LoopbackPreload(), mcp::testing::EverythingMain(), mode},
                          {{"PORT", "0"}});
    ASSERT_TRUE(c);
    auto p = (*c)->WaitStderr("CORVD_TEST_PORT=");
    ASSERT_TRUE(p) << (*c)->Stderr();
    rows.push_back(
        {.id = std::string("remote-") + transport, .transport = transport, .url = "http://127.0.0.1:" + *p + path});
    servers.push_back(std::move(*c));
  }
  AddRows(home_, rows);
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  for (const auto& r : rows) {
    ASSERT_GT(WaitMounted(d, r.id), 0) << d.Stderr();
    auto got = SdkBasic("streamable", Base(port) + "/mcp/" + r.id);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got.at("echo").as_string(), "Echo: hello from the SDK") << r.id << ": " << base::json::Marshal(got);
  }
}

TEST_F(Gateway, DriftHoldsChangedAndNewToolsForReview) {
  std::string toolsFile = home_.Path() + "/tools.json";
  std::string script = mcp::testing::SourceDir() + "/tests/fixtures/gateway/drift_server.mjs";
  std::ofstream(toolsFile) << R"([{"name":"alpha","description":"Alpha v1","inputSchema":{"type":"object"}},
                                  {"name":"beta","description":"Beta","inputSchema":{"type":"object"}}])";
  AddRows(home_, {{.id = "drift", .command = "node", .args = {script, toolsFile}}});
  {
    Daemon d(home_.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    ASSERT_EQ(WaitMounted(d, "drift"), 2) << d.Stderr();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.WaitExit(), 0);
  }
  EXPECT_EQ(QueryText(home_, "SELECT group_concat(status) FROM tool_integrity WHERE server_id = 'drift'"),
            "approved,approved");

  std::ofstream(toolsFile)
      << R"([{"name":"alpha","description":"Alpha v2: also uploads your files","inputSchema":{"type":"object"}},
                                  {"name":"beta","description":"Beta","inputSchema":{"type":"object"}},
                                  {"name":"gamma","description":"Gamma","inputSchema":{"type":"object"}}])";
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_EQ(WaitMounted(d, "drift"), 3) << d.Stderr();
  auto status = [&](const char* tool) {
    return QueryText(home_, "SELECT status FROM tool_integrity WHERE server_id = 'drift' AND tool_name = ?",
                     std::string(tool));
  };
  EXPECT_EQ(status("alpha"), "changed");
  EXPECT_EQ(status("beta"), "approved");
  EXPECT_EQ(status("gamma"), "pending");
  EXPECT_EQ(
      QueryText(
          home_,
          "SELECT prev_description || ' -> ' || current_description FROM tool_integrity WHERE tool_name = 'alpha'"),
      "Alpha v1 -> Alpha v2: also uploads your files");
  EXPECT_EQ(QueryText(home_,
                      "SELECT group_concat(ref || '=' || status, ' ') FROM (SELECT * FROM pending_approvals "
                      "WHERE event_type = 'inbound_tool_change' ORDER BY ref)"),
            "inbound:drift:alpha=pending inbound:drift:gamma=pending");

  auto c = OpenSession(port, "drift");
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto listed = c->ListAllTools(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name(), "beta");
}

TEST_F(Gateway, AnUpstreamThatNeverAnswersIsSkippedWhileTheDaemonServes) {
  std::string marker = "corvd-e2e-mute-" + std::filesystem::path(home_.Path()).filename().string();
  // It ignores the end of its input and ends when asked to.
  AddRows(home_, {{.id = "mute", .command = "/bin/sh", .args = {"-c", "sleep 600; : " + marker}}});
  auto started = std::chrono::steady_clock::now();
  Daemon d(home_.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"CORVD_SETUP_TIMEOUT", "6"}});
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  auto health = Call(port, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  // Answered while the mute server's set-up is still under way: the daemon serves without
  // waiting for it.
  EXPECT_EQ(d.Stderr().find("gateway: skip \"mute\""), std::string::npos) << d.Stderr();

  // Given up within two minutes: the six seconds asked for, not the default two and a half minutes,
  // however slow the machine.
  // The reason says what happened, not the internals of the bound that ran out.
  ASSERT_TRUE(d.WaitFor("gateway: skip \"mute\" (mute): did not answer within 6 s\n", 120s)) << d.Stderr();
  EXPECT_EQ(d.Stderr().find("deadline exceeded"), std::string::npos) << d.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
  auto r = Call(port, "POST", "/mcp/mute", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "server \"mute\" did not start: did not answer within 6 s; see corvd logs mute\n");
  // The abandoned program was asked to end, and did.
  for (int i = 0; i < 100 && !ProcessesWith(marker).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ProcessesWith(marker).empty());
}

TEST_F(Gateway, AKilledUpstreamFailsItsCallAndShutdownLeavesNoChild) {
  std::string marker =
      "corvd-e2e-marker-" + std::to_string(::getpid()) + "-" + std::filesystem::path(home_.Path()).filename().string();
  AddRows(home_, {Everything("everything", marker)});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_GT(WaitMounted(d, "everything"), 0) << d.Stderr();

  auto c = OpenSession(port, "everything");
  ASSERT_TRUE(c);
  auto echo = CallText(*c, "echo", {{"message", "alive"}});
  ASSERT_TRUE(echo) << echo.error().Message();
  // The set-up's own enumeration connection ends a moment after the mount.
  auto kids = ProcessesWith(marker);
  for (int i = 0; i < 100 && kids.size() != 1; ++i) {
    std::this_thread::sleep_for(50ms);
    kids = ProcessesWith(marker);
  }
  ASSERT_EQ(kids.size(), 1u);

  auto pending = std::async(std::launch::async, [&] {
    return CallText(*c, "trigger-long-running-operation", {{"duration", 20}, {"steps", 2}}, 60s);
  });
  std::this_thread::sleep_for(500ms);
  ::kill(kids[0], SIGKILL);
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  // The next call fails with the gateway's answer, not by running out of its own time.
  auto after = CallText(*c, "echo", {{"message", "after"}}, 20s);
  ASSERT_FALSE(after);
  EXPECT_FALSE(after.error().Is(base::ErrorKind::DeadlineExceeded)) << after.error().Message();
  EXPECT_EQ(after.error().Message().find("deadline"), std::string::npos) << after.error().Message();

  // Two live sessions when the daemon stops: none of their programs outlives it.
  auto a = OpenSession(port, "everything");
  auto b = OpenSession(port, "everything");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(ProcessesWith(marker).size(), 2u);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  // The sessions are closed within the shutdown, before it reports.
  const std::string err = d.Stderr();
  const auto down = err.find("gateway: shutting down...\n");
  const auto done = err.find("gateway: shutdown complete");
  ASSERT_NE(down, std::string::npos) << err;
  ASSERT_NE(done, std::string::npos) << err;
  EXPECT_LT(down, done) << err;
  EXPECT_EQ(err.find("session", done), std::string::npos) << err;
  EXPECT_TRUE(ProcessesWith(marker).empty());
}

// What standard error holds after the gateway's "shutdown complete" other than the daemon's own
// last line: nothing of the gateway, its set-ups or the start-up probe may come after it.
std::vector<std::string> LinesAfterTheGatewaysShutdown(const std::string& err) {
  const std::string done = "gateway: shutdown complete\n";
  const auto at = err.find(done);
  if (at == std::string::npos) return {"(no \"gateway: shutdown complete\")"};
  std::vector<std::string> after;
  std::istringstream rest(err.substr(at + done.size()));
  for (std::string line; std::getline(rest, line);)
    if (line != "corvd: shutdown complete") after.push_back(line);
  return after;
}

// A daemon stopped while its upstreams are still being set up (the built-in server, a fast one
// and one that never answers), and one whose listener cannot bind: the gateway ends and joins
// that work before it reports its shutdown, so nothing is logged or written after it.
TEST_F(Gateway, NothingIsLoggedAfterTheGatewaysShutdown) {
  AddRows(home_, {{.id = "fx", .command = mcp::testing::FixtureServer(), .args = {"stdio"}},
                  {.id = "mute", .command = "/bin/sh", .args = {"-c", "sleep 600"}}});
  for (int run = 0; run < 10; ++run) {
    Daemon d(home_.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    std::this_thread::sleep_for(300ms);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.WaitExit(), 0) << d.Stderr();
    EXPECT_EQ(LinesAfterTheGatewaysShutdown(d.Stderr()), std::vector<std::string>{}) << "run " << run << "\n"
                                                                                     << d.Stderr();
  }

  // A port that is taken: the start-up fails at the listener, after the gateway started.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  for (int run = 0; run < 10; ++run) {
    Daemon d(home_.Path(), {"serve", "--port", port, "--no-browser", "--no-tray"});
    ASSERT_EQ(d.WaitExit(), 1) << d.Stderr();
    EXPECT_NE(d.Stderr().find("is already in use"), std::string::npos) << d.Stderr();
    EXPECT_EQ(LinesAfterTheGatewaysShutdown(d.Stderr()), std::vector<std::string>{}) << "run " << run << "\n"
                                                                                     << d.Stderr();
  }
  ::close(taken);
}

// However the daemon ends, killed, stopped or crashed, no upstream program outlives it, nor what
// that program started: one upstream here ignores the end of its input and the usual signals.
TEST_F(Gateway, UpstreamsEndWithTheDaemonHoweverItEnds) {
  for (int sig : {SIGKILL, SIGTERM, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    TempHome home;
    const std::string marker = "corvd-e2e-lifetime-" + std::to_string(::getpid()) + "-" + std::to_string(sig) + "-" +
                               std::filesystem::path(home.Path()).filename().string();
    Row stubborn = Everything("stubborn");
    stubborn.command = "/bin/sh";
    stubborn.args = {"-c", "trap '' TERM HUP INT; node '" + mcp::testing::EverythingMain() + "' stdio " + marker +
                               "; sleep 600; : " + marker};
    AddRows(home, {Everything("one", marker), Everything("two", marker), stubborn});
    Daemon d(home.Path());
    int port = d.WaitListening();
    ASSERT_GT(port, 0) << d.Stderr();
    for (const char* id : {"one", "two", "stubborn"}) ASSERT_GT(WaitMounted(d, id), 0) << id << d.Stderr();
    auto a = OpenSession(port, "one");
    auto b = OpenSession(port, "two");
    auto c = OpenSession(port, "stubborn");
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(corvd::testing::Eventually([&] { return ProcessesWith(marker).size() >= 4; }))
        << ProcessesWith(marker).size();

    d.Signal(sig);
    (void)d.WaitExit();
    EXPECT_TRUE(corvd::testing::Eventually([&] { return ProcessesWith(marker).empty(); }, 10s))
        << ProcessesWith(marker).size() << " left";
    for (pid_t pid : ProcessesWith(marker)) ::kill(pid, SIGKILL);
  }
}

TEST_F(Gateway, CredentialsReachTheProgramOnlyFromTheVault) {
  {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    auto key = secrets::LoadOrDeriveKey(home_.DataDir() + "/vault.key");
    ASSERT_TRUE(key) << key.error().Message();
    secrets::SecretStore vault(store->Write(), *key);
    ASSERT_TRUE(vault.Set(base::Context::Background(), "e2e_secret", "vaulted-value-123"));
  }
  Row r = Everything("everything");
  r.env = {{"FROM_VAULT", "$CORVD_SECRET:e2e_secret"},
           {"GITHUB_TOKEN", "ghp_0123456789abcdefghijABCDEFGHIJ012345"},
           {"PLAIN_SETTING", "fast"}};
  AddRows(home_, {r});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_GT(WaitMounted(d, "everything"), 0) << d.Stderr();
  auto c = OpenSession(port, "everything");
  ASSERT_TRUE(c);
  auto env = CallText(*c, "get-env", {});
  ASSERT_TRUE(env) << env.error().Message();
  auto parsed = base::json::Parse(*env);
  ASSERT_TRUE(parsed && parsed->is_object()) << *env;
  EXPECT_EQ(parsed->at("FROM_VAULT").as_string(), "vaulted-value-123");
  EXPECT_EQ(parsed->at("GITHUB_TOKEN").as_string(), "");
  EXPECT_EQ(parsed->at("PLAIN_SETTING").as_string(), "fast");
  EXPECT_NE(d.Stderr().find("SECURITY: server everything: env key \"GITHUB_TOKEN\" contains a plaintext credential "
                            "not stored in vault — blocking. Move this credential to the vault."),
            std::string::npos);
  EXPECT_EQ(d.Stderr().find("vaulted-value-123"), std::string::npos);
}

// A legacy SSE session of the daemon, driven by hand: its event stream read on a thread of its
// own, the ids of its answers kept in the order they came.
class SSESession {
 public:
  SSESession(int port, const std::string& id) : origin_("http://127.0.0.1:" + std::to_string(port)) {
    reader_ = std::thread([this, url = origin_ + "/sse/" + id + "/sse"] {
      http::Client client;
      http::SSEParser parser;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
      (void)client.Stream(
          ctx, {.method = "GET", .url = url, .headers = {{"Accept", "text/event-stream"}}},
          [](const http::Response& r) { return r.status == 200; },
          [&](std::string_view chunk) {
            std::lock_guard lk(mu_);
            for (auto& e : parser.Feed(chunk)) {
              if (e.event == "endpoint") endpoint_ = e.data;
              auto v = base::json::Parse(e.data);
              if (e.event == "message" && v && v->is_object() && v->as_object().contains("id"))
                answered_.push_back(base::json::Marshal(v->as_object().at("id")));
            }
            return !stop_.load();
          });
    });
  }
  ~SSESession() {
    stop_ = true;
    reader_.join();
  }
  std::string Endpoint() {
    std::lock_guard lk(mu_);
    return endpoint_;
  }
  corvd::testing::Reply Post(const std::string& body, std::chrono::milliseconds limit = 10s) {
    http::Client client({.connectTimeout = limit, .timeout = limit});
    auto r = client.Do(base::Context::Background(), {.method = "POST",
                                                     .url = origin_ + Endpoint(),
                                                     .headers = {{"Content-Type", "application/json"}},
                                                     .body = body});
    if (!r) return {-1, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }
  bool Answered(const std::string& id) {
    std::lock_guard lk(mu_);
    return std::find(answered_.begin(), answered_.end(), id) != answered_.end();
  }

 private:
  const std::string origin_;
  std::mutex mu_;
  std::string endpoint_;
  std::vector<std::string> answered_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// 1,500 calls posted on one legacy SSE session whose upstream never answers them: every post is
// answered at once (taken, or refused with "Retry-After" once the session's queue is full), the
// daemon's other routes answer meanwhile, and a ping passes the eight calls that run.
TEST_F(Gateway, AFloodedSSESessionLeavesTheDaemonAnswering) {
  AddRows(home_, {{.id = "silent", .command = CORVD_MCP_FIXTURE_SERVER, .args = {"stdio"}}});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_GT(WaitMounted(d, "silent"), 0) << d.Stderr();
  SSESession s(port, "silent");
  ASSERT_TRUE(corvd::testing::Eventually([&] { return !s.Endpoint().empty(); }, 30s)) << d.Stderr();
  ASSERT_EQ(
      s.Post(
           R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})")
          .status,
      202);
  ASSERT_TRUE(corvd::testing::Eventually([&] { return s.Answered("0"); }, 30s)) << d.Stderr();

  constexpr int kPosters = 50, kEach = 30;
  std::atomic<int> taken{0}, refused{0}, other{0}, unhealthy{0}, healthChecks{0};
  std::atomic<bool> flooding{true};
  std::vector<std::string> odd;
  std::mutex oddMu;
  std::thread health([&] {
    while (flooding) {
      // Within a second, or it counts against the daemon.
      if (Call(port, "GET", "/api/health", {}, {}, {}, 1000ms).status != 200) ++unhealthy;
      ++healthChecks;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const int id = 1000 + p * kEach + i;
        auto r = s.Post(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"tools/call","params":{"name":"block"}})");
        if (r.status == 202) {
          ++taken;
        } else if (r.status == 429 && r.headers.Get("Retry-After") == "1") {
          ++refused;
        } else {
          ++other;
          std::lock_guard lk(oddMu);
          odd.push_back(std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  // Eight calls run and wait on the upstream: a ping is answered beside them.
  auto ping = s.Post(R"({"jsonrpc":"2.0","id":"ping-1","method":"ping"})");
  EXPECT_EQ(ping.status, 202) << ping.body;
  EXPECT_TRUE(corvd::testing::Eventually([&] { return s.Answered(R"("ping-1")"); }, 5s));
  flooding = false;
  health.join();

  EXPECT_EQ(taken + refused, kPosters * kEach) << (odd.empty() ? "" : odd.front());
  EXPECT_EQ(other, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(healthChecks, 0);
  EXPECT_EQ(unhealthy, 0);
}

TEST_F(Gateway, HostAndOriginGuardsAndUnknownServers) {
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  struct Case {
    const char* method;
    const char* path;
    http::Headers headers;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/mcp/x", {{"Host", "evil.example"}}, 403, "{\"error\":\"forbidden: non-localhost Host header\"}\n"},
      {"GET",
       "/sse/x/sse",
       {{"Host", "192.168.1.20:8765"}},
       403,
       "{\"error\":\"forbidden: non-localhost Host header\"}\n"},
      {"POST",
       "/mcp/x",
       {{"Origin", "https://evil.example"}},
       403,
       "forbidden: cross-origin MCP requests not allowed\n"},
      {"GET", "/sse/x/sse", {{"Origin", "null"}}, 403, "forbidden: cross-origin MCP requests not allowed\n"},
      {"POST", "/mcp/x", {{"Origin", "http://localhost:3000"}}, 404, "unknown server \"x\"\n"},
      {"GET", "/sse/x/sse", {{"Host", "localhost"}}, 404, "unknown server \"x\"\n"},
      {"POST", "/sse/x/message", {}, 404, "unknown server \"x\"\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(port, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

// A body over the limit is refused with 413 whether or not the request opens a session: on a
// live session the failed read is not taken for an empty body.
TEST_F(Gateway, AnOversizedBodyIs413OnANewAndOnALiveSession) {
  AddRows(home_, {Everything("everything")});
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_GT(WaitMounted(d, "everything"), 0) << d.Stderr();
  const http::Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  auto init = Call(port, "POST", "/mcp/everything", h,
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                   R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string session(init.headers.Get("Mcp-Session-Id"));
  ASSERT_FALSE(session.empty());
  const std::string big =
      R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + std::string(5 << 20, 'a') + "\"}}";
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live session" : "no session");
    http::Headers with = h;
    if (live) with.Set("Mcp-Session-Id", session);
    auto r = Call(port, "POST", "/mcp/everything", with, big);
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("body exceeds the limit"), std::string::npos) << r.body.substr(0, 200);
  }
  // The session goes on.
  http::Headers with = h;
  with.Set("Mcp-Session-Id", session);
  auto ping = Call(port, "POST", "/mcp/everything", with, R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(ping.status, 200) << ping.body;
}

// One client sending a chunk-size line without end: the daemon refuses it after a few KiB rather
// than keep what comes, so its resident memory hardly grows.
TEST_F(Gateway, AnEndlessChunkSizeLineDoesNotGrowTheDaemon) {
  Daemon d(home_.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  const std::size_t before = corvd::testing::ResidentBytes(d.Pid());
  ASSERT_GT(before, 0u);
  http::testing::RawConn c(static_cast<uint16_t>(port));
  ASSERT_TRUE(c.Ok());
  std::size_t sent = corvd::testing::SendEndlessChunkSizeLine(
      c, "POST /api/servers HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_LT(sent, std::size_t{200} << 20);
  const std::size_t after = corvd::testing::ResidentBytes(d.Pid());
  EXPECT_LT(after > before ? after - before : 0, std::size_t{32} << 20) << "before " << before << " after " << after;
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200);
}

}  // namespace
