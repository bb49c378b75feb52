// `corvd tui` as a user sees it: the real program in tmux against the real daemon on its fixed
// port, in a network and PID namespace of the test's own (so that a daemon the program starts
// ends with the test). Without that namespace the tests skip.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "db/typed.hpp"
#include "migrate/migrate.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"
#include "support/files.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::TempDir;
using corvd::testing::TempHome;
namespace fs = std::filesystem;

namespace {

using corvd::testing::Eventually;

constexpr int kPort = 8765;
const std::vector<std::string> kServe = {"serve", "--port", "8765", "--no-browser", "--no-tray"};

// A tmux server of the test's own, on a socket in the test's folder.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : sock_(dir + "/tmux.sock"), pidFile_(dir + "/tui.pid") {}
  ~Tmux() { (void)Run({"kill-server"}); }

  std::string Run(const std::vector<std::string>& args) {
    base::ProcessOptions o;
    o.argv = {"tmux", "-S", sock_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdoutMode = base::Stdio::Pipe;
    o.stderrMode = base::Stdio::Pipe;
    auto p = base::Process::Start(o);
    if (!p) return "start: " + p.error().Message();
    auto out = (*p)->Communicate();
    (void)(*p)->Wait();
    return out ? out->out : std::string();
  }
  // Runs `corvd tui` in a shell that reports its exit status and then stays on screen.
  void StartTUI(const std::string& home, int w, int h, const std::string& lang = "C.UTF-8",
                const std::string& term = "tmux-256color") {
    Run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(w), "-y", std::to_string(h), "-e", "HOME=" + home,
         "sh", "-c", Command(lang, term)});
  }
  // The program in a shell that records its pid, then reports its exit status and stays on screen.
  std::string Command(const std::string& lang = "C.UTF-8", const std::string& term = "tmux-256color") {
    // The shell outlives a Ctrl+C that reaches the whole foreground group (before the program
    // takes the terminal), so it can report the program's status.
    return "trap : INT; env LANG=" + lang + " LC_ALL=" + lang + " TERM=" + term + " sh -c 'echo $$ > " + pidFile_ +
           "; exec " + corvd::testing::CorvdPath() + " tui'; echo EXIT=$?; sleep 600";
  }
  pid_t ProgramPid() {
    std::ifstream in(pidFile_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  std::string Capture(bool escapes = false) {
    return escapes ? Run({"capture-pane", "-p", "-e"}) : Run({"capture-pane", "-p"});
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> a{"send-keys"};
    a.insert(a.end(), keys.begin(), keys.end());
    Run(a);
  }
  void Type(const std::string& text) { Run({"send-keys", "-l", text}); }
  void Resize(int w, int h) { Run({"resize-window", "-x", std::to_string(w), "-y", std::to_string(h)}); }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 60s, bool escapes = false) {
    return Eventually([&] { return Capture(escapes).find(text) != std::string::npos; }, limit);
  }
  bool WaitGone(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return Capture().find(text) == std::string::npos; }, limit);
  }

 private:
  std::string sock_;
  std::string pidFile_;
};

template <typename... A>
void Exec(db::DB& d, std::string_view sql, const A&... args) {
  auto r = db::typed::Exec(d.Write(), base::Context::Background(), sql, args...);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

corvd::testing::Reply Post(const std::string& path, const std::string& body) {
  http::Headers h;
  h.Set("Content-Type", "application/json");
  return Call(kPort, "POST", path, h, body);
}

class TuiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CORVD_PRIVATE_NETNS") == nullptr)
      GTEST_SKIP() << "needs port 8765 in a network namespace of its own";
    Seed();
  }

  // Rulesets, projects (one bound to two rulesets, two drafts), a tool override, and the
  // approval mode of the native Edit tool that parks the tests' governance checks.
  void Seed() {
    fs::create_directories(home_.DataDir());
    ::chmod(home_.DataDir().c_str(), 0700);
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE(migrate::RunMigrations((*d)->Write()));
    auto ctx = base::Context::Background();
    db::RulesetQueries rulesets((*d)->Write());
    for (auto [id, name] : {std::pair{"rs-alpha", "Alpha"}, {"rs-beta", "Beta"}, {"corvd-personal", "Personal"}})
      ASSERT_TRUE(rulesets.InsertRuleset(ctx, id, name));
    ASSERT_TRUE(db::ServerQueries((*d)->Write()).EnsureNativeToolsServer(ctx, "corvd-tools"));
    ASSERT_TRUE(rulesets.UpsertToolOverride(ctx, "ov1", "rs-alpha", "corvd-tools", "bash", "approval"));
    ASSERT_TRUE(rulesets.UpsertToolOverride(ctx, "ov2", "corvd-personal", "corvd-tools", "Edit", "approval"));
    // Long enough that a parked call outlasts a loaded machine's slowest overlay.
    ASSERT_TRUE(db::SettingsQueries((*d)->Write()).SetSetting(ctx, "approval_timeout_seconds", "600"));
    Exec(**d,
         "INSERT INTO project_paths (id, path, ruleset_id, status) VALUES "
         "('p1', '/work/projects/alpha', 'rs-alpha', 'active'), ('p2', '/work/d1', 'rs-alpha', 'draft'), "
         "('p3', '/work/d2', 'rs-alpha', 'draft')");
    Exec(**d,
         "INSERT INTO project_rulesets (id, project_path_id, ruleset_id, is_default) VALUES "
         "('pr1', 'p1', 'rs-alpha', 0), ('pr2', 'p1', 'rs-beta', 1)");
  }

  void StartDaemon() {
    // A server in Claude Code's own file makes that client active; discovery finds it at start.
    std::ofstream(home_.Path() + "/.claude.json")
        << R"({"mcpServers":{"files":{"type":"http","url":"http://127.0.0.1:1/mcp"}}})";
    daemon_ = std::make_unique<Daemon>(home_.Path(), kServe);
    ASSERT_EQ(daemon_->WaitListening(), kPort) << daemon_->Stderr();
    // The sections fetch once, with the client's 5 s limit, and keep nothing of a failure: the
    // UI starts once the daemon's start-up work is over, as a user's would on a loaded machine.
    ASSERT_TRUE(daemon_->WaitFor("corvd: discovered ", 60s)) << daemon_->Stderr();
  }
  void StopDaemon() { daemon_.reset(); }

  // The header once the UI has its size; the sections' first fetches take a moment more.
  void StartTUI(int w = 80, int h = 24) {
    tmux_.StartTUI(home_.Path(), w, h);
    ASSERT_TRUE(tmux_.WaitFor("[5]Monitor")) << tmux_.Capture();
  }
  void Quit(const std::string& key = "q") {
    tmux_.Keys({key});
    ASSERT_TRUE(tmux_.WaitFor("EXIT=0")) << tmux_.Capture();
  }

  TempHome home_;
  TempDir dir_{"tui"};
  Tmux tmux_{dir_.Path()};
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(TuiE2E, FrameKeysAndQuit) {
  StartDaemon();
  StartTUI();
  ASSERT_TRUE(tmux_.WaitFor("│ MCP Hub")) << tmux_.Capture();
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(tmux_.Capture());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto screen = lines();
  ASSERT_EQ(screen.size(), 24u);
  EXPECT_EQ(screen[0], "corvd  [1]MCP Hub  [2]Rulesets  [3]Integrations  [4]Vault  [5]Monitor");
  EXPECT_TRUE(screen[1].starts_with("╭──") && screen[1].ends_with("─╮")) << screen[1];
  EXPECT_TRUE(screen[22].starts_with("╰──") && screen[22].ends_with("─╯")) << screen[22];
  // Only keys that do something here: the hub's list moves and quits, it opens nothing.
  EXPECT_EQ(screen[23], "q:quit  ?:help  ↑↓:move  esc:quit");
  // The active tab in 212, the others in 240.
  const std::string coloured = tmux_.Capture(true);
  EXPECT_NE(coloured.find("\x1b[38;5;212m[1]MCP Hub"), std::string::npos) << coloured.substr(0, 300);
  EXPECT_NE(coloured.find("\x1b[38;5;240m[2]Rulesets"), std::string::npos);

  struct Switch {
    std::string key;
    std::string shows;
  };
  for (const auto& s : std::vector<Switch>{{"2", "│ Rulesets"},
                                           {"3", "│ Integrations"},
                                           {"4", "│ Secrets Vault"},
                                           {"5", "Activity  (last"},
                                           {"1", "│ MCP Hub"}}) {
    tmux_.Keys({s.key});
    EXPECT_TRUE(tmux_.WaitFor(s.shows)) << s.key << "\n" << tmux_.Capture();
  }
  EXPECT_TRUE(tmux_.WaitFor("\x1b[38;5;212m[1]MCP Hub", 3s, true));
  tmux_.Keys({"h"});
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(tmux_.Capture().find("│ MCP Hub"), std::string::npos);
  // "?" lists the keys of the section shown; Esc closes the help and the program goes on.
  tmux_.Keys({"2"});
  ASSERT_TRUE(tmux_.WaitFor("│ Rulesets")) << tmux_.Capture();
  tmux_.Keys({"?"});
  ASSERT_TRUE(tmux_.WaitFor("switch section")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("open the ruleset")) << tmux_.Capture();
  EXPECT_NE(tmux_.Capture().find("filter the list"), std::string::npos) << tmux_.Capture();
  tmux_.Keys({"Escape"});
  EXPECT_TRUE(tmux_.WaitGone("switch section")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("│ Rulesets")) << tmux_.Capture();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tmux_.Capture().find("EXIT="), std::string::npos) << tmux_.Capture();
  // The rulesets list opens one: its footer says so.
  EXPECT_NE(tmux_.Capture().find("q:quit  ?:help  ↑↓:move  enter:open  esc:quit"), std::string::npos)
      << tmux_.Capture();
  // Esc in a list with nothing open asks first; "n" stays, "y" ends the program.
  tmux_.Keys({"1"});
  ASSERT_TRUE(tmux_.WaitFor("│ MCP Hub")) << tmux_.Capture();
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitFor("Quit corvd?  y:quit  n/esc:stay")) << tmux_.Capture();
  tmux_.Keys({"n"});
  ASSERT_TRUE(tmux_.WaitGone("Quit corvd?")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Capture().find("EXIT="), std::string::npos) << tmux_.Capture();
  tmux_.Keys({"Escape"});
  ASSERT_TRUE(tmux_.WaitFor("Quit corvd?")) << tmux_.Capture();
  Quit("y");
  tmux_.Run({"respawn-pane", "-k", "sh", "-c", tmux_.Command()});
  ASSERT_TRUE(tmux_.WaitFor("│ MCP Hub")) << tmux_.Capture();
  Quit("q");
  // The shell's screen is back.
  EXPECT_EQ(tmux_.Capture().find("[1]MCP Hub"), std::string::npos);

  tmux_.Run({"respawn-pane", "-k", "sh", "-c", tmux_.Command()});
  ASSERT_TRUE(tmux_.WaitFor("[5]Monitor")) << tmux_.Capture();
  Quit("C-c");
}

TEST_F(TuiE2E, SignalsRestoreTheTerminal) {
  StartDaemon();
  struct Case {
    int sig;
    std::string exit;
  };
  StartTUI();
  for (const auto& c : std::vector<Case>{{SIGTERM, "EXIT=143"}, {SIGHUP, "EXIT=129"}}) {
    tmux_.Run({"respawn-pane", "-k", "sh", "-c", tmux_.Command()});
    ASSERT_TRUE(tmux_.WaitFor("[5]Monitor")) << tmux_.Capture();
    const pid_t pid = tmux_.ProgramPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    EXPECT_TRUE(tmux_.WaitFor(c.exit)) << tmux_.Capture();
    // The shell's screen, not the UI's, is what is left.
    EXPECT_EQ(tmux_.Capture().find("[1]MCP Hub"), std::string::npos) << tmux_.Capture();
  }
}

// Fewer than 256 colours keep bold and reverse and drop colour; without UTF-8 the borders and
// arrows are drawn in ASCII.
TEST_F(TuiE2E, DegradesOnPoorTerminals) {
  StartDaemon();
  tmux_.StartTUI(home_.Path(), 80, 24, "C.UTF-8", "screen");
  ASSERT_TRUE(tmux_.WaitFor("│ MCP Hub")) << tmux_.Capture();
  std::string coloured = tmux_.Capture(true);
  EXPECT_EQ(coloured.find("38;5;"), std::string::npos) << coloured.substr(0, 400);
  EXPECT_NE(coloured.find("\x1b[1m"), std::string::npos) << coloured.substr(0, 400);
  EXPECT_NE(coloured.find("\x1b[7m"), std::string::npos) << coloured.substr(0, 400);
  Quit();

  tmux_.Run({"respawn-pane", "-k", "sh", "-c", tmux_.Command("C")});
  ASSERT_TRUE(tmux_.WaitFor("| MCP Hub")) << tmux_.Capture();
  const std::string ascii = tmux_.Capture();
  EXPECT_NE(ascii.find("+-----"), std::string::npos) << ascii;
  EXPECT_NE(ascii.find("q:quit  ?:help  ^v:move  esc:quit"), std::string::npos) << ascii;
  EXPECT_NE(ascii.find("-- Project Rulesets --"), std::string::npos) << ascii;
  Quit();
}

TEST_F(TuiE2E, SectionsAgainstRealData) {
  StartDaemon();
  for (auto [decision, tool] : {std::pair{"DENY", "Bash"}, {"ALLOW", "Read"}, {"APPROVE", "Write"}})
    ASSERT_EQ(Post("/api/tools-governance/audit", std::string(R"({"tool_name":")") + tool +
                                                      R"(","arguments":"{}","decision":")" + decision +
                                                      R"(","access_mode":"full-access"})")
                  .status,
              200);
  StartTUI();
  // MCP Hub: the project with its rulesets, the drafts, the servers.
  ASSERT_TRUE(tmux_.WaitFor("▌ /work/projects/alpha")) << tmux_.Capture();
  std::string hub = tmux_.Capture();
  EXPECT_NE(hub.find("  → Beta (default), Alpha"), std::string::npos) << hub;
  EXPECT_NE(hub.find("  2 draft project(s) pending confirmation"), std::string::npos) << hub;
  EXPECT_NE(hub.find("── MCP Servers ──"), std::string::npos) << hub;
  tmux_.Keys({"G"});  // the servers on the last page
  ASSERT_TRUE(tmux_.WaitFor("Native Tools")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("protected  6 tools")) << tmux_.Capture();
  // The last entry, under the cursor after "G": the server found in Claude Code's file.
  EXPECT_TRUE(tmux_.WaitFor("││ files")) << tmux_.Capture();

  // Rulesets: filter, open, add the native tools, change a mode.
  tmux_.Keys({"2"});
  ASSERT_TRUE(tmux_.WaitFor("│ Rulesets")) << tmux_.Capture();
  // A ruleset counts the servers it governs as the dashboard lists them: the whole inventory,
  // though Alpha sets no server's mode.
  const auto inventory = base::json::Parse(Call(kPort, "GET", "/api/servers").body);
  ASSERT_TRUE(inventory && inventory->is_array());
  EXPECT_TRUE(tmux_.WaitFor(std::to_string(inventory->as_array().size()) + " server(s), 1 tool override(s)"))
      << tmux_.Capture();
  tmux_.Keys({"/"});
  tmux_.Type("Alp");
  ASSERT_TRUE(tmux_.WaitFor("Filter: Alp")) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitFor("Ruleset: Alpha")) << tmux_.Capture();
  // Alpha sets no server's access mode, yet it governs the inventory's tools: they show, under
  // their server's name.
  EXPECT_TRUE(tmux_.WaitFor("  Corvendal Control Plane")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("    add_server                               [enabled]")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Capture().find("No tools found."), std::string::npos) << tmux_.Capture();
  tmux_.Keys({"+"});
  ASSERT_TRUE(tmux_.WaitFor("Add MCP Server to Ruleset")) << tmux_.Capture();
  tmux_.Keys({"/"});
  tmux_.Type("Nat");
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitFor("Ruleset: Alpha")) << tmux_.Capture();
  // The added server's group comes first, under its name, with the mode Alpha gives bash.
  EXPECT_TRUE(tmux_.WaitFor("│  Native Tools")) << tmux_.Capture();
  EXPECT_TRUE(tmux_.WaitFor("    bash                                     [approval]")) << tmux_.Capture();
  EXPECT_NE(Call(kPort, "GET", "/api/rulesets/rs-alpha").body.find(R"("server_id":"corvd-tools")"), std::string::npos);
  auto overrides = [] { return Call(kPort, "GET", "/api/rulesets/rs-alpha/tool-overrides").body; };
  struct ModeKey {
    std::string key, label, mode, before;
  };
  for (const auto& m : std::vector<ModeKey>{{"d", "[disabled]", "disabled", "approval"},
                                            {"e", "[enabled]", "enabled", "disabled"},
                                            {"a", "[approval]", "approval", "enabled"}}) {
    tmux_.Keys({m.key});
    EXPECT_TRUE(tmux_.WaitFor("    bash                                     " + m.label)) << m.key << tmux_.Capture();
    EXPECT_TRUE(Eventually(
        [&] {
          auto body = overrides();
          return body.find("\"" + m.mode + "\"") != std::string::npos &&
                 body.find("\"" + m.before + "\"") == std::string::npos;
        },
        3s))
        << overrides();
  }
  // Back to the list, which still holds the filter accepted by "enter".
  tmux_.Keys({"Escape"});
  EXPECT_TRUE(tmux_.WaitGone("Ruleset: Alpha")) << tmux_.Capture();
  EXPECT_NE(tmux_.Capture().find("Rulesets  “Alp”"), std::string::npos) << tmux_.Capture();

  // Integrations: Claude Code active, the other clients available.
  tmux_.Keys({"3"});
  ASSERT_TRUE(tmux_.WaitFor("── Available ──")) << tmux_.Capture();
  const std::string clients = tmux_.Capture();
  const auto active = clients.find("── Active ──"), claude = clients.find("Claude Code"),
             available = clients.find("── Available ──");
  EXPECT_TRUE(active < claude && claude < available) << clients;

  // Vault: add a secret; every printable key is text in the fields (q, digits, "?", the space),
  // and the typed value is never drawn.
  tmux_.Keys({"4"});
  ASSERT_TRUE(tmux_.WaitFor("Secrets Vault  (empty — press n to add)")) << tmux_.Capture();
  tmux_.Keys({"n"});
  ASSERT_TRUE(tmux_.WaitFor("Add Secret")) << tmux_.Capture();
  tmux_.Type("API_KEY");
  tmux_.Keys({"Tab"});
  const std::string value = "q1 2?x";
  for (char c : value) {
    tmux_.Type(std::string(1, c));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(tmux_.WaitFor("> ******")) << tmux_.Capture();
  EXPECT_NE(tmux_.Capture().find("Add Secret"), std::string::npos) << tmux_.Capture();
  EXPECT_NE(tmux_.Capture(true).find("\x1b[38;5;212m[4]Vault"), std::string::npos);
  EXPECT_EQ(tmux_.Capture().find("EXIT="), std::string::npos);
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitFor("••••••••")) << tmux_.Capture();
  std::string vault = tmux_.Capture();
  EXPECT_NE(vault.find("API_KEY"), std::string::npos) << vault;
  EXPECT_EQ(vault.find("zyx"), std::string::npos);
  EXPECT_NE(Call(kPort, "GET", "/api/secrets").body.find("API_KEY"), std::string::npos);
  {
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(d) << d.error().Message();
    auto key = secrets::LoadOrDeriveKey(home_.DataDir() + "/vault.key");
    ASSERT_TRUE(key) << key.error().Message();
    secrets::SecretStore store((*d)->Write(), *key);
    auto stored = store.Get(base::Context::Background(), "API_KEY");
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Value, value);
    (void)(*d)->Close();
  }
  tmux_.Keys({"BSpace"});
  ASSERT_TRUE(tmux_.WaitFor(R"(  Press 'y' to delete "API_KEY"  or  'esc' to cancel)")) << tmux_.Capture();
  tmux_.Keys({"y"});
  EXPECT_TRUE(tmux_.WaitFor("Secrets Vault  (empty — press n to add)")) << tmux_.Capture();
  EXPECT_EQ(Call(kPort, "GET", "/api/secrets").body.find("API_KEY"), std::string::npos);

  // Monitor: the rows in their colours, and new rows within the 3 s poll.
  tmux_.Keys({"5"});
  ASSERT_TRUE(tmux_.WaitFor("Activity  (last 3 entries, live)")) << tmux_.Capture();
  // The rows name the native tools' server by its name, not its id.
  EXPECT_TRUE(tmux_.WaitFor("Native Tools  Bash")) << tmux_.Capture();
  EXPECT_EQ(tmux_.Capture().find("corvd-tools"), std::string::npos) << tmux_.Capture();
  const std::string rows = tmux_.Capture(true);
  EXPECT_NE(rows.find("\x1b[38;5;196m"), std::string::npos);
  EXPECT_NE(rows.find("\x1b[38;5;214m"), std::string::npos);
  EXPECT_NE(rows.find("\x1b[38;5;240m"), std::string::npos);
  ASSERT_EQ(Post("/api/tools-governance/audit",
                 R"({"tool_name":"Glob","arguments":"{}","decision":"ALLOW","access_mode":"full-access"})")
                .status,
            200);
  EXPECT_TRUE(tmux_.WaitFor("Activity  (last 4 entries, live)", 30s)) << tmux_.Capture();
  Quit();
}

TEST_F(TuiE2E, ApprovalOverlayDecidesParkedCalls) {
  StartDaemon();
  StartTUI(160, 40);
  ASSERT_TRUE(tmux_.WaitFor("│ MCP Hub")) << tmux_.Capture();
  const std::string longArgs = "{\"path\":\"/" + std::string(80, 'a') + "\"}";
  std::vector<std::future<corvd::testing::Reply>> calls;
  std::vector<std::string> argsOf;
  auto pendingCount = [] {
    auto v = base::json::Parse(Call(kPort, "GET", "/api/approvals/pending").body);
    return v && v->is_array() ? v->get_array().size() : 0u;
  };
  for (int i = 0; i < 3; ++i) {
    std::string args = i == 0 ? longArgs : "{\"n\":" + std::to_string(i) + "}";
    argsOf.push_back(args);
    calls.push_back(std::async(std::launch::async, [args] {
      return Post("/api/tools-governance/check",
                  boost::json::serialize(boost::json::object{{"tool_name", "Edit"}, {"arguments", args}}));
    }));
    ASSERT_TRUE(Eventually([&] { return pendingCount() == static_cast<std::size_t>(i + 1); })) << i;
  }
  // The overlay follows the order of the daemon's list.
  std::vector<std::string> order;
  auto listed = base::json::Parse(Call(kPort, "GET", "/api/approvals/pending").body);
  ASSERT_TRUE(listed && listed->is_array());
  for (const auto& e : listed->get_array()) order.emplace_back(e.at("arguments").as_string());
  ASSERT_EQ(order.size(), 3u);
  auto shown = [&](const std::string& args) {
    return std::string("Args:   ").append(args.size() > 60 ? args.substr(0, 60).append("...") : args);
  };
  ASSERT_TRUE(tmux_.WaitFor("Approval Required", 30s)) << tmux_.Capture();
  std::string overlay = tmux_.Capture();
  EXPECT_NE(overlay.find("Tool:   Edit"), std::string::npos) << overlay;
  EXPECT_NE(overlay.find("Server: Native Tools"), std::string::npos) << overlay;
  EXPECT_NE(overlay.find(shown(order[0])), std::string::npos) << overlay;
  EXPECT_NE(overlay.find("APPROVAL PENDING  y:approve  n:deny  !:always-allow  esc:decide later"), std::string::npos);
  // Digits do nothing while the overlay shows.
  tmux_.Keys({"2"});
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(tmux_.Capture(true).find("\x1b[38;5;212m[1]MCP Hub"), std::string::npos);

  tmux_.Keys({"y"});
  EXPECT_TRUE(tmux_.WaitFor(shown(order[1]), 30s)) << tmux_.Capture();
  tmux_.Keys({"n"});
  EXPECT_TRUE(tmux_.WaitFor(shown(order[2]), 30s)) << tmux_.Capture();
  tmux_.Keys({"!"});
  EXPECT_TRUE(tmux_.WaitGone("Approval Required", 30s)) << tmux_.Capture();

  // Each parked caller gets the decision taken on its own entry.
  const std::vector<std::string> decided = {"approve", "deny", "always"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready) << i;
    auto r = calls[i].get();
    const auto at = std::find(order.begin(), order.end(), argsOf[i]) - order.begin();
    ASSERT_LT(at, 3) << argsOf[i];
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"decision\":\"" + decided[static_cast<std::size_t>(at)]), std::string::npos)
        << argsOf[i] << ": " << r.body;
  }
  // The overlay stays away once the daemon holds nothing, and the keys switch again.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(tmux_.Capture().find("Approval Required"), std::string::npos);
  tmux_.Keys({"2"});
  EXPECT_TRUE(tmux_.WaitFor("│ Rulesets")) << tmux_.Capture();
  Quit();
}

TEST_F(TuiE2E, LiveFeedToastsAndRefreshes) {
  StartDaemon();
  StartTUI();
  ASSERT_TRUE(tmux_.WaitFor("▌ /work/projects/alpha")) << tmux_.Capture();
  // Give the feed its moment to connect.
  std::this_thread::sleep_for(1s);
  // A project the Hub has not fetched yet shows once its event arrives.
  const std::string fresh = dir_.Path() + "/fresh";
  fs::create_directories(fresh);
  ASSERT_EQ(Post("/api/projects", R"({"path":")" + fresh + R"(","ruleset_id":"rs-beta"})").status, 201);
  struct Event {
    std::string body;
    std::string toast;
  };
  const std::vector<Event> events = {
      {R"({"type":"project.detected","data":{"path":")" + fresh + R"("}})", "  Project detected: " + fresh},
      {R"({"type":"client.connected","data":{"client":"cursor"}})", "  Integration connected: cursor"},
      {R"({"type":"server.registered","data":{"name":"filesrv"}})", "  New MCP server detected: filesrv"},
      {R"({"type":"ghost_mcp.detected","data":{}})", "  New MCP server(s) found in project"},
  };
  for (const auto& e : events) {
    ASSERT_EQ(Post("/api/dev/broadcast", e.body).status, 200);
    EXPECT_TRUE(tmux_.WaitFor(e.toast, 30s)) << e.body << "\n" << tmux_.Capture();
    if (e.toast.find(fresh) != std::string::npos) {
      EXPECT_TRUE(tmux_.WaitFor("/fresh\n", 30s)) << tmux_.Capture();
    }
    // Cleared after 4 s, not before.
    if (&e == &events.front()) {
      std::this_thread::sleep_for(2500ms);
      EXPECT_NE(tmux_.Capture().find(e.toast), std::string::npos) << tmux_.Capture();
    }
    EXPECT_TRUE(tmux_.WaitGone(e.toast, 30s)) << tmux_.Capture();
  }
  Quit();
}

TEST_F(TuiE2E, DaemonStoppedAndBackAgain) {
  StartDaemon();
  StartTUI();
  ASSERT_TRUE(tmux_.WaitFor("▌ /work/projects/alpha")) << tmux_.Capture();
  tmux_.Keys({"5"});
  ASSERT_TRUE(tmux_.WaitFor("Activity  (last")) << tmux_.Capture();
  StopDaemon();
  EXPECT_TRUE(tmux_.WaitFor("Error fetching activity: ", 30s)) << tmux_.Capture();
  // The Hub keeps what it had.
  tmux_.Keys({"1"});
  EXPECT_TRUE(tmux_.WaitFor("▌ /work/projects/alpha", 30s)) << tmux_.Capture();
  StartDaemon();
  tmux_.Keys({"5"});
  EXPECT_TRUE(tmux_.WaitFor("Activity  (last", 30s)) << tmux_.Capture();
  // The feed dials again every 5 s; toasts come back.
  EXPECT_TRUE(Eventually(
      [&] {
        (void)Post("/api/dev/broadcast", R"({"type":"client.connected","data":{"client":"back"}})");
        return tmux_.Capture().find("Integration connected: back") != std::string::npos;
      },
      12s))
      << tmux_.Capture();
  Quit();
}

TEST_F(TuiE2E, ResizesDownToTinyTerminals) {
  StartDaemon();
  StartTUI();
  ASSERT_TRUE(tmux_.WaitFor("│ MCP Hub")) << tmux_.Capture();
  struct Size {
    int w, h;
    std::string shows;
  };
  for (const auto& s : std::vector<Size>{{120, 40, "[5]Monitor"},
                                         {80, 24, "q:quit  ?:help"},
                                         {40, 10, "[3]Integrations"},
                                         {20, 5, "corvd  [1]MCP Hub"},
                                         {80, 24, "│ MCP Hub"}}) {
    tmux_.Resize(s.w, s.h);
    EXPECT_TRUE(tmux_.WaitFor(s.shows, 30s)) << s.w << "x" << s.h << "\n" << tmux_.Capture();
    EXPECT_EQ(tmux_.Capture().find("EXIT="), std::string::npos) << s.w << "x" << s.h;
  }
  // At 120 columns the header is one line; at 40 it takes two.
  tmux_.Resize(40, 10);
  ASSERT_TRUE(tmux_.WaitFor("[3]Integrations  [4]Vault  [5]Monitor", 30s)) << tmux_.Capture();
  tmux_.Resize(80, 24);
  Quit();
}

// Busy loops on every core, at the terminal UI's own priority, for as long as the object lives.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      base::ProcessOptions o;
      o.argv = {"sh", "-c", "while :; do :; done"};
      if (auto p = base::Process::Start(o)) loops_.push_back(std::move(*p));
    }
  }
  ~BusyMachine() {
    for (auto& p : loops_) {
      (void)p->Kill();
      (void)p->Wait();
    }
  }

 private:
  std::vector<std::unique_ptr<base::Process>> loops_;
};

// With no daemon running, `corvd tui` starts one and waits for it (saying so) while every core
// is busy, then shows its first screen.
TEST_F(TuiE2E, StartsTheDaemonWhenNoneRuns) {
  {
    BusyMachine busy;
    tmux_.StartTUI(home_.Path(), 80, 24);
    ASSERT_TRUE(tmux_.WaitFor("[5]Monitor", 60s)) << tmux_.Capture();
  }
  EXPECT_EQ(Call(kPort, "GET", "/api/health").status, 200);
  EXPECT_TRUE(tmux_.WaitFor("▌ /work/projects/alpha")) << tmux_.Capture();
  Quit();
  // The start message stays on the shell's screen, and the daemon runs on.
  // (The 80-column pane wraps the rest of the line.)
  EXPECT_NE(tmux_.Capture().find("Starting the corvd gateway: waiting up to 30 s for it to answer"), std::string::npos)
      << tmux_.Capture();
  EXPECT_EQ(Call(kPort, "GET", "/api/health").status, 200);
}

TEST_F(TuiE2E, NonHTTPListenerOnThePort) {
  // Accepts connections (into the backlog) and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  // Nothing there answers, and the daemon the program starts cannot take the port: the program
  // stops waiting once that daemon has ended, and says why.
  tmux_.StartTUI(home_.Path(), 160, 24);
  ASSERT_TRUE(tmux_.WaitFor("(Ctrl+C stops waiting)...", 15s)) << tmux_.Capture();
  // That daemon runs its whole start-up before it finds the port taken: as long as any daemon's start.
  ASSERT_TRUE(tmux_.WaitFor("EXIT=1", 180s)) << tmux_.Capture();
  const std::string screen = tmux_.Capture();
  EXPECT_NE(screen.find("corvd: the gateway it started has ended without answering: failed to start: port 8765 is "
                        "already in use\nEXIT=1"),
            std::string::npos)
      << screen;
  ::close(fd);
}

}  // namespace
