// The governance exchange against a fake daemon: the step's answers per profile, the check and
// audit bodies, the correlation members and the unreachable daemon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "base/log.hpp"
#include "fake_daemon.hpp"
#include "mcptools/correlation.hpp"
#include "mcptools/server.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace corvd::mcptools {
namespace {

using corvd::testing::LogLines;

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeDaemon;

// Runs the tool handlers of a Server against a FakeDaemon on loopback and compares the answer
// text, the request bodies the daemon recorded and the captured log lines. A test may first change
// the daemon's probe status or check reply; it then builds a server with Make and sends calls
// through Call, which flattens each result into an Answer. Call waits for the audits before it
// returns, so the recorded requests and the log can be read right after it. The last test leaves
// the fake daemon out by pointing the server at another address.
struct Answer {
  std::string text;
  bool isError = false;
};

// A failed Result gets the "error: " prefix, while a tool result keeps its own text and error
// flag. A result that does not hold exactly one text becomes "texts: N", so a wrong count shows up
// as a text mismatch and not as an access past the end.
Answer Text(const base::Result<mcp::CallToolResult>& r) {
  if (!r) return {"error: " + r.error().Message(), true};
  auto texts = r->Texts();
  return {texts.size() == 1 ? texts[0] : "texts: " + std::to_string(texts.size()), r->IsError()};
}

class Governance : public ::testing::Test {
 protected:
  // An empty URL means the daemon could not listen, and a failed ASSERT here keeps the test body
  // from running. The session variable is cleared before and after each test because the
  // environment is shared by the whole process and its value ends up in the request bodies.
  void SetUp() override {
    ASSERT_FALSE(daemon_.URL().empty());
    ::unsetenv("CORVD_EXEC_SESSION_ID");
  }
  void TearDown() override { ::unsetenv("CORVD_EXEC_SESSION_ID"); }
  // The daemon's port is picked at run time, so the address is set on the finished server. Tests
  // that need a session id set the environment variable before calling this.
  std::unique_ptr<Server> Make(const std::string& profile) {
    auto s = Server::NewToolsServer("1.0.0", profile);
    s->GatewayAddr = daemon_.URL();
    return s;
  }
  // Picks the handler by tool name. A name without a branch runs no handler, so a new tool needs
  // its own line here.
  Answer Call(Server& s, std::string_view tool, json::object args) {
    auto req = mcp::CallToolRequest::Make(tool, std::move(args));
    auto ctx = base::Context::Background();
    base::Result<mcp::CallToolResult> r;
    if (tool == "bash") r = s.HandleBash(ctx, req);
    if (tool == "write_file") r = s.HandleWriteFile(ctx, req);
    if (tool == "edit_file") r = s.HandleEditFile(ctx, req);
    if (tool == "read_file") r = s.HandleReadFile(ctx, req);
    if (tool == "glob") r = s.HandleGlob(ctx, req);
    if (tool == "grep") r = s.HandleGrep(ctx, req);
    // Audits may still be under way when a handler returns. This gives them up to 5 seconds to
    // finish before the caller counts requests or reads the log.
    s.WaitAudits(5s);
    return Text(r);
  }

  // Each test gets a fresh fixture, hence a daemon with the default replies: probe status 200 and
  // mode "enabled". As a member it also outlives the servers that the tests hold as locals.
  FakeDaemon daemon_;
  corvd::testing::TempDir dir_{"gov"};
};

// An empty, absent or unknown mode lets the command run, and the audit repeats the mode as
// received. Mode "approval" needs the decision "approve" or "always-allow"; a missing decision is
// refused like a denial. When the reply cannot be decoded, personal runs the command, logs the
// error and audits the mode as "enabled", while enterprise-compliance refuses.
TEST_F(Governance, AnswersOfTheCheckPerProfile) {
  const std::string bad400 = "governance check decode: ";
  struct Case {
    std::string profile;
    int status;
    std::string body;
    std::string want;    // the answer's text; "ran" for the command's output
    std::string mode;    // the audit's access mode when it ran
    // Compared as a prefix with each captured line. An empty value skips the check; it does not
    // demand an empty log.
    std::string logged;  // a log line that must appear
  };
  const std::string ec = "enterprise-compliance";
  const std::vector<Case> cases = {
      {"personal", 200, R"({"mode":"enabled"})", "ran", "enabled", ""},
      {"personal", 200, R"({"mode":"disabled"})", "corvd: bash is disabled by governance profile", "", ""},
      {"personal", 200, R"({"mode":"approval","decision":"approve","approval_method":"ui_modal"})", "ran", "approval",
       ""},
      {"personal", 200, R"({"mode":"approval","decision":"always-allow"})", "ran", "approval", ""},
      {"personal", 200, R"({"mode":"approval","decision":"deny"})", "corvd: bash denied by user (decision: deny)", "",
       ""},
      {"personal", 200, R"({"mode":"approval","decision":"timeout"})", "corvd: bash denied by user (decision: timeout)",
       "", ""},
      {"personal", 200, R"({"mode":"approval"})", "corvd: bash denied by user (decision: )", "", ""},
      {"personal", 200, R"({"mode":""})", "ran", "", ""},
      {"personal", 200, R"({})", "ran", "", ""},
      {"personal", 200, R"({"mode":"something-new"})", "ran", "something-new", ""},
      {"personal", 400, "invalid JSON body\n", "ran", "enabled",
       "[corvd] governance check error (non-fatal for personal profile): governance check decode: json: "},
      {"personal", 200, R"({"mode":5})", "ran", "enabled", "[corvd] governance check error (non-fatal for personal"},
      {ec, 400, "invalid JSON body\n",
       "corvd: governance check failed \u2014 enterprise-compliance requires governance: governance check decode: "
       "json: ",
       "", ""},
      {ec, 200, R"({"mode":"enabled"})", "ran", "enabled", ""},
      {"team", 200, R"({"mode":"disabled"})", "corvd: bash is disabled by governance profile", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.body);
    LogLines log;
    // One daemon serves all rows, so the audits of earlier rows have to go before this row's are
    // counted.
    daemon_.Clear();
    // The 400 rows answer in plain text. The error they expect comes from decoding that body as
    // JSON, not from the status code.
    daemon_.SetCheck(c.status, c.body, c.status == 400 ? "text/plain" : "application/json");
    auto s = Make(c.profile);
    Answer a = Call(*s, "bash", {{"command", "echo ran"}});
    auto audits = daemon_.Requests("/api/tools-governance/audit");
    if (c.want == "ran") {
      EXPECT_EQ(a.text, "ran\n");
      EXPECT_FALSE(a.isError);
      ASSERT_EQ(audits.size(), 1u);
      EXPECT_EQ(audits[0].body.at("access_mode").as_string(), c.mode);
    } else {
      // Only a prefix is compared, because the decode error ends in parser text that the row does
      // not spell out.
      EXPECT_TRUE(a.text.starts_with(c.want)) << a.text;
      EXPECT_TRUE(a.isError);
      // A refused command must leave no audit behind, since the audit would record it as allowed.
      EXPECT_TRUE(audits.empty());
    }
    if (!c.logged.empty()) {
      auto lines = log.Lines();
      bool found = false;
      for (const auto& l : lines) found = found || l.starts_with(c.logged);
      EXPECT_TRUE(found) << (lines.empty() ? "no log" : lines.front());
    }
  }
}

// The steps share one file: the personal write leaves "x" and the edit turns it into "y", both
// despite the undecodable check reply. The calls after that are refused, first for the failed
// check, then for a disabled mode and a denial.
TEST_F(Governance, WritesGoOnWhenTheCheckFailsExceptUnderEnterpriseCompliance) {
  daemon_.SetCheck(400, "invalid JSON body\n", "text/plain");
  const std::string file = dir_ / "w.txt";
  {
    LogLines log;
    auto s = Make("personal");
    EXPECT_EQ(Call(*s, "write_file", {{"path", file}, {"content", "x"}}).text, "wrote 1 bytes to " + file);
    EXPECT_EQ(Call(*s, "edit_file", {{"path", file}, {"old_string", "x"}, {"new_string", "y"}}).text, "edited " + file);
    auto lines = log.Lines();
    // One line per call, in the order of the calls, each naming its tool.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        lines[0].starts_with("[corvd] write_file governance check error (non-fatal for personal profile): "
                             "governance check decode: "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[corvd] edit_file governance check error (non-fatal for personal profile): "))
        << lines[1];
  }
  auto s = Make("enterprise-compliance");
  Answer a = Call(*s, "write_file", {{"path", file}, {"content", "z"}});
  EXPECT_TRUE(a.isError);
  EXPECT_TRUE(a.text.starts_with("corvd: governance check failed \u2014 enterprise-compliance requires governance: "))
      << a.text;
  daemon_.SetCheck(200, R"({"mode":"disabled"})");
  // The old string "y" is what the personal edit left behind, so an edit let through by mistake
  // would find its match and report success.
  EXPECT_EQ(Call(*s, "edit_file", {{"path", file}, {"old_string", "y"}, {"new_string", "z"}}).text,
            "corvd: edit_file is disabled by governance profile");
  daemon_.SetCheck(200, R"({"mode":"approval","decision":"deny"})");
  EXPECT_EQ(Call(*s, "write_file", {{"path", file}, {"content", "z"}}).text,
            "corvd: write_file denied by user (decision: deny)");
}

// A probe answering 503 counts as unreachable although the fake daemon still listens, which is how
// the test can see that no check was sent. In this table bash is refused under each profile, while
// write_file is refused only under enterprise-compliance and otherwise goes on without a log line.
TEST_F(Governance, UnreachableDaemonPerProfile) {
  daemon_.SetStatus(503);
  const std::string file = dir_ / "u.txt";
  struct Case {
    std::string profile, tool;
    std::string want;  // prefix of the answer
    std::string logged;
    bool isError;
  };
  // Stops where the time begins; the time and the closing bracket are added from the log line
  // further down.
  const std::string bashRefusal =
      "corvd gateway is not reachable. Options:\n  1. Run `corvd serve` to restart the gateway.\n  2. Run `corvd "
      "restore-tools` to permanently restore native Claude Code tools.\n[governance bypass logged at ";
  const std::string ecRefusal =
      "corvd gateway is not reachable. enterprise-compliance profile requires gateway for governance. Run `corvd "
      "serve` to continue. [bypass event logged]";
  const std::vector<Case> cases = {
      {"personal", "bash", bashRefusal, "[corvd] BYPASS EVENT: personal profile gateway unreachable at ", true},
      {"team", "bash", bashRefusal, "[corvd] BYPASS EVENT: team profile gateway unreachable at ", true},
      {"dev", "bash", bashRefusal, "[corvd] BYPASS EVENT: dev profile gateway unreachable at ", true},
      {"enterprise-compliance", "bash", ecRefusal,
       "[corvd] BYPASS EVENT: enterprise-compliance gateway unreachable at ", true},
      {"enterprise-compliance", "write_file", ecRefusal,
       "[corvd] BYPASS EVENT: enterprise-compliance gateway unreachable at ", true},
      {"personal", "write_file", "wrote 2 bytes to " + file, "", false},
      {"team", "write_file", "wrote 2 bytes to " + file, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.tool);
    LogLines log;
    // Drops the recorded requests only; the 503 set above stays in force for each row.
    daemon_.Clear();
    auto s = Make(c.profile);
    json::object args =
        c.tool == "bash" ? json::object{{"command", "echo no"}} : json::object{{"path", file}, {"content", "ok"}};
    Answer a = Call(*s, c.tool, args);
    EXPECT_TRUE(a.text.starts_with(c.want)) << a.text;
    EXPECT_EQ(a.isError, c.isError);
    EXPECT_TRUE(daemon_.Requests("/api/tools-governance/check").empty());
    auto lines = log.Lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
    // The time in both texts: local RFC 3339 with seconds, the same in both.
    std::string at = lines[0].substr(c.logged.size());
    // A time ending in Z has 20 characters. A numeric offset such as +02:00 takes six characters
    // in place of the single Z, which gives 25.
    EXPECT_EQ(at.size(), std::string("2026-01-02T03:04:05Z").size() + (at.back() == 'Z' ? 0 : 5)) << at;
    // The enterprise-compliance answer carries no time, so only the other refusals can be compared
    // in full with the time taken from the log.
    if (c.profile != "enterprise-compliance") {
      EXPECT_EQ(a.text, bashRefusal + at + "]");
    }
  }
}

// Of these profiles, only the exact names "team" and "enterprise-compliance" select a ruleset of
// their own; "TEAM", "dev" and the empty name fall back to corvd-personal. Without a session the
// check leaves exec_session_id out, whereas the audit sends it as an empty string.
TEST_F(Governance, CheckAndAuditBodies) {
  const std::string file = dir_ / "b.txt";
  struct Case {
    std::string profile;
    std::string session;  // "" leaves CORVD_EXEC_SESSION_ID unset
    std::string ruleset;
  };
  const std::vector<Case> cases = {
      {"team", "", "corvd-team"},
      {"TEAM", "", "corvd-personal"},
      {"dev", "", "corvd-personal"},
      {"", "", "corvd-personal"},
      {"enterprise-compliance", "0123456789abcdef0123456789abcdef", "corvd-enterprise-compliance"},
      {"personal", "0123456789abcdef0123456789abcdef", "corvd-personal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + "/" + c.session);
    // Done before Make and Call, so the value is in place whenever the server reads it. The unset
    // branch matters too, because an earlier row may have left a session behind.
    if (c.session.empty())
      ::unsetenv("CORVD_EXEC_SESSION_ID");
    else
      ::setenv("CORVD_EXEC_SESSION_ID", c.session.c_str(), 1);
    daemon_.Clear();
    auto s = Make(c.profile);
    // Only the empty name is replaced. "TEAM" keeps its spelling here even though its ruleset
    // falls back to the personal one.
    EXPECT_EQ(s->Profile, c.profile.empty() ? "personal" : c.profile);
    ASSERT_FALSE(
        Call(*s, "write_file", {{"path", file}, {"content", "abc"}, {"_corvd_correlation_id", "tu_9"}}).isError);
    auto checks = daemon_.Requests("/api/tools-governance/check");
    ASSERT_EQ(checks.size(), 1u);
    // For write_file the check's arguments are the bare path, without the content or its size.
    json::object want{{"tool_name", "write_file"}, {"arguments", file}, {"ruleset_id", c.ruleset}};
    if (!c.session.empty()) want["exec_session_id"] = c.session;
    // Whole bodies are compared, so an extra or missing member fails as well as a wrong value.
    EXPECT_EQ(base::json::Marshal(checks[0].body), base::json::Marshal(want));
    EXPECT_EQ(checks[0].contentType, "application/json");
    auto audits = daemon_.Requests("/api/tools-governance/audit");
    ASSERT_EQ(audits.size(), 1u);
    // The audit's arguments are JSON text inside a string: the path and the byte count, 3 for
    // "abc", but not the content. The hash covers the path and the content with the correlation id
    // taken out.
    json::object audit{{"tool_name", "write_file"},
                       {"arguments", "{\"path\":\"" + file + "\",\"bytes\":3}"},
                       {"decision", "ALLOW"},
                       {"access_mode", "enabled"},
                       {"exec_session_id", c.session},
                       {"llm_tool_use_id", "tu_9"},
                       {"args_hash", ArgsHash(R"({"content":"abc","path":")" + file + "\"}")}};
    EXPECT_EQ(base::json::Marshal(audits[0].body), base::json::Marshal(audit));
  }
}

// The summary differs per tool: bash gives the bare command, read_file and edit_file give the
// path, glob gives its pattern without the path, and grep gives both. glob and grep audits carry
// neither id nor hash, even though these calls supply a correlation id.
TEST_F(Governance, AuditSummariesPerTool) {
  const std::string file = dir_ / "s.txt";
  {
    // Prepares the file the rows depend on: "needle" is there for grep, the q for edit_file to
    // replace, and the .txt name for glob. The audit of this write is dropped by the Clear in the
    // first row.
    auto s = Make("personal");
    ASSERT_FALSE(Call(*s, "write_file", {{"path", file}, {"content", "needle \"q\"\n"}}).isError);
  }
  struct Case {
    std::string tool;
    json::object args;
    std::string arguments;
    // False means that the audit must hold empty strings for both the tool use id and the hash.
    bool correlated;
  };
  const std::vector<Case> cases = {
      {"bash", {{"command", "echo hi"}, {"_corvd_correlation_id", "tu_b"}}, "echo hi", true},
      {"read_file", {{"path", file}, {"_corvd_correlation_id", "tu_r"}}, "{\"path\":\"" + file + "\"}", true},
      {"edit_file",
       {{"path", file}, {"old_string", "q"}, {"new_string", "r"}, {"_corvd_correlation_id", "tu_e"}},
       "{\"path\":\"" + file + "\"}",
       true},
      {"glob",
       {{"pattern", "*.txt"}, {"path", dir_.Path()}, {"_corvd_correlation_id", "tu_g"}},
       "{\"pattern\":\"*.txt\"}",
       false},
      {"grep",
       {{"pattern", "needle"}, {"path", dir_.Path()}, {"_corvd_correlation_id", "tu_x"}},
       "{\"pattern\":\"needle\",\"path\":\"" + dir_.Path() + "\"}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    daemon_.Clear();
    auto s = Make("personal");
    Answer a = Call(*s, c.tool, c.args);
    ASSERT_FALSE(a.isError) << a.text;
    auto audits = daemon_.Requests("/api/tools-governance/audit");
    ASSERT_EQ(audits.size(), 1u);
    const auto& b = audits[0].body;
    EXPECT_EQ(b.at("tool_name").as_string(), c.tool);
    EXPECT_EQ(b.at("arguments").as_string(), c.arguments);
    EXPECT_EQ(b.at("decision").as_string(), "ALLOW");
    EXPECT_EQ(b.at("access_mode").as_string(), "enabled");
    EXPECT_EQ(b.at("exec_session_id").as_string(), "");
    // The id is erased from a copy, because c.args still supplies the expected id below.
    json::object clean = c.args;
    clean.erase("_corvd_correlation_id");
    EXPECT_EQ(b.at("llm_tool_use_id").as_string(), c.correlated ? c.args.at("_corvd_correlation_id").as_string() : "");
    EXPECT_EQ(b.at("args_hash").as_string(), c.correlated ? ArgsHash(CleanArgumentsText(clean)) : "");
    // Reads never ask the daemon first.
    EXPECT_EQ(daemon_.Requests("/api/tools-governance/check").size(),
              c.tool == "bash" || c.tool == "edit_file" ? 1u : 0u);
  }
}

// The read succeeds although its audit cannot be delivered, and the failure shows only as one log
// line. The capture has to start before Call, which waits for the audit and so gives the failure
// time to be logged.
TEST_F(Governance, AFailedAuditIsOnlyLogged) {
  LogLines log;
  auto s = Server::NewToolsServer("1.0.0", "personal");
  s->GatewayAddr = "http://127.0.0.1:1";
  const std::string file = dir_ / "a.txt";
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the read.
  std::ofstream(file) << "a";
  Answer a = Call(*s, "read_file", {{"path", file}});
  EXPECT_FALSE(a.isError) << a.text;
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[corvd] audit submission failed for read_file: ")) << lines[0];
}

}  // namespace
}  // namespace corvd::mcptools
