// The shim path in the real daemon: the official SDK client starts corvd-shim as an AI client
// would, and its tool calls take the whole road (policy, approvals decided over the REST API,
// scanner, audit, per-server log). Also the agent endpoint's errors over the socket and TCP,
// and the shim's own behaviour against a daemon that is down or restarts.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "audit/chain.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "shim_run.hpp"
#include "support/processes.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::ShimPath;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;

namespace {

// A shim's whole session: initialize, then one echo call.
constexpr const char* kEchoSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"m"}}})"
    "\n";

constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";

// The store prepared before the daemon starts: servers, tool modes of the default ruleset and
// settings.
struct Prepared {
  struct Server {
    std::string id;
    std::string command;
    std::vector<std::string> args;
  };
  std::vector<Server> servers;
  std::vector<std::pair<std::string, std::string>> modes;  // tool -> mode, on the first server
  std::vector<std::pair<std::string, std::string>> settings;
};

void Prepare(const TempHome& home, const Prepared& p) {
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  db::ServerQueries serverQ(store->Write());
  db::RulesetQueries rulesetQ(store->Write());
  db::SettingsQueries settingsQ(store->Write());
  auto ctx = base::Context::Background();
  for (const auto& s : p.servers) {
    json::array args;
    for (const auto& a : s.args) args.emplace_back(a);
    auto st = serverQ.InsertServer(ctx, {.id = s.id,
                                         .name = s.id,
                                         .client = "e2e",
                                         .config_path = "",
                                         .transport = "stdio",
                                         .command = db::NullString::Of(s.command),
                                         .args = db::NullString::Of(base::json::Marshal(args)),
                                         .env = db::NullString::Of("{}"),
                                         .conn_status = "unknown",
                                         .route_status = "direct"});
    ASSERT_TRUE(st) << st.error().Message();
  }
  for (const auto& [tool, mode] : p.modes) {
    auto st = rulesetQ.UpsertToolOverride(ctx, "ov-" + tool, kDefaultRuleset, p.servers.front().id, tool, mode);
    ASSERT_TRUE(st) << st.error().Message();
  }
  for (const auto& [k, v] : p.settings) ASSERT_TRUE(settingsQ.SetSetting(ctx, k, v));
}

Prepared::Server Everything() {
  return {"ev", "node", {mcp::testing::EverythingMain(), "stdio"}};
}
Prepared::Server Fixture() {
  return {"fx", mcp::testing::FixtureServer(), {"stdio"}};
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  void Start(const Prepared& p, const std::string& mounted) {
    Prepare(home_, p);
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/" + mounted + " ", 60s)) << daemon_->Stderr();
  }
  // The SDK client with the shim, for the server; over the daemon's socket unless tcp.
  std::unique_ptr<Child> Client(const std::string& server, const json::array& steps, bool tcp = false) {
    std::vector<std::pair<std::string, std::string>> env = {{"CORVD_SERVER_ID", server}, {"XDG_RUNTIME_DIR", ""}};
    if (tcp) {
      env.emplace_back("HOME", otherHome_.Path());
      env.emplace_back("CORVD_SOCKET_PATH", otherHome_.Path() + "/missing.sock");
      env.emplace_back("CORVD_GATEWAY_URL", "http://127.0.0.1:" + std::to_string(port_) + "/");
    } else {
      env.emplace_back("HOME", home_.Path());
    }
    auto c = Child::Start({"node", mcp::testing::SdkShimClientScript(), ShimPath(), base::json::Marshal(steps)}, env);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }
  // n shims for the fixture server, each written the session's lines at once.
  void StartShims(int n, const std::string& session, std::vector<std::unique_ptr<base::Process>>& shims) {
    for (int i = 0; i < n; ++i) {
      base::ProcessOptions po;
      po.argv = {ShimPath(), "--server", "fx"};
      po.env = {{"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}};
      po.stdinMode = base::Stdio::Pipe;
      po.stdoutMode = base::Stdio::Pipe;
      po.stderrMode = base::Stdio::Null;
      auto p = base::Process::Start(po);
      ASSERT_TRUE(p) << p.error().Message();
      ASSERT_TRUE((*p)->WriteStdin(session));
      shims.push_back(std::move(*p));
    }
  }
  // The string at pointer of a client's answer; an answer without it fails showing what came.
  static std::string Answer(const json::value& answer, const Child& c, std::string_view pointer = "/text") {
    return mcp::testing::AnswerString(answer, pointer, c.Stderr());
  }
  // The next line of the client that is not an event.
  json::value NextResult(Child& c, std::chrono::seconds limit = 60s) {
    for (;;) {
      auto v = c.NextJson(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
      if (!v.is_object()) return v;
      if (!v.as_object().contains("event")) return v;
    }
  }
  std::string Pending() { return Call(port_, "GET", "/api/approvals/pending").body; }
  std::string WaitPendingRef() {
    for (int i = 0; i < 600; ++i) {
      auto v = base::json::Parse(Pending());
      if (v && v->is_array() && !v->as_array().empty()) return std::string(v->as_array()[0].at("ref").as_string());
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  int Decide(const std::string& ref, const std::string& kind) {
    return Call(port_, "POST", "/api/approvals/" + ref + "/decision", {}, R"({"kind":")" + kind + R"("})").status;
  }
  // The newest audit row's columns, once at least n rows are stored.
  std::map<std::string, std::string> AuditRow(int n) {
    std::map<std::string, std::string> row;
    auto store = OpenStore(home_);
    for (int i = 0; i < 300 && store; ++i) {
      auto count =
          db::typed::One<int64_t>(store->Read(), base::Context::Background(), "SELECT COUNT(*) FROM audit_log");
      if (count && *count >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    auto last = db::typed::One<
        std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string>>(
        store->Read(), base::Context::Background(),
        "SELECT decision, access_mode, COALESCE(session_id,''), COALESCE(deny_reason,''), "
        "COALESCE(scanner_action,''), COALESCE(sensitive_patterns,''), prev_hash "
        "FROM audit_log ORDER BY rowid DESC LIMIT 1");
    if (!last) return row;
    auto& [decision, access, session, reason, action, patterns, prev] = *last;
    auto chain = audit::VerifyChain(base::Context::Background(), store->Read());
    row = {{"decision", decision},     {"access_mode", access},
           {"session_id", session},    {"deny_reason", reason},
           {"scanner_action", action}, {"sensitive_patterns", patterns},
           {"prev_hash", prev},        {"chain", chain && chain->ok() ? "ok" : "broken"}};
    return row;
  }
  // Every audit row's decision, access mode and scanner members in order, once n are stored.
  std::vector<std::map<std::string, std::string>> AuditRows(int n) {
    std::vector<std::map<std::string, std::string>> rows;
    auto store = OpenStore(home_);
    for (int i = 0; i < 300 && store; ++i) {
      auto count =
          db::typed::One<int64_t>(store->Read(), base::Context::Background(), "SELECT COUNT(*) FROM audit_log");
      if (count && *count >= n) break;
      std::this_thread::sleep_for(20ms);
    }
    auto q = db::typed::Many<std::tuple<std::string, std::string, std::string, std::string>>(
        store->Read(), base::Context::Background(),
        "SELECT decision, access_mode, COALESCE(scanner_action,''), "
        "COALESCE(sensitive_patterns,'') FROM audit_log ORDER BY rowid");
    if (!q) return rows;
    for (const auto& [d, a, s, p] : *q)
      rows.push_back({{"decision", d}, {"access_mode", a}, {"scanner_action", s}, {"sensitive_patterns", p}});
    return rows;
  }
  // What each of the daemon's threads sleeps in (thread id -> kernel wait channel).
  std::map<std::string, std::string> ThreadWaits() {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->Pid()) + "/task")) {
      std::ifstream in(e.path() / "wchan");
      std::getline(in, out[e.path().filename().string()]);
    }
    return out;
  }
  // Threads asleep on a lock or condition the whole time over a few looks (a held call's
  // thread among them).
  std::set<std::string> SteadilyBlocked() {
    std::set<std::string> blocked;
    for (const auto& [tid, wchan] : ThreadWaits())
      if (wchan.find("futex") != std::string::npos) blocked.insert(tid);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(20ms);
      auto now = ThreadWaits();
      std::erase_if(blocked, [&](const std::string& tid) { return now[tid].find("futex") == std::string::npos; });
    }
    return blocked;
  }

  TempHome home_;
  TempHome otherHome_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

json::array Steps(std::initializer_list<json::value> steps) {
  json::array a;
  for (const auto& s : steps) a.push_back(s);
  return a;
}
json::object CallStep(std::string_view tool, json::object args = {}) {
  return {{"call", tool}, {"args", std::move(args)}};
}

TEST_F(AgentE2E, ToolCallsTakeTheRoadOverTheSocketAndOverTCP) {
  Start({.servers = {Everything()}}, "ev");
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "socket");
    auto c =
        Client("ev", Steps({json::object{{"list", true}}, CallStep("echo", {{"message", "through the shim"}})}), tcp);
    ASSERT_TRUE(c);
    auto list = NextResult(*c);
    ASSERT_TRUE(list.is_object()) << c->Stderr();
    EXPECT_NE(base::json::Marshal(list.at("tools")).find("\"echo\""), std::string::npos);
    auto echo = NextResult(*c);
    ASSERT_TRUE(echo.is_object() && echo.as_object().contains("text")) << echo << c->Stderr();
    EXPECT_EQ(echo.at("text").as_string(), "Echo: through the shim");
    EXPECT_EQ(c->Stderr().find("shim: using unix socket transport") != std::string::npos, !tcp);
    auto row = AuditRow(tcp ? 2 : 1);
    EXPECT_EQ(row["decision"], "ALLOW");
    EXPECT_EQ(row["access_mode"], "enabled");
    EXPECT_EQ(row["session_id"].size(), 36u);
    EXPECT_EQ(row["chain"], "ok");
  }
  std::ifstream log(home_.DataDir() + "/logs/ev.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("TOOL decision=ALLOW tool=echo"), std::string::npos) << text;
}

TEST_F(AgentE2E, ApprovalsAreDecidedOverTheRestAPI) {
  Start({.servers = {Everything()}, .modes = {{"echo", "approval"}}, .settings = {{"approval_timeout_seconds", "3"}}},
        "ev");
  auto c = Client("ev", Steps({CallStep("echo", {{"message", "a"}}), CallStep("echo", {{"message", "d"}}),
                               CallStep("echo", {{"message", "t"}}), CallStep("echo", {{"message", "always"}}),
                               CallStep("echo", {{"message", "after"}})}));
  ASSERT_TRUE(c);
  // Approve.
  std::string ref = WaitPendingRef();
  ASSERT_FALSE(ref.empty()) << c->Stderr();
  EXPECT_EQ(ref.size(), 10u);
  EXPECT_EQ(Decide(ref, "approve"), 200);
  auto approved = NextResult(*c);
  EXPECT_EQ(Answer(approved, *c), "[Approved by user \u2014 " + ref + "]|Echo: a");
  EXPECT_EQ(AuditRow(1)["decision"], "APPROVE");
  // Deny.
  ref = WaitPendingRef();
  EXPECT_EQ(Decide(ref, "deny"), 200);
  auto denied = NextResult(*c);
  EXPECT_TRUE(denied.is_object() && denied.as_object().contains("isError") && denied.at("isError") == true) << denied;
  EXPECT_EQ(Answer(denied, *c), "Request denied by user (" + ref + ")");
  EXPECT_EQ(AuditRow(2)["deny_reason"], "Request denied by user (" + ref + ")");
  // Time-out (3 s).
  ref = WaitPendingRef();
  auto late = NextResult(*c);
  EXPECT_EQ(Answer(late, *c), "Authorization timeout \u2014 request declined (" + ref + ")");
  // Always allow: the next call is not held.
  ref = WaitPendingRef();
  EXPECT_EQ(Decide(ref, "always-allow"), 200);
  EXPECT_EQ(Answer(NextResult(*c), *c), "[Approved by user \u2014 " + ref + "]|Echo: always");
  EXPECT_EQ(Answer(NextResult(*c), *c), "Echo: after");
  EXPECT_EQ(Pending(), "[]\n");
}

TEST_F(AgentE2E, AClientThatLeavesWhileHeldIsDeniedAndLeavesNoThread) {
  Start({.servers = {Fixture()}, .modes = {{"echo", "approval"}}}, "fx");
  // A first session settles the daemon's threads.
  auto warm = Client("fx", Steps({CallStep("get-sum", {{"a", 1}, {"b", 2}})}));
  ASSERT_TRUE(NextResult(*warm).is_object());
  warm.reset();
  auto c = Client("fx", Steps({json::object{{"call", "echo"}, {"args", {{"message", "x"}}}, {"closeAfter", 1500}}}));
  ASSERT_FALSE(WaitPendingRef().empty());
  const auto held = SteadilyBlocked();  // the held request's thread among them
  auto closed = NextResult(*c);
  EXPECT_TRUE(closed.is_object() && closed.as_object().contains("closed")) << closed;
  auto row = AuditRow(2);
  // Recorded as what happened: the client gave up, nobody denied it.
  EXPECT_EQ(row["decision"], "CANCELLED");
  EXPECT_TRUE(row["deny_reason"].starts_with("Client cancelled the call while it awaited approval (CORVD-"))
      << row["deny_reason"];
  EXPECT_EQ(Pending(), "[]\n");
  // Its thread goes back to waiting for connections (in epoll) rather than staying blocked.
  bool released = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !released && std::chrono::steady_clock::now() < until;) {
    auto now = ThreadWaits();
    for (const auto& tid : held) released = released || now[tid].find("epoll") != std::string::npos;
    if (!released) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(released);
}

TEST_F(AgentE2E, DisabledLogOnlyAndScannerOnTheRoad) {
  Start({.servers = {Fixture()},
         .modes = {{"fail", "disabled"}, {"get-sum", "approval"}},
         .settings = {{"log_only_mode", "true"}, {"scanner_action_CREDIT_CARD", "block"}}},
        "fx");
  auto c = Client("fx", Steps({CallStep("fail"), CallStep("get-sum", {{"a", 2}, {"b", 40}}),
                               CallStep("echo", {{"message", "AKIAIOSFODNN7EXAMPLE"}})}));
  auto disabled = NextResult(*c);
  ASSERT_TRUE(disabled.is_object() && disabled.as_object().contains("error")) << disabled << "\n" << c->Stderr();
  EXPECT_EQ(disabled.at("error").at("code"), -32603) << disabled;
  EXPECT_NE(Answer(disabled, *c, "/error/message").find("tool \"fail\" is disabled by governance policy"),
            std::string::npos);
  EXPECT_EQ(Answer(NextResult(*c), *c), "42");
  auto blocked = NextResult(*c);
  EXPECT_NE(Answer(blocked, *c, "/error/message").find("Tool response blocked: AWS_ACCESS_KEY detected"),
            std::string::npos);
  auto rows = AuditRows(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["decision"], "DENY");
  EXPECT_EQ(rows[0]["access_mode"], "disabled");
  EXPECT_EQ(rows[1]["decision"], "ALLOW");
  EXPECT_EQ(rows[1]["access_mode"], "approval-log-only");
  EXPECT_EQ(rows[2]["decision"], "BLOCK");
  EXPECT_EQ(rows[2]["scanner_action"], "block");
  EXPECT_EQ(rows[2]["sensitive_patterns"], R"(["AWS_ACCESS_KEY"])");
  EXPECT_EQ(AuditRow(3)["chain"], "ok");
}

TEST_F(AgentE2E, AgentEndpointErrorsOverTheSocketAndTCP) {
  Start({.servers = {Fixture()}}, "fx");
  struct Case {
    std::string name, method, path, body, session;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "/agent/fx", "", "s", 405, "method not allowed\n"},
      {"empty body", "POST", "/agent/fx", "", "s", 400, "empty request body\n"},
      {"bad JSON", "POST", "/agent/fx", "{x", "s", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
      {"unknown server", "POST", "/agent/nope", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "s", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"unknown server \"nope\""}})"},
      {"no session header", "POST", "/agent/fx", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"X-CORVD-Session header required"}})"},
      {"unknown session", "POST", "/agent/fx", R"({"jsonrpc":"2.0","id":"q","method":"tools/list"})", "zz", 200,
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32003,"message":"no session \"zz\" — send initialize first"}})"},
      {"heartbeat of an unknown session", "POST", "/agent/fx/heartbeat", "", "zz", 410, ""},
      {"over 4 MiB", "POST", "/agent/fx", std::string(4u << 20, ' ') + "{}", "s", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"},
  };
  for (bool socket : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (socket ? " (socket)" : " (tcp)"));
      http::Headers h;
      if (!c.session.empty()) h.Set("X-CORVD-Session", c.session);
      auto r = Call(port_, c.method, c.path, h, c.body, socket ? home_.DataDir() + "/gateway.sock" : "");
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    }
  }
}

TEST_F(AgentE2E, TheShimWritesExactLinesAndKeepsItsLineLimit) {
  Start({.servers = {Fixture()}}, "fx");
  auto run = [&](const std::string& input) { return corvd::testing::RunShim(home_.Path(), "fx", input); };
  // The call's line, with its line feed, fills the input buffer exactly.
  const std::string head =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":")";
  const std::string tail = "\"}}}";
  const std::string call = head + std::string(1048575 - head.size() - tail.size(), 'm') + tail;
  ASSERT_EQ(call.size() + 1, 1048576u);
  auto [code, out] = run(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})"
      "\n\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      call + "\n");
  EXPECT_EQ(code, 0);
  auto lines = base::Split(base::TrimSuffix(out, "\n"), "\n");
  ASSERT_EQ(lines.size(), 2u) << out.substr(0, 300);
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18")")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"mmm)"));
  auto [tooLong, nothing] = run(std::string(1048576, 'x') + "\n");
  EXPECT_EQ(tooLong, 1);
  EXPECT_EQ(nothing, "");
}

TEST_F(AgentE2E, AShimThatEndsTakesItsUpstreamWithItAndTheFileLimitIsRaised) {
  // The daemon starts under a small soft open-file limit, as under the usual login defaults.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Start({.servers = {Fixture()}}, "fx");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::ifstream limits("/proc/" + std::to_string(daemon_->Pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream in(line.substr(std::string_view("Max open files").size()));
    in >> soft >> hard;
  }
  EXPECT_EQ(soft, hard);

  const std::string session = kEchoSession;
  auto upstreams = [&] { return corvd::testing::LiveProcessesWith("mcp_fixture_server", daemon_->Pid()).size(); };
  for (int i = 0; i < 5; ++i) {
    auto [code, out] = corvd::testing::RunShim(home_.Path(), "fx", session);
    ASSERT_EQ(code, 0) << out;
    ASSERT_NE(out.find(R"("id":2,"result")"), std::string::npos) << out;
    // The session, and its upstream program, end with the shim (bounded generously: a loaded
    // machine may take seconds to schedule the program's end).
    std::size_t live = upstreams();
    for (int w = 0; w < 1000 && live != 0; ++w) {
      std::this_thread::sleep_for(20ms);
      live = upstreams();
    }
    EXPECT_EQ(live, 0u) << "after shim " << i << "\n" << daemon_->Stderr();
  }
  EXPECT_TRUE(daemon_->WaitFor("ended: its shim ended", 30s)) << daemon_->Stderr();
}

// Reads fd until text has come or the limit passes; what was read.
std::string ReadUntil(int fd, std::string_view text, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A closing terminal hangs up on many shims at once: each ends its session before it goes, so
// their upstream programs end with them and the server is not left at its session cap.
TEST_F(AgentE2E, ShimsKilledByAHangUpEndTheirSessionsFirst) {
  Start({.servers = {Fixture()}}, "fx");
  const std::string session = kEchoSession;
  constexpr int kShims = 40;  // more than the server's 32 sessions
  std::vector<std::unique_ptr<base::Process>> shims;
  ASSERT_NO_FATAL_FAILURE(StartShims(kShims, session, shims));
  // Each shim's call is answered: by its result, or past the cap by an error.
  int answered = 0;
  for (auto& p : shims) {
    const std::string out = ReadUntil(p->StdoutFd(), R"("id":2,)", 60s);
    ASSERT_NE(out.find(R"("id":2,)"), std::string::npos) << out;
    answered += out.find(R"("id":2,"result")") != std::string::npos;
  }
  EXPECT_GE(answered, 32);
  auto upstreams = [&] { return corvd::testing::LiveProcessesWith("mcp_fixture_server", daemon_->Pid()).size(); };
  EXPECT_GE(upstreams(), 32u);

  for (auto& p : shims) ASSERT_TRUE(p->Signal(SIGHUP));
  for (auto& p : shims) {
    auto st = p->WaitFor(15s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->signal, SIGHUP) << (*st)->String();
  }
  std::size_t live = upstreams();
  for (int w = 0; w < 250 && live != 0; ++w) {
    std::this_thread::sleep_for(20ms);
    live = upstreams();
  }
  EXPECT_EQ(live, 0u);
  // No session is left holding a place: a new one is taken at once.
  auto [code, out] = corvd::testing::RunShim(home_.Path(), "fx", session);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find(R"("id":2,"result")"), std::string::npos) << out;
}

// Shims hung up while their calls wait on the upstream: the daemon cancels each call as its
// shim's connection goes, ends the session its shim asked to end once that call is done, and
// the upstream programs are gone within seconds.
TEST_F(AgentE2E, ShimsHungUpDuringCallsReleaseTheirUpstreams) {
  Start({.servers = {Fixture()}}, "fx");
  const std::string session =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"block"}})"
      "\n";
  constexpr int kShims = 10;
  std::vector<std::unique_ptr<base::Process>> shims;
  ASSERT_NO_FATAL_FAILURE(StartShims(kShims, session, shims));
  for (auto& p : shims) {
    const std::string out = ReadUntil(p->StdoutFd(), R"("id":1,"result")", 60s);
    ASSERT_NE(out.find(R"("id":1,"result")"), std::string::npos) << out;
  }
  auto upstreams = [&] { return corvd::testing::LiveProcessesWith("mcp_fixture_server", daemon_->Pid()).size(); };
  EXPECT_EQ(upstreams(), static_cast<std::size_t>(kShims));
  // The calls reach their upstreams, which never answer them.
  std::this_thread::sleep_for(1s);

  for (auto& p : shims) ASSERT_TRUE(p->Signal(SIGHUP));
  for (auto& p : shims) {
    auto st = p->WaitFor(15s);
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->signal, SIGHUP) << (*st)->String();
  }
  std::size_t live = upstreams();
  for (int w = 0; w < 250 && live != 0; ++w) {
    std::this_thread::sleep_for(20ms);
    live = upstreams();
  }
  EXPECT_EQ(live, 0u) << daemon_->Stderr();
  // Ended as its shim asked: at once, or when its cancelled call was done. A session's line may
  // follow its program's end by a moment.
  auto endedLines = [&] {
    const std::string err = daemon_->Stderr();
    std::size_t n = 0;
    for (auto at = err.find("ended: its shim ended"); at != std::string::npos;
         at = err.find("ended: its shim ended", at + 1))
      ++n;
    return n;
  };
  std::size_t ended = endedLines();
  for (int w = 0; w < 250 && ended < static_cast<std::size_t>(kShims); ++w) {
    std::this_thread::sleep_for(20ms);
    ended = endedLines();
  }
  EXPECT_EQ(ended, static_cast<std::size_t>(kShims)) << daemon_->Stderr();
}

// A call the daemon's stop cuts short is answered with what happened, not with how its context
// ended.
TEST_F(AgentE2E, AStopAnswersTheCallItCutsShortWithWhatHappened) {
  Start({.servers = {Fixture()}}, "fx");
  auto c = Client("fx", Steps({CallStep("block")}));
  ASSERT_TRUE(c);
  // Connected and calling; the call waits upstream until it is cancelled.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->NextJson(60s).is_object()) << c->Stderr();
  std::this_thread::sleep_for(500ms);
  daemon_->Signal(SIGTERM);
  auto cut = NextResult(*c);
  EXPECT_EQ(Answer(cut, *c, "/error/message"),
            "MCP error -32603: corvd stopped before this call was answered (the server may have run it); call it "
            "again once corvd is back")
      << cut;
  EXPECT_EQ(daemon_->WaitExit(), 0) << daemon_->Stderr();
}

TEST_F(AgentE2E, TheShimReinitializesAfterTheDaemonRestarts) {
  Start({.servers = {Fixture()}}, "fx");
  auto c = Client("fx", Steps({CallStep("echo", {{"message", "before"}}), json::object{{"sleep", 42000}},
                               CallStep("echo", {{"message", "after"}})}));
  ASSERT_EQ(Answer(NextResult(*c), *c), "before");
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->WaitExit(), 0);
  daemon_ = std::make_unique<Daemon>(home_.Path());
  ASSERT_GT(daemon_->WaitListening(), 0);
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/fx ", 60s));
  auto after = NextResult(*c, 90s);
  ASSERT_TRUE(after.is_object()) << c->Stderr();
  // What the client got instead, with both sides' logs, when the call did not come back.
  ASSERT_TRUE(after.as_object().contains("text")) << after << "\n" << c->Stderr() << "\n" << daemon_->Stderr();
  EXPECT_EQ(after.at("text").as_string(), "after") << after;
  EXPECT_NE(c->Stderr().find("shim: gateway restarted, re-initializing session"), std::string::npos);
}

}  // namespace
