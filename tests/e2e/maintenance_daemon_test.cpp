// The maintenance commands that talk to the daemon at http://localhost:8765 (no port file names
// another port): against the real
// daemon, against a stand-in with canned replies (also one on ::1 alone) and with nothing there.
// Each suite here takes the fixed port, so it runs only in a network namespace of its own (its
// ctest entry makes one).
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "cli_run.hpp"
#include "fixtures/clients/client_home.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::testing {
namespace {

// Daemon-backed commands print this on stderr when nothing answers on the port. `status` has its
// own shorter sentence, on stdout, so its rows do not use this constant.
const std::string kNotRunning = "Corvendal is not running. Start it with: corvd serve\n";
const std::string kSupport = CORVD_SUPPORT_CONTACT;

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in:
// inside a helper it would leave only the helper, and the test body would go on. Use it directly
// in a test body or in SetUp, both of which return void.
#define NEEDS_PRIVATE_NETNS() \
  if (std::getenv("CORVD_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "needs a network namespace of its own"

// --- nothing on the port ---

TEST(NotRunningDaemon, EveryDaemonClientSaysSo) {
  NEEDS_PRIVATE_NETNS();
  TempHome home;
  // A port file that names no port is passed over for the fixed one.
  WriteText(home.DataDir() + "/corvd.port", "70000\n");
  TempDir proj("proj");
  // The pointer file has to exist, or the `project load` row below would stop at the missing file
  // before it ever tried the daemon. Its content does not matter here.
  WriteText(proj / ".corvd", "x");
  // Rows that expect only the stderr text can stop after two values: stdout then has to be empty
  // and the command runs with default options.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out = "";
    CliOptions options = {};
  };
  // Without bwrap on the search path the sandbox's check says the same on every machine.
  CliOptions noBwrap;
  // Nothing creates this directory, so as the whole search path it offers no program at all, bwrap
  // included.
  noBwrap.pathPrefix = home.Path() + "/nothing";
  noBwrap.replacePath = true;
  // The rows also fix which stream carries the answer. `status` and `doctor` report a stopped
  // daemon as a result on stdout, while the other commands fail with a message on stderr. In its
  // text form doctor adds the support line on stderr; with --json that stream stays empty.
  const std::vector<Case> cases = {
      {{"ruleset", "list"}, kNotRunning},
      {{"ruleset", "create", "x"}, kNotRunning},
      {{"ruleset", "export", "x"}, kNotRunning},
      {{"project", "init", "--ruleset", "x"}, kNotRunning},
      {{"project", "init", "--from-current"}, kNotRunning},
      {{"project", "load", proj.Path()}, kNotRunning},
      {{"status"}, "", "Corvendal is not running.\n"},
      {{"doctor"},
       "Having trouble? " + kSupport + "\n",
       "  ✗ gateway_running — Corvendal gateway is not running\n    Fix: Run: corvd serve\n"
       "  ⚠ exec_sandbox — corvd exec cannot start its sandbox: bwrap not found on PATH\n"
       "    Fix: install the bubblewrap package\n",
       noBwrap},
      {{"doctor", "--json"},
       "",
       "[\n  {\n    \"name\": \"gateway_running\",\n    \"status\": \"fail\",\n    \"message\": \"Corvendal gateway is "
       "not "
       "running\",\n    \"fix\": \"Run: corvd serve\"\n  },\n  {\n    \"name\": \"exec_sandbox\",\n    \"status\": "
       "\"warn\",\n    \"message\": \"corvd exec cannot start its sandbox: bwrap not found on PATH\",\n    \"fix\": "
       "\"install the bubblewrap package\"\n  }\n]\n",
       noBwrap},
      {{"status", "--json"},
       "",
       "{\n  \"running\": false,\n  \"version\": \"\",\n  \"url\": \"http://localhost:8765/\",\n  \"error\": "
       "\"Corvendal is not running.\"\n}\n"},
  };
  for (const auto& c : cases) {
    // Status 1 is expected of every row, also where the answer goes to stdout, so a script can
    // tell that the daemon is down without reading the text.
    auto r = RunCli(home.Path(), c.args, c.options);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // Import reads the ruleset from stdin, so it needs options the table rows above do not set. With
  // data present it gets as far as the daemon and reports that it is not running.
  CliOptions in;
  in.stdinText = "{\"name\":\"x\"}";
  auto r = RunCli(home.Path(), {"ruleset", "import"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotRunning);
  // Without input the complaint is about stdin and not about the daemon: the command looks at its
  // input first. The load of a folder without a pointer file, below, likewise fails on the local
  // check before the daemon matters.
  r = RunCli(home.Path(), {"ruleset", "import"});
  EXPECT_EQ(r.err, "profile import: no data on stdin\n");
  r = RunCli(home.Path(), {"project", "load", home / "elsewhere"});
  EXPECT_EQ(r.err, "No .corvd file found at " + home / "elsewhere" + ".\nRun `corvd project init` to create one.\n");
}

// --- the real daemon ---

class RealDaemon : public ::testing::Test {
 protected:
  // One daemon and one home serve the whole suite, so what a test creates is still there for the
  // next one; the tests therefore use ruleset names of their own. Outside a private namespace
  // nothing is started, which leaves the pointers null and port_ at 0.
  static void SetUpTestSuite() {
    if (std::getenv("CORVD_PRIVATE_NETNS") == nullptr) return;
    home_ = new TempHome();
    daemon_ = new Daemon(home_->Path(), {"serve", "--port", "8765", "--no-browser", "--no-tray"});
    port_ = daemon_->WaitListening();
    // The built-in servers are set up in the background after the listener opens, and status
    // names those still starting: the tests below read a daemon that has finished its start.
    for (int i = 0; port_ == 8765 && i < 600; ++i) {
      auto r = Call(8765, "GET", "/api/servers");
      if (r.status == 200 && r.body.find(R"("setup_status":"starting")") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The daemon goes first because it runs on the home's data directory. When nothing was started
  // both pointers are null, and delete does nothing.
  static void TearDownTestSuite() {
    delete daemon_;
    delete home_;
  }
  void SetUp() override {
    // The skip has to come before the port check: without the namespace daemon_ is null, and the
    // failing assertion would call Stderr() through it.
    NEEDS_PRIVATE_NETNS();
    ASSERT_EQ(port_, 8765) << daemon_->Stderr();
  }
  static CliResult Run(const std::vector<std::string>& args, const CliOptions& o = {}) {
    return RunCli(home_->Path(), args, o);
  }
  // Asks the HTTP API directly, so that expectations do not come from the command under test.
  static json::array Rulesets() { return json::parse(Call(8765, "GET", "/api/rulesets").body).as_array(); }
  // Compares names exactly, case included. An empty string means no such ruleset; callers check
  // for that before they put the id into a URL, where an empty id would address another path.
  static std::string IDOf(const std::string& name) {
    for (const auto& r : Rulesets())
      if (r.at("name").as_string() == name) return std::string(r.at("id").as_string());
    return "";
  }

  static inline TempHome* home_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(RealDaemon, StatusAndDoctor) {
  auto r = Run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Corvendal " CORVD_VERSION " running on http://localhost:8765/\n");
  EXPECT_EQ(r.err, "");
  r = Run({"status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Then what the daemon knows of its store's pages so far.
  EXPECT_EQ(r.out.rfind("{\n  \"running\": true,\n  \"version\": \"" CORVD_VERSION
                        "\",\n  \"url\": \"http://localhost:8765/\",\n  \"store\": \"",
                        0),
            0u)
      << r.out;
  r = Run({"doctor", "--json"});
  auto checks = json::parse(r.out).as_array();
  ASSERT_FALSE(checks.empty());
  // Which checks the real daemon reports, and how they turn out, depends on the machine, so the
  // expected exit status is worked out from the output itself: one warn or fail gives 1, anything
  // else 0.
  bool troubled = false;
  for (const auto& c : checks) {
    std::string st(c.at("status").as_string());
    troubled = troubled || st == "warn" || st == "fail";
    // Only these four keys may appear. None but status is required here, since a passing check can
    // come without a fix.
    for (const auto& m : c.as_object())
      EXPECT_TRUE(m.key() == "name" || m.key() == "status" || m.key() == "message" || m.key() == "fix") << m.key();
  }
  EXPECT_EQ(r.status, troubled ? 1 : 0);
}

TEST_F(RealDaemon, RulesetListCreateExportImport) {
  auto r = Run({"ruleset", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The name column is 30 wide with a gap of two, so "NAME" (4) is followed by 28 spaces. "ACCESS
  // MODE" and its three spaces make 14, the same as "inherited" padded to 12 plus a gap of two in
  // the rows below.
  std::string expected =
      "NAME" + std::string(28, ' ') + "ACCESS MODE   DEFAULT\n----" + std::string(28, ' ') + "-----------   -------\n";
  for (const auto& rs : Rulesets()) {
    std::string name(rs.at("name").as_string());
    // A ruleset that sets no server's access mode leaves each server its own.
    ASSERT_TRUE(rs.at("server_modes").as_array().empty()) << name;
    // Names shorter than 30 are padded, longer ones are printed whole and push the columns to the
    // right; the test for 30 also keeps the unsigned subtraction from wrapping round. A ruleset
    // that is not the default ends in spaces, which belong to the expected text.
    expected += name + std::string(name.size() < 30 ? 30 - name.size() : 0, ' ') + "  inherited   " + "  " +
                (rs.at("is_default").as_int64() == 1 ? "yes" : "") + "\n";
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  // The same layout written out once by hand: "default" has 7 characters, so 23 spaces fill it up
  // to 30. It also proves that the list was not empty, which the loop above would let pass.
  EXPECT_NE(r.out.find("\ndefault" + std::string(23, ' ') + "  inherited     yes\n"), std::string::npos) << r.out;

  r = Run({"ruleset", "create", "Team Rules"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Confirmations go to stderr too, so stdout is left for data such as the export further down.
  EXPECT_EQ(r.err, "Profile \"Team Rules\" created.\n");
  r = Run({"ruleset", "create", "Team Rules"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ruleset create: HTTP 409: a profile with that name already exists\n");

  // Modes on the ruleset travel with the export (a bulk mode first: it resets the others).
  const std::string id = IDOf("Team Rules");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(
      Call(8765, "PUT", "/api/rulesets/" + id + "/servers/corvendal/bulk-mode", {}, R"({"mode":"approval"})").status,
      200);
  ASSERT_EQ(
      Call(8765, "PUT", "/api/rulesets/" + id + "/servers/corvendal/mode", {}, R"({"access_mode":"read-only"})").status,
      200);
  ASSERT_EQ(Call(8765, "PUT", "/api/rulesets/" + id + "/servers/corvendal/tools/add_server/mode", {},
                 R"({"mode":"disabled"})")
                .status,
            200);
  r = Run({"ruleset", "export", "Team Rules"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto exported = json::parse(r.out).as_object();
  std::vector<std::string> keys;
  for (const auto& m : exported) keys.emplace_back(m.key());
  // boost::json keeps the members of a parsed object in the order they were read, so this pins the
  // order of the fields as well as their presence.
  EXPECT_EQ(base::Join(keys, ","),
            "id,name,is_default,source,migrated_from,created_at,updated_at,token_optimizer_policy_id,server_modes,"
            "tool_overrides");
  EXPECT_TRUE(base::HasPrefix(r.out, "{\n  \"id\": \"" + id + "\",\n  \"name\": \"Team Rules\",\n")) << r.out;
  EXPECT_TRUE(base::HasSuffix(r.out, "\n}\n"));
  // Export looks the name up with its case: "team rules" does not find "Team Rules".
  r = Run({"ruleset", "export", "team rules"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "profile export: profile \"team rules\" not found\n");

  CliOptions in;
  // The unchanged output of export serves as input for import, so the two formats have to fit each
  // other. While the original still exists its name is taken and the import is refused; the same
  // text goes through once it is deleted.
  in.stdinText = Run({"ruleset", "export", "Team Rules"}).out;
  r = Run({"ruleset", "import"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "profile import: HTTP 409: a profile with that name already exists\n");

  // Accepts any 2xx answer: 200 and 204 both give 2 under integer division.
  ASSERT_EQ(Call(8765, "DELETE", "/api/rulesets/" + id).status / 100, 2);
  r = Run({"ruleset", "import"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Profile imported successfully.\n");
  const std::string again = IDOf("Team Rules");
  ASSERT_FALSE(again.empty());
  // An import makes a new ruleset with an id of its own; the id in the exported text is not taken
  // over.
  EXPECT_NE(again, id);
  json::object now;
  for (const auto& rs : Rulesets())
    if (rs.at("id").as_string() == again) now = rs.as_object();
  EXPECT_EQ(now.at("server_modes").as_array().size(), 1u);
  EXPECT_EQ(now.at("server_modes").at(0).at("access_mode"), "read-only");
  std::vector<std::string> modes;
  for (const auto& o : now.at("tool_overrides").as_array())
    modes.push_back(std::string(o.at("tool_name").as_string()) + "=" + std::string(o.at("mode").as_string()));
  // Sorted because the order of the overrides is not part of the check. The bulk mode comes back
  // as an override with an empty tool name, hence "=approval", and '=' sorts before the letters.
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(base::Join(modes, ","), "=approval,add_server=disabled");

  // A mode the daemon refuses is named, and the import is not reported as a success.
  json::object bad = json::parse(in.stdinText).as_object();
  bad["name"] = "Broken";
  bad["server_modes"] = json::array{json::object{{"server_id", "corvendal"}, {"access_mode", "everything"}}};
  bad["tool_overrides"] = json::array();
  in.stdinText = json::serialize(bad);
  r = Run({"ruleset", "import"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "profile import: server mode \"everything\" of server \"corvendal\" not applied: HTTP 400: "
            "{\"error\":\"invalid access_mode; valid values: full-access, read-write, read-only, no-access\"}\n");
}

TEST_F(RealDaemon, ProjectInitByFlagAndPromptThenLoad) {
  ASSERT_EQ(Run({"ruleset", "create", "proj-rules"}).status, 0);
  TempDir a("proj-a"), b("proj-b");
  // The commands print the resolved path. Where the temporary directory lies behind a symlink, the
  // plain a.Path() would not match.
  const std::string dirA = fs::canonical(a.Path()).string();
  CliOptions inA;
  inA.cwd = a.Path();
  auto r = Run({"project", "init", "--ruleset", "proj-rules"}, inA);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Created .corvd in " + dirA + "\nRun `corvd project load` to activate.\n");
  EXPECT_TRUE(fs::is_regular_file(a / ".corvd"));

  // The daemon has a ruleset "default", as the list test shows, so this also proves that init
  // compares names with their case.
  r = Run({"project", "init", "--ruleset", "Default"}, inA);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Ruleset 'Default' not found. Check `corvd ruleset list`.\n");

  CliOptions inB;
  inB.cwd = b.Path();
  // The blanks around the typed name have to be trimmed, or no ruleset would match. The prompt
  // goes to stderr without a line break, which is why the next message follows it on the same
  // line.
  inB.stdinText = "  proj-rules  \n";
  r = Run({"project", "init"}, inB);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Ruleset name: Created .corvd in " + fs::canonical(b.Path()).string() +
                       "\nRun `corvd project load` to activate.\n");
  inB.stdinText = "";
  r = Run({"project", "init"}, inB);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Ruleset name: project init: ruleset name is required\n");

  // load: the argument -x is not a folder, so the current one is loaded.
  r = Run({"project", "load", "-x"}, inA);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Project loaded: proj-rules active for " + dirA + "\n");
  r = Run({"project", "load", a.Path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Project loaded: proj-rules active for " + dirA + "\n");

  // The ruleset marker folder of `ruleset apply` is not a pointer file, and stays.
  TempDir c("proj-c");
  // `ruleset apply` makes a folder called .corvd, the same name `project init` gives its pointer
  // file. Load must tell the two apart and leave the folder alone. Its message names the path as
  // it was given, not the resolved one.
  ASSERT_EQ(Run({"ruleset", "apply", "proj-rules", "--dir", c.Path()}).status, 0);
  r = Run({"project", "load", c.Path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "project load: " + c.Path() +
                       "/.corvd is a ruleset marker folder (corvd ruleset apply), not a pointer file\n");
  EXPECT_TRUE(fs::is_directory(c / ".corvd"));
}

TEST_F(RealDaemon, LogsFindsTheServerThroughTheDaemon) {
  auto servers = json::parse(Call(8765, "GET", "/api/servers").body).as_array();
  ASSERT_FALSE(servers.empty());
  const std::string id(servers.at(0).at("id").as_string());
  const std::string name(servers.at(0).at("name").as_string());
  std::string form = id;
  // Builds the log's file name the way the command does: everything but letters, digits, '-' and
  // '_' becomes '_', so "a.b c" would give "a_b_c". The cast is needed because isalnum is
  // undefined for negative char values.
  for (char& ch : form)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') ch = '_';
  WriteText(home_->DataDir() + "/logs/" + form + ".log", "from the daemon's server\n");
  // The name is given in capitals to show that case does not count. The daemon supplies the id
  // that belongs to it, and the id leads to the file.
  auto r = Run({"logs", base::ToUpper(name)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "from the daemon's server\n");
}

TEST_F(RealDaemon, ServiceStatusWithTheGatewayRunning) {
  auto r = Run({"service", "status"});
  // Service status speaks through its exit code: 2 when no unit is installed, even while the
  // gateway runs as here, 0 when installed and running, 1 when installed with the gateway down.
  // LocalServiceDaemon covers the last case.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "Service: not installed\nGateway: running on :8765\nRun 'corvd service install' to auto-start at login.\n");
  r = Run({"service", "status", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "{\"installed\":false,\"platform\":\"linux\",\"running\":true}\n");

  // An installed unit: status 0 while the gateway answers.
  TempDir bin("bin");
  WriteScript(bin / "systemctl", "exit 0\n");
  WriteText(home_->Path() + "/.config/systemd/user/corvd.service", "[Unit]\n");
  CliOptions opts;
  opts.pathPrefix = bin.Path();
  r = Run({"service", "status"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service: installed (systemd user unit)\nGateway: running on :8765\n");
  r = Run({"service", "status", "--json"}, opts);
  EXPECT_EQ(r.out, "{\"installed\":true,\"platform\":\"linux\",\"running\":true}\n");
  // The home is shared by the suite, so a unit left behind would make the service look installed
  // to any test that runs later.
  fs::remove(home_->Path() + "/.config/systemd/user/corvd.service");
}

// --- without the daemon: logs and service status ---

TEST(LocalLogsDaemon, LookupByFileNameLastLinesAndFollow) {
  NEEDS_PRIVATE_NETNS();
  TempHome home;
  const std::string logs = home.DataDir() + "/logs";
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "line " + std::to_string(i) + "\n";
  WriteText(logs + "/github.log", text);
  // "my server" below has to find this file: the space is turned into '_', and the result may
  // stand inside a longer file name.
  WriteText(logs + "/team-my_server-1.log", "team line\n");
  auto r = RunCli(home.Path(), {"logs", "GitHub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text.substr(text.find("line 51\n")));
  r = RunCli(home.Path(), {"logs", "my server"});
  EXPECT_EQ(r.out, "team line\n");
  // A flag after the server name is an extra argument: the last lines, and the command ends.
  r = RunCli(home.Path(), {"logs", "github", "--follow"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, text.substr(text.find("line 51\n")));
  r = RunCli(home.Path(), {"logs", "nothing"});
  EXPECT_EQ(r.status, 1);
  // Neither a name nor an id: the ones that would have matched are listed.
  EXPECT_EQ(r.err,
            "corvd logs: no server with the name or id \"nothing\"\nServers (name, id):\n  -  github\n  -  "
            "team-my_server-1\n");

  // --follow shows only what is written afterwards, a line written in two parts once, whole.
  base::ProcessOptions opts;
  // Here --follow stands before the server name, where it counts as a flag. The command runs until
  // it is killed, so it is started as a process of its own instead of through RunCli, which hands
  // back a finished result.
  opts.argv = {CorvdPath(), "logs", "--follow", "github"};
  opts.env = {{"HOME", home.Path()}};
  opts.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(opts);
  ASSERT_TRUE(p);
  // Write only once the command holds the file open (it starts at the end).
  auto opened = [&] {
    // Looks through the links in /proc/<pid>/fd for the log file. With the error code given, a
    // descriptor that closes during the scan makes read_symlink return an empty path instead of
    // throwing, and that simply does not match.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string((*p)->Pid()) + "/fd", ec))
      if (fs::read_symlink(fd.path(), ec) == fs::path(logs + "/github.log")) return true;
    return false;
  };
  // Waits up to 5 seconds (100 rounds of 50 ms); the assertion after it then reports a command
  // that never opened the log.
  for (int i = 0; i < 100 && !opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(opened());
  // Opening the file and moving to its end are two steps. Text appended between them would be
  // skipped, so the command gets a moment to finish the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Half a line without its line break, which the command must hold back. The pause of 1.1 seconds
  // gives it time to see the half on its own. The second write completes the line and starts
  // another, "next", that stays unfinished.
  std::ofstream(logs + "/github.log", std::ios::app) << "hello " << std::flush;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::ofstream(logs + "/github.log", std::ios::app) << "world\nnext" << std::flush;
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Output may arrive in pieces, so they are gathered until the whole line is there. Polling in
  // steps of 100 ms keeps the 5 second limit in force even if nothing is ever printed; an end of
  // file or a read error ends the loop early.
  while (got.find("world\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pfd{(*p)->StdoutFd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read((*p)->StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // After the expected line, waits a little longer and takes whatever else has come, without
  // blocking. Without this step a repeated line or an early "next" would go unnoticed by the
  // comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  pollfd pfd{(*p)->StdoutFd(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) > 0) {
    char buf[256];
    ssize_t n = ::read((*p)->StdoutFd(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello world\n");
  (void)(*p)->Kill();
  (void)(*p)->Wait();
}

TEST(LocalServiceDaemon, StatusWithoutTheGateway) {
  NEEDS_PRIVATE_NETNS();
  TempHome home;
  auto r = RunCli(home.Path(), {"service", "status"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "Service: not installed\nGateway: not running\nRun 'corvd service install' to auto-start at login.\n");
  // The flag is accepted with a single dash too.
  r = RunCli(home.Path(), {"service", "status", "-json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "{\"installed\":false,\"platform\":\"linux\",\"running\":false}\n");
  TempDir bin("bin");
  WriteScript(bin / "systemctl", "exit 0\n");
  WriteText(home.Path() + "/.config/systemd/user/corvd.service", "[Unit]\n");
  CliOptions opts;
  opts.pathPrefix = bin.Path();
  r = RunCli(home.Path(), {"service", "status"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Service: installed (systemd user unit)\nGateway: not running\n");
}

// --- a stand-in daemon with canned replies ---

class StandInDaemon : public ::testing::Test {
 protected:
  void SetUp() override { NEEDS_PRIVATE_NETNS(); }
  // The replies are keyed by method and path, as in "GET /api/health". The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value. The caller has to hold on
  // to the result for as long as the commands need an answer.
  std::unique_ptr<FakeDaemon> Start(const json::object& replies, const std::string& host = "127.0.0.1") {
    auto d = std::make_unique<FakeDaemon>(dir_.Path(), replies, host);
    EXPECT_TRUE(d->Ready());
    return d;
  }
  static json::object Reply(int status, json::value body) { return {{"status", status}, {"body", std::move(body)}}; }
  TempHome home_;
  TempDir dir_{"fake-daemon"};
};

TEST_F(StandInDaemon, DoctorColoursAndFixLinesOverIPv6Loopback) {
  // One check for each kind of line: a pass, whose fix stays out of the text, a warn and a fail
  // with theirs, and an unknown status, which gets a plain "?" and no fix. The extra member must
  // not reach the JSON output.
  json::array checks{
      json::object{{"name", "db"}, {"status", "pass"}, {"message", "ok"}, {"fix", "never shown"}, {"extra", 1}},
      json::object{{"name", "port"}, {"status", "warn"}, {"message", "busy"}, {"fix", "free it"}},
      json::object{{"name", "vault"}, {"status", "fail"}, {"message", "locked"}, {"fix", "unlock"}},
      json::object{{"name", "odd"}, {"status", "skipped"}, {"message", "n/a"}, {"fix", "none"}},
  };
  // Listening on ::1 only: "localhost" must still reach it.
  auto d = Start({{"GET /api/diagnostics", Reply(200, checks)}}, "::1");
  // Colour on a terminal (script(1) gives the command one), never into a pipe or with NO_COLOR.
  auto onTerminal = [&](const std::string& env) {
    base::ProcessOptions o;
    // PATH is emptied only inside the command line: script itself has to be found, while corvd
    // must not find bwrap. Stderr is dropped there because on the terminal the support line would
    // mix with the output. The last argument is script's transcript file.
    o.argv = {"script", "-qec", env + " PATH=/nonexistent " + CorvdPath() + " doctor 2>/dev/null", "/dev/null"};
    o.env = {{"HOME", home_.Path()}, {"PATH", getenv("PATH")}};
    o.stdinMode = base::Stdio::Pipe;
    o.stdoutMode = base::Stdio::Pipe;
    o.stderrMode = base::Stdio::Pipe;
    auto p = base::Process::Start(o);
    // On a failed start the error text is returned as if it were output, so the comparison fails
    // and shows the reason.
    if (!p) return p.error().Message();
    auto out = (*p)->Communicate("");
    (void)(*p)->Wait();
    std::string text = out ? out->out : std::string();
    // A terminal turns each "\n" into "\r\n"; the carriage returns are not the command's own.
    std::erase(text, '\r');
    return text;
  };
  // One text for both forms: painted() puts the ANSI codes for green, yellow, red and reset in
  // place of the marks, or takes the marks out for uncoloured output.
  const std::string lines =
      "  {g}✓{0} db — ok\n"
      "  {y}⚠{0} port — busy\n    Fix: free it\n"
      "  {r}✗{0} vault — locked\n    Fix: unlock\n"
      "  ? odd — n/a\n"
      // exec's own check, here without bwrap on the search path.
      "  {y}⚠{0} exec_sandbox — corvd exec cannot start its sandbox: bwrap not found on PATH\n"
      "    Fix: install the bubblewrap package\n";
  CliOptions noBwrap;
  noBwrap.pathPrefix = "/nonexistent";
  noBwrap.replacePath = true;
  auto painted = [&](bool colour) {
    // Each mark is three characters long, which is the 3 given to replace. The inner loop ends
    // because no replacement contains a mark.
    std::string out = lines;
    for (auto [mark, code] :
         {std::pair{"{g}", "\x1b[32m"}, {"{y}", "\x1b[33m"}, {"{r}", "\x1b[31m"}, {"{0}", "\x1b[0m"}})
      for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, 3, colour ? code : "");
    return out;
  };
  EXPECT_EQ(onTerminal("env"), painted(true));
  EXPECT_EQ(onTerminal("env NO_COLOR=1"), painted(false));
  auto r = RunCli(home_.Path(), {"doctor"}, noBwrap);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, painted(false));
  EXPECT_EQ(r.err, "Having trouble? " + kSupport + "\n");
  r = RunCli(home_.Path(), {"doctor", "--json"}, noBwrap);
  EXPECT_EQ(r.status, 1);
  // Parsing and serializing again removes the indentation, so only members, values and their order
  // count. Unlike the text form, the JSON keeps the fix of a passing check.
  EXPECT_EQ(json::serialize(json::parse(r.out)),
            R"([{"name":"db","status":"pass","message":"ok","fix":"never shown"},)"
            R"({"name":"port","status":"warn","message":"busy","fix":"free it"},)"
            R"({"name":"vault","status":"fail","message":"locked","fix":"unlock"},)"
            R"({"name":"odd","status":"skipped","message":"n/a","fix":"none"},)"
            R"({"name":"exec_sandbox","status":"warn","message":"corvd exec cannot start its sandbox: bwrap not found )"
            R"(on PATH","fix":"install the bubblewrap package"}])");
}

TEST_F(StandInDaemon, DoctorAllPassingAndStatusAnswers) {
  json::array checks{json::object{{"name", "db"}, {"status", "pass"}, {"message", "<ok> & fine"}, {"fix", "x"}}};
  auto d = Start({{"GET /api/diagnostics", Reply(200, checks)}, {"GET /api/health", Reply(503, "not json")}});
  // exec's sandbox works on the machines the tests run on (scripts/setup installs what it needs).
  auto r = RunCli(home_.Path(), {"doctor"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  ✓ db — <ok> & fine\n  ✓ exec_sandbox — corvd exec can start its sandbox\n");
  EXPECT_EQ(r.err, "");
  r = RunCli(home_.Path(), {"doctor", "-json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[\n  {\n    \"name\": \"db\",\n    \"status\": \"pass\",\n    \"message\": \"\\u003cok\\u003e \\u0026 "
            "fine\",\n    \"fix\": \"x\"\n  },\n  {\n    \"name\": \"exec_sandbox\",\n    \"status\": \"pass\",\n    "
            "\"message\": \"corvd exec can start its sandbox\"\n  }\n]\n");
  r = RunCli(home_.Path(), {"status"});
  // An answer that makes no sense still proves that something is listening, so the JSON says
  // running is true, yet the exit status is 1 as for a stopped daemon.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Corvendal is running but returned unexpected response.\n");
  EXPECT_EQ(r.err, "");
  r = RunCli(home_.Path(), {"status", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(json::serialize(json::parse(r.out)),
            R"({"running":true,"version":"","url":"http://localhost:8765/",)"
            R"("error":"Corvendal is running but returned unexpected response."})");
}

TEST_F(StandInDaemon, RulesetListOfAnErrorObjectAndOfNone) {
  {
    auto d = Start({{"GET /api/rulesets", Reply(500, json::object{{"error", "boom"}})}});
    auto r = RunCli(home_.Path(), {"ruleset", "list"});
    EXPECT_EQ(r.status, 1);
    // The complaint is about the shape of the body, an object where a list is due; neither the
    // status 500 nor "boom" appears.
    EXPECT_EQ(r.err, "ruleset list: decode response: json: cannot unmarshal object into a list of rulesets\n");
  }
  auto d = Start({{"GET /api/rulesets", Reply(200, json::array())}});
  auto r = RunCli(home_.Path(), {"ruleset", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No profiles found.\n");
}

TEST_F(StandInDaemon, ProjectInitFailures) {
  auto d =
      Start({{"GET /api/rulesets", Reply(200, json::array{json::object{{"id", "rs-1"}, {"name", "team"}}})},
             {"GET /api/projects",
              Reply(200, json::array{json::object{
                             {"path", "/"},
                             {"rulesets", json::array{json::object{{"ruleset_id", "x"}, {"is_default", false}}}}}})},
             {"POST /api/project-pointers/write", Reply(500, "disk full")}});
  TempDir proj("proj");
  CliOptions in;
  in.cwd = proj.Path();
  // Also covers the --ruleset=name spelling. The name is found in the list, so the command reaches
  // the pointer write and passes on its failure.
  auto r = RunCli(home_.Path(), {"project", "init", "--ruleset=team"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "project init: HTTP 500: disk full\n");
  // The winning project has no default ruleset.
  r = RunCli(home_.Path(), {"project", "init", "--from-current"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "No project registered for this directory.\nRun `corvd project init` without --from-current to create "
            "one.\n");
  // The marker folder of `ruleset apply` stays, and nothing is asked of the daemon.
  fs::create_directories(proj / ".corvd");
  // Counted before and after, so any request made by the refused init would show.
  const auto before = d->Requests().size();
  r = RunCli(home_.Path(), {"project", "init", "--ruleset", "team"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "project init: " + fs::canonical(proj.Path()).string() +
                       "/.corvd is a ruleset marker folder (corvd ruleset apply); it is left in place\n");
  EXPECT_EQ(d->Requests().size(), before);
  EXPECT_TRUE(fs::is_directory(proj / ".corvd"));
}

TEST_F(StandInDaemon, ProjectInitFromCurrentTakesTheLongestPrefix) {
  TempDir root("projroot");
  const std::string base = fs::canonical(root.Path()).string();
  fs::create_directories(base + "/a/bc/deep");
  // The ruleset that is not the default comes first, so taking simply the first one would give
  // "other" and fail the check on the request body.
  auto project = [](const std::string& path, const std::string& rs) {
    return json::object{{"path", path},
                        {"rulesets", json::array{json::object{{"ruleset_id", "other"}, {"is_default", false}},
                                                 json::object{{"ruleset_id", rs}, {"is_default", true}}}}};
  };
  // For /a/bc/deep the path /a/b is a prefix of the text but not a parent folder, so it must not
  // match. Both /a and /a/bc/ do, and the longer wins in spite of its trailing slash: rs-bc.
  auto d =
      Start({{"GET /api/projects", Reply(200, json::array{project(base + "/a/b", "rs-b"), project(base + "/a", "rs-a"),
                                                          project(base + "/a/bc/", "rs-bc"), project("", "rs-empty")})},
             {"POST /api/project-pointers/write", Reply(201, json::object{{"ok", true}})}});
  CliOptions in;
  in.cwd = base + "/a/bc/deep";
  // --from-current takes precedence over --ruleset, whose name exists nowhere in the replies.
  auto r = RunCli(home_.Path(), {"project", "init", "--from-current", "--ruleset", "ignored"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = d->Requests();
  // The first request reads the projects, the second writes the pointer. The directory sent is the
  // one the command runs in, not the root of the project that matched.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1].at("body").as_string()),
            json::parse(R"({"directory":")" + base + R"(/a/bc/deep","ruleset_id":"rs-bc"})"));

  // From here only the project with the empty path could match, as the others all lie deeper. The
  // failure shows that an empty path matches nothing.
  in.cwd = base;
  r = RunCli(home_.Path(), {"project", "init", "--from-current"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "No project registered for this directory.\nRun `corvd project init` without --from-current to create "
            "one.\n");
}

TEST_F(StandInDaemon, ProjectLoadReplies) {
  TempDir proj("proj");
  WriteText(proj / ".corvd", "x");
  const std::string dir = fs::canonical(proj.Path()).string();
  const std::string load = "POST /api/project-pointers/load";
  // `status` and `body` are what the daemon answers, `err` and `exit` what the command should make
  // of it.
  struct Case {
    int status;
    json::value body;
    std::string err;
    int exit;
  };
  // Success is read from a nested "binding", from the same members at the top level, or with
  // neither as a general sentence. On a 400 an "error" member replaces the HTTP wording. A 404 is
  // worded by what the body holds: a ruleset name, an error, or plain text.
  const std::vector<Case> cases = {
      {201, json::object{{"binding", json::object{{"path", "/p"}, {"ruleset_name", "Team"}}}},
       "Project loaded: Team active for /p\n", 0},
      {200, json::object{{"path", "/q"}, {"ruleset_name", "Solo"}}, "Project loaded: Solo active for /q\n", 0},
      {200, json::object{{"ok", true}}, "Project binding loaded successfully.\n", 0},
      {400, json::object{{"error", "bad pointer"}}, "project load: bad pointer\n", 1},
      {400, "plain", "project load: HTTP 400: plain\n", 1},
      {404, json::object{{"ruleset_name", "Gone"}}, "Ruleset 'Gone' not found. Check `corvd ruleset list`.\n", 1},
      {404, json::object{{"error", "ruleset not found: rs-1"}}, "project load: ruleset not found: rs-1\n", 1},
      {404, "nothing", "project load: not found: nothing\n", 1},
      {409, "clash", "project load: HTTP 409: clash\n", 1},
  };
  for (const auto& c : cases) {
    auto d = Start({{load, Reply(c.status, c.body)}});
    // The slash at the end is given on purpose: the daemon has to receive the resolved folder
    // without it.
    auto r = RunCli(home_.Path(), {"project", "load", proj.Path() + "/"});
    EXPECT_EQ(r.status, c.exit) << c.status;
    EXPECT_EQ(r.err, c.err) << c.status;
    auto reqs = d->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::parse(reqs[0].at("body").as_string()), json::parse(R"({"path":")" + dir + R"("})"));
    d.reset();
    fs::remove(dir_ / "fake-daemon-requests.log");
  }
}

}  // namespace
}  // namespace corvd::testing
