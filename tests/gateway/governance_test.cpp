// The native tools' governance on a gateway over a fresh store: the mode check (rulesets, exec
// sessions, approvals held and decided), the audit row and its LLM correlation, and the command
// and path filter rules.
#include "gateway/governance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "base/log.hpp"
#include "gateway_fixture.hpp"
#include "intercept/engine.hpp"
#include "support/log_lines.hpp"

using namespace corvd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using corvd::testing::LogLines;

// ---- command and path rules ----

TEST(NativeFilterRules, CommandLines) {
  // An empty base means the line holds no command at all, which differs from a command that is
  // merely not an interpreter.
  struct Case {
    std::string line;
    std::optional<std::string> base;
    bool interpreter;
  };
  // The base is the first word without its directory, so "/usr/bin/git status" gives "git".
  // Version suffixes still count as interpreters (python3.11, node18, python-3.12), but longer
  // words that merely start or end like one do not (nodemon, pythonista, shellcheck). For env the
  // program it launches decides: past options and assignments, "env -i PATH=/bin bash" reaches
  // bash, while "env FOO=1 ls" reaches ls.
  const std::vector<Case> cases = {
      {"git status", "git", false},
      {"/usr/bin/git status", "git", false},
      {"  ls  ", "ls", false},
      {"Bash", "Bash", false},  // case-sensitive
      {"python3 -c x", "python3", true},
      {"/usr/local/bin/node app.js", "node", true},
      {"python3.11 -c x", "python3.11", true},
      {"node18", "node18", true},
      {"python-3.12", "python-3.12", true},
      {"env python3 -c x", "env", true},
      {"/usr/bin/env -i PATH=/bin bash -c x", "env", true},
      {"env FOO=1 ls", "env", false},
      {"nodemon", "nodemon", false},
      {"pythonista", "pythonista", false},
      {"shellcheck x", "shellcheck", false},
      {"   ", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway::CommandBaseName(c.line), c.base) << c.line;
    EXPECT_EQ(gateway::StartsInterpreter(c.line), c.interpreter) << c.line;
  }
}

TEST(NativeFilterRules, AbsoluteCleanPaths) {
  // Each row is input, working directory, expected result. Relative input is joined to the
  // directory, then dots, doubled slashes and a trailing slash are removed. Going up stops at the
  // root: three steps up from /work still give "/".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a/../b", "/work", "/work/b"},
      {"./x//y/", "/work", "/work/x/y"},
      {"/etc/../tmp/./a", "/work", "/tmp/a"},
      {"../../..", "/work", "/"},
      {"/", "/work", "/"},
  };
  for (const auto& [in, cwd, want] : cases) EXPECT_EQ(gateway::AbsoluteCleanPath(in, cwd), want) << in;
}

// The mode is set by chmod after the file is written, so the process umask cannot alter the bits a
// test asks for.
void Touch(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(NativeFilterRules, PathExecutables) {
  corvd::testing::TempDir a("path-a");
  corvd::testing::TempDir b("path-b");
  Touch(a / "zeta", 0755);
  Touch(a / "notes", 0644);  // not executable: not listed, and does not hide b's
  Touch(b / "notes", 0700);
  Touch(b / "zeta", 0755);  // a's comes first
  Touch(b / "python3", 0755);
  // A directory with its execute bits set must still be left out of the list.
  fs::create_directories(a / "folder");
  ::chmod((a / "folder").c_str(), 0755);
  fs::create_symlink("/nonexistent/target", b / "link");  // judged by its own entry
  // The search path also holds an empty element, from the double colon, and a directory that does
  // not exist. The exact count below leaves no room for entries from either.
  const std::string path = a.Path() + "::" + a.Path() + "/missing:" + b.Path();
  auto found = gateway::ListPathExecutables(path);
  // The result is sorted by name across directories and holds each name once: zeta exists in both,
  // yet appears a single time with the path from a.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, "link");
  EXPECT_EQ(found[1].name, "notes");
  EXPECT_EQ(found[1].path, b / "notes");
  EXPECT_EQ(found[2].name, "python3");
  EXPECT_TRUE(found[2].dangerous);
  EXPECT_EQ(found[3].name, "zeta");
  EXPECT_EQ(found[3].path, a / "zeta");
  EXPECT_FALSE(found[3].dangerous);
  EXPECT_TRUE(gateway::ListPathExecutables(a.Path() + "/missing").empty());
}

// ---- the gateway's routes ----

class GovernanceTest : public corvd::testing::GatewayTest {
 protected:
  // Expects success and hands back the response. On an error it records the failure and returns an
  // empty response, since an ASSERT cannot be used in a function that returns a value. With an
  // approval mode the call blocks until the approval ends, so tests that decide it run this on
  // another thread.
  gateway::ToolsGovernanceCheckResponse Check(gateway::ToolsGovernanceCheckRequest req,
                                              const base::Context& ctx = base::Context::Background()) {
    auto r = gw_->Filters().ToolsGovernanceCheck(ctx, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : gateway::ToolsGovernanceCheckResponse{};
  }
  // Stores a recorded model call for the audit to correlate with. The toolUses text is a JSON
  // array whose objects carry the id and args_sha256 that an audited tool use is matched against.
  void AddLLMCall(const std::string& id, const std::string& execSession, const std::string& toolUses) {
    Exec(
        "INSERT INTO llm_calls (id, request_id, provider, tool_use_ids_json, exec_session_id) "
        "VALUES (?, ?, 'anthropic', ?, ?)",
        id, "req-" + id, toolUses, execSession);
  }
};

TEST_F(GovernanceTest, ModesFromTheRuleset) {
  // The two rulesets disagree about the same tool, so the mode returned shows which ruleset was
  // used.
  policy_.SetToolOverride("corvd-personal", "corvd-tools", "Bash", "disabled");
  policy_.SetToolOverride("team", "corvd-tools", "Bash", "enabled");
  // The request fields are tool name, arguments, ruleset and exec session. With the last two
  // empty, the check falls back to corvd-personal.
  EXPECT_EQ(Check({"Bash", "", "", ""}).mode, "disabled");
  EXPECT_EQ(Check({"Bash", "", "team", ""}).mode, "enabled");
  // An open exec session's ruleset wins over the request's; an unknown one leaves it.
  execSessions_->Register({.ID = "exec1", .RulesetID = "corvd-personal"});
  EXPECT_EQ(Check({"Bash", "", "team", "exec1"}).mode, "disabled");
  EXPECT_EQ(Check({"Bash", "", "team", "exec-unknown"}).mode, "enabled");
  auto missing = gw_->Filters().ToolsGovernanceCheck(ctx_, {"", "", "", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tool_name is required");
  // Lockdown beats the ruleset: team enables Bash, and the answer is still "disabled".
  policy_.SetOverride(policy::kOverrideLockdown);
  EXPECT_EQ(Check({"Bash", "", "team", ""}).mode, "disabled");
}

TEST_F(GovernanceTest, ApprovalWithoutAnEngineIsDenied) {
  // The fixture's dependencies set no interception engine, so nothing can hold the call. It is
  // denied at once, and the method stays empty because nobody decided.
  policy_.SetToolOverride("corvd-personal", "corvd-tools", "Write", "approval");
  auto r = Check({"Write", "{}", "", ""});
  EXPECT_EQ(r.mode, "approval");
  EXPECT_EQ(r.decision, "deny");
  EXPECT_EQ(r.approval_method, std::nullopt);
}

TEST_F(GovernanceTest, UnknownModeIsAnError) {
  // A mode the check does not know is reported as an internal error that quotes the value, rather
  // than being treated as enabled or disabled.
  policy_.SetToolOverride("corvd-personal", "corvd-tools", "Read", "sometimes");
  auto r = gw_->Filters().ToolsGovernanceCheck(ctx_, {"Read", "", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::Internal);
  EXPECT_NE(r.error().Message().find("\"sometimes\""), std::string::npos);
}

TEST_F(GovernanceTest, ApprovalHeldUntilDecidedTimedOutOrAbandoned) {
  // The gateway built below keeps a pointer to this local engine, so the gateway has to be
  // destroyed before the test body ends.
  intercept::InterceptionEngine engine(&db_->Write(), 10s);
  auto deps = Deps();
  deps.intercept = &engine;
  gw_ = MakeGateway(std::move(deps));
  policy_.SetToolOverride("corvd-personal", "corvd-tools", "Write", "approval");

  // The check waits for a decision, so it runs on its own thread while this one finds the held
  // call and decides it.
  auto decided = std::async(std::launch::async, [&] { return Check({"Write", R"({"p":1})", "", ""}); });
  std::vector<intercept::PendingApproval> held;
  // Polls for up to about two seconds (200 rounds of 10 ms). That is well inside the engine's 10 s
  // timeout, so the approval is still held when it is found.
  for (int i = 0; i < 200 && held.empty(); ++i, std::this_thread::sleep_for(10ms)) held = engine.ListPending();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ServerID, "corvd-tools");
  EXPECT_EQ(held[0].RulesetID, "corvd-personal");
  EXPECT_EQ(held[0].Arguments, R"({"p":1})");
  EXPECT_EQ(held[0].EventType, "outbound_call");
  ASSERT_TRUE(engine.Decide(held[0].Ref, "approve", "ui_modal"));
  auto r = decided.get();
  EXPECT_EQ(r.decision, "approve");
  EXPECT_EQ(r.approval_method, "ui_modal");

  // Nobody decides this one, so the call can run on the test thread and comes back by itself after
  // 200 ms. A timeout is its own decision, distinct from "deny", and names no method.
  engine.SetTimeout(200ms);
  r = Check({"Write", "", "", ""});
  EXPECT_EQ(r.decision, "timeout");
  EXPECT_EQ(r.approval_method, std::nullopt);

  // A caller that goes away: "deny", and the engine holds nothing more.
  engine.SetTimeout(10s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task takes its own copy of the context, and cancelling through the original still reaches
  // it.
  auto gone = std::async(std::launch::async, [&, ctx = ctx] { return Check({"Write", "", "", ""}, ctx); });
  // Waits until the approval is held, so that the cancel interrupts a waiting call and not one
  // that has yet to start.
  for (int i = 0; i < 200 && engine.ListPending().empty(); ++i) std::this_thread::sleep_for(10ms);
  cancel();
  // The 30 s limit exceeds the engine's 10 s timeout. If the cancel had no effect, the check would
  // still return, but with "timeout", and the next line would fail.
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gone.get().decision, "deny");
  EXPECT_TRUE(engine.ListPending().empty());
  // Destroys the gateway while the engine it points to is still alive; TearDown would come too
  // late.
  gw_.reset();
}

TEST_F(GovernanceTest, AuditRowsAreChainedAndCorrelated) {
  LogLines log;
  AddLLMCall("c1", "exec1", R"([{"id":"tu_1","name":"Bash","args_sha256":"aaa"}])");
  struct Case {
    std::string toolUse, hash;
    int64_t mismatch;
  };
  // A mismatch needs both a recorded tool use with that id and a non-empty hash that differs from
  // the recorded "aaa". Only the first row meets both conditions.
  const std::vector<Case> cases = {
      {"tu_1", "bbb", 1},  // differs
      {"tu_1", "aaa", 0},  // equal
      {"tu_1", "", 0},     // empty hash never sets it
      {"tu_9", "bbb", 0},  // no such tool use
      {"", "bbb", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(gw_->Filters().ToolsGovernanceAudit(
        ctx_, {"Bash", R"({"c":"ls"})", "ALLOW", "full-access", "exec1", c.toolUse, c.hash}));
    // The highest rowid is the row just written, so each case is judged on its own audit.
    EXPECT_EQ(Int("SELECT correlation_mismatch FROM audit_log ORDER BY rowid DESC LIMIT 1"), c.mismatch)
        << c.toolUse << " " << c.hash;
  }
  EXPECT_TRUE(
      log.Has("[corvd] CORRELATION MISMATCH: tool=Bash exec_session=exec1 tool_use_id=tu_1 "
              "recorded_hash=aaa received_hash=bbb"));
  // The lowest rowid is the first case's row, and joining the columns checks them all in one
  // comparison.
  EXPECT_EQ(Text("SELECT server_id || '|' || direction || '|' || decision || '|' || access_mode || '|' || "
                 "exec_session_id FROM audit_log ORDER BY rowid LIMIT 1"),
            "corvd-tools|outbound|ALLOW|full-access|exec1");

  // Concurrent audits keep one chain.
  std::vector<std::thread> writers;
  // Eight threads write five rows each. With the five rows from the cases above, that makes the 45
  // counted below.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        (void)gw_->Filters().ToolsGovernanceAudit(base::Context::Background(), {"Read", "", "ALLOW", "", "", "", ""});
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE server_id = 'corvd-tools'"), 45);
  // Each row is chained to the one before it, so two writers that linked to the same predecessor
  // would show up here as a broken chain.
  auto report = audit::VerifyChain(ctx_, db_->Read());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok()) << report->detail;
}

TEST_F(GovernanceTest, CorrelationWithinTheSessionOnly) {
  // The tool use is recorded under the session "other". An audit from exec1 with a differing hash
  // must not be compared with it.
  AddLLMCall("c1", "other", R"([{"id":"tu_1","name":"Bash","args_sha256":"aaa"}])");
  ASSERT_TRUE(gw_->Filters().ToolsGovernanceAudit(ctx_, {"Bash", "", "ALLOW", "", "exec1", "tu_1", "bbb"}));
  EXPECT_EQ(Int("SELECT correlation_mismatch FROM audit_log"), 0);
  // Without a session, any session's call counts.
  ASSERT_TRUE(gw_->Filters().ToolsGovernanceAudit(ctx_, {"Bash", "", "ALLOW", "", "", "tu_1", "bbb"}));
  // The sum covers both rows: 0 from the exec1 audit plus 1 from the audit without a session.
  EXPECT_EQ(Int("SELECT SUM(correlation_mismatch) FROM audit_log"), 1);
}

TEST_F(GovernanceTest, FailedInsertGoesThroughTheQueue) {
  LogLines log;
  corvd::testing::TempDir spill("spill");
  auto engine = audit::NewAuditEngine(&db_->Write(), spill / "audit.spill", 16, nullptr);
  ASSERT_TRUE(engine) << engine.error().Message();
  // A second gateway on the same store, this one with an audit engine to fall back on. It holds a
  // plain pointer, so the engine must outlive it.
  auto withEngine = std::make_unique<gateway::Gateway>(gateway::Dependencies{
      .policy = policy_, .audit = engine->get(), .database = *db_, .dbWrite = db_->Write(), .version = "test"});
  // Makes every insert into audit_log fail, so the direct write is refused and the entry has to
  // take the engine's queue.
  Exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The caller still sees success: a refused insert is logged and the entry handed on.
  ASSERT_TRUE(withEngine->Filters().ToolsGovernanceAudit(ctx_, {"Glob", "", "ALLOW", "", "", "", ""}));
  EXPECT_TRUE(log.Has("[corvd] tools-governance/audit: insert failed:"));
  EXPECT_TRUE(log.Has("— using LogAsync fallback"));
  // The queued entry is in the engine's journal before the audit returns.
  std::ifstream journal(audit::JournalPath(spill / "audit.spill"));
  std::string text((std::istreambuf_iterator<char>(journal)), {});
  EXPECT_NE(text.find(R"("tool_name":"Glob")"), std::string::npos) << text;
  // Lifts the refusal before the gateway and engine go away, so a queued entry written from now on
  // is no longer rejected by the trigger.
  Exec("DROP TRIGGER refuse_audit");
  withEngine.reset();
}

TEST_F(GovernanceTest, CommandAndPathFilters) {
  AddRuleset("r1", "One");
  AddRuleset("r2", "Two");
  // The stored rule is the command's base name, not the whole line, so the path and the arguments
  // are dropped and "git log" below maps to the same rule.
  EXPECT_EQ(gw_->Filters().AddCommandFilter(ctx_, "r1", "/usr/bin/git status").value_or(""), "git");
  EXPECT_EQ(gw_->Filters().AddCommandFilter(ctx_, "r1", "git log").value_or(""), "git");  // one row
  EXPECT_EQ(gw_->Filters().AddCommandFilter(ctx_, "r1", "Bash").value_or(""), "Bash");
  auto refused = gw_->Filters().AddCommandFilter(ctx_, "r1", "python3 -c x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), base::ErrorKind::PermissionDenied);
  auto blank = gw_->Filters().AddCommandFilter(ctx_, "r1", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "command is required");
  auto unknownRuleset = gw_->Filters().AddCommandFilter(ctx_, "nope", "ls");
  ASSERT_FALSE(unknownRuleset);
  // The route answers the fixed text; the error carries the store's cause behind it for the log.
  EXPECT_TRUE(unknownRuleset.error().Message().starts_with("failed to add command filter: "))
      << unknownRuleset.error().Message();
  // The list comes back ordered by name: git was added first, yet Bash leads.
  EXPECT_EQ(gw_->Filters().ListCommandFilters(ctx_, "r1").value(), (std::vector<std::string>{"Bash", "git"}));
  // Deleting goes by ruleset and base name, the same value that AddCommandFilter returned.
  gw_->Filters().DeleteCommandFilter(ctx_, "r1", "git");
  EXPECT_EQ(gw_->Filters().ListCommandFilters(ctx_, "r1").value(), (std::vector<std::string>{"Bash"}));

  // The path is cleaned before it is stored, so "/srv/../data/" and "/data" are one rule and the
  // second add creates no row.
  auto added = gw_->Filters().AddPathFilter(ctx_, "r1", "/srv/../data/");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->path, "/data");
  auto again = gw_->Filters().AddPathFilter(ctx_, "r1", "/data");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, added->id);  // a new id that names no row
  auto paths = gw_->Filters().ListPathFilters(ctx_, "r1").value();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].id, added->id);
  // The id from the repeated add matches nothing, so this delete leaves the rule in place. Only
  // the first id removes it.
  gw_->Filters().DeletePathFilter(ctx_, again->id);
  EXPECT_EQ(gw_->Filters().ListPathFilters(ctx_, "r1")->size(), 1u);
  gw_->Filters().DeletePathFilter(ctx_, added->id);  // whatever the ruleset
  EXPECT_TRUE(gw_->Filters().ListPathFilters(ctx_, "r1")->empty());
  EXPECT_EQ(gw_->Filters().AddPathFilter(ctx_, "r1", "").error().Message(), "path is required");
  // A relative path is resolved against the process's working directory, so the expected value is
  // built from getcwd: "a/../b" reduces to "b" beneath it.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(gw_->Filters().AddPathFilter(ctx_, "r2", "a/../b")->path, std::string(cwd) + "/b");
}

TEST(NativeFiltersWithoutStore, ListsAreEmptyAndWritesFail) {
  policy::PolicyEngine policy;
  // Neither the database nor its write handle is set. Reads then succeed with empty lists, while
  // adding a rule reports that the database is unavailable.
  gateway::Gateway gw({.policy = policy, .version = "test"});
  auto ctx = base::Context::Background();
  EXPECT_TRUE(gw.Filters().ListCommandFilters(ctx, "r1")->empty());
  EXPECT_TRUE(gw.Filters().ListPathFilters(ctx, "r1")->empty());
  EXPECT_EQ(gw.Filters().AddCommandFilter(ctx, "r1", "ls").error().Message(), "database unavailable");
  EXPECT_EQ(gw.Filters().AddPathFilter(ctx, "r1", "/x").error().Message(), "database unavailable");
  // The interpreter refusal comes before the store is needed.
  EXPECT_EQ(gw.Filters().AddCommandFilter(ctx, "r1", "bash").error().Kind(), base::ErrorKind::PermissionDenied);
}

}  // namespace
