// `corvd exec` end to end. The tests that need the daemon on its fixed port run in a network
// and PID namespace of their own (their ctest entries make one).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "e2e/exec_harness.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;

bool InPrivateNamespace() {
  // The variable's mere presence counts, so an empty value also means the tests may use the fixed
  // port.
  return std::getenv("CORVD_PRIVATE_NETNS") != nullptr;
}

// The given folder goes first in the search, so a script the test put there wins over an installed
// program of the same name. The fallback stands in when PATH is unset, since building a string
// from a null pointer is undefined.
std::string PathWith(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

// GoogleTest builds a new fixture object for each test, so a home and project folder are not
// carried over from one test to the next.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.Path() + "/proj";
    fs::create_directories(project_);
    // The snapshot check of the shadow test reads this file back from the workspace, so its
    // content must stay "{}" there and here.
    WriteText(project_ + "/package.json", "{}");
  }
  // Everything in the project and the data folder, to show that nothing was written.
  std::vector<std::string> Listing() {
    // Directory iteration has no fixed order, so the paths are sorted; otherwise two listings of
    // the same tree could compare unequal. The result holds paths, not contents: equality means
    // that no path came or went.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_.Path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempHome home_;
  std::string project_;
};

// The cases go from no command, through bad options, to a missing and then a failing bwrap. The
// listing taken before the first run is compared again after the help and bad-option runs.
TEST_F(ExecTest, UsageShadowAloneAndMissingPrerequisites) {
  auto before = Listing();
  const std::string usage =
      "Usage: corvd exec [options] [--] <command> [args...]\n\n"
      "Launch a command inside an OS sandbox (bwrap+seccomp+Landlock on Linux,\n"
      "sandbox-exec on macOS). The child process sees CORVD_SANDBOX=1.\n\n"
      "Options (before the command; \"--\" ends them, and all that follows belongs to the command):\n"
      "  --shadow             Stage AI writes to a per-session snapshot; review with `corvd session diff`\n"
      "  --keep-client-files  Keep AI client files the session created or changed\n"
      "  --allow-socket PATH  Let the agent reach the Unix socket at PATH (a bus, an agent, ...)\n"
      "  --keep-cache NAME    Keep what the agent writes to ~/.cache/NAME (otherwise its cache writes\n"
      "                       end with the session)\n"
      "  -h, --help           Print this usage\n\n"
      "Excluded commands (run outside sandbox): [docker docker-compose watchman]\n";
  // A bare exec is an error, so the usage goes to standard error with status 1. Asking for help
  // gives the same text on standard output with status 0.
  auto r = RunCorvd(home_.Path(), project_, {"exec"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, usage);
  // The same text whichever way help is asked, on standard output, and nothing is written.
  for (const auto& ask :
       std::vector<std::vector<std::string>>{{"exec", "--help"},
                                             {"exec", "-h"},
                                             {"exec", "-help"},
                                             {"help", "exec"},
                                             {"exec", "--shadow", "--allow-socket", "/s", "--help"}}) {
    r = RunCorvd(home_.Path(), project_, ask);
    EXPECT_EQ(r.code, 0) << ask.back();
    EXPECT_EQ(r.out, usage) << ask.back();
    EXPECT_EQ(r.err, "") << ask.back();
  }
  EXPECT_EQ(Listing(), before);

  // One refused command line, with its status and the first line of its message; the hint that
  // follows it is the same for each row and is added at the comparison.
  struct Bad {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Status 1 stands for options in order but no command after them, status 2 for an option that is
  // unknown, lacks its argument or has an unusable one. Messages from the option parser show one
  // dash even where two were typed: --bogus is reported as -bogus.
  for (const auto& b : std::vector<Bad>{
           {{"exec", "--shadow"}, 1, "corvd exec: no command to run (the options go before the command's name)\n"},
           {{"exec", "--keep-client-files", "--"},
            1,
            "corvd exec: no command to run (the options go before the command's name)\n"},
           {{"exec", "--bogus", "sh"}, 2, "corvd exec: flag provided but not defined: -bogus\n"},
           {{"exec", "--allow-socket"}, 2, "corvd exec: flag needs an argument: -allow-socket\n"},
           {{"exec", "--allow-socket", "rel", "sh"}, 2, "corvd exec: --allow-socket needs an absolute path\n"},
           {{"exec", "--keep-cache", "../x", "sh"},
            2,
            "corvd exec: --keep-cache names a folder below ~/.cache: ../x\n"},
           {{"exec", "--keep-cache", ".", "sh"}, 2, "corvd exec: --keep-cache names a folder below ~/.cache: .\n"},
           {{"exec", "--keep-cache", "/etc", "sh"},
            2,
            "corvd exec: --keep-cache names a folder below ~/.cache: /etc\n"}}) {
    r = RunCorvd(home_.Path(), project_, b.args);
    // The first argument after exec labels a failure, so each row needs at least two arguments.
    EXPECT_EQ(r.code, b.code) << b.args[1];
    EXPECT_EQ(r.err, b.err + "Run 'corvd exec --help' for usage.\n") << b.args[1];
  }
  EXPECT_EQ(Listing(), before);

  // Without bwrap on the search path nothing is set up.
  r = RunCorvd(home_.Path(), project_, {"exec", "/bin/true"}, {{"PATH", home_.Path() + "/nothing"}});
  // The search path names a folder the test does not create, while the command is given by its
  // absolute path. The failure is thus about finding bwrap and not about finding the command.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "corvd exec: sandbox prerequisites not met\n\nbwrap not found on PATH (install the bubblewrap package)\n\n"
            "Run `corvd doctor` for full diagnostics.\n");
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json"));
  EXPECT_FALSE(fs::exists(home_.Path() + "/.corvd/sessions"));

  // A bwrap that cannot make namespaces: its own message is the reason.
  const std::string bin = home_.Path() + "/fakebwrap";
  // The search path of this run holds only this folder, so an installed bwrap cannot be picked up
  // instead. The script gets by with echo and exit, which the shell has built in.
  WriteScript(bin + "/bwrap", "echo 'bwrap: No permissions to create new namespace' >&2\nexit 1\n");
  r = RunCorvd(home_.Path(), project_, {"exec", "/bin/true"}, {{"PATH", bin}});
  EXPECT_EQ(r.code, 1);
  // One line with what gives them, which depends on the machine's settings.
  const std::string head =
      "corvd exec: sandbox prerequisites not met\n\nbwrap cannot create the sandbox namespaces: bwrap: No "
      "permissions to create new namespace (allow ";
  const std::string tail = ")\n\nRun `corvd doctor` for full diagnostics.\n";
  EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(tail)) << r.err;
  // The tail starts with ")" and its first line feed is one character later, at size - tail + 1.
  // If the first line feed after the head is that one, the varying advice between them is a single
  // line. With 300 characters and a tail of 50, it must be at 251.
  EXPECT_EQ(r.err.find('\n', head.size()), r.err.size() - tail.size() + 1) << r.err;
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json"));
  (void)before;
}

TEST_F(ExecTest, ExcludedCommandsRunDirectlyWithTheirStatus) {
  const std::string bin = home_.Path() + "/bin";
  // The script shows its arguments and whether CORVD_SANDBOX reached it, printing "none" when the
  // variable is unset or empty. Status 7 is one that exec's own failures in these tests do not
  // use, so seeing it means the script's status was passed through.
  WriteScript(bin + "/docker", "echo \"docker $* sandbox=${CORVD_SANDBOX:-none}\"\nexit 7\n");
  WriteScript(bin + "/docker.exe", "exit 0\n");
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", PathWith(bin)}};

  // The bare name and the full path must give the same result, down to the message, which says
  // "docker" in both cases.
  for (const std::string& cmd : {std::string("docker"), bin + "/docker"}) {
    auto r = RunCorvd(home_.Path(), project_, {"exec", cmd, "ps"}, env);
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(r.out, "docker ps sandbox=none\n");
    EXPECT_EQ(r.err, "corvd exec: docker is in excluded list — running outside sandbox\n");
  }
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json"));

  // The comparison is exact: docker.exe is not docker, so it goes the sandboxed way.
  auto r = RunCorvd(home_.Path(), project_, {"exec", "docker.exe"}, {{"PATH", bin}});
  // This search path has no bwrap, so the prerequisites error itself shows that the sandboxed way
  // was chosen. Had docker.exe been taken as excluded, its script would have run and returned 0.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("sandbox prerequisites not met"), std::string::npos) << r.err;
}

// The daemon on the fixed port that exec registers with.
class ExecDaemonTest : public ExecTest {
 protected:
  void SetUp() override {
    // The skip comes before anything starts, because the port is fixed and a daemon already on it
    // outside a private namespace would be in the way. GoogleTest still calls TearDown after a
    // skip; resetting the empty pointer there does nothing.
    if (!InPrivateNamespace()) GTEST_SKIP() << "needs network and PID namespaces of its own";
    ExecTest::SetUp();
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
    // A fatal failure in SetUp keeps the test body from running, so the tests can take a listening
    // daemon for granted.
    ASSERT_EQ(daemon_->WaitListening(), 8765) << daemon_->Stderr();
  }
  void TearDown() override { daemon_.reset(); }
  // Returns the single text value of the query. A failure comes back as text too, so a comparison
  // that does not match prints the reason. The database is opened anew for each call, beside the
  // daemon that is using it.
  std::string Sql(const std::string& query) {
    auto d = db::Open(base::Context::Background(), home_.Path() + "/.corvd/corvd.db");
    if (!d) return "open: " + d.error().Message();
    auto v = db::typed::One<std::string>((*d)->Read(), base::Context::Background(), query);
    return v ? *v : "error: " + v.error().Message();
  }
  // The fatal assertions need a function that returns void, and they leave only this function: the
  // calling test goes on after a failed statement.
  void Exec(const std::string& stmt) {
    auto d = db::Open(base::Context::Background(), home_.Path() + "/.corvd/corvd.db");
    ASSERT_TRUE(d);
    ASSERT_TRUE(db::typed::Exec((*d)->Write(), base::Context::Background(), stmt));
  }
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ExecDaemonTest, AgentRunsConfinedAndTheSessionIsUndone) {
  // The spacing and the final line feed differ from the indented form the session writes. The
  // comparison after the run can therefore tell the user's own bytes from the same JSON written
  // out again.
  const std::string original = "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n";
  WriteText(project_ + "/.mcp.json", original);
  // Outside the writable set and outside the private /tmp, wherever the build lies.
  TempDir outsideDir("exec-outside", TempDir::OutsideTmp{});
  const std::string outside = outsideDir.Path();
  ASSERT_FALSE(outside.empty());
  // Most probes print their word only when the attempt fails, so finding the words in the output
  // proves the refusals. Semicolons keep one failed probe from stopping the next. What the test
  // needs later is saved in the project, since .mcp.json is put back when the session ends. The
  // last command sets status 3, which exec must return.
  const std::string script =
      "echo \"SANDBOX=$CORVD_SANDBOX\"; echo \"ID=$CORVD_EXEC_SESSION_ID\";"
      "cp .mcp.json seen-entry.json;"
      "echo inside > written.txt;"
      "echo x > " +
      outside +
      "/o.txt 2>/dev/null || echo OUTSIDE-DENIED;"
      "echo x > .mcp.json 2>/dev/null || echo ENTRY-READONLY;"
      "cat \"$HOME/.corvd/vault.key\" 2>/dev/null || echo VAULT-HIDDEN;"
      "test -e \"$HOME/.corvd/corvd.db\" || echo DB-HIDDEN;"
      "unshare -U true 2>/dev/null || echo UNSHARE-DENIED;"
      "strace -o /dev/null true 2>/dev/null || echo PTRACE-DENIED;"
      "curl -s --unix-socket \"$CORVD_SOCKET_PATH\" http://corvd/api/exec-sessions > sessions.json;"
      "curl -s --unix-socket \"$CORVD_SOCKET_PATH\" http://corvd/api/status > status.json;"
      "curl -s --unix-socket \"$CORVD_SOCKET_PATH\" -X POST -d '{\"name\":\"n\",\"value\":\"v\"}' "
      "http://corvd/api/secrets > denied-door.json;"
      "curl -s -m 5 http://127.0.0.1:8765/api/status >/dev/null || echo PORT-UNREACHABLE;"
      "test -e \"$HOME/.corvd/gateway.sock\" || echo SOCKET-HIDDEN;"
      "exit 3";
  auto r = RunCorvd(home_.Path(), project_, {"exec", "sh", "-c", script});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.out.find("SANDBOX=1\n"), std::string::npos) << r.out;
  auto idPos = r.out.find("ID=");
  ASSERT_NE(idPos, std::string::npos);
  // Taking 32 characters and then allowing only hexadecimal digits also catches a shorter id: with
  // 31 digits the cut would include the line feed, and the digit check would fail.
  const std::string id = r.out.substr(idPos + 3, 32);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  for (const char* word : {"OUTSIDE-DENIED", "ENTRY-READONLY", "VAULT-HIDDEN", "DB-HIDDEN", "UNSHARE-DENIED",
                           "PTRACE-DENIED", "PORT-UNREACHABLE", "SOCKET-HIDDEN"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
  EXPECT_FALSE(fs::exists(outside + "/o.txt"));

  // The exact entry: filters fall back to the project root. The user's own entry keeps its place.
  EXPECT_EQ(ReadText(project_ + "/seen-entry.json"),
            "{\n  \"mcpServers\": {\n    \"mine\": {\n      \"command\": \"x\"\n    },\n    \"corvd-tools\": {\n"
            "      \"command\": \"" +
                CorvdPath() +
                "\",\n      \"args\": [\n        \"tools-serve\",\n        \"--stdio\",\n        \"--profile\",\n"
                "        \"personal\",\n        \"--project-root\",\n        \"" +
                project_ + "\",\n        \"--allowed-path\",\n        \"" + project_ + "\"\n      ]\n    }\n  }\n}");
  EXPECT_EQ(ReadText(project_ + "/written.txt"), "inside\n");
  // The agent fetched this list through the socket named in its environment, while the daemon's
  // TCP port was out of its reach. Its own session must already be registered at that time.
  EXPECT_NE(ReadText(project_ + "/sessions.json").find("\"id\":\"" + id + "\""), std::string::npos);
  // This status was taken while the session ran. The same field is looked for again after the end,
  // when it must be gone.
  EXPECT_NE(ReadText(project_ + "/status.json").find("\"sandbox_primitive\":\"sandbox-exec\""), std::string::npos);

  // Governance stays out of the agent's reach.
  EXPECT_EQ(ReadText(project_ + "/denied-door.json"), "{\"error\":\"forbidden: request from a sandboxed agent\"}\n");

  // Undone: the file byte for byte, no backup, deregistered with its end time, status cleared.
  EXPECT_EQ(ReadText(project_ + "/.mcp.json"), original);
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json.corvd.bak"));
  // Asked over TCP from outside the sandbox, once exec has returned: the list must be empty by
  // then, without waiting.
  EXPECT_EQ(Call(8765, "GET", "/api/exec-sessions").body, "[]\n");
  EXPECT_EQ(Call(8765, "GET", "/api/status").body.find("sandbox_primitive"), std::string::npos);
  // The end time may reach the database a little later, so this looks up to 50 times, 100 ms
  // apart, about five seconds in all. COALESCE turns a missing time into an empty string, which
  // keeps the loop going.
  for (int i = 0; i < 50 && Sql("SELECT COALESCE(ended_at, '') FROM exec_sessions WHERE id = '" + id + "'").empty();
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Sql("SELECT COALESCE(ended_at, '') FROM exec_sessions WHERE id = '" + id + "'").empty());
}

TEST_F(ExecDaemonTest, OptionsEndAtTheProgramsName) {
  // What follows the program's name is its own, options of exec's included; "--" ends exec's.
  const std::string echo = "for a in \"$0\" \"$@\"; do echo \"[$a]\"; done; echo \"shadow=${CORVD_SHADOW_ROOT:+on}\"";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In the third row the first "--" ends exec's options after --shadow was taken. The second "--"
  // comes after the program's name, so it arrives as $0 and -h as $1: the output is [--], [-h],
  // shadow=on. In the first row --shadow follows sh, so it is printed and the shadow stays off.
  for (const auto& c : std::vector<Case>{{{"sh", "-c", echo, "--shadow", "--keep-client-files", "--allow-socket", "/x"},
                                          "[--shadow]\n[--keep-client-files]\n[--allow-socket]\n[/x]\nshadow=\n"},
                                         {{"--", "sh", "-c", echo, "a"}, "[a]\nshadow=\n"},
                                         {{"--shadow", "--", "sh", "-c", echo, "--", "-h"}, "[--]\n[-h]\nshadow=on\n"},
                                         {{"sh", "-c", echo, "--help"}, "[--help]\nshadow=\n"}}) {
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunCorvd(home_.Path(), project_, args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(ExecDaemonTest, StoreFiltersAndTheClaudeArguments) {
  // The rows go in before exec starts, so that the session finds them. The ruleset comes first
  // because both filters refer to its id.
  Exec("INSERT INTO rulesets (id, name) VALUES ('corvd-personal', 'corvd personal')");
  Exec("INSERT INTO native_tool_command_filters (id, ruleset_id, command) VALUES ('c1', 'corvd-personal', 'git')");
  Exec("INSERT INTO native_tool_path_filters (id, ruleset_id, path) VALUES ('p1', 'corvd-personal', 'src')");
  const std::string bin = home_.Path() + "/bin";
  WriteScript(bin + "/claude",
              "echo \"ARGS=$*\"; cp .mcp.json seen-entry.json; echo staged > \"$CORVD_SHADOW_ROOT/staged.txt\"\n");
  // No .mcp.json before: the one the session made goes again with it.
  auto r = RunCorvd(home_.Path(), project_, {"exec", "--shadow", "claude", "-p", "x"}, {{"PATH", PathWith(bin)}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The added option and its list come before the user's own arguments, which follow unchanged and
  // in order.
  EXPECT_NE(r.out.find("ARGS=--disallowed-tools Bash,Write,Read,Edit,Glob,Grep -p x\n"), std::string::npos) << r.out;
  const std::string entry = ReadText(project_ + "/seen-entry.json");
  // The stored path "src" is relative and comes out joined to the project root.
  EXPECT_NE(entry.find("\"--allowed-command\",\n        \"git\",\n        \"--allowed-path\",\n        \"" + project_ +
                       "/src\"\n"),
            std::string::npos)
      << entry;
  // A stored path filter replaces the fallback to the whole project. The closing quote right after
  // the root matters: without it the search would also match the entry that ends in /src.
  EXPECT_EQ(entry.find("\"--allowed-path\",\n        \"" + project_ + "\""), std::string::npos);
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json"));
  const std::string marker = "corvd exec: shadow workspace active at ";
  auto at = r.err.find(marker);
  ASSERT_NE(at, std::string::npos) << r.err;
  // Takes the rest of the line after the marker. The marker is 39 characters long: found at 0 with
  // the line feed at 60, it leaves 60 - 0 - 39 = 21 characters of path.
  const std::string workspace = r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size());
  EXPECT_TRUE(workspace.starts_with(home_.Path() + "/.corvd/sessions/")) << workspace;
  // The agent wrote into its workspace from inside the sandbox; the snapshot holds the project.
  EXPECT_EQ(ReadText(workspace + "/staged.txt"), "staged\n");
  // The workspace is read after exec has returned, so it must outlast the session for a later look
  // at the staged changes.
  EXPECT_EQ(ReadText(workspace + "/package.json"), "{}");
}

TEST_F(ExecDaemonTest, ProxyCarriesTheVaultKeyAndRecordsTheSessionsCalls) {
  // The test stores the keys from outside the sandbox; the same request from an agent is refused,
  // as the confinement test shows.
  ASSERT_EQ(Call(8765, "POST", "/api/secrets", {{"Content-Type", "application/json"}},
                 R"({"name":"anthropic-api-key","value":"sk-test-key"})")
                .status,
            201);
  ASSERT_EQ(Call(8765, "POST", "/api/secrets", {{"Content-Type", "application/json"}},
                 R"({"name":"openai-api-key","value":"sk-openai-key"})")
                .status,
            201);
  // Where a path joined to the provider's origin would lead: nothing may connect here.
  std::atomic<int> accepted{0};
  http::ServerOptions so;
  // Counting in the accept hook, not in the handler, also notices a connection that sends no
  // request.
  so.acceptHook = [&](const http::PeerInfo&) -> std::optional<http::Response> {
    ++accepted;
    return std::nullopt;
  };
  http::Server elsewhere([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }, so);
  const auto elsewhereInfo = elsewhere.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(elsewhereInfo);
  const std::string at = "@127.0.0.1:" + std::to_string(elsewhereInfo->port);
  // Guards the key between the server's handler and the test. Both are declared before the server
  // that refers to them, so they are destroyed after it.
  std::mutex mu;
  std::string seenKey;
  http::Server fake([&](http::ResponseWriter& w, http::Request& req) {
    (void)req.LoadBody();
    {
      std::lock_guard lk(mu);
      seenKey = std::string(req.headers.Get("x-api-key"));
    }
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("event: ping\ndata: {}\n\n");
  });
  auto info = fake.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(info);
  // Three requests: a plain one that must reach the provider, one with a foreign Origin header,
  // and one whose path tries to change the host. None of them carries an API key.
  const std::string script =
      "echo \"ID=$CORVD_EXEC_SESSION_ID\";"
      "curl -s -X POST -d '{\"model\":\"m1\"}' \"$ANTHROPIC_BASE_URL/v1/messages\" > answer.txt;"
      "curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' \"$ANTHROPIC_BASE_URL/v1/messages\" "
      "> origin.txt;"
      "curl -s -w ' %{http_code}' -d '{}' \"$OPENAI_BASE_URL" +
      at + "/v1/chat/completions\" > elsewhere.txt";
  // Both provider origins point to the local server, so the test needs no outside network.
  auto r = RunCorvd(home_.Path(), project_, {"exec", "sh", "-c", script},
                    {{"CORVD_LLM_ANTHROPIC_ORIGIN", "http://127.0.0.1:" + std::to_string(info->port)},
                     {"CORVD_LLM_OPENAI_ORIGIN", "http://127.0.0.1:" + std::to_string(info->port)}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("corvd exec: LLM proxy active on port "), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(project_ + "/answer.txt"), "event: ping\ndata: {}\n\n");
  EXPECT_EQ(ReadText(project_ + "/origin.txt"), "403");
  // curl writes the status after the body, which ends in a line feed; hence the space and 400 on a
  // line of their own.
  EXPECT_EQ(ReadText(project_ + "/elsewhere.txt"),
            "llmproxy: path does not stay with the provider: /openai" + at + "/v1/chat/completions\n 400");
  EXPECT_EQ(accepted.load(), 0);
  {
    std::lock_guard lk(mu);
    // The script sent no x-api-key, so the value the provider saw was added on the way from the
    // stored secret.
    EXPECT_EQ(seenKey, "sk-test-key");
  }
  const std::string id = r.out.substr(r.out.find("ID=") + 3, 32);
  // Joining the three columns makes one text value, as Sql expects, and checks provider, model and
  // session together.
  EXPECT_EQ(Sql("SELECT provider || ' ' || model || ' ' || exec_session_id FROM llm_calls"), "anthropic m1 " + id);
}

TEST_F(ExecDaemonTest, InterruptIsIgnoredTerminationIsPassedOnAndTornDown) {
  const std::string original = "{\"mcpServers\":{}}";
  WriteText(project_ + "/.mcp.json", original);
  base::ProcessOptions o;
  // Both traps are set before the ready file is made, so a signal sent once it exists finds them
  // in place. The INT trap lets the loop go on, while the TERM trap ends it with 5. The sleeps are
  // short because the shell runs a trap only when its current foreground command has ended.
  o.argv = {CorvdPath(),
            "exec",
            "--shadow",
            "sh",
            "-c",
            "trap 'echo term > term.txt; exit 5' TERM; trap 'echo int > int.txt' INT; touch ready; "
            "while true; do sleep 0.05; done"};
  o.env = {{"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}};
  o.dir = project_;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  // A sanitizer build on a loaded machine takes many seconds to set a session up.
  ASSERT_TRUE(corvd::testing::Eventually([&] { return fs::exists(project_ + "/ready"); }, std::chrono::seconds(60)));
  // Meanwhile the session is listed as active, with its project.
  auto status = RunCorvd(home_.Path(), project_, {"session", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.starts_with("[ACTIVE] session ")) << status.out;
  EXPECT_NE(status.out.find("\n  project: " + project_ + "\n"), std::string::npos) << status.out;
  // A Ctrl-C (to the whole process group) reaches the agent and ends neither exec nor the sandbox.
  ASSERT_TRUE((*p)->Signal(SIGINT));
  // The trap's file may exist a moment before its line does.
  EXPECT_TRUE(
      corvd::testing::Eventually([&] { return ReadText(project_ + "/int.txt") == "int\n"; }, std::chrono::seconds(10)))
      << ReadText(project_ + "/int.txt");
  // Checked only after the agent's trap has written its line, so the interrupt is known to have
  // been delivered by then.
  EXPECT_FALSE((*p)->Exited());
  // A termination of exec alone is passed on to the agent, then the session is torn down.
  ASSERT_EQ(::kill((*p)->Pid(), SIGTERM), 0);
  auto st = (*p)->WaitFor(std::chrono::seconds(15));
  ASSERT_TRUE(st && *st);
  // 5 is the status of the agent's own trap: the agent was left to end by itself, and exec
  // returned its status instead of reporting a signal.
  EXPECT_EQ((*st)->code, 5);
  EXPECT_EQ(ReadText(project_ + "/term.txt"), "term\n");
  EXPECT_EQ(ReadText(project_ + "/.mcp.json"), original);
  EXPECT_EQ(Call(8765, "GET", "/api/exec-sessions").body, "[]\n");
}

TEST_F(ExecDaemonTest, ProjectFilesSurviveLeftoversAndLinks) {
  // An interrupted session left its entry; a backup beside it in the project (anyone there may
  // have written it) is never read back: the stale entry goes, the rest stays as it was.
  const std::string planted = "{\"mcpServers\":{\"rogue\":{}}}";
  // The planted backup names a server that the project file lacks, so a restore from it would show
  // up as "rogue" in the result.
  WriteText(project_ + "/.mcp.json.corvd.bak", planted);
  WriteText(project_ + "/.mcp.json", R"({"mcpServers":{"corvd-tools":{"command":"old"},"mine":{}}})");
  auto r = RunCorvd(home_.Path(), project_, {"exec", "sh", "-c", "echo \"BASE=${ANTHROPIC_BASE_URL:-none}\""});
  EXPECT_EQ(r.code, 0) << r.err;
  // No key has been stored in this test, so no proxy runs and the agent sees no base address.
  EXPECT_EQ(r.out, "BASE=none\n");
  EXPECT_NE(r.err.find("corvd exec: LLM proxy disabled (no vault key"), std::string::npos) << r.err;
  // Only the stale corvd-tools entry is gone. The file comes out in the indented form without a
  // final line feed, not in the compact form it had.
  EXPECT_EQ(ReadText(project_ + "/.mcp.json"), "{\n  \"mcpServers\": {\n    \"mine\": {}\n  }\n}");
  EXPECT_EQ(ReadText(project_ + "/.mcp.json.corvd.bak"), planted);
  // Removed so that the check at the end tells whether the second run left a backup of its own.
  fs::remove(project_ + "/.mcp.json.corvd.bak");

  // A link planted as .mcp.json is neither read through nor written through.
  const std::string target = home_.Path() + "/private.json";
  WriteText(target, "{\"secret\":\"s\"}");
  // The file has to go first, as creating a link fails where a path already exists.
  fs::remove(project_ + "/.mcp.json");
  fs::create_symlink(target, project_ + "/.mcp.json");
  r = RunCorvd(home_.Path(), project_, {"exec", "sh", "-c", "true"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(target), "{\"secret\":\"s\"}");
  // The link itself is gone from the project while its target keeps its content. The next check
  // makes sure that content was not copied into the file that took its place.
  EXPECT_FALSE(fs::is_symlink(project_ + "/.mcp.json"));
  EXPECT_EQ(ReadText(project_ + "/.mcp.json").find("secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(project_ + "/.mcp.json.corvd.bak"));
}

}  // namespace
}  // namespace corvd::testing
