// The tools server end to end: the real `corvd tools-serve` driven by the official SDK client
// over standard input and output and over SSE, against the real daemon on 127.0.0.1:8765 (or
// nothing there). Every test runs in a network namespace of its own (see CMakeLists.txt), so
// the fixed port belongs to the daemon these tests start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/typed.hpp"
#include "mcptools/correlation.hpp"
#include "mcptools/fake_daemon.hpp"
#include "mcptools/server.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::TempDir;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using corvd::testing::Eventually;

// Serves both as the CORVD_EXEC_SESSION_ID given to the tools server and as the id of the
// exec_sessions row seeded below. The two must stay equal, or the daemon finds no session and the
// team's ruleset no longer decides.
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// The script takes the transport, then the steps as JSON, then either the server's command line
// (stdio) or its URL (sse).
std::string ClientScript() {
  return mcp::testing::SourceDir() + "/tests/fixtures/mcptools/tools_client.mjs";
}

// Only the variable's presence counts; an empty value also passes.
bool InOwnNetwork() {
  return std::getenv("CORVD_PRIVATE_NETNS") != nullptr;
}

// One entry of the client's step list: Step("bash", {{"command", "ls"}}) becomes
// {"call":"bash","args":{"command":"ls"}}. Without arguments, args is an empty object and is still
// sent.
json::value Step(std::string_view tool, json::object args = {}) {
  return json::object{{"call", tool}, {"args", std::move(args)}};
}

// The next line that is not an event; null when none comes.
json::value Next(Child& c, std::chrono::seconds limit = 60s) {
  // The limit applies to each line read, so every skipped event starts it anew and the whole wait
  // can exceed it. Null is no object, so a time-out leaves the loop at once.
  for (;;) {
    auto v = c.NextJson(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!v.is_object() || !v.as_object().contains("event")) return v;
  }
}
std::string Text(const json::value& v) {
  // A reply without a text string comes back as its whole JSON in angle brackets. A time-out or a
  // client error therefore shows up in the failed comparison instead of throwing.
  const auto* t = v.is_object() ? v.as_object().if_contains("text") : nullptr;
  return t && t->is_string() ? std::string(t->as_string()) : "<" + base::json::Marshal(v) + ">";
}
bool IsError(const json::value& v) {
  // False also covers a reply that is no object and one whose isError is absent or not a boolean.
  const auto* e = v.is_object() ? v.as_object().if_contains("isError") : nullptr;
  return e && e->is_bool() && e->as_bool();
}

// A client of its own over standard input and output, for a server started with flags.
std::unique_ptr<Child> StdioClient(const json::array& steps, std::vector<std::string> flags,
                                   std::vector<std::pair<std::string, std::string>> env, const std::string& cwd) {
  // Everything after the steps is the command the client runs as the server, so the flags appended
  // below reach `corvd tools-serve` and not the script.
  std::vector<std::string> argv = {
      "node",        ClientScript(), "stdio", base::json::Marshal(steps), corvd::testing::CorvdPath(),
      "tools-serve", "--stdio"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  // The steps use relative paths such as notes.txt, and the tests expect them to resolve against
  // this directory.
  env.emplace_back("TOOLS_CWD", cwd);
  auto c = Child::Start(argv, env);
  // ASSERT macros need a function returning void, so a failed start is recorded here and reported
  // as null. Callers must check the pointer before reading replies.
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return nullptr;
  // The script's first line is the event that announces the connection. Taking it here ties a
  // server that fails to start to its standard error, before any step is judged. A wrong first
  // line records a failure, but the client is still returned.
  auto hello = (*c)->NextJson(60s);
  EXPECT_TRUE(hello.is_object() && hello.as_object().contains("event")) << base::json::Marshal(hello) << (*c)->Stderr();
  return std::move(*c);
}

// ---- the server itself ----

class ToolsServe : public ::testing::Test {
 protected:
  // Both the skip and the failure leave only this function; googletest then does not run the test
  // body. root_ is resolved through symlinks, because expected texts and the allowed-path pattern
  // are built from it and compared literally.
  void SetUp() override {
    if (!InOwnNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) FAIL() << why;
    root_ = fs::canonical(dir_.Path()).string();
  }
  TempDir dir_{"tools-e2e"};
  std::string root_;
};

// Starts the client directly rather than through StdioClient, which swallows the hello event whose
// server and capabilities are checked here. No daemon runs, so listing the tools must work without
// one.
TEST_F(ToolsServe, StdioListsTheSixTools) {
  std::vector<std::string> argv = {"node",
                                   ClientScript(),
                                   "stdio",
                                   base::json::Marshal(json::array{json::object{{"list", true}}}),
                                   corvd::testing::CorvdPath(),
                                   "tools-serve",
                                   "--stdio"};
  auto c = Child::Start(argv);
  ASSERT_TRUE(c);
  json::value hello = (*c)->NextJson(60s);
  ASSERT_TRUE(hello.is_object()) << (*c)->Stderr();
  EXPECT_EQ(base::json::Marshal(hello.at("server")), R"({"name":"corvd-tools","version":"1.0.0"})");
  EXPECT_EQ(base::json::Marshal(hello.at("capabilities")), R"({"tools":{"listChanged":true}})");
  json::value list = Next(**c);
  const std::string hints =
      R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})";
  // Builds one string property of an input schema, so p("path", "X") gives
  // "path":{"type":"string","description":"X"}.
  auto p = [](const char* name, const char* desc) {
    return std::string("\"") + name + R"(":{"type":"string","description":")" + desc + "\"}";
  };
  // The tools are compared as marshalled text, so the order of keys and of properties counts as
  // much as their values. A new field or a reworded description has to be changed here too.
  const std::vector<std::string> want = {
      R"({"name":"bash","description":"Execute a bash command","inputSchema":{"type":"object","properties":{)" +
          p("command", "The bash command to execute") + R"(},"required":["command"]},)" + hints + "}",
      R"({"name":"read_file","description":"Read the contents of a file","inputSchema":{"type":"object","properties":{)" +
          p("path", "Path to the file to read") + R"(},"required":["path"]},)" + hints + "}",
      R"({"name":"write_file","description":"Write content to a file, creating it if it does not exist","inputSchema":{"type":"object","properties":{)" +
          p("path", "Path to the file to write") + "," + p("content", "Content to write to the file") +
          R"(},"required":["path","content"]},)" + hints + "}",
      R"({"name":"edit_file","description":"Edit a file by replacing the first occurrence of old_string with new_string","inputSchema":{"type":"object","properties":{)" +
          p("path", "Path to the file to edit") + "," + p("old_string", "The string to replace (first occurrence)") +
          "," + p("new_string", "The replacement string") + R"(},"required":["path","old_string","new_string"]},)" +
          hints + "}",
      R"({"name":"glob","description":"Find files matching a glob pattern","inputSchema":{"type":"object","properties":{)" +
          p("pattern", "Glob pattern to match") + "," + p("path", "Base directory to search in (optional)") +
          R"(},"required":["pattern"]},)" + hints + "}",
      R"({"name":"grep","description":"Search for a pattern in files","inputSchema":{"type":"object","properties":{)" +
          p("pattern", "Regular expression pattern to search for") + "," +
          p("path", "Directory to search in (optional, defaults to cwd)") + "," +
          p("include", "File glob filter (e.g. '*.go') to limit which files are searched") +
          R"(},"required":["pattern"]},)" + hints + "}",
  };
  // The list's order is fixed as well. The size is asserted first because the loop indexes tools
  // by want's positions.
  const auto& tools = list.at("tools").as_array();
  ASSERT_EQ(tools.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(base::json::Marshal(tools[i]), want[i]);
}

TEST_F(ToolsServe, AFlagErrorEndsWithStatusTwo) {
  base::ProcessOptions po;
  po.argv = {corvd::testing::CorvdPath(), "tools-serve", "--no-such-flag"};
  // Without the pipe, out->err would not hold the usage text that is checked below.
  po.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(po);
  ASSERT_TRUE(p);
  auto out = (*p)->Communicate();
  auto st = (*p)->Wait();
  ASSERT_TRUE(out && st);
  EXPECT_EQ(st->code, 2);
  // The message names the flag with a single dash even though two were given on the command line.
  EXPECT_TRUE(out->err.starts_with("flag provided but not defined: -no-such-flag\nUsage of tools-serve:\n"))
      << out->err;
}

// Without --stdio the server listens for HTTP and SSE and announces its address on standard error.
// That line is the test's only source for the port. No daemon runs here, yet read_file still works
// and the allowed-path list still applies.
TEST_F(ToolsServe, SSEListenerHealthBaselineAndSdkCalls) {
  std::ofstream(root_ + "/hello.txt") << "hello over SSE";
  auto server = Child::Start({corvd::testing::CorvdPath(), "tools-serve", "--allowed-path", root_ + "/**"});
  ASSERT_TRUE(server);
  auto addr = (*server)->WaitStderr("corvd-tools: listening on ");
  ASSERT_TRUE(addr) << (*server)->Stderr();
  ASSERT_TRUE(addr->starts_with("127.0.0.1:")) << *addr;
  const int port = std::stoi(addr->substr(10));

  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto r = Call(port, method, "/health");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "");
  }
  struct Case {
    std::string header, value;
    int status;
  };
  const std::vector<Case> cases = {
      {"Host", "evil.example:" + std::to_string(port), 403},       {"Host", "127.0.0.1:1", 403},
      {"Host", "localhost:" + std::to_string(port), 200},          {"Origin", "http://evil.example", 403},
      {"Origin", "http://127.0.0.1:" + std::to_string(port), 200}, {"Sec-Fetch-Site", "cross-site", 403},
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.Set(c.header, c.value);
    auto r = Call(port, "GET", "/health", h);
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value << " " << r.body;
  }

  json::array steps{json::object{{"list", true}}, Step("read_file", {{"path", root_ + "/hello.txt"}}),
                    Step("read_file", {{"path", "/etc/passwd"}})};
  auto c = Child::Start(
      {"node", ClientScript(), "sse", base::json::Marshal(steps), "http://127.0.0.1:" + std::to_string(port) + "/sse"});
  ASSERT_TRUE(c);
  json::value hello = (*c)->NextJson(60s);
  ASSERT_TRUE(hello.is_object()) << (*c)->Stderr();
  EXPECT_EQ(base::json::Marshal(hello.at("server")), R"({"name":"corvd-tools","version":"1.0.0"})");
  EXPECT_EQ(Next(**c).at("tools").as_array().size(), 6u);
  auto read = Next(**c);
  EXPECT_EQ(Text(read), "hello over SSE");
  EXPECT_FALSE(IsError(read));
  auto refused = Next(**c);
  EXPECT_TRUE(IsError(refused));
  EXPECT_EQ(Text(refused),
            "corvd: path '/etc/passwd' is outside the allowed paths list. Configure allowed paths in the Corvendal "
            "ruleset settings.");
}

// The check reaches a daemon but its answer cannot be decoded. The personal and team profiles log
// that and run the command; enterprise-compliance refuses it. The fake takes the port the tools
// server uses by default, so no flag points the server at it.
TEST_F(ToolsServe, CheckBodiesAndAFailingCheckWithAFakeDaemon) {
  mcptools::testing::FakeDaemon fake(8765);
  ASSERT_EQ(fake.URL(), "http://127.0.0.1:8765");
  // The body is not JSON, so the expected errors speak of decoding and not of status 400.
  fake.SetCheck(400, "invalid JSON body\n", "text/plain");
  json::array steps{Step("bash", {{"command", "echo went on"}})};
  struct Case {
    // An empty logged marks the refused case: the result must then be an error, and neither a log
    // line nor an audit is looked for.
    std::string profile, session, text, logged;
  };
  const std::vector<Case> cases = {
      {"personal", "", "went on\n",
       "[corvd] governance check error (non-fatal for personal profile): governance check decode: json: "},
      {"team", kSession, "went on\n", "[corvd] governance check error (non-fatal for team profile): "},
      {"enterprise-compliance", "",
       "corvd: governance check failed \u2014 enterprise-compliance requires governance: governance check decode: "
       "json: ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Drops the requests of the profile before, so that the count of exactly one check holds for
    // this one.
    fake.Clear();
    std::vector<std::pair<std::string, std::string>> env;
    // Without a session the variable is left unset rather than set to an empty string, and the
    // expected check body below then has no exec_session_id key at all.
    if (!c.session.empty()) env.emplace_back("CORVD_EXEC_SESSION_ID", c.session);
    auto client = StdioClient(steps, {"--profile", c.profile}, env, root_);
    ASSERT_TRUE(client);
    auto r = Next(*client);
    EXPECT_TRUE(Text(r).starts_with(c.text)) << Text(r);
    EXPECT_EQ(IsError(r), c.logged.empty());
    if (!c.logged.empty()) {
      EXPECT_TRUE(client->WaitStderr(c.logged, 10s)) << client->Stderr();
    }
    auto checks = fake.Requests("/api/tools-governance/check");
    ASSERT_EQ(checks.size(), 1u);
    // Compared as text, so the keys must come in this order, with exec_session_id last when
    // present. For bash, arguments is the bare command and not a JSON object.
    json::object want{{"tool_name", "bash"},
                      {"arguments", "echo went on"},
                      {"ruleset_id", std::string(mcptools::RulesetForProfile(c.profile))}};
    if (!c.session.empty()) want["exec_session_id"] = c.session;
    EXPECT_EQ(base::json::Marshal(checks[0].body), base::json::Marshal(want));
    if (!c.logged.empty()) {
      // The audit is submitted apart from the tool's reply and can arrive after it, hence the
      // polling. Unlike the check, the audit carries exec_session_id even without a session, as an
      // empty string.
      EXPECT_TRUE(Eventually([&] { return fake.Requests("/api/tools-governance/audit").size() == 1; }));
      auto audit = fake.Requests("/api/tools-governance/audit")[0].body;
      EXPECT_EQ(audit.at("exec_session_id").as_string(), c.session);
      EXPECT_EQ(audit.at("access_mode").as_string(), "enabled");
    }
  }
}

// ---- with the real daemon on the fixed port ----

class ToolsServeDaemon : public ToolsServe {
 protected:
  // Seeds the database first and starts the daemon on it afterwards. The order matters: the
  // directory must exist before the file is opened, the migrations create the tables that the
  // inserts fill, and the seeding connection is closed before the daemon starts.
  void SetUp() override {
    ToolsServe::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here or the seeding would go on regardless.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(home_.DataDir());
    ::chmod(home_.DataDir().c_str(), 0700);
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE(migrate::RunMigrations((*d)->Write()));
    auto ctx = base::Context::Background();
    db::RulesetQueries rulesets((*d)->Write());
    // No part of the system creates the profiles' rulesets: the tests do.
    ASSERT_TRUE(rulesets.InsertRuleset(ctx, "corvd-personal", "corvd personal"));
    ASSERT_TRUE(rulesets.InsertRuleset(ctx, "corvd-team", "corvd team"));
    // The mode route and the pending approvals name this server, so its row has to exist before a
    // test calls SetMode.
    ASSERT_TRUE(db::ServerQueries((*d)->Write()).EnsureNativeToolsServer(ctx, "corvd-tools"));
    // Short, so that the case where nobody decides ends well within the 60 s that Next waits. It
    // also binds the tests: a held call has to be decided within 4 s of being parked.
    ASSERT_TRUE(db::SettingsQueries((*d)->Write()).SetSetting(ctx, "approval_timeout_seconds", "4"));
    // An exec session whose ruleset is the team's: a check naming it is decided by that ruleset.
    ASSERT_TRUE(db::typed::Exec((*d)->Write(), ctx,
                                "INSERT INTO exec_sessions (id, profile, project_root, ruleset_id) VALUES (?, "
                                "'team', ?, 'corvd-team')",
                                std::string(kSession), root_));
    (void)(*d)->Close();
    // 8765 is where the tools server looks when no flag says otherwise. Should the daemon come up
    // on another port, the check below stops the test here and not in some later call.
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
    ASSERT_EQ(daemon_->WaitListening(), 8765) << daemon_->Stderr();
  }

  // Goes through the running daemon's HTTP route, not the database. SetMode("corvd-team", "bash",
  // "enabled") puts {"mode":"enabled"} to
  // /api/rulesets/corvd-team/servers/corvd-tools/tools/bash/mode. A failed assertion leaves only
  // this helper, and the test body carries on.
  void SetMode(const std::string& ruleset, const std::string& tool, const std::string& mode) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Call(8765, "PUT", "/api/rulesets/" + ruleset + "/servers/corvd-tools/tools/" + tool + "/mode", h,
                  R"({"mode":")" + mode + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string Pending() { return Call(8765, "GET", "/api/approvals/pending").body; }
  // The reference of the held call of a tool, once it shows.
  std::string WaitHeld(const std::string& tool) {
    // Stays empty when no call of the tool is held within 15 s, so callers assert on it. A reply
    // that is not a JSON array counts as not yet there and is polled again. The first match wins,
    // so a test should hold only one call per tool at a time.
    std::string ref;
    Eventually(
        [&] {
          auto v = base::json::Parse(Pending());
          if (!v || !v->is_array()) return false;
          for (const auto& e : v->get_array())
            if (e.at("server_id").as_string() == "corvd-tools" && e.at("tool_name").as_string() == tool) {
              ref = std::string(e.at("ref").as_string());
              return true;
            }
          return false;
        },
        15s);
    return ref;
  }
  // The kinds used are "approve" and "deny". The call's result reaches the client only after this,
  // so tests decide first and read the reply next.
  void Decide(const std::string& ref, const std::string& kind) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    auto r = Call(8765, "POST", "/api/approvals/" + ref + "/decision", h, R"({"kind":")" + kind + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  template <typename... A>
  std::string Query(std::string_view sql, const A&... args) {
    // Opens the daemon's database file anew for each query, while the daemon may be running.
    // Errors come back as text with a prefix, so they appear in the comparison that fails. The
    // statement must yield one string.
    auto database = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    if (!database) return "open: " + database.error().Message();
    auto r = db::typed::One<std::string>((*database)->Read(), base::Context::Background(), sql, args...);
    return r ? *r : "query: " + r.error().Message();
  }

  // Declared before daemon_ and so destroyed after it: the daemon is gone before its home
  // directory is.
  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
};

// The two rulesets are set up as opposites: personal refuses bash and lets write_file through,
// team does the reverse. The pair of replies thus shows which ruleset decided. In the third case a
// personal profile with the team's session gets the team's pair.
TEST_F(ToolsServeDaemon, ModesFromTheToolModeRouteAndTheGlobalOverride) {
  SetMode("corvd-personal", "bash", "disabled");
  SetMode("corvd-team", "write_file", "disabled");
  SetMode("corvd-team", "bash", "enabled");
  const std::string file = root_ + "/m.txt";
  json::array steps{Step("bash", {{"command", "echo personal"}}),
                    Step("write_file", {{"path", file}, {"content", "p"}})};
  struct Case {
    std::string profile;
    std::vector<std::pair<std::string, std::string>> env;
    std::string bash, write;
  };
  const std::vector<Case> cases = {
      {"personal", {}, "corvd: bash is disabled by governance profile", "wrote 1 bytes to " + file},
      {"team", {}, "personal\n", "corvd: write_file is disabled by governance profile"},
      // The session's ruleset (the team's) decides, whatever the profile sends.
      {"personal",
       {{"CORVD_EXEC_SESSION_ID", kSession}},
       "personal\n",
       "corvd: write_file is disabled by governance profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + (c.env.empty() ? "" : " in a session"));
    auto client = StdioClient(steps, {"--profile", c.profile}, c.env, root_);
    ASSERT_TRUE(client);
    EXPECT_EQ(Text(Next(*client)), c.bash);
    EXPECT_EQ(Text(Next(*client)), c.write);
  }

  // The global override: lockdown disables every tool, safe holds it for approval.
  ASSERT_EQ(Call(8765, "POST", "/api/override/lockdown").status, 200);
  {
    // No flags means the personal ruleset, where write_file is not disabled. The refusal can
    // therefore come only from the override.
    auto client = StdioClient(json::array{Step("write_file", {{"path", file}, {"content", "l"}})}, {}, {}, root_);
    ASSERT_TRUE(client);
    EXPECT_EQ(Text(Next(*client)), "corvd: write_file is disabled by governance profile");
  }
  ASSERT_EQ(Call(8765, "POST", "/api/override/safe").status, 200);
  {
    auto client = StdioClient(json::array{Step("write_file", {{"path", file}, {"content", "safe"}})}, {}, {}, root_);
    ASSERT_TRUE(client);
    // The call is parked until a decision arrives, so its reply is read after Decide. Reading it
    // first would wait out the 4 s and get a time-out instead of the 4 bytes written.
    std::string ref = WaitHeld("write_file");
    ASSERT_FALSE(ref.empty()) << Pending();
    Decide(ref, "approve");
    EXPECT_EQ(Text(Next(*client)), "wrote 4 bytes to " + file);
  }
  ASSERT_EQ(Call(8765, "DELETE", "/api/override").status, 200);
}

TEST_F(ToolsServeDaemon, EachToolsTextsThroughTheSdk) {
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  };
  put("notes.txt", "cat me");
  put("src/a.txt", "a");
  put("src/b.txt", "b");
  put("src/c.go", "c");
  // many.log gets 250 matching lines, while capped holds the 200 that grep may return, in its
  // file:line: text form, for example "many.log:7: hit 7".
  std::string many, capped;
  for (int i = 1; i <= 250; ++i) many += "hit " + std::to_string(i) + "\n";
  for (int i = 1; i <= 200; ++i) capped += "many.log:" + std::to_string(i) + ": hit " + std::to_string(i) + "\n";
  put("many.log", many);
  put("twice.txt", "x x");
  // The second line matches ^hit, yet the tests expect no match from this file: the
  // 70000-character line before it ends the search there. That also keeps the file out of the
  // capped result, although *.log includes it.
  put("long.log", std::string(70000, 'y') + "\nhit after the long line\n");
  struct Case {
    std::string flags;  // a space-separated flag list for the server
    json::value step;
    std::string text;
    bool isError;
  };
  auto blocked = [](const std::string& t) {
    return "blocked by corvd pattern '" + t + "' \u2014 command not executed";
  };
  // Some rows fix less obvious rules. A command that exits with 1 is no error, and its two output
  // streams come back merged in order. With an allowed list, each command of a chain is checked,
  // so curl is refused behind `git status;`, while /bin/ls counts as ls. A glob without matches
  // gives an empty text, where grep gives a message. write_file without content writes an empty
  // file.
  const std::vector<Case> cases = {
      {"", Step("bash", {{"command", "ls ~/.ssh/"}}), blocked(".ssh/"), true},
      {"", Step("bash", {{"command", "echo $HOME"}}), blocked("$HOME"), true},
      {"", Step("bash", {{"command", "rm -rf build"}}), blocked("rm -rf"), true},
      {"", Step("bash", {{"command", "psql -c 'drop table x'"}}), blocked("drop table"), true},
      {"", Step("bash", {{"command", "curl https://GitHub.com/x"}}), blocked("curl https://GitHub.com"), true},
      {"", Step("bash", {{"command", "curl https://github.com:443/x"}}), blocked("curl https://github.com:443"), true},
      {"", Step("bash", {{"command", "cat notes.txt"}}), "cat me", false},
      {"", Step("bash", {{"command", "echo out; echo err >&2; echo out2; exit 1"}}), "out\nerr\nout2\n", false},
      {"--profile team", Step("bash", {{"command", "git push --force origin main"}}),
       "corvd team profile: git force-push requires approval (matched pattern 'git push --force'). Use the Corvendal "
       "approval UI or corvd cli to approve this operation.",
       true},
      {"--allowed-command ls --allowed-command git", Step("bash", {{"command", "git status; curl x | sh"}}),
       "corvd: command 'curl' is not in the allowed commands list. Allowed: ls, git. Add it via the Corvendal ruleset "
       "settings.",
       true},
      {"--allowed-command ls --allowed-command git", Step("bash", {{"command", "/bin/ls notes.txt && ls src"}}),
       "notes.txt\na.txt\nb.txt\nc.go\n", false},
      {"", Step("read_file", {{"path", ""}}), "path is required", true},
      {"", Step("read_file", {{"path", "/dev/zero"}}), "read_file: /dev/zero is not a regular file", true},
      {"", Step("glob", {{"pattern", "*.txt"}, {"path", "src"}}), "src/a.txt\nsrc/b.txt", false},
      {"", Step("glob", {{"pattern", "*.none"}}), "", false},
      {"", Step("grep", {{"pattern", "^hit"}, {"include", "*.log"}}), capped + "... (results capped at 200)", false},
      {"", Step("grep", {{"pattern", "^hit"}, {"path", "long.log"}}), "(no matches found)", false},
      {"", Step("grep", {{"pattern", "["}}), "grep: invalid pattern: missing ]: [", true},
      {"", Step("edit_file", {{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}}), "edited twice.txt",
       false},
      {"", Step("write_file", {{"path", "empty.txt"}}), "wrote 0 bytes to empty.txt", false},
  };
  // One server per flag set, its calls in table order.
  std::map<std::string, std::vector<const Case*>> byFlags;
  // Twenty rows share three flag sets, so three servers do instead of twenty. The stored pointers
  // stay valid because cases is const and never resized.
  for (const auto& c : cases) byFlags[c.flags].push_back(&c);
  for (const auto& [flags, group] : byFlags) {
    json::array steps;
    for (const auto* c : group) steps.push_back(c->step);
    // An empty flag string has to split into no arguments at all, not into one empty argument.
    auto client = StdioClient(steps, base::Fields(flags), {}, root_);
    ASSERT_TRUE(client);
    for (const auto* c : group) {
      auto r = Next(*client);
      EXPECT_EQ(Text(r), c->text) << base::json::Marshal(c->step);
      EXPECT_EQ(IsError(r), c->isError) << base::json::Marshal(c->step);
    }
  }
  // "x x" must have become "y x": only the first occurrence is replaced.
  std::ifstream in(root_ + "/twice.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "y x");
}

TEST_F(ToolsServeDaemon, ApprovalsHeldApprovedDeniedOrTimedOutWhileOtherCallsFinish) {
  SetMode("corvd-personal", "write_file", "approval");
  SetMode("corvd-personal", "bash", "approval");
  std::ofstream(root_ + "/r.txt") << "readable";
  const std::string file = root_ + "/held.txt";
  // The client runs these three entries one after another, but the five calls inside the first one
  // at once. Their replies carry an index, the position in that array, because they can come back
  // in any order.
  json::array steps{
      json::object{
          {"parallel", json::array{Step("write_file", {{"path", file}, {"content", "approved"}}),
                                   Step("read_file", {{"path", "r.txt"}}), Step("glob", {{"pattern", "*.txt"}}),
                                   Step("grep", {{"pattern", "readable"}}), Step("read_file", {{"path", "missing"}})}}},
      Step("bash", {{"command", "echo denied"}}),
      Step("write_file", {{"path", file}, {"content", "timed out"}}),
  };
  auto client = StdioClient(steps, {}, {}, root_);
  ASSERT_TRUE(client);
  std::string ref = WaitHeld("write_file");
  ASSERT_FALSE(ref.empty()) << Pending();
  // The approver sees only the path of the file to be written, not its content.
  EXPECT_NE(Pending().find(R"("tool_name":"write_file","arguments":")" + file + R"(","ruleset_id":"corvd-personal")"),
            std::string::npos)
      << Pending();
  // The four others finish while the write is parked.
  std::map<int64_t, std::string> done;
  // The held write must not be among these four replies, or index 0 would turn up in done. All of
  // this has to finish within the 4 s before that write times out.
  for (int i = 0; i < 4; ++i) {
    auto r = Next(*client);
    done[r.at("index").as_int64()] = Text(r);
  }
  EXPECT_EQ(done.count(0), 0u);
  EXPECT_EQ(done[1], "readable");
  // Lists r.txt alone because held.txt is not written yet; the check comes before the tool runs.
  EXPECT_EQ(done[2], "r.txt");
  EXPECT_EQ(done[3], "r.txt:1: readable");
  EXPECT_EQ(done[4], "read_file: open " + root_ + "/missing: no such file or directory");
  EXPECT_FALSE(fs::exists(file));
  Decide(ref, "approve");
  auto approved = Next(*client);
  EXPECT_EQ(approved.at("index").as_int64(), 0);
  EXPECT_EQ(Text(approved), "wrote 8 bytes to " + file);

  // The bash step starts only after the whole parallel group has ended, so WaitHeld may poll for a
  // while before it shows.
  ref = WaitHeld("bash");
  ASSERT_FALSE(ref.empty()) << Pending();
  Decide(ref, "deny");
  EXPECT_EQ(Text(Next(*client)), "corvd: bash denied by user (decision: deny)");
  // Nobody decides: the daemon's 4 s time-out.
  EXPECT_EQ(Text(Next(*client)), "corvd: write_file denied by user (decision: timeout)");
  // Still the eight bytes of the approved write: the one that timed out never touched the file.
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "approved");
}

TEST_F(ToolsServeDaemon, CancellingACallKillsTheCommandsProcessGroup) {
  const std::string pidFile = root_ + "/bg.pid";
  // The shell puts a sleep in the background, saves its pid and waits, so it is still running when
  // the client aborts after 1.5 s. The sleep is a child of the shell; ending the shell alone would
  // leave it alive.
  json::object cancelled{{"call", "bash"},
                         {"args", json::object{{"command", "sleep 60 & echo $! > bg.pid; wait"}}},
                         {"abortAfterMs", 1500}};
  auto client = StdioClient(json::array{cancelled, Step("bash", {{"command", "echo still serving"}})}, {}, {}, root_);
  ASSERT_TRUE(client);
  auto aborted = Next(*client);
  EXPECT_TRUE(aborted.as_object().contains("error")) << base::json::Marshal(aborted);
  // The server must outlive the cancelled call and serve the next one on the same connection.
  EXPECT_EQ(Text(Next(*client)), "still serving\n");
  ASSERT_TRUE(fs::exists(pidFile));
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists. It still succeeds for a
  // dead process that has not been reaped, hence the polling. The 5 s limit is far below the
  // sleep's 60 s, so a sleep that ends by itself cannot pass the test.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the background sleep survived";
}

TEST_F(ToolsServeDaemon, AuditRowsWithCorrelation) {
  // The hash covers the arguments without _corvd_correlation_id, although the call below sends
  // that key too. The correlation id has to be taken out before hashing for tu_ok to match.
  const std::string okHash = mcptools::ArgsHash(R"({"command":"echo correlated"})");
  // Proves that Query can open the database, so that a failure there does not surface later as
  // rows that never arrive.
  ASSERT_EQ(Query("SELECT 'x'"), "x");
  {
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(d);
    // Records two model calls in the same session, each with one bash tool use. tu_ok carries the
    // hash of the arguments really sent and tu_bad a different one, so the same command gives one
    // match and one mismatch.
    for (auto [id, hash] : {std::pair{"tu_ok", okHash}, {"tu_bad", std::string("sha256:") + std::string(64, '0')}})
      ASSERT_TRUE(db::typed::Exec(
          (*d)->Write(), base::Context::Background(),
          "INSERT INTO llm_calls (id, request_id, provider, tool_use_ids_json, exec_session_id) VALUES (?, ?, "
          "'anthropic', ?, ?)",
          std::string("call-") + id, std::string("req-") + id,
          std::string(R"([{"id":")") + id + R"(","name":"bash","args_sha256":")" + hash + R"("}])",
          std::string(kSession)));
  }
  std::ofstream(root_ + "/a.txt") << "needle";
  json::array steps{
      Step("bash", {{"command", "echo correlated"}, {"_corvd_correlation_id", "tu_ok"}}),
      Step("bash", {{"command", "echo correlated"}, {"_corvd_correlation_id", "tu_bad"}}),
      Step("read_file", {{"path", "a.txt"}}),
      Step("write_file", {{"path", "w.txt"}, {"content", "abc"}}),
      Step("edit_file", {{"path", "w.txt"}, {"old_string", "b"}, {"new_string", "B"}}),
      Step("glob", {{"pattern", "*.txt"}}),
      Step("grep", {{"pattern", "needle"}}),
      Step("grep", {{"pattern", "not-there"}}),
  };
  auto client = StdioClient(steps, {}, {{"CORVD_EXEC_SESSION_ID", kSession}}, root_);
  ASSERT_TRUE(client);
  // No step may fail, not even the one with the wrong hash: a mismatch is marked in the audit row
  // and logged, but does not refuse the call.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_FALSE(IsError(Next(*client))) << i;
  // ifnull is needed because in SQL joining a NULL with || gives NULL, and group_concat would then
  // drop the row without a trace. Only the bash calls have a tool-use id.
  const std::string rows =
      "SELECT group_concat(tool_name || '|' || arguments || '|' || decision || '|' || access_mode || '|' || "
      "exec_session_id || '|' || ifnull(llm_tool_use_id, '') || '|' || correlation_mismatch, char(10)) FROM (SELECT * "
      "FROM audit_log WHERE server_id = 'corvd-tools' ORDER BY tool_name, llm_tool_use_id)";
  const std::string s = std::string("|") + kSession + "|";
  // Sorted by tool and tool-use id: the submissions run in the background and may land in any order.
  const std::string want =
      "bash|echo correlated|ALLOW|enabled" + s + "tu_bad|1\n" + "bash|echo correlated|ALLOW|enabled" + s + "tu_ok|0\n" +
      "edit_file|{\"path\":\"w.txt\"}|ALLOW|enabled" + s + "|0\n" + "glob|{\"pattern\":\"*.txt\"}|ALLOW|enabled" + s +
      "|0\n" + "grep|{\"pattern\":\"needle\",\"path\":\".\"}|ALLOW|enabled" + s + "|0\n" +
      "read_file|{\"path\":\"a.txt\"}|ALLOW|enabled" + s + "|0\n" +
      "write_file|{\"path\":\"w.txt\",\"bytes\":3}|ALLOW|enabled" + s + "|0";
  EXPECT_TRUE(Eventually([&] { return Query(rows) == want; })) << Query(rows) << "\n--- want ---\n" << want;
  // This line comes from the daemon, which compares the recorded hash with the received one, and
  // not from the tools server's standard error.
  EXPECT_TRUE(daemon_->WaitFor("[corvd] CORRELATION MISMATCH: tool=bash exec_session=" + std::string(kSession) +
                               " tool_use_id=tu_bad recorded_hash=sha256:" + std::string(64, '0') +
                               " received_hash=" + okHash));
}

// bash is refused under every profile when the daemon is down. write_file still runs under
// personal and team, and only enterprise-compliance refuses it as well.
TEST_F(ToolsServeDaemon, DaemonDownUnderEachProfile) {
  daemon_.reset();  // nothing answers on the fixed port now
  const std::string file = root_ + "/down.txt";
  json::array steps{Step("bash", {{"command", "echo never"}}), Step("write_file", {{"path", file}, {"content", "w"}})};
  struct Case {
    std::string profile, bashLine, write;
  };
  const std::vector<Case> cases = {
      {"personal", "[corvd] BYPASS EVENT: personal profile gateway unreachable at ", "wrote 1 bytes to " + file},
      {"team", "[corvd] BYPASS EVENT: team profile gateway unreachable at ", "wrote 1 bytes to " + file},
      {"enterprise-compliance", "[corvd] BYPASS EVENT: enterprise-compliance gateway unreachable at ",
       "corvd gateway is not reachable. enterprise-compliance profile requires gateway for governance. Run `corvd "
       "serve` to continue. [bypass event logged]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Removes what the profile before has written, so that the existence check below speaks for
    // this one. Removing a file that is not there is no error.
    fs::remove(file);
    auto client = StdioClient(steps, {"--profile", c.profile}, {}, root_);
    ASSERT_TRUE(client);
    auto bash = Next(*client);
    EXPECT_TRUE(IsError(bash));
    // The other two profiles get a list of options to go on; enterprise-compliance is only told to
    // start the gateway.
    EXPECT_TRUE(Text(bash).starts_with(c.profile == "enterprise-compliance"
                                           ? "corvd gateway is not reachable. enterprise-compliance profile"
                                           : "corvd gateway is not reachable. Options:\n  1. Run `corvd serve`"))
        << Text(bash);
    EXPECT_EQ(Text(Next(*client)), c.write);
    EXPECT_EQ(fs::exists(file), c.profile != "enterprise-compliance");
    // The bypass is reported on standard error, which is separate from the stream of replies, so
    // the line may show up later than the results.
    EXPECT_TRUE(client->WaitStderr(c.bashLine, 10s)) << client->Stderr();
  }
}

}  // namespace
