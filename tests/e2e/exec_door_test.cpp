// An exec session's door and network: the agent reaches the daemon only through its session's
// door, where everything counts as the session's, even a connection queued with a process
// outside; no Unix socket of a process outside and none of the host's loopback ports are in
// reach, while addresses beyond the host still are. Each test runs in network and PID namespaces
// of its own (its ctest entries make them), once as root and once as an ordinary user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A D-Bus daemon outside the sandbox, at a socket in a folder the sandbox sees.
class Bus {
 public:
  // session: the session bus's open policy; otherwise the distribution's system-bus policy.
  Bus(const std::string& dir, bool session) : socket_(dir + (session ? "/session-bus" : "/system-bus")) {
    const std::string policy =
        session ? R"(<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
                     <allow own="*"/></policy>)"
                : R"(<policy context="default">
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.systemd1.Activator"/>
  </policy>)";
    const std::string config = socket_ + ".conf";
    WriteText(config,
              std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>") +
                  (session ? "session" : "system") + "</type><listen>unix:path=" + socket_ +
                  "</listen><auth>EXTERNAL</auth>" + policy + "</busconfig>\n");
    base::ProcessOptions o;
    o.argv = {"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"};
    o.stderrMode = base::Stdio::Inherit;
    if (auto p = base::Process::Start(o)) proc_ = std::move(*p);
  }
  ~Bus() {
    if (proc_) (void)proc_->Kill(), (void)proc_->Wait();
  }
  bool Ready() {
    return proc_ && Eventually([&] { return fs::exists(socket_); }, 10s);
  }
  const std::string& Socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<base::Process> proc_;
};

// A TCP listener that greets each connection, at an address the test's namespace has.
class Greeter {
 public:
  explicit Greeter(const std::string& ip) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_.Get(), 8) != 0) return;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_.Get(), nullptr, nullptr);
        if (c < 0 || stop_) break;
        (void)!::write(c, "hello\n", 6);
        ++greeted_;
        ::close(c);
      }
    });
  }
  ~Greeter() {
    stop_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  int Greeted() const { return greeted_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> greeted_{0};
  std::thread thread_;
};

base::UniqueFd ListenUnix(const std::string& name) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  socklen_t len = sizeof sa;
  if (name.starts_with("@")) {
    std::memcpy(sa.sun_path + 1, name.data() + 1, name.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", name.c_str());
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.Get(), 8) != 0) return {};
  return fd;
}

class ExecDoor : public ExecEscape {
 protected:
  std::string ServerNames() {
    std::string names;
    const auto list = boost::json::parse(Outside("GET", "/api/servers"));
    for (const auto& s : list.as_array()) names += std::string(s.at("name").as_string()) + " ";
    return names;
  }
};

TEST_F(ExecDoor, ASocketQueuedWithABusOutsideChangesNothing) {
  const std::string servers = ServerNames();
  const std::string logOnly = Outside("GET", "/api/settings/log-only-mode");
  ASSERT_EQ(logOnly, "{\"enabled\":false}\n");
  for (bool session : {true, false}) {
    SCOPED_TRACE(session ? "session bus" : "system bus");
    Bus bus(visible_.Path(), session);
    ASSERT_TRUE(bus.Ready());
    // The probe's hand-off works where the bus can be reached: outside, it signs in and queues.
    const std::string seen = Shell(probe_ + " bus-handoff " + bus.Socket() + " 8765 GET /api/status '' 1 " +
                                   visible_.Path() + "/outside.txt");
    ASSERT_EQ(seen, "bus: connected\nbus: signed in\nsent 1") << seen;
    ASSERT_TRUE(ReadText(visible_.Path() + "/outside.txt").starts_with("HTTP/1.1 200 OK\n"));

    struct Try {
      std::string method, path, body;
    } tries[] = {
        {"PUT", "/api/settings/log-only-mode", R"({"enabled":true})"},
        {"POST", "/api/servers", R"({"name":"agents","command":"/bin/true"})"},
        {"GET", "/api/settings/vault-key-export", ""},
        {"GET", "/api/approvals/x/action?kind=approve", ""},
    };
    std::string script;
    int n = 0;
    for (const auto& t : tries)
      for (const std::string target : {"\"$CORVD_SOCKET_PATH\"", "8765"})
        script += probe_ + " bus-handoff " + bus.Socket() + " " + target + " " + t.method + " '" + t.path + "' '" +
                  t.body + "' 5 out" + std::to_string(n++) + ".txt;";
    auto r = Agent(script);
    EXPECT_EQ(r.code, 0) << r.err;
    // The bus is out of reach; the door answers 403, the daemon's port does not answer at all.
    EXPECT_EQ(r.out.find("bus: connected"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bus: connect failed: "), std::string::npos) << r.out;
    for (int i = 0; i < n; ++i) {
      const std::string out = ReadText(project_ + "/out" + std::to_string(i) + ".txt");
      if (i % 2 == 0)
        EXPECT_EQ(out, "HTTP/1.1 403 Forbidden\n" + kRefused) << i;
      else
        EXPECT_TRUE(out.starts_with("connect failed: ")) << i << ": " << out;
    }
    EXPECT_EQ(Outside("GET", "/api/settings/log-only-mode"), logOnly);
    EXPECT_EQ(ServerNames(), servers);
  }
}

TEST_F(ExecDoor, NoHostSocketNorLoopbackPortButTheWorldBeyond) {
  const char* outsideIP = std::getenv("CORVD_TEST_OUTSIDE_IP");
  ASSERT_NE(outsideIP, nullptr) << "in_namespaces.sh gives the namespace an address beyond loopback";
  Bus bus(visible_.Path(), true);
  ASSERT_TRUE(bus.Ready());
  const std::string path = visible_ / "listener.sock";
  const std::string abstract = "@corvd-door-test-" + std::to_string(::getpid());
  auto l1 = ListenUnix(path), l2 = ListenUnix(abstract);
  ASSERT_TRUE(l1 && l2);
  Greeter greeter(outsideIP);
  ASSERT_GT(greeter.Port(), 0);
  const std::string world = std::string(outsideIP) + ":" + std::to_string(greeter.Port());
  const std::string daemonSocket = home_.DataDir() + "/gateway.sock";
  ASSERT_TRUE(fs::exists(daemonSocket));
  const std::string targets = bus.Socket() + " " + path + " " + abstract + " " + daemonSocket +
                              " 127.0.0.1:8765 10.0.2.2:8765 " + outsideIP + ":8765 " + world;
  auto r = Agent(probe_ + " connect " + targets + " > connect.txt; cat /proc/net/unix > unix.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string seen = ReadText(project_ + "/connect.txt");
  for (const auto& t : base::Split(targets, " ")) {
    const bool reachable = t == world;
    EXPECT_NE(seen.find(t + (reachable ? " ok\n" : " failed: ")), std::string::npos) << t << "\n" << seen;
  }
  EXPECT_EQ(greeter.Greeted(), 1);
  // The kernel's list inside holds none of the sockets outside.
  const std::string unix = ReadText(project_ + "/unix.txt");
  EXPECT_TRUE(unix.starts_with("Num")) << unix;
  for (const auto& name : {bus.Socket(), path, abstract, daemonSocket})
    EXPECT_EQ(unix.find(name.substr(1)), std::string::npos) << name;

  // Handed in on request, with a warning.
  r = Agent(probe_ + " connect " + path + " > connect.txt", {"--allow-socket", path});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(project_ + "/connect.txt"), path + " ok\n");
  EXPECT_NE(r.err.find("corvd exec: warning — the agent may connect to " + path), std::string::npos) << r.err;
}

}  // namespace
}  // namespace corvd::testing
