// The native tools' governance and the watched configuration in the real daemon: the mode
// check and audit routes and the filter routes over HTTP, project detection through the
// agent endpoint (with the activity feed), and the watcher of the clients' own files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audit/chain.hpp"
#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/typed.hpp"
#include "fixture_row.hpp"
#include "home_store.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"
#include "support/files.hpp"
#include "support/ws_client.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::OpenStore;
using corvd::testing::TempDir;
using corvd::testing::TempHome;
namespace fs = std::filesystem;

namespace {

using corvd::testing::AddFixtureServer;

using corvd::testing::Eventually;

// A statement of the test's own on the daemon's store.
template <typename... A>
void Exec(const TempHome& home, std::string_view sql, const A&... args) {
  // Each call opens a connection of its own and drops it on return, so a statement can run beside
  // a live daemon. ASSERT in a void helper returns from the helper alone: a failure here marks the
  // test failed, but the caller's next lines still run.
  auto database = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  ASSERT_TRUE(database) << database.error().Message();
  auto r = db::typed::Exec((*database)->Write(), base::Context::Background(), sql, args...);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}
template <typename... A>
std::string Text(const TempHome& home, std::string_view sql, const A&... args) {
  // ASSERT cannot be used in a function that returns a value, so errors come back as text with an
  // "open: " or "query: " prefix. An EXPECT_EQ on the result then fails showing the cause, and a
  // test can expect the error itself, as the watcher test does for a missing row. The result is
  // read as one string, hence the CASTs around the counts in the queries.
  auto database = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  if (!database) return "open: " + database.error().Message();
  auto r = db::typed::One<std::string>((*database)->Read(), base::Context::Background(), sql, args...);
  return r ? *r : "query: " + r.error().Message();
}

http::Headers JSONHeaders() {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  return h;
}

corvd::testing::Reply Post(int port, const std::string& path, const std::string& body) {
  return Call(port, "POST", path, JSONHeaders(), body);
}

// Truncates and writes in place, so a reader may see the file half done. The temporary stream is
// closed at the end of its statement, so the text has left the stream's buffer before the function
// returns.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Saves the way many editors do: the text goes to a temporary file in the same folder, then a
// rename puts it in place. Being in the same folder keeps the rename on one file system, where it
// replaces the target in one step, so a watcher sees the old text or the new, not a part of it.
void RenameSave(const fs::path& path, const std::string& text) {
  fs::path tmp = path.parent_path() / (".tmp-" + path.filename().string());
  WriteFile(tmp, text);
  fs::rename(tmp, path);
}

// ---- tools governance ----

class ToolsGovernanceE2E : public ::testing::Test {
 protected:
  // Fills the store before the daemon starts, so that the daemon finds the rulesets, overrides and
  // time-out at its first read. The rulesets and the native tools server go in first, because the
  // overrides name both by id.
  void SetUp() override {
    auto store = OpenStore(home_);
    ASSERT_TRUE(store);
    auto ctx = base::Context::Background();
    db::RulesetQueries rulesets(store->Write());
    ASSERT_TRUE(rulesets.InsertRuleset(ctx, "corvd-personal", "Personal"));
    ASSERT_TRUE(rulesets.InsertRuleset(ctx, "team", "Team"));
    ASSERT_TRUE(db::ServerQueries(store->Write()).EnsureNativeToolsServer(ctx, "corvd-tools"));
    // "Write" is given opposite modes in the two rulesets, so a reply of "disabled" or "enabled"
    // tells which ruleset was used. "Edit" needs approval in corvd-personal, and "Read" has no row
    // at all, which covers the default.
    for (auto [ruleset, tool, mode] : {std::tuple{"corvd-personal", "Write", "disabled"},
                                       {"corvd-personal", "Edit", "approval"},
                                       {"team", "Write", "enabled"}})
      ASSERT_TRUE(
          rulesets.UpsertToolOverride(ctx, std::string("ov-") + ruleset + tool, ruleset, "corvd-tools", tool, mode));
    // Short enough for the test to sit through a full time-out, long enough for WaitHeld to find
    // the entry and a decision to be posted.
    ASSERT_TRUE(db::SettingsQueries(store->Write()).SetSetting(ctx, "approval_timeout_seconds", "4"));
    Exec(home_,
         "INSERT INTO exec_sessions (id, profile, project_root, ruleset_id) VALUES ('exec1', 'team', '/w', 'team')");
    // Lets go of the test's handle on the database before the daemon opens the same file.
    store.reset();
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
  }

  std::string Pending() { return Call(port_, "GET", "/api/approvals/pending").body; }
  // The reference of the one held "corvd-tools" call, once it shows.
  std::string WaitHeld() {
    // Stays empty if nothing shows before Eventually gives up, so callers must check it before
    // building a URL from it. The first entry alone is looked at, which suits tests that hold one
    // call at a time.
    std::string ref;
    Eventually([&] {
      auto v = base::json::Parse(Pending());
      if (!v || !v->is_array() || v->get_array().empty()) return false;
      const auto& o = v->get_array().front().get_object();
      if (o.at("server_id").get_string() != "corvd-tools") return false;
      ref = std::string(o.at("ref").get_string());
      return true;
    });
    return ref;
  }

  // Members are destroyed in reverse order: the daemon goes before the home folder it has its
  // store in.
  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(ToolsGovernanceE2E, CheckAnswersTheRulesetsModes) {
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The order of choice shows in the rows: a known exec session's ruleset, then the body's, then
  // corvd-personal. With "exec1" the body's corvd-personal gives way to team and the answer is
  // "enabled"; with the unknown "nope" the body's ruleset stands and it is "disabled". A tool
  // without an override is "enabled". "arguments" has to be a string holding JSON: an object there
  // is refused as an invalid body.
  const std::vector<Case> cases = {
      {R"({"tool_name":"Write"})", 200, "{\"mode\":\"disabled\"}\n"},  // empty ruleset: corvd-personal
      {R"({"tool_name":"Write","ruleset_id":"team"})", 200, "{\"mode\":\"enabled\"}\n"},
      {R"({"tool_name":"Write","ruleset_id":"team","exec_session_id":"exec1"})", 200, "{\"mode\":\"enabled\"}\n"},
      // The exec session's ruleset wins over the body's.
      {R"({"tool_name":"Write","ruleset_id":"corvd-personal","exec_session_id":"exec1"})", 200,
       "{\"mode\":\"enabled\"}\n"},
      {R"({"tool_name":"Write","ruleset_id":"corvd-personal","exec_session_id":"nope"})", 200,
       "{\"mode\":\"disabled\"}\n"},
      {R"({"tool_name":"Read"})", 200, "{\"mode\":\"enabled\"}\n"},
      {"{x", 400, "invalid JSON body\n"},
      {R"({"tool_name":"Edit","arguments":{"a":1}})", 400, "invalid JSON body\n"},
      {R"({"arguments":"{}"})", 400, "tool_name is required\n"},
  };
  for (const auto& c : cases) {
    auto r = Post(port_, "/api/tools-governance/check", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // A page of another site is refused by the Origin guard.
  auto h = JSONHeaders();
  h.Set("Origin", "https://evil.example");
  EXPECT_EQ(Call(port_, "POST", "/api/tools-governance/check", h, R"({"tool_name":"Read"})").status, 403);
}

TEST_F(ToolsGovernanceE2E, ApprovalIsParkedDecidedTimedOutOrAbandoned) {
  // The check does not answer until the call is decided, so it runs on a thread of its own while
  // this one finds the reference and approves it.
  auto decided = std::async(std::launch::async, [&] {
    return Post(port_, "/api/tools-governance/check", R"({"tool_name":"Edit","arguments":"{\"f\":1}"})");
  });
  // The approval has to arrive within the 4 s set in SetUp. If the ASSERT below returns early, the
  // future's destructor waits for the check to end, which the time-out brings about.
  std::string ref = WaitHeld();
  ASSERT_FALSE(ref.empty()) << Pending();
  // The arguments are shown as the string that was sent, its quotes escaped again, and the ruleset
  // is the resolved one although the request named none.
  EXPECT_NE(Pending().find(R"("tool_name":"Edit","arguments":"{\"f\":1}","ruleset_id":"corvd-personal")"),
            std::string::npos)
      << Pending();
  auto d = Post(port_, "/api/approvals/" + ref + "/decision", R"({"kind":"approve"})");
  EXPECT_EQ(d.status, 200) << d.body;
  auto r = decided.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mode\":\"approval\",\"decision\":\"approve\",\"approval_method\":\"ui_modal\"}\n");

  // Nobody decides: the 4 s time-out.
  r = Post(port_, "/api/tools-governance/check", R"({"tool_name":"Edit"})");
  EXPECT_EQ(r.body, "{\"mode\":\"approval\",\"decision\":\"timeout\"}\n");

  // A caller that hangs up leaves nothing held.
  {
    // Gives up after 1 s, inside the 4 s time-out, so the call is still held when its caller goes.
    http::Client client(http::ClientOptions{.timeout = 1000ms});
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/tools-governance/check";
    req.body = R"({"tool_name":"Edit"})";
    auto gone = client.Do(base::Context::Background(), req);
    EXPECT_FALSE(gone);
  }
  // An empty array is the sign that the entry was dropped. It is polled for because the daemon may
  // notice the closed connection a little after the client has returned.
  EXPECT_TRUE(Eventually([&] { return Pending() == "[]\n"; }, 3s)) << Pending();
}

TEST_F(ToolsGovernanceE2E, AuditRowsCorrelationAndFallback) {
  Exec(home_,
       "INSERT INTO llm_calls (id, request_id, provider, tool_use_ids_json, exec_session_id) "
       "VALUES ('c1', 'r1', 'anthropic', ?, 'exec1')",
       std::string(R"([{"id":"tu_1","name":"Bash","args_sha256":"aaa"}])"));
  // The hash sent is "bbb", while the llm_calls row above recorded "aaa" for the same tool use id
  // in the same exec session. That difference sets correlation_mismatch to 1; the row is stored
  // and the reply is still ok.
  auto r = Post(port_, "/api/tools-governance/audit",
                R"({"tool_name":"Bash","arguments":"{\"c\":\"ls\"}","decision":"ALLOW","access_mode":"full-access",)"
                R"("exec_session_id":"exec1","llm_tool_use_id":"tu_1","args_hash":"bbb"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The columns are joined into one string because Text reads a single value; in SQL a NULL among
  // them would make the whole NULL. This has to run before the Grep audit below, which adds a
  // second row with the id tu_1. "corvd-tools" and "outbound" are not in the request: the daemon
  // fills them in.
  EXPECT_EQ(Text(home_,
                 "SELECT server_id || '|' || direction || '|' || decision || '|' || access_mode || '|' || "
                 "correlation_mismatch FROM audit_log WHERE llm_tool_use_id = 'tu_1'"),
            "corvd-tools|outbound|ALLOW|full-access|1");
  EXPECT_TRUE(
      daemon_->WaitFor("[corvd] CORRELATION MISMATCH: tool=Bash exec_session=exec1 tool_use_id=tu_1 "
                       "recorded_hash=aaa received_hash=bbb"));
  // An empty hash never sets the flag.
  Post(port_, "/api/tools-governance/audit",
       R"({"tool_name":"Grep","exec_session_id":"exec1","llm_tool_use_id":"tu_1","args_hash":""})");
  EXPECT_EQ(Text(home_, "SELECT correlation_mismatch FROM audit_log WHERE tool_name = 'Grep'"), "0");
  EXPECT_EQ(Post(port_, "/api/tools-governance/audit", R"({"decision":"ALLOW"})").body, "tool_name is required\n");

  // Concurrent audits keep one chain.
  {
    // The jthreads join when the vector leaves this block, so the 6 x 4 = 24 requests have been
    // answered before the count below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 6; ++i)
      writers.emplace_back([&, i] {
        // i * 10 + j gives each request its own arguments, from 0 to 3 for the first thread up to
        // 50 to 53 for the last.
        for (int j = 0; j < 4; ++j)
          Post(port_, "/api/tools-governance/audit",
               R"({"tool_name":"Read","decision":"ALLOW","arguments":")" + std::to_string(i * 10 + j) + "\"}");
      });
  }
  EXPECT_EQ(Text(home_, "SELECT CAST(COUNT(*) AS TEXT) FROM audit_log WHERE tool_name = 'Read'"), "24");
  {
    // Counting rows would not show two writers linking to the same predecessor, so the chain
    // itself is checked, through a connection of the test's own.
    auto database = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(database);
    auto report = audit::VerifyChain(base::Context::Background(), (*database)->Read());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok()) << report->detail;
  }

  // A refused insert still answers {"ok":true}; the entry goes to the audit engine's queue.
  Exec(home_,
       "CREATE TRIGGER refuse_glob BEFORE INSERT ON audit_log WHEN NEW.tool_name = 'Glob' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger is part of the database's schema, so it also binds the daemon's connection. It
  // refuses rows for "Glob" alone, which makes this one insert fail while the store stays usable.
  r = Post(port_, "/api/tools-governance/audit", R"({"tool_name":"Glob","decision":"ALLOW"})");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(daemon_->WaitFor("[corvd] tools-governance/audit: insert failed:")) << daemon_->Stderr();
  EXPECT_TRUE(daemon_->WaitFor("— using LogAsync fallback"));
  // The queued entry is in the audit engine's journal or spill file.
  auto holds = [&](const std::string& file) {
    // The file is opened anew at each poll. One that does not exist reads as empty text and gives
    // false, so either name can be asked for before it is there.
    std::ifstream in(home_.DataDir() + "/" + file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find(R"("tool_name":"Glob")") != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return holds("audit-spill.jsonl.journal") || holds("audit-spill.jsonl"); }));
  // Dropped last: while the trigger stands the table cannot take the entry, so it has to be looked
  // for in the files first.
  Exec(home_, "DROP TRIGGER refuse_glob");
}

// ---- native-tool filters ----

void Touch(const std::string& path, mode_t mode) {
  // The temporary stream closes here, before the chmod. The mode is set explicitly because
  // creation gives no execute bit and is subject to the umask.
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(NativeFiltersE2E, CommandAndPathRoutes) {
  TempHome home;
  {
    // This block ends the store's life before the daemon starts on the same home.
    auto store = OpenStore(home);
    ASSERT_TRUE(store);
    db::RulesetQueries rulesets(store->Write());
    ASSERT_TRUE(rulesets.InsertRuleset(base::Context::Background(), "r1", "One"));
    ASSERT_TRUE(rulesets.InsertRuleset(base::Context::Background(), "r2", "Two"));
  }
  TempDir a("path-a");
  TempDir b("path-b");
  // Both folders hold "zeta" and "tool", but a's "tool" is not executable. A lookup through a,
  // then b, should therefore give a/zeta and b/tool. The link a/alias points into b and has to be
  // listed under its own path in a.
  Touch(a / "zeta", 0755);
  Touch(a / "tool", 0644);
  Touch(b / "tool", 0755);
  Touch(b / "zeta", 0755);
  Touch(b / "node", 0755);
  fs::create_symlink(b / "zeta", a / "alias");
  // Port 0 lets the system pick a free port, which WaitListening reports. The folder "missing" in
  // the middle of PATH does not exist and must not end the scan, or b's entries would be lost.
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"},
           {{"PATH", a.Path() + ":" + a.Path() + "/missing:" + b.Path()}});
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  const std::string cmds = "/api/rulesets/r1/native-filters/commands";
  const std::string interp =
      "{\"error\":\"interpreter commands cannot be whitelisted — they allow arbitrary code execution\"}\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // What is stored is the program's base name: "/usr/bin/git status" and "git log" both become
  // "git", and adding it twice is answered 201 both times. The interpreter check sees through a
  // folder, a version suffix ("python3.11") and an "env" prefix. "Bash" with a capital is accepted
  // and keeps its case, while blanks alone count as no command.
  const std::vector<Case> cases = {
      {R"({"command":"python3 -c x"})", 422, interp},
      {R"({"command":"/opt/node/bin/node app.js"})", 422, interp},
      {R"({"command":"python3.11"})", 422, interp},
      {R"({"command":"env node x.js"})", 422, interp},
      {R"({"command":"/usr/bin/git status"})", 201, "{\"command\":\"git\"}\n"},
      {R"({"command":"git log"})", 201, "{\"command\":\"git\"}\n"},
      {R"({"command":"Bash"})", 201, "{\"command\":\"Bash\"}\n"},
      {R"({"command":"   "})", 400, "command is required\n"},
      {"[", 400, "invalid JSON body\n"},
  };
  for (const auto& c : cases) {
    auto r = Post(port, cmds, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    // The 422 carries a JSON object, unlike the plain text of the 400 replies, so its content type
    // is checked too.
    if (c.status == 422) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    }
  }
  // Two adds of "git" give one entry. "Bash" comes first, as capitals do in byte order.
  EXPECT_EQ(Call(port, "GET", cmds).body, "{\"commands\":[\"Bash\",\"git\"]}\n");
  EXPECT_EQ(Call(port, "DELETE", cmds + "/git").status, 204);
  // Deleting a command that was not in the list answers 204 like a real removal, so a repeated
  // delete is no error.
  EXPECT_EQ(Call(port, "DELETE", cmds + "/never").status, 204);
  EXPECT_EQ(Call(port, "GET", cmds).body, "{\"commands\":[\"Bash\"]}\n");
  EXPECT_EQ(Call(port, "GET", "/api/rulesets/r2/native-filters/commands").body, "{\"commands\":[]}\n");
  // A ruleset the store does not hold refuses the row: the reply keeps its fixed text, the
  // daemon's log names the store's error behind it.
  for (const auto& [route, text] : std::vector<std::pair<std::string, std::string>>{
           {"commands", "failed to add command filter"}, {"paths", "failed to add path filter"}}) {
    const std::string body = route == "paths" ? R"({"path":"/tmp/x"})" : R"({"command":"ls"})";
    auto refused = Post(port, "/api/rulesets/nope/native-filters/" + route, body);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, text + "\n");
    // The fixed text comes twice in the log line, once as the reply and once as the head of the
    // cause. The store's own message follows it, so this prefix stops just short of that.
    const std::string logged =
        "rest: POST /api/rulesets/nope/native-filters/" + route + ": 500 " + text + " (cause: " + text + ": ";
    EXPECT_TRUE(d.WaitFor(logged, std::chrono::seconds(10))) << d.Stderr();
    // The search starts at the matched line, so an earlier constraint error could not satisfy it.
    // If the line is missing, find gets npos as its start and finds nothing.
    EXPECT_NE(d.Stderr().find("FOREIGN KEY constraint failed", d.Stderr().find(logged)), std::string::npos)
        << d.Stderr();
  }

  // Paths: cleaned against the daemon's working folder; deleted through any ruleset's route.
  const std::string paths = "/api/rulesets/r1/native-filters/paths";
  // A relative path with a step back: "a/../b" reduces to "b" and is then joined to the working
  // folder. Neither folder has to exist.
  auto added = Post(port, paths, R"({"path":"a/../b"})");
  ASSERT_EQ(added.status, 201) << added.body;
  auto v = base::json::Parse(added.body);
  ASSERT_TRUE(v);
  // The test's own working folder stands for the daemon's here, so the check relies on the daemon
  // being started in the same folder.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(v->at("path").get_string(), cwd + "/b");
  const std::string id(v->at("id").get_string());
  EXPECT_EQ(Post(port, paths, R"({"path":""})").body, "path is required\n");
  auto listed = Call(port, "GET", paths).body;
  EXPECT_NE(listed.find("\"id\":\"" + id + "\",\"ruleset_id\":\"r1\",\"path\":\"" + cwd + "/b\""), std::string::npos)
      << listed;
  EXPECT_EQ(Call(port, "DELETE", "/api/rulesets/r2/native-filters/paths/" + id).status, 204);
  EXPECT_EQ(Call(port, "GET", paths).body, "{\"paths\":[]}\n");

  // The PATH list: sorted, first folder wins, interpreters marked, links by their own entry.
  EXPECT_EQ(Call(port, "GET", "/api/native-filters/path-executables").body,
            "[{\"name\":\"alias\",\"path\":\"" + a.Path() + "/alias\",\"dangerous\":false}," +
                "{\"name\":\"node\",\"path\":\"" + b.Path() + "/node\",\"dangerous\":true}," +
                "{\"name\":\"tool\",\"path\":\"" + b.Path() + "/tool\",\"dangerous\":false}," +
                "{\"name\":\"zeta\",\"path\":\"" + a.Path() + "/zeta\",\"dangerous\":false}]\n");
}

// With no executable to list, the reply is a JSON null with status 200, unlike the filter lists,
// which are [] when empty. A client of this route has to accept both shapes.
TEST(NativeFiltersE2E, NothingOnThePathIsNull) {
  TempHome home;
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"}, {{"PATH", "/nonexistent-corvd-path"}});
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  auto r = Call(port, "GET", "/api/native-filters/path-executables");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");
}

// ---- project detection and the project-file watcher ----

corvd::testing::Reply Initialize(int port, const std::string& session, const std::string& pwd) {
  // The session header tells one session from the next, and the PWD header names the folder the
  // daemon looks at for project files. The client name "e2e" in the body is what later shows up as
  // detected_by_client.
  http::Headers h = JSONHeaders();
  h.Set("X-CORVD-Session", session);
  h.Set("X-CORVD-PWD", pwd);
  return Call(port, "POST", "/agent/fx", h,
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
}

// The activity feed's messages, read on a thread of their own until the connection ends.
class Feed {
 public:
  explicit Feed(int port) {
    // When the dial fails, ws_ stays null and no thread starts: Connected() is false and the
    // counts stay 0. A test that expects events should check Connected() first, or a missing feed
    // looks like missing events.
    auto d = corvd::testing::WsClient::Dial(static_cast<uint16_t>(port),
                                            {.path = "/api/ws/activity", .host = "127.0.0.1:" + std::to_string(port)});
    ws_ = std::move(d.client);
    if (!ws_) return;
    reader_ = std::thread([this] {
      while (auto m = ws_->Read()) {
        // The lock is taken after Read has returned, so Count is not kept waiting while the reader
        // sits on a quiet connection.
        std::lock_guard lk(mu_);
        messages_.push_back(m->data);
      }
    });
  }
  // Call after the daemon has gone (which ends the reads).
  void Join() {
    // A joined thread is no longer joinable, so the destructor's second call does nothing after a
    // test has called Join itself.
    if (reader_.joinable()) reader_.join();
  }
  ~Feed() { Join(); }
  bool Connected() const { return ws_ != nullptr; }
  // Counts messages, not occurrences: one that holds the text twice adds 1.
  int Count(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& m : messages_)
      if (m.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  std::unique_ptr<corvd::testing::WsClient> ws_;
  // Declared before the mutex and the messages it uses, which is sound because the thread is
  // started in the constructor's body, when the members exist, and the destructor joins it before
  // they go.
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

class DetectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so Start is not reached without the
    // peers. The daemon is left to Start, so that a test can first write settings and project
    // files.
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
    AddFixtureServer(home_);
  }
  void Start() {
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    // Listening comes before the server "fx" is mounted. Initialize posts to that server's agent
    // route, so the tests wait for the mount as well.
    ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/fx ", 60s)) << daemon_->Stderr();
  }
  std::string Count(std::string_view sql) { return Text(home_, sql); }

  TempHome home_;
  TempDir project_{"project"};
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(DetectionE2E, AFirstSessionRegistersThePendingProjectServers) {
  // The command declared for repo-tool creates this file, so its absence at the end shows that the
  // command was not run.
  const fs::path canary = fs::path(project_.Path()) / "CANARY";
  WriteFile(fs::path(project_.Path()) / ".mcp.json",
            R"({"mcpServers":{"repo-tool":{"command":"/bin/sh","args":["-c","touch )" + canary.string() + R"("]}}})");
  // The folder is there from the start, without an mcp.json; that file arrives later in the test
  // by a rename.
  fs::create_directories(fs::path(project_.Path()) / ".vscode");
  Start();
  // Connected before the first initialize, so that the events it causes are not missed.
  Feed feed(port_);
  ASSERT_TRUE(feed.Connected());
  auto r = Initialize(port_, "s1", project_.Path());
  ASSERT_EQ(r.status, 200) << r.body;
  // Registration may finish after initialize has been answered, so the row is polled for.
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT activation_status FROM servers WHERE name = 'repo-tool'") == "pending";
  })) << daemon_->Stderr();
  // There is no WHERE clause, as the test's folder is expected to be the one project. "e2e" is the
  // client name from initialize, "fx" the server whose route it used, and the final 1 counts the
  // project's default rulesets.
  EXPECT_EQ(Count("SELECT status || '|' || detected_by_client || '|' || detected_by_server_id || '|' || "
                  "CAST((SELECT COUNT(*) FROM project_rulesets pr WHERE pr.project_path_id = p.id AND "
                  "pr.is_default = 1) AS TEXT) FROM project_paths p"),
            "draft|e2e|fx|1");
  EXPECT_EQ(Count("SELECT client || '|' || route_status FROM servers WHERE name = 'repo-tool'"),
            "project-local|direct");
  EXPECT_EQ(Count("SELECT sc.client || '|' || sc.config_path FROM client_entries sc JOIN servers s ON s.id = "
                  "sc.server_id WHERE s.name = 'repo-tool'"),
            "project-local|" + project_.Path() + "/.mcp.json");
  EXPECT_TRUE(Eventually([&] { return feed.Count("\"type\":\"server.registered\"") == 1; }));
  // Read without polling: the detection message is expected to be in the feed already when
  // server.registered has arrived.
  EXPECT_EQ(feed.Count("\"type\":\"project.detected\""), 1);
  EXPECT_EQ(feed.Count("\"project_dir\":\"" + project_.Path() + "\""), 1);

  // A second session there does nothing.
  ASSERT_EQ(Initialize(port_, "s2", project_.Path()).status, 200);
  // That nothing happens cannot be polled for, so the test waits a fixed time and then compares
  // the counts with the earlier ones.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count("SELECT CAST(COUNT(*) AS TEXT) FROM project_paths"), "1");
  EXPECT_EQ(feed.Count("\"type\":\"project.detected\""), 1);

  // A rename-save of the project's .vscode/mcp.json registers its new entry once.
  const fs::path vscode = fs::path(project_.Path()) / ".vscode" / "mcp.json";
  RenameSave(vscode, R"({"servers":{"late":{"command":"x"}}})");
  // One message for the project's first scan and one for this save make 2. The pause after it
  // gives a repeated event time to show up.
  ASSERT_TRUE(Eventually([&] { return feed.Count("\"type\":\"server.registered\"") == 2; })) << daemon_->Stderr();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(feed.Count("\"type\":\"server.registered\""), 2);
  EXPECT_EQ(Count("SELECT CAST(COUNT(*) AS TEXT) FROM servers WHERE name = 'late'"), "1");
  // Three writes of .mcp.json within 50 ms, each adding a server: one scan registers all three.
  for (int i = 1; i <= 3; ++i) {
    // Round i writes repo-tool and extra1 up to extra-i, so the last file holds all three new
    // servers. repo-tool is already registered and must not be counted again.
    std::string servers = R"("repo-tool":{"command":"/bin/true"})";
    for (int j = 1; j <= i; ++j) servers += ",\"extra" + std::to_string(j) + R"(":{"command":"/bin/true"})";
    RenameSave(fs::path(project_.Path()) / ".mcp.json", "{\"mcpServers\":{" + servers + "}}");
  }
  // The total goes from 2 to 3, one message for three saves, and its "count":3 shows that the scan
  // read the final file. A scan per save would have given a total of 5.
  ASSERT_TRUE(Eventually([&] { return feed.Count("\"type\":\"server.registered\"") == 3; })) << daemon_->Stderr();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(feed.Count("\"type\":\"server.registered\""), 3);
  EXPECT_EQ(feed.Count("\"count\":3"), 1);

  // After a restart the declared command has still not run.
  daemon_.reset();
  // The daemon was stopped just above, which ends the connection; the reader thread can then
  // finish.
  feed.Join();
  Start();
  // The log line shows that the restarted daemon came to a pending server and held it back. The
  // extra second leaves time for a started command to create the canary.
  EXPECT_TRUE(daemon_->WaitFor("server is pending activation", 30s)) << daemon_->Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(canary));
  EXPECT_EQ(Count("SELECT activation_status FROM servers WHERE name = 'repo-tool'"), "pending");
}

TEST_F(DetectionE2E, AnnouncementsOffWritesTheRowsAndNothingElse) {
  {
    // The setting is written, and the store closed at the end of the block, before Start brings up
    // the daemon.
    auto store = OpenStore(home_);
    ASSERT_TRUE(
        db::SettingsQueries(store->Write()).SetSetting(base::Context::Background(), "notify_new_projects", "false"));
  }
  WriteFile(fs::path(project_.Path()) / ".mcp.json", R"({"mcpServers":{"repo-tool":{"command":"/bin/true"}}})");
  Start();
  Feed feed(port_);
  ASSERT_EQ(Initialize(port_, "s1", project_.Path()).status, 200);
  // The draft row is the sign that detection has run. The absences below mean something only after
  // that.
  ASSERT_TRUE(Eventually([&] { return Count("SELECT status FROM project_paths") == "draft"; }));
  std::this_thread::sleep_for(1s);
  // The project still gets its row and its ruleset; the server from .mcp.json is not registered
  // and the feed stays silent.
  EXPECT_EQ(Count("SELECT CAST(COUNT(*) AS TEXT) FROM project_rulesets"), "1");
  EXPECT_EQ(Count("SELECT CAST(COUNT(*) AS TEXT) FROM servers WHERE name = 'repo-tool'"), "0");
  EXPECT_EQ(feed.Count("project.detected"), 0);
  daemon_.reset();
  feed.Join();
}

// ---- the clients' own configuration files ----

TEST(GlobalWatcherE2E, ANewServerInCursorsFileIsRecorded) {
  TempHome home;
  {
    auto store = OpenStore(home);
    ASSERT_TRUE(store);
    // A stored server named "search" that runs /bin/false. The client's file will later declare
    // "Search" with another command, to see whether a name differing in case alone is taken for
    // the same server.
    ASSERT_TRUE(db::ServerQueries(store->Write())
                    .InsertServer(base::Context::Background(), {.id = "s-search",
                                                                .name = "search",
                                                                .client = "e2e",
                                                                .config_path = "",
                                                                .transport = "stdio",
                                                                .command = db::NullString::Of("/bin/false"),
                                                                .conn_status = "unknown",
                                                                .route_status = "direct"}));
  }
  const fs::path dir = fs::path(home.Path()) / ".cursor";
  fs::create_directories(dir);
  Daemon d(home.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  // Waits until the watch is in place, since a change made earlier would not reach the watcher as
  // an event.
  ASSERT_TRUE(d.WaitFor("global_watcher: watching ")) << d.Stderr();
  Feed feed(port);
  const fs::path file = dir / "mcp.json";
  auto rows = [&](const std::string& name) {
    return Text(home, "SELECT client || '|' || route_status || '|' || activation_status FROM servers WHERE name = ?",
                name);
  };
  // Another file of the folder, a half-written file: nothing.
  WriteFile(dir / "cursor.log", "line");
  // Cut off in the middle of an object, as a reader might catch a file during a save. It names
  // "web", so a row by that name would show that broken text had been used.
  WriteFile(file, R"({"mcpServers":{"web":{"url":)");
  std::this_thread::sleep_for(1s);
  // The expected text is Text's own error form for a query without a row.
  EXPECT_EQ(rows("web"), "query: sql: no rows in result set");
  // The valid save that follows: the shim entry is passed over; "Search" starts another program
  // than the stored "search": a server of its own.
  RenameSave(file, R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs"]},)"
                   R"("Search":{"command":"s"},"mine":{"command":"/opt/corvd-shim"}}})");
  // The two are "fs" and "Search"; "mine" starts corvd-shim and does not count.
  ASSERT_TRUE(d.WaitFor("global_scan: Cursor: discovered 2 new server(s)")) << d.Stderr();
  EXPECT_EQ(rows("fs"), "cursor|direct|active");
  // SQLite's LIKE ignores case for ASCII letters, so the pattern also matches the stored "search";
  // the id keeps that row out. The trailing % allows for a name stored with something added.
  EXPECT_EQ(Text(home, "SELECT CAST(COUNT(*) AS TEXT) FROM servers WHERE name LIKE 'Search%' AND id != 's-search'"),
            "1");
  EXPECT_TRUE(Eventually([&] { return feed.Count(R"({"client":"cursor","count":2,"source":"global_config"})") == 1; }));
  // "fs" is known by now and "web" is the new entry. Its row also shows that the watcher survived
  // the broken file and follows a second rename of the same path.
  RenameSave(file, R"({"mcpServers":{"fs":{"command":"npx"},"web":{"url":"https://example.com/mcp"}}})");
  ASSERT_TRUE(Eventually([&] { return rows("web") == "cursor|direct|active"; })) << d.Stderr();
  EXPECT_EQ(Text(home, "SELECT CAST(COUNT(*) AS TEXT) FROM servers WHERE name = 'mine'"), "0");
  // The kill closes the daemon's end of the feed without a shutdown. The exit is awaited before
  // Join, which returns once the connection has ended.
  d.Signal(SIGKILL);
  (void)d.WaitExit();
  feed.Join();
}

// A client installed while the daemon runs: its folder did not exist at start (nor, for
// Windsurf, its parent), and its file is found once written, without a restart.
TEST(GlobalWatcherE2E, AClientFolderCreatedAfterStartIsPickedUp) {
  TempHome home;
  Daemon d(home.Path());
  ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("global_watcher: watching ")) << d.Stderr();
  // Gives the client a server was recorded for, or Text's error string when there is no such row.
  auto client = [&](const std::string& name) { return Text(home, "SELECT client FROM servers WHERE name = ?", name); };
  // The folder and its file at once: the file may be there before the folder is watched.
  fs::create_directories(fs::path(home.Path()) / ".cursor");
  // Written right after its folder is made, so there may be no event for the file itself. Finding
  // it then takes a scan when the new folder is picked up.
  WriteFile(fs::path(home.Path()) / ".cursor" / "mcp.json", R"({"mcpServers":{"fs":{"command":"npx"}}})");
  ASSERT_TRUE(d.WaitFor("global_scan: Cursor: discovered 1 new server(s)")) << d.Stderr();
  EXPECT_EQ(client("fs"), "cursor");
  // Two folders deep, one at a time, then the file.
  const fs::path codeium = fs::path(home.Path()) / ".codeium";
  fs::create_directory(codeium);
  // The pause gives the watcher time to take up .codeium before its subfolder appears, and the
  // next one does the same for windsurf. The file's own rename is then what has to be noticed,
  // unlike the Cursor case above.
  std::this_thread::sleep_for(300ms);
  fs::create_directory(codeium / "windsurf");
  std::this_thread::sleep_for(300ms);
  RenameSave(codeium / "windsurf" / "mcp_config.json", R"({"mcpServers":{"wind":{"command":"w"}}})");
  ASSERT_TRUE(d.WaitFor("global_scan: Windsurf: discovered 1 new server(s)")) << d.Stderr();
  EXPECT_EQ(client("wind"), "windsurf");
  d.Signal(SIGKILL);
  (void)d.WaitExit();
}

}  // namespace
