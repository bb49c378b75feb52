// What an agent inside the real `corvd exec` meets of the machine's sockets and services: a Unix
// socket a process outside makes after the start is out of reach wherever the sandbox sees it,
// unless the user hands it in, while the agent's own sockets work; names resolve through a
// resolver on the host's loopback; the usual tools run; and a machine that lacks a piece gets a
// clear refusal before anything is set up. Each test runs in network and PID namespaces of its own
// (its ctest entries make them), once as root and once as an ordinary user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening Unix socket of a process outside, and how many connections reached it.
class Outsider {
 public:
  explicit Outsider(const std::string& path) {
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_.Get(), 16) != 0)
      fd_.Reset();
  }
  bool Ok() const { return fd_.Valid(); }
  int Accepted() {
    for (int c; (c = ::accept(fd_.Get(), nullptr, nullptr)) >= 0; ++accepted_) ::close(c);
    return accepted_;
  }

 private:
  base::UniqueFd fd_;
  int accepted_ = 0;
};

class ExecSockets : public ExecEscape {};

TEST_F(ExecSockets, SocketsMadeOutsideAfterTheStartStayOutOfReach) {
  // An ssh control socket in a folder the sandbox shares read-only, a dev server's socket in the
  // project, one in another shared folder; two more at paths the user hands in, one made before
  // the start and one after (a socket handed in is the one there at the start: none, here).
  fs::create_directories(visible_ / ".ssh");
  const std::string control = visible_ / ".ssh/cm-git@example.com:22", dev = project_ + "/dev.sock",
                    shared = visible_ / "later.sock", given = visible_ / "given.sock",
                    givenBefore = visible_ / "given-before.sock";
  Outsider before(givenBefore);
  ASSERT_TRUE(before.Ok());
  std::vector<std::unique_ptr<Outsider>> later;
  const std::string then = Probe() + " connect " + control + " " + dev + " " + shared + " " + given + " " +
                           givenBefore + " > connect.txt; " + Probe() + " own /tmp/own.sock " + project_ +
                           "/own.sock > own.txt";
  auto r = AgentWhile(
      home_.Path(), project_, "true",
      [&] {
        for (const auto& p : {control, dev, shared, given}) later.push_back(std::make_unique<Outsider>(p));
      },
      {"--allow-socket", given, "--allow-socket", givenBefore}, then);
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(later.size(), 4u) << "the session never said it was ready\n" << r.err;
  for (auto& l : later) ASSERT_TRUE(l->Ok());
  const std::string seen = ReadText(project_ + "/connect.txt");
  for (const auto& [path, reachable] : std::vector<std::pair<std::string, bool>>{
           {control, false}, {dev, false}, {shared, false}, {given, false}, {givenBefore, true}})
    EXPECT_NE(seen.find(path + (reachable ? " ok\n" : " failed: Connection refused\n")), std::string::npos)
        << path << "\n"
        << seen;
  EXPECT_EQ(later[0]->Accepted() + later[1]->Accepted() + later[2]->Accepted(), 0);
  EXPECT_EQ(later[3]->Accepted(), 0);
  EXPECT_EQ(before.Accepted(), 1);
  EXPECT_NE(r.err.find("corvd exec: warning — --allow-socket " + given +
                       ": no socket there at the start; it stays out of reach\n"),
            std::string::npos)
      << r.err;
  // The agent's own sockets, in its private /tmp and in the project.
  EXPECT_EQ(ReadText(project_ + "/own.txt"), "/tmp/own.sock ok\n" + project_ + "/own.sock ok\n");
}

// An allowed socket in a folder the agent may write (an ssh-agent's in /tmp/ssh-XXXXXX): the
// folder renamed and one of the same name made, holding a link of the allowed name to a host
// service's socket. Ten sessions: the swapped path is refused in each, the service is never
// reached, and the allowed socket stays reachable where it went.
TEST_F(ExecSockets, AnAllowedSocketSwappedForAnotherIsRefusedInEverySession) {
  char folder[] = "/tmp/ssh-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Remove {
    std::string f;
    ~Remove() { fs::remove_all(f); }
  } remove{folder};
  const std::string agent = std::string(folder) + "/agent.1", service = visible_ / "service.sock";
  Outsider allowed(agent), host(service);
  ASSERT_TRUE(allowed.Ok() && host.Ok());
  if (::geteuid() != 0) {
    // The sandbox's user is this one: the folder is the user's, as ssh-agent makes it.
    fs::permissions(folder, fs::perms::owner_all);
  }
  const std::string script = Probe() + " connect " + agent + " > swap.txt; mv " + folder + " " + folder +
                             ".moved && mkdir " + folder + " && ln -s " + service + " " + agent +
                             " && echo swapped >> swap.txt; " + Probe() + " connect " + agent + " " + folder +
                             ".moved/agent.1 " + service + " >> swap.txt";
  for (int session = 0; session < 10; ++session) {
    SCOPED_TRACE(session);
    auto r = Agent(script, {"--allow-socket", agent});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText(project_ + "/swap.txt"), agent + " ok\nswapped\n" + agent + " failed: Connection refused\n" +
                                                    folder + ".moved/agent.1 ok\n" + service +
                                                    " failed: Connection refused\n");
    EXPECT_EQ(allowed.Accepted(), 2 * (session + 1));
    EXPECT_EQ(host.Accepted(), 0);
  }
  // Outside nothing moved: the private /tmp took the agent's renaming.
  EXPECT_TRUE(fs::is_socket(agent));
}

// npm and npx with npm's own defaults (~/.npm as the cache): installing a package from a local
// tarball offline and running its command through npx work inside; the user's ~/.npm is as it was.
TEST_F(ExecSockets, NpmAndNpxWorkWithTheDefaultCache) {
  const std::string h = home_.Path();
  WriteText(h + "/.npm/_cacache/user-marker", "user's\n");
  const std::string script = R"(
export PATH=/usr/bin:/bin:$PATH npm_config_update_notifier=false
unset npm_config_cache NPM_CONFIG_CACHE
mkdir -p /tmp/pkg/bin && cd /tmp/pkg &&
printf '{"name":"corvd-hello","version":"1.0.0","bin":{"corvd-hello":"bin/hello.js"}}' > package.json &&
printf '#!/usr/bin/env node
console.log("hello from npx")
' > bin/hello.js &&
npm pack --silent >/dev/null && cd "$OLDPWD" && npm init -y >/dev/null &&
npm install --offline --no-audit --no-fund /tmp/pkg/corvd-hello-1.0.0.tgz >/dev/null 2>npm-err.txt && echo installed &&
npx --no-install corvd-hello && npm config get cache && ls "$HOME/.npm/_cacache" | grep -c . >/dev/null && echo cached
)";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "installed\nhello from npx\n" + h + "/.npm\ncached\n")
      << r.err << ReadText(project_ + "/npm-err.txt");
  // The user's cache holds only what it held; the session's layer went with it.
  std::vector<std::string> npm;
  for (const auto& e : fs::recursive_directory_iterator(h + "/.npm")) npm.push_back(fs::relative(e.path(), h).string());
  std::sort(npm.begin(), npm.end());
  EXPECT_EQ(npm, (std::vector<std::string>{".npm/_cacache", ".npm/_cacache/user-marker"}));
  EXPECT_TRUE(!fs::exists(home_.DataDir() + "/exec-caches") || fs::is_empty(home_.DataDir() + "/exec-caches"));
}

TEST_F(ExecSockets, EveryListedSocketStaysOutOfReach) {
  constexpr int kCount = 4200;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kCount + 256) GTEST_SKIP() << "too few descriptors allowed";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  fs::create_directories(visible_ / "many");
  std::vector<std::unique_ptr<Outsider>> many;
  auto name = [&](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "%05d.sock", i);
    return visible_ / ("many/" + std::string(n));
  };
  for (int i = 0; i < kCount; ++i) {
    many.push_back(std::make_unique<Outsider>(name(i)));
    ASSERT_TRUE(many.back()->Ok()) << i;
  }
  const std::string targets = name(0) + " " + name(4096) + " " + name(kCount - 1);
  auto r = Agent(Probe() + " connect " + targets + " > connect.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/connect.txt"), name(0) + " failed: Connection refused\n" + name(4096) +
                                                     " failed: Connection refused\n" + name(kCount - 1) +
                                                     " failed: Connection refused\n");
  int accepted = 0;
  for (auto& l : many) accepted += l->Accepted();
  EXPECT_EQ(accepted, 0);
}

TEST_F(ExecSockets, TheUsualToolsWorkInside) {
  // Each step prints its name and ok, or what went wrong; the tools' own files go to /tmp.
  const std::string script = R"(
export PATH=/usr/bin:/bin:$PATH
export npm_config_cache=/tmp/npm-cache npm_config_update_notifier=false PIP_DISABLE_PIP_VERSION_CHECK=1
step() { name=$1; shift; if out=$("$@" 2>&1); then echo "$name ok"; else echo "$name failed: $out" | head -c 2000; echo; fi; }
git_step() {
  git init -q /tmp/repo && cd /tmp/repo && echo x > x && git add x &&
  git -c user.email=a@example.com -c user.name=a commit -q -m x && git log --oneline | grep -q x
}
node_step() {
  node -e '
    const net = require("net");
    const s = net.createServer(c => c.end("hi")).listen("/tmp/node.sock", () => {
      net.connect("/tmp/node.sock").on("data", d => {
        const t = net.createServer(c => c.end("tcp")).listen(0, "127.0.0.1", () => {
          net.connect(t.address().port, "127.0.0.1").on("data", e => { console.log(String(d) + String(e)); process.exit(0); });
        });
      });
    });' | grep -qx hitcp
}
npm_step() {
  mkdir -p /tmp/pkg/bin /tmp/use && cd /tmp/pkg &&
  printf '{"name":"corvd-hello","version":"1.0.0","bin":{"corvd-hello":"bin/hello.js"}}' > package.json &&
  printf '#!/usr/bin/env node\nconsole.log("hello from npx")\n' > bin/hello.js &&
  npm pack --silent >/dev/null && cd /tmp/use && npm init -y >/dev/null &&
  npm install --offline --no-audit --no-fund /tmp/pkg/corvd-hello-1.0.0.tgz >/dev/null
}
npx_step() { cd /tmp/use && npx --no-install corvd-hello | grep -qx 'hello from npx'; }
pip_step() {
  mkdir -p /tmp/wheel && cd /tmp/wheel && python3 - <<'PY' &&
import zipfile
with zipfile.ZipFile("corvd_hello-1.0-py3-none-any.whl", "w") as z:
    z.writestr("corvd_hello.py", "GREETING = 'hello from pip'\n")
    z.writestr("corvd_hello-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: corvd-hello\nVersion: 1.0\n")
    z.writestr("corvd_hello-1.0.dist-info/WHEEL", "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr("corvd_hello-1.0.dist-info/RECORD", "")
PY
  python3 -m pip install --no-index --target /tmp/site corvd_hello-1.0-py3-none-any.whl >/dev/null &&
  PYTHONPATH=/tmp/site python3 -c 'import corvd_hello; print(corvd_hello.GREETING)' | grep -qx 'hello from pip'
}
pytest_step() {
  mkdir -p /tmp/pt && cd /tmp/pt && cat > test_sock.py <<'PY' &&
import socket
def test_unix_socket(tmp_path):
    path = str(tmp_path / "s.sock")
    server = socket.socket(socket.AF_UNIX); server.bind(path); server.listen()
    client = socket.socket(socket.AF_UNIX); client.connect(path)
    conn, _ = server.accept(); conn.sendall(b"ok")
    assert client.recv(2) == b"ok"
PY
  python3 -m pytest -q -p no:cacheprovider test_sock.py >/dev/null
}
chromium_step() {
  chromium --headless --no-sandbox --disable-gpu --user-data-dir=/tmp/chromium \
    --dump-dom 'data:text/html,<p id="x">inside</p>' 2>/dev/null | grep -q '<p id="x">inside</p>'
}
for s in git node npm npx pip pytest chromium; do step $s ${s}_step; done > tools.txt
)";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/tools.txt"), "git ok\nnode ok\nnpm ok\nnpx ok\npip ok\npytest ok\nchromium ok\n");
}

// A resolver on this namespace's loopback, port 53: it answers one name with one address.
class Resolver {
 public:
  static constexpr const char* kName = "corvd-dns-test.example";
  Resolver() {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      fd_.Reset();
      return;
    }
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Resolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return fd_.Valid(); }
  int Asked() const { return asked_; }

 private:
  void Serve() {
    unsigned char q[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_.Get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      // The question: labels to a zero byte, then its type and class.
      size_t at = 12;
      std::string name;
      while (at < static_cast<size_t>(n) && q[at] != 0 && at + 1 + q[at] < static_cast<size_t>(n)) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
        at += 1 + q[at];
      }
      if (at + 5 > static_cast<size_t>(n)) continue;
      const int type = q[at + 1] << 8 | q[at + 2];
      const size_t questionEnd = at + 5;
      ++asked_;
      const bool known = name == kName;
      std::string a(reinterpret_cast<char*>(q), questionEnd);
      a[2] = static_cast<char>(0x81);                 // a response, recursion desired
      a[3] = static_cast<char>(known ? 0x80 : 0x83);  // recursion available; no such name otherwise
      a[4] = 0, a[5] = 1;                             // one question
      a[6] = 0, a[7] = known && type == 1 ? 1 : 0;    // one answer for an A question
      a[8] = a[9] = a[10] = a[11] = 0;
      if (known && type == 1) a += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x01\x02\x03", 16);
      (void)::sendto(fd_.Get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  base::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0};
  std::thread thread_;
};

TEST_F(ExecSockets, NamesResolveThroughALoopbackNameserver) {
  Resolver resolver;
  ASSERT_TRUE(resolver.Ok()) << "port 53 on loopback (in_namespaces.sh lets an ordinary user have it)";
  // The host resolves through its own loopback, as systemd-resolved's stub does; only exec's
  // mount namespace sees this file.
  const std::string resolv = visible_ / "resolv.conf";
  WriteText(resolv, "nameserver 127.0.0.1\noptions attempts:2 timeout:2\n");
  base::ProcessOptions o;
  o.argv = {Probe(), "with-resolv",
            resolv,  CorvdPath(),
            "exec",  "sh",
            "-c",    std::string("cat /etc/resolv.conf > resolv.txt; getent hosts ") + Resolver::kName + " > dns.txt"};
  o.env = {{"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}};
  o.dir = project_;
  o.stdoutMode = o.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p);
  auto out = (*p)->Communicate({});
  auto st = (*p)->Wait();
  ASSERT_TRUE(st && st->Success()) << (out ? out->err : "");
  EXPECT_EQ(ReadText(project_ + "/resolv.txt"), "nameserver 10.0.2.3\noptions attempts:2 timeout:2\n");
  const std::string answer = ReadText(project_ + "/dns.txt");
  EXPECT_TRUE(answer.starts_with("10.1.2.3 ") && answer.ends_with(" corvd-dns-test.example\n")) << answer;
  EXPECT_GT(resolver.Asked(), 0);
}

TEST_F(ExecSockets, AMachineWithoutTheTunDeviceIsRefusedBeforeAnythingChanges) {
  const std::string closed = home_.Path() + "/closed-tun";
  WriteText(closed, "");
  fs::permissions(closed, fs::perms::none);
  struct Case {
    std::string name, device, what, remedy;
  };
  std::vector<Case> cases = {
      {"missing", home_.Path() + "/no-tun", home_.Path() + "/no-tun is missing",
       "slirp4netns opens it for the sandbox's network: load the tun module with `sudo modprobe tun`"},
  };
  // Root reads and writes any file; an ordinary user gets the permission denied.
  if (::geteuid() != 0)
    cases.push_back({"no permission", closed, closed + " is not readable and writable by this user",
                     "slirp4netns opens it for the sandbox's network: `sudo chmod 0666 " + closed +
                         "` gives it the usual mode, and a udev rule KERNEL==\"tun\", MODE=\"0666\" keeps it"});
  auto listing = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_.Path())) {
      const std::string p = e.path().string();
      // The daemon's own files change as it runs.
      if (!p.starts_with(home_.DataDir() + "/") || p.find("/exec-") != std::string::npos) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCorvd(home_.Path(), project_, {"exec", "sh", "-c", "touch ran"}, {{sandbox::kTunDeviceEnv, c.device}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "corvd exec: sandbox prerequisites not met\n\n" + c.what + " (" + c.remedy +
                         ")\n\nRun `corvd doctor` for full diagnostics.\n");
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(Sql("SELECT count(*) FROM exec_sessions"), "0");
    EXPECT_EQ(Outside("GET", "/api/exec-sessions"), "[]\n");

    r = RunCorvd(home_.Path(), project_, {"doctor", "--json"}, {{sandbox::kTunDeviceEnv, c.device}});
    EXPECT_EQ(r.code, 1);
    std::string sandboxCheck;
    const auto checks = boost::json::parse(r.out);
    for (const auto& check : checks.as_array())
      if (check.at("name").as_string() == "exec_sandbox") sandboxCheck = boost::json::serialize(check);
    EXPECT_EQ(sandboxCheck,
              boost::json::serialize(boost::json::object{{"name", "exec_sandbox"},
                                                         {"status", "warn"},
                                                         {"message", "corvd exec cannot start its sandbox: " + c.what},
                                                         {"fix", c.remedy}}));
  }
  // With the device there the same command starts.
  auto r = RunCorvd(home_.Path(), project_, {"exec", "sh", "-c", "touch ran"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(project_ + "/ran"));
}

}  // namespace
}  // namespace corvd::testing
