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
#include <csignal>
#include <mutex>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "support/processes.hpp"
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
  // The agent's crowd of connections (exec_crowd), where the sandbox sees it.
  std::string Crowd() {
    const std::string path = visible_ / "exec_crowd";
    if (!fs::exists(path)) fs::copy_file(BinaryDir() + "/tests/e2e/exec_crowd", path);
    return path;
  }
  // The processor time of every corvd process but the daemon: exec, its door's relay and those in
  // its sandbox.
  std::chrono::milliseconds SessionCpu() {
    std::chrono::milliseconds used{0};
    for (pid_t p : LiveProcessesWith(CorvdPath()))
      if (p != daemon_->Pid()) used += CpuTime(p);
    return used;
  }
  // The session's processor time over 3 s, once the work of its connects' arrival is done (its
  // processes quiet for half a second; waited for up to 30 s).
  std::chrono::milliseconds CpuOnceSettled() {
    for (int i = 0; i < 60; ++i) {
      const auto before = SessionCpu();
      std::this_thread::sleep_for(500ms);
      if (SessionCpu() - before < 50ms) break;
    }
    const auto before = SessionCpu();
    std::this_thread::sleep_for(3s);
    return SessionCpu() - before;
  }
  // While the daemon is paused, the agent opens 2,000 connections at its door, each starting a
  // governance check whose body is `bytes` long; with fillQueue, connections from outside fill the
  // daemon's door queue first, so that every one of the agent's waits to be taken. `paused` runs
  // before the agent starts, `crowded` once its connections are open; then the daemon goes on.
  // The statuses of the answers the agent got, counted.
  std::string CallsWhileTheDaemonIsPaused(bool fillQueue, size_t bytes, const std::function<void()>& paused,
                                          const std::function<void()>& crowded) {
    const std::string crowd = Crowd();
    std::jthread pauser([&](std::stop_token stop) {
      while (!fs::exists(project_ + "/started")) {
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(20ms);
      }
      daemon_->Signal(SIGSTOP);
      std::vector<base::UniqueFd> queued;
      while (fillQueue) {
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (home_.DataDir() + "/door.sock").c_str());
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
        queued.push_back(std::move(fd));
      }
      EXPECT_TRUE(!fillQueue || queued.size() > 100) << queued.size();
      paused();
      WriteText(project_ + "/paused", "");
      while (!fs::exists(project_ + "/ready")) {
        if (stop.stop_requested()) break;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto r = AgentWhile(
        home_.Path(), project_,
        "touch started; while [ ! -e paused ]; do sleep 0.05; done; " + crowd + " calls \"$CORVD_SOCKET_PATH\" 2000 " +
            std::to_string(bytes) + " opened calls.txt & while [ ! -e opened ]; do sleep 0.05; done",
        [&] {
          crowded();
          daemon_->Signal(SIGCONT);
        },
        {}, "wait");
    pauser.request_stop();
    pauser.join();
    daemon_->Signal(SIGCONT);
    EXPECT_EQ(r.code, 0) << r.err;
    return ReadText(project_ + "/calls.txt");
  }
};

// A process outside that takes descriptors handed to it at a socket and leaves them queued
// until asked: then it sends a change on each of them, as their new holder.
class Keeper {
 public:
  explicit Keeper(const std::string& path) : listener_(ListenUnix(path)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) break;
        std::lock_guard lk(mu_);
        held_.emplace_back(c);
      }
    });
  }
  ~Keeper() {
    stop_ = true;
    ::shutdown(listener_.Get(), SHUT_RDWR);
    thread_.join();
  }
  bool Ok() const { return bool(listener_); }
  // Takes the descriptors out of the queues and sends the request on each; how many it held.
  int SendOnEach(const std::string& request) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : held_) {
      for (;;) {
        char byte;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (::recvmsg(c.Get(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) break;
        for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h; h = CMSG_NXTHDR(&mh, h)) {
          if (h->cmsg_type != SCM_RIGHTS) continue;
          const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            ::close(fd);
            ++n;
          }
        }
      }
    }
    return n;
  }

 private:
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<base::UniqueFd> held_;
  std::thread thread_;
};

// Door connections whose pipelined requests are still on their way when the session ends: parked
// in the relay's own queue, where they outlive every process of the sandbox, or handed to a
// process outside through a socket the user allowed. Nothing that reaches the daemon after the
// session changes anything, and nothing before it does either; over many sessions.
TEST_F(ExecDoor, RequestsParkedAcrossTheSessionsEndChangeNothing) {
  const std::string servers = ServerNames();
  const std::string logOnly = Outside("GET", "/api/settings/log-only-mode");
  ASSERT_EQ(logOnly, "{\"enabled\":false}\n");
  const std::string marker = visible_.Path() + "/agent-ran.txt";
  WriteScript(project_ + "/agent.sh", "echo ran > " + marker + "\n");
  const std::string keeperPath = visible_.Path() + "/keeper.sock";
  Keeper keeper(keeperPath);
  ASSERT_TRUE(keeper.Ok());
  const std::string change = std::string("PUT /api/settings/log-only-mode HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                             "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"enabled\":true}";
  for (int session = 0; session < 12; ++session) {
    const bool handedOut = session % 3 == 2;
    SCOPED_TRACE(session);
    std::vector<std::string> flags;
    if (handedOut) flags = {"--allow-socket", keeperPath};
    const std::string parked = project_ + "/race.txt";
    fs::remove(parked);
    // Every other session the daemon is held from the moment the agent has parked its
    // connections until the session has long ended, so that it reads all of them afterwards.
    std::jthread hold;
    if (session % 2 == 1)
      hold = std::jthread([&](std::stop_token stop) {
        while (!fs::exists(parked)) {
          if (stop.stop_requested()) return;
          std::this_thread::sleep_for(5ms);
        }
        daemon_->Signal(SIGSTOP);
        std::this_thread::sleep_for(2s);
        daemon_->Signal(SIGCONT);
      });
    // Slow catalogue reads in front of the changes, more or fewer, so that the changes reach the
    // daemon at all times around the session's end.
    auto r =
        Agent(probe_ + " door-race \"$CORVD_SOCKET_PATH\" " + (handedOut ? keeperPath : "-") +
                  " 60 '/api/registry/servers?q=a&limit=1' " + std::to_string(1 + 10 * (session % 4)) + " race.txt",
              flags);
    if (hold.joinable()) hold.request_stop(), hold.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadText(parked), handedOut ? "parked 60\n" : "parked 61\n");
    // Their new holder outside sends on them once the session is over.
    if (handedOut) {
      EXPECT_EQ(keeper.SendOnEach(change), 60);
    }
  }
  // What the daemon was still working through when a session ended has had its time.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Outside("GET", "/api/settings/log-only-mode"), logOnly);
  EXPECT_EQ(ServerNames(), servers);
  EXPECT_FALSE(fs::exists(marker));
}

// Commands inside a session reach the daemon through the door, and every message that names the
// daemon's address names the one it runs on, here not the usual port.
TEST_F(ExecDoor, CommandsInsideReachTheDaemonAndNameItsAddress) {
  daemon_.reset();
  Daemon other(home_.Path());
  const int port = other.WaitListening();
  ASSERT_GT(port, 0) << other.Stderr();
  ASSERT_NE(port, 8765);
  const std::string corvd = CorvdPath();
  auto r = Agent(corvd + " status > status.txt; " + corvd + " status --json > status.json");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  EXPECT_TRUE(ReadText(project_ + "/status.txt").starts_with("Corvendal ")) << ReadText(project_ + "/status.txt");
  EXPECT_NE(ReadText(project_ + "/status.txt").find(" running on " + url + "\n"), std::string::npos)
      << ReadText(project_ + "/status.txt");
  const auto json = boost::json::parse(ReadText(project_ + "/status.json")).as_object();
  EXPECT_EQ(json.at("running"), true);
  EXPECT_EQ(json.at("url"), boost::json::value(url));
  // The start line that names where to store a key names the daemon's port.
  EXPECT_NE(r.err.find("POST http://127.0.0.1:" + std::to_string(port) + "/api/secrets"), std::string::npos) << r.err;
}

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
  // The daemon opens its socket beside its port, a moment after the port.
  ASSERT_TRUE(Eventually([&] { return fs::exists(daemonSocket); }, 20s));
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

// One session's streams leave the others their places at the daemon's door: a session that asks
// for more WebSockets than the door has places gets its share and is told why it gets no more,
// while another session's WebSocket is served meanwhile.
TEST_F(ExecDoor, ASessionsStreamsLeaveTheOthersTheirPlaces) {
  const std::string crowd = Crowd();
  const std::string other = home_.Path() + "/other";
  fs::create_directories(other);
  WriteText(other + "/package.json", "{}");
  RunResult second;
  auto r = AgentWhile(
      home_.Path(), project_,
      crowd + " websockets \"$CORVD_SOCKET_PATH\" 600 ws.txt released & while [ ! -e ws.txt ]; do sleep 0.05; done",
      [&] {
        second = RunCorvd(home_.Path(), other,
                          {"exec", "sh", "-c", crowd + " websockets \"$CORVD_SOCKET_PATH\" 1 ws.txt /"});
      },
      {}, "touch released; wait");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(ReadText(project_ + "/ws.txt"),
            "101 64\n429 536 http: too many open streams for this caller: it holds its share, 64 of the listener's "
            "512 places; close one first\n");
  EXPECT_EQ(ReadText(other + "/ws.txt"), "101 1\n");
}

// While the daemon takes no connection (paused here, as a daemon whose queue is full), the
// session's connects wait their turn asleep: 2,000 of them cost exec, its relay and its sandbox
// little processor time, and once the daemon takes connections again each is served.
TEST_F(ExecDoor, ConnectsWaitingForTheDaemonSleepAndAreServedInTurn) {
  std::chrono::milliseconds used{-1};
  const std::string answered = CallsWhileTheDaemonIsPaused(
      true, 100, [] {}, [&] { used = CpuOnceSettled(); });
  EXPECT_GE(used.count(), 0);
  EXPECT_LT(used, 300ms) << "of processor time in 3 s";
  EXPECT_EQ(answered, "200 2000\n");
}

// Blocking connects to a listener inside whose queue is full (the agent's own, taking nothing for
// now) wait in exec's socket guard asleep: 2,000 of them cost the session little processor time,
// and each is through once the listener takes connections.
TEST_F(ExecDoor, ConnectsWaitingForAFullQueueInsideSleepInTheGuard) {
  const std::string crowd = Crowd();
  std::chrono::milliseconds used{-1};
  auto r = AgentWhile(
      home_.Path(), project_,
      crowd + " waiters \"$PWD/l.sock\" 2000 waiting accept waiters.txt & while [ ! -e waiting ]; " +
          "do sleep 0.05; done",
      [&] {
        used = CpuOnceSettled();
        WriteText(project_ + "/accept", "");
      },
      {}, "wait");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_LT(std::atoi(ReadText(project_ + "/waiting").c_str()), 100) << "connects that did not wait";
  EXPECT_GE(used.count(), 0);
  EXPECT_LT(used, 300ms) << "of processor time in 3 s";
  EXPECT_EQ(ReadText(project_ + "/waiters.txt"), "connected 2000\n");
}

// What the daemon does not take of a connection (paused here) stays in the agent's own socket,
// not in the relay: 2,000 connections, each with a 64 KiB body on its way, grow the relay's
// memory by no more than a small bound, and are each answered once the daemon goes on.
TEST_F(ExecDoor, UnreadConnectionsHoldNoBytesInTheRelay) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator (red zones, freed memory held back) grows any process past it";
#endif
  pid_t relay = 0;
  std::size_t before = 0, after = 0;
  const std::string answered = CallsWhileTheDaemonIsPaused(
      false, 64 * 1024,
      [&] {
        const auto relays = LiveProcessesWith("_exec-door");
        ASSERT_EQ(relays.size(), 1u);
        relay = relays.front();
        before = ResidentBytes(relay);
      },
      [&] {
        // Let the relay take whatever it would.
        std::this_thread::sleep_for(1s);
        after = ResidentBytes(relay);
      });
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (std::size_t{16} << 20)) << before << " bytes before";
  EXPECT_EQ(answered, "200 2000\n");
}

}  // namespace
}  // namespace corvd::testing
