// The daemon end to end: start-up, files, routes, checks, shutdown.
#include "daemon.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "cli_run.hpp"
#include "http/server.hpp"
#include "server/api/groups.hpp"
#include "server/routes.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

namespace fs = std::filesystem;
using namespace corvd::testing;
using corvd::http::Headers;

namespace {

// A failed stat leaves the zeroed struct as it is, so a missing path reads as mode 0 and fails the
// comparisons with 0600 and 0700 below.
unsigned Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also carries the file type, which differs between a plain file, a folder and a socket.
  // The mask leaves the nine permission bits.
  return st.st_mode & 0777;
}

// A file that cannot be read gives an empty string, the same as an empty file. Polling loops can
// therefore call this before the file exists, but a test that cares about existence has to check
// that separately.
std::string Slurp(const std::string& p) {
  return corvd::base::ReadFile(p).value_or("");
}

// A request sent byte for byte (the HTTP client would clean ".." out of the path).
std::string RawRequest(int port, const std::string& request) {
  // Callers write \\r\\n so that the shell's printf, not C++, makes the line ends. Bash opens the
  // connection as descriptor 3, the first cat sends the request, and the second reads until the
  // server closes. That is why callers speak HTTP/1.0; the timeout ends a connection that stays
  // open.
  return ShellOutput("printf '" + request + "' | timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                     std::to_string(port) + "; cat >&3; cat <&3'");
}

// One daemon shared by the read-only checks of this file.
class DaemonTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite and builds a new fixture object
  // for each test, so what the tests share has to be static. The home comes first because the
  // daemon is started in it.
  static void SetUpTestSuite() {
    home_ = new TempHome();
    daemon_ = new Daemon(home_->Path());
    port_ = daemon_->WaitListening();
    // The local socket is announced on a line of its own. Waiting for it keeps the socket tests
    // from running ahead of that announcement.
    daemon_->WaitFor("corvd: unix socket: ");
  }
  // The daemon is asked to stop and waited for before the home is deleted, because its store, log
  // and socket live in there.
  static void TearDownTestSuite() {
    daemon_->Signal(SIGTERM);
    daemon_->WaitExit();
    delete daemon_;
    delete home_;
  }
  static TempHome* home_;
  static Daemon* daemon_;
  static int port_;
};
TempHome* DaemonTest::home_ = nullptr;
Daemon* DaemonTest::daemon_ = nullptr;
int DaemonTest::port_ = 0;

}  // namespace

TEST_F(DaemonTest, PublishesPortFileSocketAndListeningLine) {
  // The suite set-up does not check the port itself, so a daemon that failed to start shows up
  // here, with its own error output.
  ASSERT_GT(port_, 0) << daemon_->Stderr();
  std::string portFile = home_->DataDir() + "/corvd.port";
  // The comparison is exact: the file holds the decimal digits with no newline after them.
  EXPECT_EQ(Slurp(portFile), std::to_string(port_));
  EXPECT_EQ(Mode(portFile), 0600u);
  EXPECT_EQ(Mode(home_->DataDir()), 0700u);
  EXPECT_EQ(Mode(home_->DataDir() + "/gateway.sock") & 0777, 0600u);
  EXPECT_EQ(Mode(home_->DataDir() + "/corvd.log"), 0600u);
  std::string line = "corvd 1.0.0 listening on http://localhost:" + std::to_string(port_) + "/\n";
  EXPECT_NE(daemon_->Stderr().find(line), std::string::npos);
  // The listening line has to reach both standard error and the log file, in the same words.
  EXPECT_NE(Slurp(home_->DataDir() + "/corvd.log").find(line), std::string::npos);
}

TEST_F(DaemonTest, HealthStatusAndMethods) {
  auto r = Call(port_, "GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  // The store's member says how far its pages have been read back since the start.
  EXPECT_EQ(r.body.rfind("{\"status\":\"ok\",\"version\":\"1.0.0\",\"store\":\"", 0), 0u) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // A known path with the wrong method gives 405, while an unknown path gives 404. The route table
  // test below relies on this difference.
  EXPECT_EQ(Call(port_, "POST", "/api/health").status, 405);
  EXPECT_EQ(Call(port_, "GET", "/api/no-such-route").status, 404);
  EXPECT_EQ(Call(port_, "GET", "/api/servers/").status, 404);  // no trailing-slash redirect

  EXPECT_EQ(Call(port_, "GET", "/api/status").body, "{\"status\":\"ok\",\"version\":\"1.0.0\"}\n");
  // The setting is written straight into the live store by another process, and the timeout lets
  // sqlite3 wait up to five seconds for a lock. The row stays in the shared home for the tests
  // that run after this one.
  ShellOutput(
      "sqlite3 -cmd \".timeout 5000\" " + home_->DataDir() +
      "/corvd.db \"INSERT OR REPLACE INTO settings(key,value) VALUES('sandbox.active_primitive','sandbox-exec')\"");
  // The same running daemon has to show the new member, so the value cannot be one that it read
  // once at the start.
  EXPECT_EQ(Call(port_, "GET", "/api/status").body,
            "{\"status\":\"ok\",\"version\":\"1.0.0\",\"sandbox_primitive\":\"sandbox-exec\"}\n");

  r = Call(port_, "GET", "/api/service/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"platform\":\"linux\",\"running\":true}"), std::string::npos) << r.body;
}

TEST_F(DaemonTest, EveryRouteOfTheTableIsMounted) {
  for (const auto& route : corvd::server::APIRoutes()) {
    std::string path(route.path);
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"/*", "/x/y"}}) {
      if (path.ends_with(from)) path = path.substr(0, path.size() - from.size()) + to;
    }
    // Fill every {param} with a plain value.
    std::string filled;
    // Copies the path and puts p1 in place of a parameter, so /a/{id}/b becomes /a/p1/b. The index
    // jumps to the closing brace and the loop's own step moves past it. An opening brace needs its
    // closing one: without it find gives npos, the step wraps to 0 and the scan starts over.
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '{') {
        filled += "p1";
        i = path.find('}', i);
      } else {
        filled += path[i];
      }
    }
    // A plain GET is not a fair call of this route, since it expects the connection to be
    // upgraded.
    if (route.method == "GET" && (filled == "/api/ws/activity")) continue;  // an upgrade route
    auto r = Call(port_, std::string(route.method), filled, {}, "{}");
    // A built handler may answer 404 for an id it does not know; only the router's own 404 means
    // the route is not mounted.
    EXPECT_FALSE(r.status == 404 && r.body.starts_with("404 page not found")) << route.method << " " << filled;
    // A 405 would mean that the path is mounted but not under the method the table gives it.
    EXPECT_NE(r.status, 405) << route.method << " " << filled;
  }
  // Pins the size of the table. Whoever adds or removes a route has to change this number too, so
  // a route cannot drop out unnoticed and simply escape the loop above.
  EXPECT_EQ(corvd::server::APIRoutes().size(), 215u);
  // The root of a nested group has to be reachable both with and without its closing slash, unlike
  // /api/servers/, which the health test expects to be a 404.
  for (auto root : corvd::server::NestedGroupRoots()) {
    std::string method = root == std::string_view("/api/override") ? "GET" : "GET";
    EXPECT_NE(Call(port_, method, std::string(root)).status, 404) << root;
    EXPECT_NE(Call(port_, method, std::string(root) + "/").status, 404) << root;
  }
  // A route of the table whose handler is not built yet answers 501 (while any is left).
  std::set<std::string> built;
  // Method and path together make the key, because one path can be served under several methods.
  for (const auto& row : corvd::server::AllRows()) built.insert(std::string(row.method) + " " + std::string(row.path));
  for (const auto& route : corvd::server::APIRoutes()) {
    // Routes with another mount rule are left out, since this check needs one that is sure to be
    // mounted.
    if (route.mount != corvd::server::RouteMount::Always) continue;
    if (built.contains(std::string(route.method) + " " + std::string(route.path))) continue;
    std::string path(route.path);
    // A replacement removes one opening brace, so the search can start again from the front and
    // still come to an end. The length counts both braces: {id} opening at 5 and closing at 8
    // gives 8 - 5 + 1 = 4 characters.
    for (auto open = path.find('{'); open != std::string::npos; open = path.find('{'))
      path.replace(open, path.find('}', open) - open + 1, "p1");
    auto r = Call(port_, std::string(route.method), path);
    EXPECT_EQ(r.status, 501) << route.method << " " << path;
    EXPECT_EQ(r.body, "{\"error\":\"not implemented\"}\n");
    // One unbuilt route is enough to show the answer. Once the table is fully built, the loop runs
    // out without checking anything.
    break;
  }
}

TEST_F(DaemonTest, HostCheckTable) {
  struct Case {
    std::string host;
    int status;
  };
  // The host name has to match exactly: capitals are refused, and so is a longer name that merely
  // begins with localhost. The port is not compared with the daemon's own, as both 8765 and 9
  // pass.
  std::vector<Case> cases = {
      {"localhost:8765", 200}, {"127.0.0.1", 200},          {"[::1]", 200},        {"[::1]:9", 200},
      {"LOCALHOST", 403},      {"localhost.evil.com", 403}, {"evil.example", 403},
  };
  for (const auto& c : cases) {
    auto r = Call(port_, "GET", "/api/health", Headers{{"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"forbidden: non-localhost Host header\"}\n");
    }
  }
  // No Host header at all passes.
  std::string raw = RawRequest(port_, "GET /api/health HTTP/1.0\\r\\n\\r\\n");
  EXPECT_NE(raw.find("200 OK"), std::string::npos) << raw;
  // Any Host passes over the local socket.
  auto r = Call(port_, "GET", "/api/health", Headers{{"Host", "evil.example"}}, {}, home_->DataDir() + "/gateway.sock");
  EXPECT_EQ(r.status, 200);
}

TEST_F(DaemonTest, CrossSiteRequestsRefusedOnApi) {
  // An origin is scheme, host and port together, so the daemon's own origin has to name the port
  // it really got.
  std::string own = "http://localhost:" + std::to_string(port_);
  EXPECT_EQ(Call(port_, "GET", "/api/health", Headers{{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(Call(port_, "GET", "/api/health", Headers{{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // Browsers leave the port out when they decide what is same-site. A page served from another
  // port of localhost would count as same-site, and it is refused like a foreign one.
  EXPECT_EQ(Call(port_, "GET", "/api/health", Headers{{"Sec-Fetch-Site", "same-site"}}).status, 403);
  EXPECT_EQ(Call(port_, "GET", "/api/health", Headers{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
  // Browsers send none when the user opens the address directly, with no page behind the request.
  EXPECT_EQ(Call(port_, "GET", "/api/health", Headers{{"Sec-Fetch-Site", "none"}}).status, 200);
  // The dashboard itself is not an API route.
  EXPECT_EQ(Call(port_, "GET", "/ui/", Headers{{"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(DaemonTest, AnotherLocalUserIsRefused) {
  // Switching to another user with runuser takes root, so an ordinary run skips this test instead
  // of failing it.
  if (::geteuid() != 0 ||
      ShellOutput("command -v runuser >/dev/null && command -v curl >/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "needs root, runuser and curl";
  // curl prints the status after the body. The body ends with a newline, so the expected text has
  // the space and 403 on a second line.
  std::string out = ShellOutput(
      "runuser -u nobody -- curl -s -o - -w ' %{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/api/health");
  EXPECT_EQ(out, "{\"error\":\"forbidden: connection from another user\"}\n 403");
  // Here curl's errors are folded into the output, and the check is that the health answer is
  // absent. The host x in the URL is a filler, because curl connects through the socket file.
  out = ShellOutput("runuser -u nobody -- curl -s -o - -w ' %{http_code}' --unix-socket " + home_->DataDir() +
                    "/gateway.sock http://x/api/health 2>&1");
  // The socket is the owner's alone (mode 0600): the other user cannot even connect.
  EXPECT_EQ(out.find("\"ok\""), std::string::npos) << out;
}

TEST_F(DaemonTest, DashboardRoutes) {
  auto r = Call(port_, "GET", "/");
  // The bare root redirects temporarily (307), while /ui redirects permanently (301) to its form
  // with the slash.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.Get("Location"), "/ui/");
  r = Call(port_, "GET", "/ui");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/ui/");
  auto index = Call(port_, "GET", "/ui/");
  EXPECT_EQ(index.status, 200);
  // The index page names its assets by absolute path. It is also served for deeper client routes,
  // where a relative path would resolve against the wrong folder. The settings page is served
  // under its own address and uses relative ones.
  EXPECT_NE(index.body.find("/ui/_app/"), std::string::npos);
  auto settings = Call(port_, "GET", "/ui/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_NE(settings.body.find("./_app/"), std::string::npos);
  // The form with a slash and the form with .html give the same page as the plain address, without
  // a redirect.
  EXPECT_EQ(Call(port_, "GET", "/ui/settings/").body, settings.body);
  EXPECT_EQ(Call(port_, "GET", "/ui/settings.html").body, settings.body);
  // A folder of assets and a path known to the client-side router both get the index page, so no
  // folder listing appears.
  for (std::string p : {"/ui/_app/", "/ui/any/client/route"}) {
    r = Call(port_, "GET", p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_EQ(r.body, index.body) << p;
  }
  for (std::string p : {"/ui/../../etc/passwd", "/ui/%2e%2e/corvd.db", "/ui/_app/../../corvd.log"}) {
    // These paths go through RawRequest because the usual client would tidy them first. The
    // response has to end with the whole index page, which shows that the store or the log was not
    // what came back.
    std::string raw = RawRequest(port_, "GET " + p + " HTTP/1.0\\r\\nHost: localhost\\r\\n\\r\\n");
    // The request is HTTP/1.0, and a server may answer it with either version in its status line.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK") || raw.starts_with("HTTP/1.0 200 OK")) << p << raw.substr(0, 80);
    EXPECT_TRUE(raw.ends_with(index.body)) << p;
  }
  EXPECT_EQ(Call(port_, "POST", "/ui/any").body, index.body);
  r = Call(port_, "GET", "/ui/index.html");
  EXPECT_EQ(r.status, 301);
  // The relative target resolves against /ui/index.html and so leads to /ui/, the one address for
  // this page.
  EXPECT_EQ(r.headers.Get("Location"), "./");
  r = Call(port_, "GET", "/ui/favicon.png");
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/png");
  EXPECT_FALSE(r.headers.Has("Last-Modified"));
  // Both ends of a byte range count, so 0-3 asks for four bytes: 0x89, P, N and G, the start of a
  // PNG file. In the literal below, the hex escape ends at P because P is not a hex digit.
  r = Call(port_, "GET", "/ui/favicon.png", Headers{{"Range", "bytes=0-3"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "\x89PNG");
  r = Call(port_, "GET", "/ui/_app/version.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"version\""), std::string::npos);
}

TEST_F(DaemonTest, ControlPlaneRowLaunchesThisProgram) {
  std::string row = ShellOutput("sqlite3 -cmd \".timeout 5000\" -separator '|' " + home_->DataDir() +
                                "/corvd.db \"SELECT command, args, transport FROM servers WHERE id='corvendal'\"");
  // The expected command is the path with its symbolic links resolved, and args is stored as JSON
  // text. ShellOutput keeps the newline that sqlite3 puts after the row.
  EXPECT_EQ(row, fs::canonical(CorvdPath()).string() + "|[\"mcp\"]|stdio\n");
}

TEST(Daemon, SecondInstanceAndPortInUse) {
  TempHome home;
  Daemon first(home.Path());
  int port = first.WaitListening();
  ASSERT_GT(port, 0) << first.Stderr();

  // The second daemon shares the home of the first. Finding one already at work counts as success,
  // hence status 0 and a single line that names the port.
  Daemon second(home.Path());
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(second.Stderr(), "corvd: already running on port " + std::to_string(port) + "\n");

  // Another data folder, the same port: the start-up stops before writing a port file.
  TempHome other;
  // A home of its own lets this daemon get past the check for a running instance, so the taken
  // port is what stops it.
  Daemon third(other.Path(), {"serve", "--port", std::to_string(port), "--no-browser", "--no-tray"});
  EXPECT_EQ(third.WaitExit(), 1);
  EXPECT_NE(third.Stderr().find("corvd: failed to start: port " + std::to_string(port) + " is already in use\n"),
            std::string::npos)
      << third.Stderr();
  EXPECT_FALSE(fs::exists(other.DataDir() + "/corvd.port"));

  // The two refused starts must not have disturbed the first daemon: it still stops with status 0.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

// A listener that cannot be had says why: an address this machine lacks and a port only a
// privileged program may take are not "already in use". Each stops the start before a port file.
TEST(Daemon, ListenFailuresNameTheirCause) {
  // The first port that an unprivileged program may bind. With the usual 1024, port 80 is refused
  // and the last case is added; with 80 or less the bind would succeed, so the case is left out.
  std::string unprivilegedStart = ReadText("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string program;
    // Looked for as a part of the output. The name lookup case stops after "lookup: " because the
    // resolver's own words follow and differ between systems.
    std::string want;
  };
  std::vector<Case> cases = {
      {"an address the machine lacks",
       {"serve", "--bind-addr", "192.0.2.1", "--port", "0", "--no-browser", "--no-tray"},
       CorvdPath(),
       "corvd: failed to start: listen tcp 192.0.2.1:0: bind: cannot assign requested address (no network "
       "interface of this machine has that address; see --bind-addr)\n"},
      {"a name that does not resolve",
       {"serve", "--bind-addr", "no-such-host.invalid", "--port", "0", "--no-browser", "--no-tray"},
       CorvdPath(),
       "corvd: failed to start: listen tcp no-such-host.invalid:0: lookup: "},
  };
  // Without the capability to bind them, ports below the kernel's unprivileged start are refused.
  if (std::atoi(unprivilegedStart.c_str()) > 80)
    cases.push_back({"a privileged port",
                     {"--bounding-set=-net_bind_service", "--inh-caps=-all", "--", CorvdPath(), "serve", "--port", "80",
                      "--no-browser", "--no-tray"},
                     "setpriv",
                     "corvd: failed to start: listen tcp 127.0.0.1:80: bind: permission denied (ports below 1024 "
                     "need privileges; choose another with --port)\n"});
  for (const auto& c : cases) {
    TempHome home;
    // For the privileged port the program is setpriv, which drops the capability and then runs
    // corvd from the remaining arguments. The case therefore holds even when the tests run as
    // root.
    Daemon d(home.Path(), c.args, {}, c.program);
    EXPECT_EQ(d.WaitExit(), 1) << c.what << "\n" << d.Stderr();
    EXPECT_NE(d.Stderr().find(c.want), std::string::npos) << c.what << "\n" << d.Stderr();
    EXPECT_EQ(d.Stderr().find("already in use"), std::string::npos) << c.what << "\n" << d.Stderr();
    EXPECT_FALSE(fs::exists(home.DataDir() + "/corvd.port")) << c.what;
  }
}

TEST(Daemon, SigtermShutsDownInOrder) {
  TempHome home;
  fs::create_directories(home.DataDir());
  std::ofstream(home.DataDir() + "/corvd.port") << "1";  // stale, from a killed daemon
  Daemon d(home.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  // The stale content has to be replaced, since other programs would take the number in this file
  // for a live port.
  EXPECT_EQ(Slurp(home.DataDir() + "/corvd.port"), std::to_string(port));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_FALSE(fs::exists(home.DataDir() + "/corvd.port"));
  EXPECT_FALSE(fs::exists(home.DataDir() + "/gateway.sock"));
  std::string log = Slurp(home.DataDir() + "/corvd.log");
  auto down = log.find("corvd: shutting down...\n");
  ASSERT_NE(down, std::string::npos) << log;
  // Being the last line of the log puts this one after the shutting down line found above, and
  // shows that nothing is logged once the shutdown is complete.
  EXPECT_TRUE(log.ends_with("corvd: shutdown complete\n")) << log;
}

// The descriptor number, in process pid, of the socket whose inode the line of table (a file
// under /proc/<pid>/net) that match accepts names; -1 when there is none.
static int SocketFd(int pid, const std::string& table,
                    const std::function<bool(const std::vector<std::string>&)>& match, std::size_t inodeColumn) {
  // The tables under /proc/<pid>/net are those of that process's network namespace.
  std::istringstream lines(Slurp("/proc/" + std::to_string(pid) + "/net/" + table));
  std::string line, inode;
  std::getline(lines, line);  // the heading
  while (inode.empty() && std::getline(lines, line)) {
    std::istringstream words(line);
    // Splitting on whitespace treats a run of blanks as one gap, so the column numbers hold
    // however the kernel pads the table. The empty braces stand for the end iterator.
    std::vector<std::string> cols{std::istream_iterator<std::string>(words), {}};
    // The size is tested before match runs, so a matcher may read columns up to inodeColumn
    // without a test of its own. For a later column it has to check the size itself.
    if (cols.size() > inodeColumn && match(cols)) inode = cols[inodeColumn];
  }
  if (inode.empty()) return -1;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor can be closed between the listing and this read. With the error code the call
    // then gives an empty path, which matches nothing, instead of throwing.
    std::error_code ec;
    // An entry here is a link named after the descriptor number, and for a socket it points to
    // text such as socket:[12345], with the inode in brackets.
    if (fs::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]") return std::stoi(e.path().filename());
  }
  return -1;
}

// Stops the daemon's listening socket from accepting, as a failing network stack would: a copy
// of its descriptor, taken from outside, is shut down, so the daemon's accept fails
// with EINVAL.
static bool BreakListener(int pid, int fd) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  // The kernel duplicates the daemon's descriptor into this process, which needs the right to
  // trace the daemon. The copy refers to the same socket, not to a new one.
  int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  ::close(pidfd);
  if (copy < 0) return false;
  // A shutdown acts on the socket itself, so the daemon feels it through its own descriptor.
  // Closing the copy afterwards leaves the daemon's descriptor open.
  bool ok = ::shutdown(copy, SHUT_RDWR) == 0;
  ::close(copy);
  return ok;
}

TEST(Daemon, AFailedListenerEndsTheDaemonButAFailedSocketOnlyItsOwnServing) {
  TempHome home;
  Daemon d(home.Path());
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("corvd: unix socket: ")) << d.Stderr();
  // In the unix table the inode is column 6 and the path column 7. Sockets without a name have no
  // path column, so the matcher below tests the size before it reads the path.
  const std::string sock = home.DataDir() + "/gateway.sock";

  // The socket: logged, and TCP serves on.
  int unixFd = SocketFd(
      d.Pid(), "unix", [&](const auto& c) { return c.size() > 7 && c[7] == sock; }, 6);
  ASSERT_GE(unixFd, 0);
  ASSERT_TRUE(BreakListener(d.Pid(), unixFd)) << std::strerror(errno);
  EXPECT_TRUE(d.WaitFor("corvd: unix socket serve error: accept: listening socket shut down")) << d.Stderr();
  EXPECT_EQ(Call(port, "GET", "/api/health").status, 200);

  // The TCP listener: the daemon stops, so that its supervisor can start it again.
  char hexPort[8];
  // The tcp table shows ports as four capital hex digits, so port 8765 is looked for as 223D and
  // port 80 would be 0050.
  std::snprintf(hexPort, sizeof hexPort, "%04X", port);
  int tcpFd = SocketFd(
      d.Pid(), "tcp", [&](const auto& c) { return c[1].ends_with(std::string(":") + hexPort) && c[3] == "0A"; }, 9);
  // The matcher wants this local port in state 0A, which is listening. Without the state it could
  // pick a connection accepted on the same port, such as one left by the health call above.
  ASSERT_GE(tcpFd, 0);
  ASSERT_TRUE(BreakListener(d.Pid(), tcpFd)) << std::strerror(errno);
  EXPECT_TRUE(d.WaitFor("corvd: server error: accept: invalid argument")) << d.Stderr();
  // A status other than 0 tells a supervisor that this was a failure and not a requested stop.
  EXPECT_EQ(d.WaitExit(), 1) << d.Stderr();
  EXPECT_FALSE(fs::exists(home.DataDir() + "/corvd.port"));
  std::string log = Slurp(home.DataDir() + "/corvd.log");
  EXPECT_NE(log.find("corvd: server error: accept: invalid argument\n"), std::string::npos) << log;
  // Although the cause is an error, the ordinary shutdown still runs to its end, which is also why
  // the port file is gone.
  EXPECT_TRUE(log.ends_with("corvd: shutdown complete\n")) << log;
  // The lock is free: a new daemon starts.
  Daemon again(home.Path());
  EXPECT_GT(again.WaitListening(), 0) << again.Stderr();
}

TEST(Daemon, TrayHelperAndBrowserOpener) {
  TempHome home;
  // A copy of the program, so that a fake tray helper can sit beside it.
  std::string bin = home.Path() + "/bin";
  fs::create_directories(bin);
  fs::copy_file(CorvdPath(), bin + "/corvd");
  std::string trayLog = home.Path() + "/tray.txt", browserLog = home.Path() + "/browser.txt";
  // The script hands over to sleep with exec, so the pid it wrote stays that of the running
  // process and the test can look for it later.
  std::ofstream(bin + "/corvd-tray") << "#!/bin/sh\necho \"$@\" > " << trayLog << "\necho $$ > " << trayLog
                                     << ".pid\nexec sleep 60\n";
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$@\" > " << browserLog << "\n";
  fs::permissions(bin + "/corvd-tray", fs::perms::owner_all);
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);

  std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  // Neither --no-browser nor --no-tray is given here, so both helpers are started.
  Daemon d(home.Path(), {"serve", "--port", "0"}, {{"PATH", path}}, bin + "/corvd");
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  ASSERT_TRUE(d.WaitFor("corvd: tray helper started (pid ")) << d.Stderr();
  // The stand-ins write their files after they start; a file may exist before its line does.
  const std::string trayArgs = "--port " + std::to_string(port) + "\n";
  const std::string opened = "http://localhost:" + std::to_string(port) + "/ui/\n";
  EXPECT_TRUE(Eventually([&] { return Slurp(trayLog) == trayArgs; }, std::chrono::seconds(10))) << Slurp(trayLog);
  EXPECT_TRUE(Eventually([&] { return Slurp(browserLog) == opened; }, std::chrono::seconds(10))) << Slurp(browserLog);
  // While the pid file is missing or empty, atoi gives 0 and the wait below goes on until a real
  // pid is there.
  int trayPid = 0;
  EXPECT_TRUE(
      Eventually([&] { return (trayPid = std::atoi(Slurp(trayLog + ".pid").c_str())) > 0; }, std::chrono::seconds(10)));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  ASSERT_GT(trayPid, 0);
  // Signal 0 sends nothing and just asks whether the process exists. A dead child that nobody has
  // waited for still counts as existing, so this also fails if the helper was not reaped.
  EXPECT_NE(::kill(trayPid, 0), 0);  // killed (and reaped) with the stop signal
}

// No target builds a tray program: its absence is not reported at every start.
TEST(Daemon, MissingTrayHelperSaysNothing) {
  TempHome home;
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser"});
  ASSERT_GT(d.WaitListening(), 0);
  // The output is judged after the start has got as far as this line, otherwise the lack of a
  // message would prove little.
  ASSERT_TRUE(d.WaitFor("Dashboard: http://localhost:")) << d.Stderr();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_EQ(d.Stderr().find("tray"), std::string::npos) << d.Stderr();
}

// Every damaged form of the store stops every start: the daemon, `corvd doctor` and the shim each
// name the file, the same reason and the way to start afresh beside it, and the files are kept as
// they were.
TEST(Daemon, ADamagedStoreIsNamedWithTheWayOutAndKept) {
  // The explicit length keeps the NUL that ends SQLite's 16-byte signature. With 4080 zero bytes
  // after it the file is 4096 bytes long.
  std::string header = std::string("SQLite format 3\0", 16) + std::string(4080, '\0');
  // SQLite stores the page size big-endian in bytes 16 and 17, so 0x03 0x00 reads as 768. That is
  // not a power of two, so the header is invalid although the signature is right.
  header[16] = 0x03;  // page size 768: past the first 16 bytes
  const struct {
    std::string name;
    std::optional<std::string> store;  // nullopt: a folder in its place
    // Content for the write-ahead log beside the store; when it is empty, no log file is made. In
    // the last case 8192 + 32 bytes give the 8224 that the message reports.
    std::string log;
    std::string reason;
  } cases[] = {
      {"garbage", std::string(8192, 'x'), "", "file is not a database"},
      {"header", header, "", "file is not a database: its header is damaged (page size 768)"},
      {"folder", std::nullopt, "", "it is not a database file but a folder"},
      {"empty beside its log", "", std::string(8192 + 32, 'w'),
       "the file is empty but its write-ahead log holds 8224 bytes of its pages, their only copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::create_directories(home.DataDir());
    const std::string store = home.DataDir() + "/corvd.db";
    // This asks whether there is a value, not whether it has content: an empty string still makes
    // an empty file, and nullopt makes the folder.
    if (c.store)
      std::ofstream(store, std::ios::binary) << *c.store;
    else
      fs::create_directory(store);
    if (!c.log.empty()) std::ofstream(store + "-wal", std::ios::binary) << c.log;
    // The log moves along with its store and is renamed to match, since SQLite looks for the log
    // under the store's name plus -wal.
    std::string moveAside = "mv " + store + " " + store + ".damaged";
    if (!c.log.empty()) moveAside += " && mv " + store + "-wal " + store + ".damaged-wal";

    Daemon d(home.Path());
    EXPECT_EQ(d.WaitExit(), 1);
    EXPECT_NE(
        d.Stderr().find("corvd: the store " + store + " cannot be read (" + c.reason + "); it is left as it is.\n"),
        std::string::npos)
        << d.Stderr();
    EXPECT_NE(d.Stderr().find("         " + moveAside + "\n       Then run: corvd serve"), std::string::npos)
        << d.Stderr();

    auto doctor = RunCli(home.Path(), {"doctor", "--json"});
    EXPECT_EQ(doctor.status, 1) << doctor.err;
    auto checks = boost::json::parse(doctor.out).as_array();
    // Points into checks, which has to outlive it. It stays null when the report has no store
    // check, and the assertion below then stops before it is used.
    const boost::json::object* storeCheck = nullptr;
    for (const auto& check : checks)
      if (check.at("name") == "store") storeCheck = &check.as_object();
    ASSERT_NE(storeCheck, nullptr) << doctor.out;
    EXPECT_EQ(storeCheck->at("status"), "fail");
    EXPECT_EQ(storeCheck->at("message").as_string(),
              "The store " + store + " cannot be read (" + c.reason + "); it is left as it is");
    EXPECT_TRUE(std::string(storeCheck->at("fix").as_string()).ends_with(moveAside)) << doctor.out;

    // The shim's client is told the same, in the answer to its request.
    corvd::base::ProcessOptions po;
    po.argv = {ShimPath(), "--server", "any"};
    // Nothing is expected to listen on port 1, so the shim finds no gateway and has to explain why
    // from the store itself.
    po.env = {{"HOME", home.Path()}, {"XDG_RUNTIME_DIR", ""}, {"CORVD_GATEWAY_URL", "http://127.0.0.1:1"}};
    po.stdinMode = corvd::base::Stdio::Pipe;
    po.stdoutMode = corvd::base::Stdio::Pipe;
    po.stderrMode = corvd::base::Stdio::Null;
    auto shim = corvd::base::Process::Start(po);
    ASSERT_TRUE(shim) << shim.error().Message();
    auto out = (*shim)->Communicate(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"
                                    "\n");
    ASSERT_TRUE(out);
    auto line = boost::json::parse(out->out).as_object();
    // The answer carries the id of the request, which lets a client match the error to its call.
    EXPECT_EQ(line.at("id"), 7);
    const std::string message(line.at("error").at("message").as_string());
    EXPECT_TRUE(message.starts_with("corvd: gateway not running on 127.0.0.1:1: its store " + store +
                                    " cannot be read (" + c.reason + "), so it stops at every start"))
        << message;
    EXPECT_NE(message.find("         " + moveAside + "\n       Then run:   corvd serve"), std::string::npos) << message;

    // By now the daemon, the doctor and the shim have all met the damaged store, so an equal
    // content shows that none of the three changed it.
    if (c.store) {
      EXPECT_EQ(Slurp(store), *c.store);
    } else {
      EXPECT_TRUE(fs::is_directory(store));
    }
    if (!c.log.empty()) {
      EXPECT_EQ(Slurp(store + "-wal"), c.log);
    }
  }
}
