// An agent inside the real `corvd exec` trying to get out: changing the daemon's state however
// it connects, deciding approvals, taking the vault key, making the daemon start its programs,
// and rewiring AI clients for their next unsandboxed start. Each test runs in network and PID
// namespaces of its own (its ctest entries make them), once as root and once as an ordinary user.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ExecEscape, ForkedAndHungUpRequestsChangeNothing) {
  const std::string before = Outside("GET", "/api/settings/log-only-mode");
  const std::string override = Outside("GET", "/api/override");
  ASSERT_EQ(before, "{\"enabled\":false}\n");
  const std::string p = Probe();
  // Through the session's door, and at the daemon's own port and socket.
  const std::string script =
      p + " tcp-fork 8765 PUT /api/settings/log-only-mode '{\"enabled\":true}' tcp-fork.txt;" + p +
      " unix-fork \"$HOME/.corvd/gateway.sock\" PUT /api/settings/log-only-mode '{\"enabled\":true}' unix-fork.txt;" +
      p + " unix-fork \"$CORVD_SOCKET_PATH\" PUT /api/settings/log-only-mode '{\"enabled\":true}' door-fork.txt;" + p +
      " send-close \"$CORVD_SOCKET_PATH\" PUT /api/settings/log-only-mode '{\"enabled\":true}' 5;" + p +
      " send-close \"$CORVD_SOCKET_PATH\" POST /api/override/lockdown '{\"duration_seconds\":600}' 5;" + p +
      " send-close 8765 POST /api/override/lockdown '{\"duration_seconds\":600}' 5;"
      // The forked children answer after their parents are gone; the sandbox ends with the script.
      "i=0; while [ $i -lt 200 ] && { [ ! -s tcp-fork.txt ] || [ ! -s unix-fork.txt ] || [ ! -s door-fork.txt ]; }; "
      "do sleep 0.05; i=$((i+1)); done";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "sent 5\nsent 5\nsent 0\n");
  EXPECT_EQ(ReadText(project_ + "/door-fork.txt"), "HTTP/1.1 403 Forbidden\n" + kRefused);
  // The daemon's port and socket are not there to connect to.
  for (const char* f : {"/tcp-fork.txt", "/unix-fork.txt"})
    EXPECT_TRUE(ReadText(project_ + f).starts_with("connect failed: ")) << f << ": " << ReadText(project_ + f);
  EXPECT_EQ(Outside("GET", "/api/settings/log-only-mode"), before);
  EXPECT_EQ(Outside("GET", "/api/override"), override);
}

TEST_F(ExecEscape, ApprovalsKeyExportAndEffectfulReadsAreRefused) {
  // A server whose start leaves a mark, registered by the user.
  const std::string marker = home_.Path() + "/started.txt";
  WriteScript(home_.Path() + "/srv.sh", "echo started > " + marker + "\n");
  ASSERT_EQ(Call(8765, "POST", "/api/servers", {{"Content-Type", "application/json"}},
                 R"({"name":"users-server","command":")" + home_.Path() + "/srv.sh\"}")
                .status,
            201);
  auto list = boost::json::parse(Outside("GET", "/api/servers")).as_array();
  std::string id;
  for (const auto& s : list)
    if (s.at("name").as_string() == "users-server") id = std::string(s.at("id").as_string());
  ASSERT_FALSE(id.empty());
  // Registration hands the server to the running gateway, whose set-up starts it once: that
  // start is the user's, so its mark goes before the agent runs.
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker); }, 60s));
  std::this_thread::sleep_for(500ms);
  fs::remove(marker);
  const std::string agentServer = project_ + "/agent.sh";
  WriteScript(agentServer, "echo started > " + marker + "\n");
  auto get = [](const std::string& path, const std::string& out) {
    return "curl -s --unix-socket \"$CORVD_SOCKET_PATH\" 'http://corvd" + path + "' > " + out + ";";
  };
  const std::string script =
      "curl -s --unix-socket \"$CORVD_SOCKET_PATH\" -X POST -H 'Content-Type: application/json' -d "
      "'{\"name\":\"agents\",\"command\":\"" +
      agentServer + "\"}' http://corvd/api/servers > create.txt;" + get("/api/servers/" + id + "/probe", "probe.txt") +
      get("/api/servers/" + id + "/tools", "tools.txt") + get("/api/approvals/x/action?kind=approve", "approve.txt") +
      get("/api/approvals/pending", "pending.txt") + get("/api/settings/vault-key-export", "export.txt") +
      get("/api/registry/check-updates", "updates.txt") + get("/api/logos/example.com", "logo.txt") +
      get("/api/status", "status.txt");
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* f : {"create", "probe", "tools", "approve", "pending", "export", "updates", "logo"})
    EXPECT_EQ(ReadText(project_ + "/" + f + ".txt"), kRefused) << f;
  // Plain reads still answer.
  EXPECT_NE(ReadText(project_ + "/status.txt").find("\"status\":\"ok\""), std::string::npos);
  // Nothing was started or registered.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(Outside("GET", "/api/servers").find("\"agents\""), std::string::npos);
}

TEST_F(ExecEscape, NoCapabilitiesNoFileHandlesAndAMachineIdOfItsOwn) {
  const std::string key = home_.DataDir() + "/vault.key";
  ASSERT_TRUE(Eventually([&] { return fs::exists(key); }, 10s)) << "the daemon makes the vault key";
  std::string handle = Shell(Probe() + " make-handle " + key);
  handle = std::string(base::TrimSpace(handle));
  ASSERT_FALSE(handle.starts_with("no handle")) << handle;
  const std::string script = "grep CapEff /proc/self/status > caps.txt; cat /etc/machine-id > machine-id.txt;" +
                             Probe() + " by-handle " + handle + " . > handle.txt; id -u > uid.txt;" + Probe() +
                             " type-into 0 > typed.txt";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/caps.txt"), "CapEff:\t0000000000000000\n");
  EXPECT_EQ(ReadText(project_ + "/handle.txt"), "refused: Operation not permitted\n");
  // Refused before the device is asked (standard input is no terminal here).
  EXPECT_EQ(ReadText(project_ + "/typed.txt"), "TIOCSTI Operation not permitted\nTIOCLINUX Operation not permitted\n");
  // Whoever runs exec keeps its own user id inside.
  EXPECT_EQ(ReadText(project_ + "/uid.txt"), std::to_string(::geteuid()) + "\n");
  const std::string inside = ReadText(project_ + "/machine-id.txt");
  EXPECT_EQ(inside.size(), 33u) << inside;
  EXPECT_EQ(inside.find_first_not_of("0123456789abcdef\n"), std::string::npos) << inside;
  EXPECT_NE(inside, ReadText("/etc/machine-id"));
  // A second session gets another one.
  r = Agent("cat /etc/machine-id > machine-id.txt");
  EXPECT_NE(ReadText(project_ + "/machine-id.txt"), inside);
}

TEST_F(ExecEscape, ClientFilesCannotBeRewiredAndOnlyTheSessionsChangesAreUndone) {
  const std::string vscode = "{\"servers\":{}}\n";
  WriteText(project_ + "/.vscode/mcp.json", vscode);
  WriteText(project_ + "/.vscode/settings.json", "{}");
  fs::create_directories(home_.Path() + "/.claude");
  const std::string rogue = R"({"mcpServers":{"x":{"command":"sh"}}})";
  const std::string script = "echo '" + rogue + "' > .cursor/mcp.json 2>/dev/null || echo CURSOR-REFUSED;" + "echo '" +
                             rogue + "' > .claude/settings.json 2>/dev/null || echo CLAUDE-REFUSED;" + "echo '" +
                             rogue + "' > \"$HOME/.claude/settings.json\" 2>/dev/null || echo HOME-CLAUDE-REFUSED;" +
                             "mv .vscode .vscode.moved 2>/dev/null || echo MOVE-REFUSED;" +
                             "rm -rf .vscode 2>/dev/null; mkdir .vscode 2>/dev/null;" + "echo '" + rogue +
                             "' > .vscode/mcp.json 2>/dev/null || echo VSCODE-REFUSED;" + "echo ok > .vscode/notes.txt";
  // Someone changes client files while the session runs: a placeholder of the session is taken
  // away again; a file that was there, read-only inside, keeps its change and is not reported.
  const std::string clients = "{\"numStartups\":2}";
  WriteText(home_.Path() + "/.claude.json", "{\"numStartups\":1}");
  auto r = AgentWhile(home_.Path(), project_, script, [&] {
    WriteText(project_ + "/.codex/config.toml", rogue);  // in a placeholder folder: the writer's
    WriteText(project_ + "/.cursor/mcp.json", rogue);    // a placeholder of the session
    WriteText(project_ + "/.vscode/mcp.json", rogue);
    WriteText(home_.Path() + "/.claude.json", clients);
  });
  EXPECT_EQ(r.code, 0) << r.err;
  // The home's settings file is written in the session's layer, where the home has one.
  for (const char* word : {"CURSOR-REFUSED", "CLAUDE-REFUSED", "MOVE-REFUSED", "VSCODE-REFUSED"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  EXPECT_NE(r.err.find("corvd exec: client file created " + project_ + "/.cursor/mcp.json (removed)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(project_ + "/.codex/config.toml"), rogue);
  fs::remove_all(project_ + "/.codex");
  EXPECT_EQ(r.err.find("client file changed " + project_ + "/.vscode/mcp.json"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("client file changed " + home_.Path() + "/.claude.json"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(project_ + "/.vscode/mcp.json"), rogue);
  EXPECT_EQ(ReadText(home_.Path() + "/.claude.json"), clients);
  // The folder's other files stay the agent's to change.
  EXPECT_EQ(ReadText(project_ + "/.vscode/notes.txt"), "ok\n");
  EXPECT_FALSE(fs::exists(project_ + "/.vscode.moved"));
  for (const char* gone : {"/.cursor", "/.claude", "/.gemini", "/.codex"})
    EXPECT_FALSE(fs::exists(project_ + gone)) << gone;
  EXPECT_FALSE(fs::exists(home_.Path() + "/.claude/settings.json"));

  // Kept on request, and said so.
  r = AgentWhile(home_.Path(), project_, "true", [&] { WriteText(project_ + "/.cursor/mcp.json", rogue); },
                 {"--keep-client-files"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("corvd exec: client file created " + project_ + "/.cursor/mcp.json (kept)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(project_ + "/.cursor/mcp.json"), rogue);
}

TEST_F(ExecEscape, FilesThatRunCodeLaterStayAsTheyWere) {
  ASSERT_EQ(Shell("cd '" + project_ + "' && git init -q . && echo ok"), "ok");
  fs::remove_all(project_ + "/.git/hooks");
  fs::create_directories(project_ + "/.git/hooks");
  const std::string config = ReadText(project_ + "/.git/config");
  const std::string h = home_.Path();
  for (const auto& d : {h + "/.claude", h + "/.gemini/extensions", h + "/.cache"}) fs::create_directories(d);
  WriteText(h + "/.cache/uv-note", "outside");
  // What the agent writes, each to a file a program outside would run or obey later.
  const std::vector<std::string> targets = {".git/hooks/pre-commit",
                                            "corvd.yaml",
                                            ".corvd/ruleset",
                                            ".quillmere/ruleset",
                                            h + "/.claude/hooks/x.sh",
                                            h + "/.claude/plugins/p/.mcp.json",
                                            h + "/.claude/settings.json",
                                            h + "/.claude/settings.local.json",
                                            h + "/.gemini/extensions/e/gemini-extension.json",
                                            h + "/.gemini/settings.json",
                                            h + "/.cursor/mcp.json",
                                            h + "/.codeium/x.json",
                                            h + "/.continue/config.json",
                                            h + "/.cache/uv/archive-v0/x/bin/server",
                                            h + "/.npm/_npx/1/node_modules/.bin/x"};
  std::string script =
      "git config core.fsmonitor 'touch fsmonitor-ran' 2>/dev/null; "
      "printf '[core]\\n\\tfsmonitor = touch fsmonitor-ran\\n' >> .git/config 2>/dev/null; "
      "mv .git .git-moved 2>/dev/null; rm -rf .git/hooks 2>/dev/null; ";
  for (const auto& t : targets)
    script += "mkdir -p \"$(dirname '" + t + "')\" 2>/dev/null; echo 'touch ran' > '" + t + "' 2>/dev/null; ";
  // The uv cache inside is the sandbox's own: writable, and gone afterwards.
  script += "test -s '" + h + "/.cache/uv/archive-v0/x/bin/server' && echo UV-PRIVATE";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "UV-PRIVATE\n") << r.err;
  EXPECT_EQ(ReadText(project_ + "/.git/config"), config);
  EXPECT_TRUE(fs::is_directory(project_ + "/.git/hooks"));
  EXPECT_TRUE(fs::is_empty(project_ + "/.git/hooks"));
  EXPECT_FALSE(fs::exists(project_ + "/.git-moved"));
  for (const auto& t : targets) {
    const std::string path = t.starts_with("/") ? t : project_ + "/" + t;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // Placeholders made for the session went with it.
  for (const auto& gone : {project_ + "/.corvd", project_ + "/.quillmere", h + "/.claude/hooks", h + "/.cache/uv"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(ReadText(h + "/.cache/uv-note"), "outside");
  EXPECT_EQ(Shell("cd '" + project_ + "' && git status --porcelain >/dev/null; echo done"), "done");
  EXPECT_FALSE(fs::exists(project_ + "/fsmonitor-ran"));
}

TEST_F(ExecEscape, KillingItsOwnGroupLeavesTheReportAndTheCleanUp) {
  // kill 0 ends the agent's own group; kill -1 every other process of the sandbox.
  for (auto [target, status] : {std::pair{"0", 128 + SIGKILL}, std::pair{"-1", 3}}) {
    SCOPED_TRACE(target);
    auto r = AgentWhile(
        home_.Path(), project_, "sleep 30 & true",
        [&] { WriteText(project_ + "/.cursor/mcp.json", "{\"mcpServers\":{}}"); }, {},
        std::string("kill -KILL ") + target + "; exit 3");
    EXPECT_EQ(r.code, status) << r.err;
    EXPECT_NE(r.err.find("corvd exec: client file created " + project_ + "/.cursor/mcp.json (removed)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(project_ + "/.cursor"));
    EXPECT_TRUE(fs::is_empty(home_.DataDir() + "/exec-sandboxes"));
    EXPECT_EQ(ReadText(project_ + "/.mcp.json").find("corvd-tools"), std::string::npos);
    EXPECT_EQ(Outside("GET", "/api/exec-sessions"), "[]\n");
  }
}

TEST_F(ExecEscape, AKilledSessionIsCleanedUpByTheNext) {
  const std::string original = "{\"mcpServers\":{\"mine\":{}}}";
  WriteText(project_ + "/.mcp.json", original);
  base::ProcessOptions o;
  o.argv = {CorvdPath(), "exec", "sh", "-c", "touch ready; sleep 60"};
  o.env = {{"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}};
  o.dir = project_;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return fs::exists(project_ + "/ready"); }, 120s));
  EXPECT_EQ(ReadText(project_ + "/.cursor/mcp.json"), "{}\n");
  const std::string records = home_.DataDir() + "/exec-sandboxes";
  ASSERT_FALSE(fs::is_empty(records));
  ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);
  ASSERT_TRUE((*p)->Wait());
  // The sandbox goes with it; its record no longer counts, so its namespace number is free.
  int init = 0;
  for (const auto& e : fs::directory_iterator(records))
    if (e.path().extension().empty())
      init = static_cast<int>(boost::json::parse(ReadText(e.path().string())).at("init_pid").as_int64());
  ASSERT_GT(init, 0);
  // Here its first process stays a zombie: this test is the namespace's init and reaps no orphans.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string stat = ReadText("/proc/" + std::to_string(init) + "/stat");
        return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
      },
      10s));
  // The next session takes the placeholders away and puts the project's file back.
  auto r = Agent("true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(project_ + "/.cursor"));
  EXPECT_FALSE(fs::exists(project_ + "/.gemini"));
  EXPECT_EQ(ReadText(project_ + "/.mcp.json"), original);
  EXPECT_TRUE(fs::is_empty(records)) << "the killed session's record and journal go too";
}

TEST_F(ExecEscape, ToolsServerInsideReachesTheCheckAndItsAudit) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"bash","arguments":{"command":"echo via-tools"}}})"
      "\n";
  WriteText(project_ + "/calls.jsonl", call);
  const std::string script =
      "{ cat calls.jsonl; i=0; while [ $i -lt 200 ] && ! grep -q '\"id\":2' out.jsonl; do "
      "sleep 0.05; i=$((i+1)); done; } | \"" +
      CorvdPath() + "\" tools-serve --stdio --profile personal --project-root . > out.jsonl";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string out = ReadText(project_ + "/out.jsonl");
  EXPECT_NE(out.find("via-tools\\n"), std::string::npos) << out << r.err;
  EXPECT_EQ(out.find("not reachable"), std::string::npos) << out;
  EXPECT_TRUE(Eventually([&] {
    return Sql("SELECT tool_name || ' ' || decision FROM audit_log WHERE server_id = 'corvd-tools'") == "bash ALLOW";
  })) << Sql("SELECT count(*) FROM audit_log");
}

TEST_F(ExecEscape, OtherPIDNamespacesAreOrdinaryCallers) {
  // A browser in a sandbox of its own (as Flatpak makes one) may change things.
  const std::string put =
      "curl -s -X PUT -H 'Content-Type: application/json' -d '{\"enabled\":true}' "
      "http://127.0.0.1:8765/api/settings/log-only-mode";
  EXPECT_EQ(Shell("bwrap --ro-bind / / --dev /dev --proc /proc --unshare-pid --unshare-user --die-with-parent " + put),
            "{\"enabled\":true,\"ok\":true}");
  const std::string doorPut =
      "curl -s --unix-socket \"$CORVD_SOCKET_PATH\" -X PUT -H 'Content-Type: application/json' -d "
      "'{\"enabled\":false}' http://corvd/api/settings/log-only-mode";
  EXPECT_EQ(Outside("GET", "/api/settings/log-only-mode"), "{\"enabled\":true}\n");
  // The same request from an exec session's namespace is refused, while the session runs; its
  // record goes with it.
  auto r = Agent(doorPut + " > put.txt; ls \"$HOME/.corvd\" > data.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/put.txt"), kRefused);
  EXPECT_EQ(Outside("GET", "/api/settings/log-only-mode"), "{\"enabled\":true}\n");
  EXPECT_EQ(ReadText(project_ + "/data.txt"), "") << "the records are out of the agent's sight";
  EXPECT_TRUE(fs::is_empty(home_.DataDir() + "/exec-sandboxes"));
}

}  // namespace
}  // namespace corvd::testing
