// The maintenance commands that need no daemon on the fixed port: the commands finding a daemon
// on another port through its port file, feedback (a logging xdg-open),
// the login-service sub-commands over a fake systemctl, and `shim auth` against the HTTPS team
// fake trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "cli_run.hpp"
#include "fixtures/clients/client_home.hpp"
#include "support/temp_dir.hpp"
#include "team_fake.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::testing {
namespace {

// Runs corvd as a child process through RunCli and compares exit status, standard output and
// standard error, mostly with full literal texts, so a reworded message fails here. Every test
// works under its own temporary HOME. The world outside is faked: scripts placed first on PATH log
// their arguments, and a team service answers over HTTPS with a certificate made for the test. The
// fixtures build these fakes in SetUp; the tests then run commands in sequence, later ones relying
// on what earlier ones left, and check the traces: unit file, systemctl log, team.json and client
// configs.
const std::string kSupport = CORVD_SUPPORT_CONTACT;

// --- a daemon on a port of the system's choosing ---

// Every command that talks to the daemon finds one started with --port 0 through the port file
// it wrote.
TEST(PortFile, CommandsFindADaemonOnAnyPort) {
  TempHome home;
  Daemon d(home.Path());
  // The port exists only once the daemon listens, so this wait has to come before any command;
  // without a port the test stops and shows the daemon's standard error.
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  const std::string p = std::to_string(port);
  const std::string url = "http://localhost:" + p + "/";

  // The built-in servers are set up in the background after the listener opens, and status
  // names those still starting: the check reads a daemon that has finished its start.
  auto r = RunCli(home.Path(), {"status"});
  // Polls at most 600 times with 100 ms between runs, about a minute plus the runs themselves. If
  // servers are still starting after that, the leftover "Starting:" line makes the exact
  // comparison of the output below fail.
  for (int i = 0; i < 600 && r.out.find("\nStarting: ") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = RunCli(home.Path(), {"status"});
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Corvendal " CORVD_VERSION " running on " + url + "\n");  // on standard output
  EXPECT_EQ(r.err, "");
  r = RunCli(home.Path(), {"status", "--json"});
  EXPECT_EQ(json::parse(r.out).at("url"), url.c_str()) << r.out;
  EXPECT_EQ(json::parse(r.out).at("running"), true) << r.out;

  r = RunCli(home.Path(), {"doctor", "--json"});
  auto checks = json::parse(r.out).as_array();
  // A fatal check, because at(0) below would throw on an empty list. The daemon check is read by
  // position: it has to be the first one doctor reports.
  ASSERT_FALSE(checks.empty()) << r.out;
  EXPECT_EQ(checks.at(0).at("name"), "gateway_running");
  EXPECT_EQ(checks.at(0).at("status"), "pass") << r.out;

  r = RunCli(home.Path(), {"ruleset", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("NAME")) << r.out;  // the table goes to standard output

  r = RunCli(home.Path(), {"service", "status"});
  EXPECT_NE(r.out.find("Gateway: running on :" + p + "\n"), std::string::npos) << r.out;

  // logs takes a name or an id; neither lists both, as the daemon knows them.
  r = RunCli(home.Path(), {"logs", "no-such-server"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("corvd logs: no server with the name or id \"no-such-server\"\nServers (name, "
                        "id):\n"))
      << r.err;
  EXPECT_NE(r.err.find("  corvendal\n"), std::string::npos) << r.err;

  // A second daemon says one line and leaves.
  Daemon second(home.Path());
  // Starting twice on one HOME counts as success, hence status 0. The first daemon must still be
  // alive at this point, so its SIGTERM comes only afterwards.
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(second.Stderr(), "corvd: already running on port " + p + "\n");
  d.Signal(SIGTERM);
  // SIGTERM has to lead to an ordinary exit with status 0, not to death by the signal.
  EXPECT_EQ(d.WaitExit(), 0);
}

// --- feedback ---

TEST(FeedbackCmd, OpensTheMailLinkOrNamesTheAddress) {
  TempHome home;
  TempDir bin("bin");
  WriteArgvLogger(bin / "xdg-open", bin / "open.log");
  CliOptions opts;
  opts.pathPrefix = bin.Path();
  auto r = RunCli(home.Path(), {"feedback"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The opener runs on its own; wait until its log is complete.
  for (int i = 0; i < 50 && !base::HasSuffix(Slurp(bin / "open.log"), "--\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One argument is expected, then the end mark. The link is form-encoded: a space becomes "+",
  // the brackets %28 and %29, the comma %2C, the colon %3A and a line break in the body %0A.
  EXPECT_EQ(Slurp(bin / "open.log"), "mailto:" + kSupport +
                                         "?subject=Corvendal+Feedback+%28v" CORVD_VERSION
                                         "%2C+linux%29&body=Version%3A+" CORVD_VERSION
                                         "%0APlatform%3A+linux%0A%0A\n--\n");

  TempDir empty("nobin");
  opts.pathPrefix = empty.Path();
  // The empty folder becomes the whole PATH instead of its first entry; otherwise an xdg-open
  // installed on the machine would be found and started. Failing to open a mail client is still
  // status 0, with the address on standard output.
  opts.replacePath = true;
  r = RunCli(home.Path(), {"feedback"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Could not open mail client. Email us: " + kSupport + "\n");
}

// --- service, without the gateway status ---

class ServiceCmd : public ::testing::Test {
 protected:
  // Commands run with opts_ find this logging systemctl before a real one, so they never reach the
  // services of the user running the tests.
  void SetUp() override {
    WriteArgvLogger(bin_ / "systemctl", bin_ / "systemctl.log");
    opts_.pathPrefix = bin_.Path();
  }
  std::string Unit() const { return home_.Path() + "/.config/systemd/user/corvd.service"; }
  TempHome home_;
  TempDir bin_{"bin"};
  CliOptions opts_;
};

// Walks one unit through its whole life. The steps depend on each other, and the log is compared
// once at the end, so adding, dropping or moving a command here changes the expected log too.
TEST_F(ServiceCmd, InstallStartStopRestartUninstallDriveTheUserUnit) {
  auto r = RunCli(home_.Path(), {"service", "install"}, opts_);
  ASSERT_EQ(r.status, 0) << r.err;
  // The warning is extra text on a successful install. It appears because the bin folder holds
  // only systemctl so far; the script named corvd is added later for the opposite case.
  EXPECT_EQ(r.err,
            "corvd: auto-start service installed successfully\n"
            "warning: corvd is not on your PATH — 'corvd doctor' and 'corvd logs' won't work from the terminal.\n"
            "         Add ~/.local/bin to your PATH, or run commands via the full path.\n");
  // The unit must name the program by its resolved absolute path. The test resolves its own path
  // the same way, or a symbolic link in the build folder would make the two texts differ.
  EXPECT_NE(Slurp(Unit()).find("ExecStart=" + fs::canonical(CorvdPath()).string() + " serve --no-browser\n"),
            std::string::npos)
      << Slurp(Unit());

  // With corvd on PATH the warning goes; the daemon flag does the same as the sub-command.
  WriteScript(bin_ / "corvd", "exit 0\n");
  // This installs over the unit that is already there, which must succeed as well; it is why
  // daemon-reload and enable stand twice in the log.
  r = RunCli(home_.Path(), {"--install-service"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "corvd: auto-start service installed successfully\n");

  for (auto [sub, line] : std::vector<std::pair<std::string, std::string>>{{"start", "corvd: service started\n"},
                                                                           {"stop", "corvd: service stopped\n"},
                                                                           {"restart", "corvd: service restarted\n"}}) {
    r = RunCli(home_.Path(), {"service", sub}, opts_);
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_EQ(r.err, line);
  }
  r = RunCli(home_.Path(), {"--uninstall-service"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "corvd: auto-start service removed successfully\n");
  EXPECT_FALSE(fs::exists(Unit()));
  // Nine calls in order: two for each install, one each for start, stop and restart, two for the
  // removal. On install the reload precedes enable, so that systemd knows the new unit; on removal
  // disable precedes the reload. Each call carries --user and so stays off the system-wide units.
  EXPECT_EQ(Slurp(bin_ / "systemctl.log"),
            "--user\ndaemon-reload\n--\n--user\nenable\ncorvd.service\n--\n"
            "--user\ndaemon-reload\n--\n--user\nenable\ncorvd.service\n--\n"
            "--user\nstart\ncorvd.service\n--\n--user\nstop\ncorvd.service\n--\n--user\nrestart\ncorvd.service\n--\n"
            "--user\ndisable\ncorvd.service\n--\n--user\ndaemon-reload\n--\n");
}

TEST_F(ServiceCmd, FailingSystemctlIsAnErrorWithItsMessage) {
  // Overwrites the logging script from SetUp. What systemctl prints on standard error must reach
  // the user, behind the failed step and the exit status.
  WriteScript(bin_ / "systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  auto r = RunCli(home_.Path(), {"service", "start"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "corvd: start service: autostart: systemctl start: exit status 1: Failed to connect to bus: No medium "
            "found\n");
  r = RunCli(home_.Path(), {"service", "install"}, opts_);
  EXPECT_EQ(r.status, 1);
  // Install needs two systemctl calls, and the error names the first of them, daemon-reload.
  EXPECT_EQ(r.err,
            "corvd: install service: autostart: systemctl daemon-reload: exit status 1: Failed to connect to bus: No "
            "medium found\n");
}

TEST_F(ServiceCmd, WithoutSystemctlNothingIsSupported) {
  TempDir empty("nobin");
  CliOptions none;
  none.pathPrefix = empty.Path();
  // Without replacing PATH, a systemctl of the machine would be found behind the empty folder and
  // really be called.
  none.replacePath = true;
  for (const char* sub : {"start", "stop", "restart"}) {
    auto r = RunCli(home_.Path(), {"service", sub}, none);
    // The two groups differ on purpose of this check: start, stop and restart only warn and end
    // with 0, while install and uninstall below are errors with status 1.
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_EQ(r.err, "corvd: warning: service management not supported on this platform\n");
  }
  auto r = RunCli(home_.Path(), {"service", "install"}, none);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvd: install service: autostart: not supported on this platform\n");
  r = RunCli(home_.Path(), {"--uninstall-service"}, none);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvd: uninstall service: autostart: not supported on this platform\n");
}

TEST_F(ServiceCmd, LogsKeepsTheLastLines) {
  auto r = RunCli(home_.Path(), {"service", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvd: no gateway log at ~/.corvd/corvd.log — service may not be installed\n");
  std::string log;
  for (int i = 1; i <= 60; ++i) log += "line " + std::to_string(i) + "\n";
  WriteText(home_.DataDir() + "/corvd.log", log);
  r = RunCli(home_.Path(), {"service", "logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, log.substr(log.find("line 11\n")));
  r = RunCli(home_.Path(), {"service", "logs", "--n", "2"});
  EXPECT_EQ(r.out, "line 59\nline 60\n");
  // Zero is a valid count that prints nothing; it does not fall back to the default of 50. The
  // short form with one dash and "=" is accepted too.
  r = RunCli(home_.Path(), {"service", "logs", "-n=0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // 70 << 10 is 71,680 bytes in one line, more than the 65,536 a Go bufio.Scanner takes by
  // default, and it is that scanner's error text which is expected. One overlong line fails the
  // command, even with a short line before it.
  WriteText(home_.DataDir() + "/corvd.log", "short\n" + std::string(70 << 10, 'x') + "\n");
  r = RunCli(home_.Path(), {"service", "logs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvd: read log: bufio.Scanner: token too long\n");
}

// --- shim auth ---

class ShimAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=team.test -addext subjectAltName=IP:127.0.0.1 -keyout " +
        certs_ / "key.pem" + " -out " + certs_ / "cert.pem" + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    team_ = std::make_unique<FakeTeamService>(certs_ / "cert.pem", certs_ / "key.pem");
    ASSERT_GT(team_->TLSPort(), 0);
    trusted_.env = {{"SSL_CERT_FILE", certs_ / "cert.pem"}};
    // Three clients with files; the others have none.
    for (const char* client : {"cursor", "gemini-cli", "windsurf"})
      WriteText(home_.Path() + "/" + ClientHomePaths().at(client), "{}\n");
  }
  std::string TeamJSON() const { return home_.DataDir() + "/team.json"; }
  // Parses the config anew on each call, so it shows the state after the latest run. A file still
  // holding "{}" has no mcpServers and makes at() throw; call this only after servers were added.
  json::object Servers(const char* client) const {
    auto v = json::parse(Slurp(home_.Path() + "/" + ClientHomePaths().at(client)));
    return v.at("mcpServers").as_object();
  }

  TempHome home_;
  TempDir certs_{"certs"};
  // Created in SetUp and not as a plain member, since the certificate files must exist first.
  std::unique_ptr<FakeTeamService> team_;
  // Passing these options is what makes a run accept the fake's certificate; a run without them
  // fails the TLS check.
  CliOptions trusted_;
};

TEST_F(ShimAuth, SetTokenVerifiesAndProvisionsEveryDetectedClient) {
  // The three servers cover the three cases: a stdio server with a command, an http server without
  // a name, and a transport the command does not know.
  team_->SetReplies(json::object{
      {"GET /api/me",
       json::object{{"status", 200}, {"body", json::object{{"email", "ana@acme.test"}, {"role", "member"}}}}},
      {"GET /api/servers",
       json::object{{"status", 200},
                    {"body", json::array{json::object{{"id", "s1"},
                                                      {"name", "alpha"},
                                                      {"transport", "stdio"},
                                                      {"command", "npx"},
                                                      {"args", json::array{"-y", "alpha-mcp"}}},
                                         json::object{{"id", "s2"}, {"name", ""}, {"transport", "http"}},
                                         json::object{{"id", "s3"}, {"name", "legacy"}, {"transport", "sse"}}}}}}});
  const std::string url = team_->TLSURL();
  auto r = RunCli(home_.Path(), {"shim", "auth", "set-token", "--url", url, "--token", "tok-123"}, trusted_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines are grouped by server, then by client. The nameless server gets "team-server-" plus its
  // id. The unknown transport is warned about once, not per client, and is left out of the total:
  // 2 servers times 3 clients give 6.
  EXPECT_EQ(r.err,
            "Authenticated as ana@acme.test (member) at " + url +
                "\n"
                "Added server 'alpha' to cursor config\nAdded server 'alpha' to gemini-cli config\n"
                "Added server 'alpha' to windsurf config\n"
                "Added server 'team-server-s2' to cursor config\nAdded server 'team-server-s2' to gemini-cli config\n"
                "Added server 'team-server-s2' to windsurf config\n"
                "Warning: skipping server \"legacy\" with unknown transport \"sse\"\n"
                "Team gateway configured. 6 server(s) added to your AI clients.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(TeamJSON()), "{\n  \"gateway_url\": \"" + url + "\",\n  \"token\": \"tok-123\"\n}");
  // The token lies in this file as plain text, so only the owner may read the file or enter its
  // folder.
  EXPECT_EQ(FileMode(TeamJSON()), 0600u);
  EXPECT_EQ(FileMode(home_.DataDir()), 0700u);
  for (const auto& req : team_->Requests())
    EXPECT_EQ(req.at("headers").at("authorization").as_string(), "Bearer tok-123");
  // The loop above would also pass with no requests at all; the count proves that both calls were
  // made.
  EXPECT_EQ(team_->Requests().size(), 2u);

  auto cursor = Servers("cursor");
  EXPECT_EQ(json::serialize(cursor.at("alpha")), R"({"command":"npx","args":["-y","alpha-mcp"],"env":{}})");
  // An http server is reached through the team gateway, at its address plus /mcp/, the server id
  // and a slash. The exact comparison also shows that the token is not copied into the client's
  // config.
  EXPECT_EQ(json::serialize(cursor.at("team-server-s2")), R"({"type":"http","url":")" + url + R"(/mcp/s2/"})");
  EXPECT_FALSE(cursor.contains("legacy"));
  EXPECT_TRUE(Servers("windsurf").contains("team-server-s2"));

  // get-token shows the address and never the token.
  r = RunCli(home_.Path(), {"shim", "auth", "get-token"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, url + "\n");
  EXPECT_EQ(r.err.find("tok-123"), std::string::npos);

  // The second round finds no file to remove and must still report success, so the command can be
  // repeated.
  for (int i = 0; i < 2; ++i) {
    r = RunCli(home_.Path(), {"shim", "auth", "clear-token"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Team configuration removed.\n");
  }
  EXPECT_FALSE(fs::exists(TeamJSON()));
  r = RunCli(home_.Path(), {"shim", "auth", "get-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "No team configured. Run: corvd shim auth set-token --url <url> --token <token>\n");
}

TEST_F(ShimAuth, RefusedTokenAndServerListStillSaveTheFile) {
  team_->SetReplies(json::object{{"GET /api/me", json::object{{"status", 401}, {"body", "nope"}}},
                                 {"GET /api/servers", json::object{{"status", 500}, {"body", "down"}}}});
  auto r = RunCli(home_.Path(), {"shim", "auth", "set-token", "-url=" + team_->TLSURL(), "-token=t"}, trusted_);
  EXPECT_EQ(r.status, 0);
  // Neither refusal is fatal: the status stays 0 and the configuration is saved.
  EXPECT_EQ(r.err,
            "Token verification failed (HTTP 401) -- saved anyway, will retry on next connection\n"
            "Warning: GET /api/servers returned HTTP 500 -- 0 servers injected\n"
            "Team gateway configured. 0 server(s) added to your AI clients.\n");
  EXPECT_TRUE(fs::exists(TeamJSON()));

  // Now both replies have status 200 but unusable bodies. The token still counts as verified, only
  // without the "as email (role)" part, while a server list that is not a plain array is a
  // warning. The decoder's own wording after the prefix is left open.
  team_->SetReplies(json::object{{"GET /api/me", json::object{{"status", 200}, {"body", "not json"}}},
                                 {"GET /api/servers", json::object{{"status", 200}, {"body", "{\"servers\":[]}"}}}});
  r = RunCli(home_.Path(), {"shim", "auth", "set-token", "--url", team_->TLSURL(), "--token", "t"}, trusted_);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(base::HasPrefix(
      r.err, "Authenticated at " + team_->TLSURL() + "\nWarning: could not decode /api/servers response: "))
      << r.err;
  EXPECT_TRUE(base::HasSuffix(r.err, "\nTeam gateway configured. 0 server(s) added to your AI clients.\n"));
}

TEST_F(ShimAuth, UntrustedCertificateIsAConnectionError) {
  // Runs without trusted_, so the certificate is unknown to the program.
  auto r = RunCli(home_.Path(), {"shim", "auth", "set-token", "--url", team_->TLSURL(), "--token", "t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(base::HasPrefix(r.err,
                              "Token verification failed (connection error) -- saved anyway, will retry on next "
                              "connection\nWarning: could not fetch provisioned servers: "))
      << r.err;
  // The TLS handshake fails before any HTTP request is sent, so the token never leaves the
  // program.
  EXPECT_TRUE(team_->Requests().empty());
  EXPECT_EQ(Slurp(home_.Path() + "/" + ClientHomePaths().at("cursor")), "{}\n");
}

}  // namespace
}  // namespace corvd::testing
