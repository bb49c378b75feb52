// The control-plane server end to end with the official SDK client: `corvd mcp` on its own over
// standard input and output, the daemon's /mcp/corvendal under the gateway's governance, and the
// shim road to the `corvd mcp` upstream that the gateway starts from the row "corvendal".
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_settings.hpp"
#include "db/typed.hpp"
#include "home_store.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::ShimPath;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using corvd::testing::Eventually;

// The shim test uses this as the session's ruleset, in contrast to the control plane's own below.
constexpr const char* kDefaultRuleset = "00000000-0000-0000-0000-000000000000";
// Calls to the control plane's tools are judged by this ruleset, and a held call names it as its
// ruleset_id.
constexpr const char* kControlRuleset = "corvendal-default";

// The order is part of the test: the listing is compared with this table index by index. The first
// eight entries, up to run_doctor, are the read tools and the other eleven are the write tools.
// ResetModes and the schema check both split at index 8, so a new read tool needs that number
// changed too.
const std::vector<std::pair<std::string, std::string>> kTools = {
    {"list_rulesets", "List all rulesets configured in Corvendal"},
    {"get_tool_state", "Get the current mode (enabled/approval/disabled) for a specific tool"},
    {"list_servers", "List all MCP servers registered with Corvendal"},
    {"list_pending_approvals", "List all tool calls currently awaiting approval"},
    {"get_audit_log", "Retrieve recent audit log entries"},
    {"get_gateway_status", "Get gateway health, version, and uptime"},
    {"get_vault_status", "Get vault health and secret count"},
    {"run_doctor", "Run Corvendal diagnostics and return results"},
    {"approve_call", "Approve a pending tool call by its reference ID"},
    {"deny_call", "Deny a pending tool call by its reference ID"},
    {"set_tool_state", "Set the governance mode for a specific tool (enabled/approval/disabled)"},
    {"bulk_set_tool_state", "Set the governance mode for all tools on a server at once"},
    {"always_allow_tool", "Add a tool to the always-allow list for a server"},
    {"add_server", "Register a new MCP server with Corvendal"},
    {"create_ruleset", "Create a new named ruleset"},
    {"apply_ruleset", "Apply a ruleset to the active governance profile"},
    {"revoke_oauth_token", "Revoke a stored OAuth token for a server"},
    {"add_allowed_command", "Add a bash command to the allowed command whitelist for the active ruleset"},
    {"remove_allowed_command", "Remove a bash command from the allowed command whitelist for the active ruleset"},
};

// The script takes the transport, then the steps as JSON, then what to connect to: a command line
// for stdio or a URL for streamable.
std::string ClientScript() {
  return mcp::testing::SourceDir() + "/tests/fixtures/controlplane/cp_client.mjs";
}
// Tool modes of a ruleset for the control plane's tools, and settings, written before a start.
void Prepare(const TempHome& home, const std::string& ruleset, const std::map<std::string, std::string>& modes,
             const std::map<std::string, std::string>& settings = {}) {
  // A failed ASSERT in here leaves only this function. The test is marked as failed, but its
  // caller goes on.
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  auto ctx = base::Context::Background();
  db::RulesetQueries q(store->Write());
  for (const auto& [tool, mode] : modes) {
    // The row id joins the first four characters of the ruleset and the tool, such as
    // "corv-add_server" or "0000-list_rulesets". That keeps the rows of the two rulesets apart
    // when one test prepares both.
    auto st = q.UpsertToolOverride(ctx, ruleset.substr(0, 4) + "-" + tool, ruleset, "corvendal", tool, mode);
    ASSERT_TRUE(st) << st.error().Message();
  }
  for (const auto& [k, v] : settings) ASSERT_TRUE(db::SettingsQueries(store->Write()).SetSetting(ctx, k, v));
}

// The modes `corvd ruleset reset` gives the control plane's ruleset: read tools enabled, write
// tools held for approval.
std::map<std::string, std::string> ResetModes() {
  std::map<std::string, std::string> modes;
  // Index 7, run_doctor, is the last to be enabled, and index 8, approve_call, is the first to be
  // held. A test that wants an agent to approve something must therefore enable approve_call
  // itself.
  for (std::size_t i = 0; i < kTools.size(); ++i) modes[kTools[i].first] = i < 8 ? "enabled" : "approval";
  return modes;
}

// Runs a query for one text value over a connection opened for this call, also while the daemon is
// running. A failure comes back as text that starts with "open: " or "query: ", so it shows up in
// the failed comparison. A caller that polls must not take such text for a result.
template <typename... A>
std::string Text(const TempHome& home, std::string_view sql, const A&... args) {
  auto database = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  if (!database) return "open: " + database.error().Message();
  auto r = db::typed::One<std::string>((*database)->Read(), base::Context::Background(), sql, args...);
  return r ? *r : "query: " + r.error().Message();
}

// The next line of a client that is not an event.
json::value NextResult(Child& c, std::chrono::seconds limit = 60s) {
  // A value that is not an object ends the loop at once instead of being skipped, so a client that
  // has stopped talking cannot keep it spinning. The limit applies to each line, not to the whole
  // wait.
  for (;;) {
    auto v = c.NextJson(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!v.is_object() || !v.as_object().contains("event")) return v;
  }
}
// Takes the client's first line whatever it holds, events included. It has to be called before
// NextResult, which would skip or consume that line.
json::value Connected(Child& c) {
  return c.NextJson(60s);
}

// Missing or odd values come back as text in angle brackets, so a comparison fails with a readable
// reason instead of an exception.
std::string Str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "<" + base::json::Marshal(v) + ">";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : "<missing " + std::string(key) + ">";
}
// An absent isError counts as false, so this alone does not prove success. A call refused with a
// protocol error has no such member and is read with ErrorMessage.
bool IsError(const json::value& v) {
  const auto* m = v.is_object() ? v.as_object().if_contains("isError") : nullptr;
  return m && m->is_bool() && m->as_bool();
}
// Reads a call that failed as a protocol error, in contrast to a tool result that carries isError.
std::string ErrorMessage(const json::value& v) {
  if (!v.is_object() || !v.as_object().contains("error")) return "<no error: " + base::json::Marshal(v) + ">";
  return Str(v.as_object().at("error"), "message");
}

// The tests read the results in the order of the steps, so each step added here needs its own read
// at the same place.
json::array Steps(std::initializer_list<json::value> steps) {
  return json::array(steps.begin(), steps.end());
}
// Without arguments the step still carries an empty args object.
json::value CallStep(std::string_view tool, json::object args = {}) {
  return json::object{{"call", tool}, {"args", std::move(args)}};
}

// ---- corvd mcp on its own ----

class StandaloneMCP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing peers make the test fail and not skip, so an incomplete setup cannot pass for a good
    // run.
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) FAIL() << why;
    // The store is opened once and dropped again before `corvd mcp` is started on the same home.
    ASSERT_TRUE(OpenStore(home_));
  }
  // The SDK client itself starts `corvd mcp` and speaks to it over pipes. If node cannot be
  // started, the failure is recorded and null returned, so callers check the pointer before using
  // it. The connection line is left for the test to read.
  std::unique_ptr<Child> Client(const json::array& steps) {
    auto c =
        Child::Start({"node", ClientScript(), "stdio", base::json::Marshal(steps), corvd::testing::CorvdPath(), "mcp"},
                     {{"HOME", home_.Path()}});
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }
  TempHome home_;
};

TEST_F(StandaloneMCP, SdkSeesTheServerItsToolsAndStandaloneAnswers) {
  // Ten steps, answered in this order: the listing, six calls compared through the wants table,
  // then an unknown tool, a wrongly typed argument and a last good call.
  auto c = Client(Steps(
      {json::object{{"list", true}},
       CallStep("get_tool_state", {{"server_id", "corvendal"}, {"tool_name", "run_doctor"}}), CallStep("list_servers"),
       CallStep("set_tool_state", {{"server_id", "s"}, {"tool_name", "t"}, {"mode", "enabled"}}),
       CallStep("approve_call", {{"ref", "CORVD-0000"}}), CallStep("add_server", {{"name", "x"}, {"command", "npx"}}),
       CallStep("list_pending_approvals"), CallStep("no_such_tool"),
       CallStep("get_tool_state", {{"server_id", 5}, {"tool_name", "t"}}), CallStep("get_gateway_status")}));
  ASSERT_TRUE(c);
  json::value hello = Connected(*c);
  ASSERT_TRUE(hello.is_object()) << c->Stderr();
  EXPECT_EQ(base::json::Marshal(hello.at("server")), R"({"name":"Corvendal","version":"1.0.0"})");
  EXPECT_EQ(base::json::Marshal(hello.at("capabilities")), R"({"tools":{"listChanged":true}})");

  json::value list = NextResult(*c);
  const auto& tools = list.at("tools").as_array();
  ASSERT_EQ(tools.size(), kTools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(Str(tools[i], "name"), kTools[i].first);
    EXPECT_EQ(Str(tools[i], "description"), kTools[i].second);
    // The annotations are the same for read and write tools, so a client cannot tell the two
    // groups apart by them.
    EXPECT_EQ(base::json::Marshal(tools[i].at("annotations")),
              R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})");
    // Write tools publish an empty schema. What they require shows only when they are called, as
    // with the missing name of create_ruleset further down.
    if (i >= 8) {
      EXPECT_EQ(base::json::Marshal(tools[i].at("inputSchema")), R"({"type":"object","properties":{}})")
          << kTools[i].first;
    }
  }
  // Index 1 is get_tool_state, with two required strings. Index 4 below is get_audit_log, whose
  // limit is optional and so has no required list. That text needs the j delimiter because it
  // contains a bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(base::json::Marshal(tools[1].at("inputSchema")),
            R"({"type":"object","properties":{"server_id":{"type":"string","description":"The MCP server ID"},)"
            R"("tool_name":{"type":"string","description":"The tool name"}},"required":["server_id","tool_name"]})");
  EXPECT_EQ(
      base::json::Marshal(tools[4].at("inputSchema")),
      R"j({"type":"object","properties":{"limit":{"type":"number","description":"Number of entries to return (default 50)"}}})j");

  // Each entry belongs to the step at the same place after the listing. A tool that lacks its
  // engine answers with a result marked isError, while list_pending_approvals gives an empty list
  // and a note without the mark.
  struct Want {
    std::string text;
    bool isError;
  } wants[] = {
      {R"({"mode":"enabled","server_id":"corvendal","tool_name":"run_doctor"})", false},
      {"[]", false},
      {"policy engine not available in standalone mode", true},
      {"intercept engine not available in standalone mode", true},
      {"add_server not available: gateway not wired (standalone/stdio mode)", true},
      {R"({"pending":[],"note":"interception engine not active in this mode"})", false},
  };
  for (const auto& w : wants) {
    json::value r = NextResult(*c);
    EXPECT_EQ(Str(r, "text"), w.text);
    EXPECT_EQ(IsError(r), w.isError) << w.text;
  }
  // Bad input is answered and the server goes on.
  EXPECT_NE(ErrorMessage(NextResult(*c)).find("no_such_tool"), std::string::npos);
  // The number 5 given for server_id is treated like a missing value.
  EXPECT_EQ(Str(NextResult(*c), "text"), "server_id is required");
  EXPECT_EQ(Str(NextResult(*c), "text"),
            R"({"status":"running","uptime":"available via corvd status","version":"1.0.0"})");
}

// Reads lines from a descriptor until n arrived or the limit passed.
std::vector<std::string> ReadLines(int fd, std::size_t n, std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> lines;
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    // Waiting in slices of 100 ms lets the loop look at the deadline again even when nothing
    // arrives.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    // End of file or a read error stops the loop early, so the caller must check how many lines it
    // got.
    if (got <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
    // One read may bring several lines or only part of one. After "a\nb\nc" the lines a and b are
    // stored, and c stays in buf until its newline comes. The result can therefore hold more than
    // n lines, and an unfinished last line is dropped.
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  return lines;
}

// Starts the program without the SDK, so a test can send bytes that no proper client would. With
// keepStdinOpen the input is a pipe that stays open until the test closes it. Otherwise the
// program finds the end of its input at the first read.
std::unique_ptr<base::Process> StartMCP(const TempHome& home, bool keepStdinOpen) {
  base::ProcessOptions po;
  po.argv = {corvd::testing::CorvdPath(), "mcp"};
  po.env = {{"HOME", home.Path()}};
  po.stdinMode = keepStdinOpen ? base::Stdio::Pipe : base::Stdio::Null;
  po.stdoutMode = base::Stdio::Pipe;
  po.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(po);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

TEST_F(StandaloneMCP, StandardInputClosedAtOnceEndsWithZero) {
  auto p = StartMCP(home_, false);
  ASSERT_TRUE(p);
  auto out = p->Wait();
  ASSERT_TRUE(out) << out.error().Message();
  // The end of input is the normal way for a stdio server to finish, so it is not a failure.
  EXPECT_EQ(out->code, 0);
}

TEST_F(StandaloneMCP, TerminationIsAFailureWithTheSupportLine) {
  auto p = StartMCP(home_, true);
  ASSERT_TRUE(p);
  // Waiting for one answer first makes sure that the server is at work when the signal arrives,
  // and not still starting.
  ASSERT_TRUE(p->WriteStdin(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_gateway_status","arguments":{}}})"
      "\n"));
  ASSERT_EQ(ReadLines(p->StdoutFd(), 1).size(), 1u);
  ASSERT_TRUE(p->Signal(SIGTERM));
  auto st = p->WaitFor(10s);
  // Two things are checked: that the wait itself succeeded, and that it brought an exit status
  // within the limit.
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 1);
  std::string err;
  char chunk[4096];
  // The process has ended, so its error output is read until the end of the pipe. The comparison
  // covers the whole text, and any further line would fail it.
  for (ssize_t n; (n = ::read(p->StderrFd(), chunk, sizeof chunk)) > 0;) err.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(err, std::string("corvd mcp: context canceled\nHaving trouble? ") + CORVD_SUPPORT_CONTACT + "\n");
}

TEST_F(StandaloneMCP, MalformedMessagesNeverEndTheServer) {
  auto p = StartMCP(home_, true);
  ASSERT_TRUE(p);
  // Four messages: text that is not JSON, params of the wrong type, arguments given as an array,
  // and a good call that must still be answered.
  ASSERT_TRUE(p->WriteStdin(
      "{this is not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":"text"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"create_ruleset","arguments":[1,2]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_gateway_status"}})"
      "\n"));
  auto lines = ReadLines(p->StdoutFd(), 4);
  ASSERT_EQ(lines.size(), 4u);
  // The broken line has no id that could be read, so only the presence of an error is checked. The
  // second message could be read and is answered under its own id.
  EXPECT_NE(lines[0].find(R"("error")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("id":2,"error")"), std::string::npos) << lines[1];
  std::sort(lines.begin() + 2, lines.end());  // tool calls may answer in any order
  // Sorted as text, the answer to id 3 comes before the answer to id 4. The array [1,2] has no
  // named members, so the tool reports its name parameter as missing.
  EXPECT_NE(lines[2].find("missing required parameter: name"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("available via corvd status"), std::string::npos) << lines[3];
  // Closing the input gives the normal end with 0, which also proves that the server was still
  // alive after the bad messages.
  p->CloseStdin();
  auto st = p->WaitFor(10s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 0);
}

// ---- the daemon's /mcp/corvendal ----

class ControlPlaneDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) FAIL() << why;
  }
  // Each test calls this itself, because the modes must be stored before the daemon starts. The
  // default time-out of 30 seconds leaves a test room to decide a held call.
  void Start(const std::map<std::string, std::string>& modes,
             const std::map<std::string, std::string>& settings = {{"approval_timeout_seconds", "30"}}) {
    Prepare(home_, kControlRuleset, modes, settings);
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    // A listening port does not yet mean that /mcp/corvendal is ready, so the log line is awaited
    // as well.
    ASSERT_TRUE(daemon_->WaitFor("corvd: control plane initialized")) << daemon_->Stderr();
  }
  // Unlike the standalone version, this one consumes the connection line, so the first NextResult
  // in a test belongs to the first step.
  std::unique_ptr<Child> Client(const json::array& steps) {
    auto c = Child::Start({"node", ClientScript(), "streamable", base::json::Marshal(steps),
                           "http://127.0.0.1:" + std::to_string(port_) + "/mcp/corvendal"});
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) {
      EXPECT_TRUE(Connected(**c).is_object()) << (*c)->Stderr();
    }
    return c ? std::move(*c) : nullptr;
  }
  // The one held call's reference and tool, once it shows.
  json::value WaitPending() {
    // If no call is held within 15 seconds, this stays null, and Str then gives a placeholder that
    // fails the check on the reference.
    json::value found;
    Eventually(
        [&] {
          auto v = base::json::Parse(Call(port_, "GET", "/api/approvals/pending").body);
          if (!v || !v->is_array() || v->as_array().empty()) return false;
          found = v->as_array()[0];
          return true;
        },
        15s);
    return found;
  }
  int Decide(const std::string& ref, const std::string& kind) {
    return Call(port_, "POST", "/api/approvals/" + ref + "/decision", {}, R"({"kind":")" + kind + R"("})").status;
  }
  // The audit rows of the control plane's tools, oldest first: "tool decision reason".
  std::string AuditRows(std::size_t atLeast) {
    // An audit row may appear after the client has its answer, so the query is repeated until
    // there are enough rows. Rows are joined by newlines: two newlines mean three rows, while an
    // empty text means none and not one. If the wait runs out, the last text is returned for the
    // comparison to show.
    std::string rows;
    Eventually([&] {
      rows = Text(home_,
                  "SELECT COALESCE(group_concat(tool_name || ' ' || decision || ' ' || COALESCE(deny_reason, ''), "
                  "'\n'), '') FROM (SELECT * FROM audit_log WHERE server_id = 'corvendal' ORDER BY rowid)");
      return static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '\n')) + (rows.empty() ? 0 : 1) >= atLeast;
    });
    return rows;
  }

  // Members are destroyed in reverse order, so the daemon goes before the home directory it works
  // in.
  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(ControlPlaneDaemon, SeededModesRefuseAsDisabledAndAudit) {
  // No modes are written, so what the daemon itself seeds decides, and that refuses read tools
  // too.
  Start({});
  auto c = Client(Steps({CallStep("get_gateway_status"), CallStep("add_allowed_command", {{"command", "git"}}),
                         CallStep("get_tool_state", {{"server_id", "x"}, {"tool_name", "y"}})}));
  ASSERT_TRUE(c);
  // A disabled tool is refused with a protocol error, not with a result marked isError. The audit
  // rows below hold the same sentence without the client's prefix.
  EXPECT_EQ(ErrorMessage(NextResult(*c)),
            R"(MCP error -32603: tool "get_gateway_status" is disabled by governance policy)");
  EXPECT_EQ(ErrorMessage(NextResult(*c)),
            R"(MCP error -32603: tool "add_allowed_command" is disabled by governance policy)");
  EXPECT_EQ(ErrorMessage(NextResult(*c)),
            R"(MCP error -32603: tool "get_tool_state" is disabled by governance policy)");
  EXPECT_EQ(AuditRows(3),
            "get_gateway_status DENY tool \"get_gateway_status\" is disabled by governance policy\n"
            "add_allowed_command DENY tool \"add_allowed_command\" is disabled by governance policy\n"
            "get_tool_state DENY tool \"get_tool_state\" is disabled by governance policy");
  // The refused add_allowed_command must not have stored a command.
  EXPECT_EQ(Text(home_, "SELECT CAST(count(*) AS TEXT) FROM native_tool_command_filters"), "0");
  // The mended seed: both command-list tools are stored as disabled.
  EXPECT_EQ(Text(home_,
                 "SELECT group_concat(mode) FROM ruleset_tool_overrides WHERE ruleset_id = 'corvendal-default' AND "
                 "tool_name IN ('add_allowed_command', 'remove_allowed_command')"),
            "disabled,disabled");
}

TEST_F(ControlPlaneDaemon, WriteToolsWaitForAPersonAndDenialOrTimeOutChangeNothing) {
  // Three seconds keep the undecided call short, but the approval and the denial below must also
  // arrive within that time.
  Start(ResetModes(), {{"approval_timeout_seconds", "3"}});
  // The test relies on the client waiting for each answer before it sends the next step, so only
  // one call is held at a time. t1 is approved, t2 denied and t3 left alone, and the two last
  // reads show the modes afterwards.
  auto c = Client(Steps({CallStep("get_gateway_status"),
                         CallStep("set_tool_state", {{"server_id", "srv"}, {"tool_name", "t1"}, {"mode", "disabled"}}),
                         CallStep("get_tool_state", {{"server_id", "srv"}, {"tool_name", "t1"}}),
                         CallStep("set_tool_state", {{"server_id", "srv"}, {"tool_name", "t2"}, {"mode", "disabled"}}),
                         CallStep("set_tool_state", {{"server_id", "srv"}, {"tool_name", "t3"}, {"mode", "disabled"}}),
                         CallStep("get_tool_state", {{"server_id", "srv"}, {"tool_name", "t2"}}),
                         CallStep("get_tool_state", {{"server_id", "srv"}, {"tool_name", "t3"}})}));
  ASSERT_TRUE(c);
  json::value status = NextResult(*c);
  EXPECT_EQ(Str(status, "text"), R"({"status":"running","uptime":"available via corvd status","version":"1.0.0"})");
  EXPECT_FALSE(IsError(status));

  // Held until approved over the approval routes; then the engine changes.
  json::value held = WaitPending();
  ASSERT_TRUE(held.is_object()) << daemon_->Stderr();
  EXPECT_EQ(Str(held, "server_id"), "corvendal");
  EXPECT_EQ(Str(held, "tool_name"), "set_tool_state");
  EXPECT_EQ(Str(held, "ruleset_id"), kControlRuleset);
  std::string ref = Str(held, "ref");
  EXPECT_TRUE(ref.starts_with("CORVD-")) << ref;
  EXPECT_EQ(Decide(ref, "approve"), 200);
  json::value approved = NextResult(*c);
  // The tool's own JSON follows a prefix that names the approval and its reference, so a caller
  // cannot parse the text as JSON directly.
  EXPECT_EQ(Str(approved, "text"), "[Approved by user \u2014 " + ref +
                                       R"(]|{"mode":"disabled","server_id":"srv","tool_name":"t1","updated":true})");
  // Reading the mode back shows that the approved change took effect, not merely that it was
  // reported.
  EXPECT_EQ(Str(NextResult(*c), "text"), R"({"mode":"disabled","server_id":"srv","tool_name":"t1"})");

  // Denied: refused, nothing changed.
  json::value second = WaitPending();
  std::string ref2 = Str(second, "ref");
  // A different reference shows that the pending list now holds the second call and not a leftover
  // of the first.
  ASSERT_NE(ref2, ref);
  EXPECT_EQ(Decide(ref2, "deny"), 200);
  json::value denied = NextResult(*c);
  EXPECT_EQ(Str(denied, "text"), "Request denied by user (" + ref2 + ")");
  // A denied call comes back as a tool result marked as an error, unlike a disabled tool, which
  // gives a protocol error.
  EXPECT_TRUE(IsError(denied));
  // Nobody decides: the time-out refuses it.
  json::value timedOut = NextResult(*c, 30s);
  EXPECT_TRUE(Str(timedOut, "text").starts_with("Authorization timeout \u2014 request declined (CORVD-"))
      << base::json::Marshal(timedOut);
  EXPECT_TRUE(IsError(timedOut));
  // "enabled" is the answer for a tool that has no stored mode, so neither refused change left a
  // trace.
  EXPECT_EQ(Str(NextResult(*c), "text"), R"({"mode":"enabled","server_id":"srv","tool_name":"t2"})");
  EXPECT_EQ(Str(NextResult(*c), "text"), R"({"mode":"enabled","server_id":"srv","tool_name":"t3"})");

  // Seven steps leave seven rows, whether they were allowed, approved, denied or timed out.
  std::string rows = AuditRows(7);
  EXPECT_NE(rows.find("get_gateway_status ALLOW"), std::string::npos) << rows;
  EXPECT_NE(rows.find("set_tool_state APPROVE"), std::string::npos) << rows;
  EXPECT_NE(rows.find("set_tool_state DENY Request denied by user (" + ref2 + ")"), std::string::npos) << rows;
  EXPECT_NE(rows.find("set_tool_state DENY Authorization timeout"), std::string::npos) << rows;
}

TEST_F(ControlPlaneDaemon, ApproveCallDecidesAHeldCallAsAProgrammaticOverride) {
  auto modes = ResetModes();
  // After a reset approve_call is itself held for approval, so without this the decider would wait
  // as well.
  modes["approve_call"] = "enabled";
  Start(modes);
  // Two clients are needed: the first is blocked by its held call while the second decides it.
  auto held = Client(Steps({CallStep("create_ruleset", {{"name", "from-agent"}})}));
  ASSERT_TRUE(held);
  json::value pending = WaitPending();
  std::string ref = Str(pending, "ref");
  ASSERT_TRUE(ref.starts_with("CORVD-")) << daemon_->Stderr();

  // The same reference is sent twice. The first call decides it, and the second finds nothing left
  // to decide and says so with decided false, without an error.
  auto decider = Client(Steps({CallStep("approve_call", {{"ref", ref}}), CallStep("approve_call", {{"ref", ref}})}));
  ASSERT_TRUE(decider);
  EXPECT_EQ(Str(NextResult(*decider), "text"), R"({"decided":true,"decision":"approve","ref":")" + ref + R"("})");
  EXPECT_EQ(Str(NextResult(*decider), "text"), R"({"decided":false,"decision":"approve","ref":")" + ref + R"("})");
  // The waiting client sees the same approval text as after a decision by a person. Only the audit
  // token tells the two apart.
  EXPECT_EQ(Str(NextResult(*held), "text"),
            "[Approved by user \u2014 " + ref + R"(]|{"created":true,"name":"from-agent"})");
  // The ruleset exists and its source records that it came in through the control plane.
  EXPECT_EQ(Text(home_, "SELECT source FROM rulesets WHERE name = 'from-agent'"), "mcp");
  EXPECT_EQ(Text(home_, "SELECT status FROM pending_approvals WHERE ref = ?", ref), "approve");
  // The approval token of the audit row names how the call was let through.
  std::string token;
  // Until the row is there, Text returns a "query:" message, which is not empty and so must be
  // ruled out by name.
  ASSERT_TRUE(Eventually([&] {
    token = Text(home_,
                 "SELECT COALESCE(zaza_token, '') FROM audit_log WHERE tool_name = 'create_ruleset' AND decision = "
                 "'APPROVE'");
    return !token.empty() && !token.starts_with("query:");
  })) << token;
  // The token has three parts separated by dots, and the middle one is decoded as base64url to get
  // the payload.
  auto parts = base::Split(token, ".");
  ASSERT_EQ(parts.size(), 3u) << token;
  auto payload = base::Base64URLDecode(parts[1]);
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find("programmatic_override"), std::string::npos) << *payload;
}

TEST_F(ControlPlaneDaemon, AddServerMountsANewUpstreamAndOnlyLogsAFailure) {
  auto modes = ResetModes();
  // Enabled directly, so that the three calls below are not held for approval.
  modes["add_server"] = "enabled";
  Start(modes);
  // The arguments carry extra spaces at the front, in the middle and at the end. The server only
  // starts if they are split into the script path and "stdio" without empty arguments between
  // them.
  auto c = Client(Steps({CallStep("add_server", {{"name", "everything"},
                                                 {"command", "node"},
                                                 {"args", " " + mcp::testing::EverythingMain() + "   stdio "}}),
                         CallStep("add_server", {{"name", "broken"}, {"command", "/nonexistent/server"}}),
                         CallStep("add_server", {{"name", "corvendal"}, {"command", "node"}})}));
  ASSERT_TRUE(c);
  EXPECT_EQ(Str(NextResult(*c), "text"), R"({"added":true,"name":"everything"})");
  // The answer is "added" even though the command does not exist. It confirms the registration,
  // not the start, and the failed start shows only in the log.
  EXPECT_EQ(Str(NextResult(*c), "text"), R"({"added":true,"name":"broken"})");
  // The control plane's own name is refused, although add_server is enabled, and the answer is a
  // result marked isError.
  json::value guarded = NextResult(*c);
  EXPECT_EQ(Str(guarded, "text"),
            "Self-modification guard: cannot change Corvendal's own ruleset via the control plane. Use 'corvd ruleset "
            "reset' for recovery.");
  EXPECT_TRUE(IsError(guarded));
  // Mounting is awaited through the log, as the answers above do not wait for it.
  EXPECT_TRUE(daemon_->WaitFor("\u2190 \"everything\"", 15s)) << daemon_->Stderr();
  EXPECT_TRUE(daemon_->WaitFor("gateway: AddServer \"broken\" (", 20s)) << daemon_->Stderr();
  // Any HTTP status will do: the check is that the daemon still answers after the failed start.
  EXPECT_GT(Call(port_, "GET", "/api/health").status, 0);
}

TEST_F(ControlPlaneDaemon, MalformedRequestsNeverEndIt) {
  Start(ResetModes());
  http::Headers h;
  h.Set("Content-Type", "application/json");
  // Both types are named because an endpoint of the streamable HTTP transport may answer with
  // plain JSON or with an event stream.
  h.Set("Accept", "application/json, text/event-stream");
  // The bodies fail at different depths: the JSON itself, the type of params, the tool's name, and
  // the type of one argument.
  for (
      std::string body :
      {std::string("{broken"), std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":7})"),
       std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope"}})"),
       std::string(
           R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_tool_state","arguments":{"server_id":[1]}}})")}) {
    auto r = Call(port_, "POST", "/mcp/corvendal", h, body);
    // Only an answer of some kind is required, whatever its status. A lost connection would not
    // give a positive status.
    EXPECT_GT(r.status, 0) << body;
  }
  // A regular client then completes a session with the same daemon, which shows that the bad
  // bodies did no lasting harm.
  auto c = Client(Steps({CallStep("get_gateway_status")}));
  ASSERT_TRUE(c);
  EXPECT_EQ(Str(NextResult(*c), "text"),
            R"({"status":"running","uptime":"available via corvd status","version":"1.0.0"})");
}

// ---- the shim road ----

TEST_F(ControlPlaneDaemon, ShimRoadDecidesWithTheControlPlaneRuleset) {
  // The session's ruleset allows what the control plane's ruleset refuses, and the other way round.
  Prepare(home_, kDefaultRuleset, {{"list_rulesets", "enabled"}, {"get_gateway_status", "disabled"}});
  Start({{"get_gateway_status", "enabled"}, {"get_tool_state", "enabled"}, {"list_rulesets", "disabled"}});
  // The upstream is mounted on its own schedule, so its log line is awaited apart from the ones in
  // Start.
  ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/corvendal ", 60s)) << daemon_->Stderr();
  json::array steps = Steps({json::object{{"list", true}}, CallStep("get_gateway_status"),
                             CallStep("get_tool_state", {{"server_id", "corvendal"}, {"tool_name", "list_rulesets"}}),
                             CallStep("list_rulesets")});
  auto c = Child::Start({"node", mcp::testing::SdkShimClientScript(), ShimPath(), base::json::Marshal(steps)},
                        {{"CORVD_SERVER_ID", "corvendal"}, {"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}});
  ASSERT_TRUE(c) << c.error().Message();
  json::value list = NextResult(**c);
  ASSERT_TRUE(list.is_object()) << (*c)->Stderr() << daemon_->Stderr();
  // The list is searched as text. get_gateway_status must be in it although the session's ruleset
  // disables it, and list_rulesets must be missing although that ruleset enables it.
  std::string names = base::json::Marshal(list.at("tools"));
  EXPECT_NE(names.find("get_gateway_status"), std::string::npos) << names;
  EXPECT_EQ(names.find("list_rulesets"), std::string::npos) << names;
  EXPECT_EQ(Str(NextResult(**c), "text"),
            R"({"status":"running","uptime":"available via corvd status","version":"1.0.0"})");
  // The upstream is the standalone `corvd mcp`: it has no policy engine of its own.
  EXPECT_EQ(Str(NextResult(**c), "text"), R"({"mode":"enabled","server_id":"corvendal","tool_name":"list_rulesets"})");
  // The refusal may come as a tool result or as a protocol error. Both texts are joined, and the
  // one that is absent adds only a placeholder.
  json::value refused = NextResult(**c);
  std::string refusal = Str(refused, "text") + ErrorMessage(refused);
  EXPECT_NE(refusal.find(R"(tool "list_rulesets" is disabled by governance policy)"), std::string::npos)
      << base::json::Marshal(refused);
}

// ---- run_doctor against the real daemon on the fixed port ----

// Runs only in a network namespace of its own (its ctest entry makes one), where the daemon can
// take the fixed port that run_doctor reads.
TEST_F(ControlPlaneDaemon, RunDoctorReadsTheDaemonsDiagnostics) {
  if (std::getenv("CORVD_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "needs a network namespace of its own";
  // Start is not used here, because it launches the daemon with its default arguments and this
  // test has to choose the port.
  Prepare(home_, kControlRuleset, {{"run_doctor", "enabled"}});
  daemon_ = std::make_unique<Daemon>(home_.Path(),
                                     std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
  port_ = daemon_->WaitListening();
  // The exact port matters: on any other one run_doctor would not reach this daemon.
  ASSERT_EQ(port_, 8765) << daemon_->Stderr();
  auto c = Client(Steps({CallStep("run_doctor")}));
  ASSERT_TRUE(c);
  json::value r = NextResult(*c);
  EXPECT_FALSE(IsError(r));
  std::string text = Str(r, "text");
  // Only the beginning is compared, since the later checks depend on the machine the test runs on.
  EXPECT_TRUE(text.starts_with(R"({"checks":[{"name":"gateway_running","status":"pass","message":"v1.0.0 on :8765"},)"))
      << text;
  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed && parsed->is_object()) << text;
  // Each check may carry only these five keys, so a field added to the output has to be added here
  // too.
  for (const auto& check : parsed->as_object().at("checks").as_array())
    for (const auto& [key, value] : check.as_object())
      EXPECT_TRUE(key == "name" || key == "status" || key == "message" || key == "fix" || key == "server_ids") << key;
}

}  // namespace
