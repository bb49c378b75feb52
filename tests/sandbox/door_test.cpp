// The session's door, its own network and the host's sockets, as the launcher lays them out.
#include "sandbox/door.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/sandbox_record.hpp"
#include "sandbox/session_paths.hpp"
#include "sandbox/socket_guard.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

namespace fs = std::filesystem;

size_t IndexOf(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
  auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? SIZE_MAX : static_cast<size_t>(it - args.begin());
}

// A listening socket at path, as a process outside would have it.
base::UniqueFd Listen(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  EXPECT_EQ(::listen(fd.Get(), 4), 0);
  return fd;
}

// A connection to the Unix socket at path; invalid when refused.
base::UniqueFd ConnectTo(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

// Shuts a listening socket down when the test ends, so that the thread accepting on it returns.
struct ShutAtEnd {
  int fd;
  ~ShutAtEnd() { ::shutdown(fd, SHUT_RDWR); }
};

TEST(Door, BoundReadOnlyInThePrivateTmpWithANetworkOfItsOwn) {
  Confinement c;
  c.door = "/var/lib/x/exec-doors/ab12";
  c.llmPort = 4567;
  auto args = BwrapArgs("/usr/bin/corvd", "sh", {}, "/", c);
  EXPECT_NE(IndexOf(args, {"--unshare-user", "--unshare-net"}), SIZE_MAX);
  const size_t tmp = IndexOf(args, {"--tmpfs", "/tmp"});
  const size_t door = IndexOf(args, {"--ro-bind", c.door, kDoorInside});
  ASSERT_NE(door, SIZE_MAX);
  EXPECT_LT(tmp, door);
  EXPECT_NE(IndexOf(args, {"--setenv", "CORVD_SOCKET_PATH", std::string(kDoorInside) + "/gateway.sock"}), SIZE_MAX);
  EXPECT_NE(IndexOf(args, {"--setenv", kForwardPortEnv, "4567"}), SIZE_MAX);
  // Without a door the agent is not pointed at a socket from our environment.
  c.door.clear();
  args = BwrapArgs("/usr/bin/corvd", "sh", {}, "/", c);
  EXPECT_NE(IndexOf(args, {"--unsetenv", "CORVD_SOCKET_PATH"}), SIZE_MAX);
  EXPECT_EQ(IndexOf(args, {"--setenv", kForwardPortEnv, "4567"}), SIZE_MAX);
}

TEST(Door, TheStackLeavesTheHostsLoopbackOut) {
  const auto a = StackArgs(3, 4, 5, 6);
  for (const char* want : {"--configure", "--disable-host-loopback", "--ready-fd=3", "--exit-fd=4",
                           "--userns-path=/proc/self/fd/5", "--netns-type=path", "/proc/self/fd/6"})
    EXPECT_NE(std::find(a.begin(), a.end(), want), a.end()) << want;
}

TEST(HostSockets, ListedPathsOnly) {
  testing::TempDir dir;
  const std::string table = dir / "unix";
  testing::WriteText(table,
                     "Num       RefCount Protocol Flags    Type St Inode Path\n"
                     "0000000000000000: 00000002 00000000 00010000 0001 01 2001 /run/dbus/system_bus_socket\n"
                     "0000000000000000: 00000002 00000000 00010000 0001 01 2002 @/tmp/.X11-unix/X0\n"
                     "0000000000000000: 00000003 00000000 00000000 0001 03 2003\n"
                     "0000000000000000: 00000002 00000000 00010000 0001 01 2004 /home/u/with space.sock\n"
                     "0000000000000000: 00000002 00000000 00010000 0001 01 2005 /run/dbus/system_bus_socket\n"
                     "short line\n");
  EXPECT_EQ(ListedSockets(table), (std::vector<std::string>{"/home/u/with space.sock", "/run/dbus/system_bus_socket"}));
  EXPECT_TRUE(ListedSockets(dir / "missing").empty());
  // The runtime folder goes first, with the usual ones.
  const auto folders = SocketFolders("/run/user/1000");
  EXPECT_EQ(folders.front(), "/run/user/1000");
  EXPECT_NE(std::find(folders.begin(), folders.end(), "/run/dbus"), folders.end());
}

TEST(HostSockets, CoveredOneByOneHiddenByFolderOrHandedIn) {
  testing::TempHome home;
  testing::TempDir outside("sockets", testing::TempDir::OutsideTmp{});
  ASSERT_FALSE(outside.Path().empty());
  fs::create_directories(outside / "run");
  const std::string loose = outside / "agent.sock", given = outside / "given.sock", inRuntime = outside / "run/bus",
                    notSocket = outside / "plain";
  auto l1 = Listen(loose), l2 = Listen(given), l3 = Listen(inRuntime);
  testing::WriteText(notSocket, "");
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = home.DataDir();
  p.projectRoot = home.Path() + "/proj";
  p.runtimeDir = outside / "run";
  p.hostSockets = {loose, given, inRuntime, notSocket, home.DataDir() + "/gateway.sock", "/tmp/elsewhere.sock"};
  p.allowedSockets = {given};
  auto c = SessionConfinement(p);
  EXPECT_EQ(c.hiddenSockets, (std::vector<std::string>{loose, notSocket}));
  // With the socket guard every socket outside is out of reach without a cover of its own.
  auto args = BwrapArgs("/usr/bin/corvd", "sh", {}, "/", c);
  EXPECT_EQ(IndexOf(args, {"--ro-bind", "/dev/null", loose}), SIZE_MAX);
  EXPECT_NE(IndexOf(args, {"--setenv", kGuardEnv, std::to_string(GuardFd())}), SIZE_MAX);
  // Without it (a partial sandbox) those there at the start are covered one by one.
  c.guardSockets = false;
  args = BwrapArgs("/usr/bin/corvd", "sh", {}, "/", c);
  EXPECT_EQ(IndexOf(args, {"--setenv", kGuardEnv, std::to_string(GuardFd())}), SIZE_MAX);
  EXPECT_NE(IndexOf(args, {"--ro-bind", "/dev/null", loose}), SIZE_MAX);
  EXPECT_EQ(IndexOf(args, {notSocket}), SIZE_MAX) << "only sockets are covered";
  const size_t runtime = IndexOf(args, {"--tmpfs", outside / "run"});
  ASSERT_NE(runtime, SIZE_MAX);
  // A socket handed in shows again, after the folder that holds it is hidden.
  const size_t back = IndexOf(args, {"--bind", given, given});
  ASSERT_NE(back, SIZE_MAX);
  p.allowedSockets = {inRuntime};
  args = BwrapArgs("/usr/bin/corvd", "sh", {}, "/", SessionConfinement(p));
  EXPECT_LT(IndexOf(args, {"--tmpfs", outside / "run"}), IndexOf(args, {"--bind", inRuntime, inRuntime}));
}

TEST(Door, ARecordedRelayCountsOnlyWhileItIsTheSameProcess) {
  testing::TempHome home;
  char self[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string mine(self, static_cast<size_t>(n));
  const uint64_t start = ProcessStartTime(::getpid());
  ASSERT_GT(start, 0u);
  ASSERT_TRUE(RecordSandbox(home.DataDir(), "aa11", {mine, ::getpid(), ::getpid(), start}));
  auto running = FindRunningSandboxes(home.DataDir());
  EXPECT_EQ(running.doors, (std::set<int>{::getpid()}));
  EXPECT_EQ(running.inits, (std::vector<int>{::getpid()}));
  EXPECT_EQ(SessionOfDoorRelay(home.DataDir(), ::getpid()), "aa11");
  EXPECT_TRUE(SandboxRunning(home.DataDir(), "aa11"));
  EXPECT_FALSE(SandboxRunning(home.DataDir(), "bb22"));
  // Another process under the same number is not the relay.
  ASSERT_TRUE(RecordSandbox(home.DataDir(), "aa11", {mine, ::getpid(), ::getpid(), start + 1}));
  EXPECT_TRUE(FindRunningSandboxes(home.DataDir()).doors.empty());
  EXPECT_EQ(SessionOfDoorRelay(home.DataDir(), ::getpid()), "");
  // Nor is the relay of a sandbox that no longer runs.
  ASSERT_TRUE(RecordSandbox(home.DataDir(), "aa11", {mine, 999999999, ::getpid(), start}));
  EXPECT_TRUE(FindRunningSandboxes(home.DataDir()).Empty());
  EXPECT_EQ(SessionOfDoorRelay(home.DataDir(), ::getpid()), "");
  EXPECT_FALSE(SandboxRunning(home.DataDir(), "aa11"));
}

TEST(Door, LeftoverFoldersGoOnceNoRelayAnswers) {
  testing::TempDir parent;
  for (const char* d : {"old-dead", "old-live", "new-dead"}) fs::create_directories(parent / d);
  auto live = Listen(parent / "old-live/gateway.sock");
  const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(parent / "old-dead", past);
  fs::last_write_time(parent / "old-live", past);
  RemoveLeftoverDoors(parent.Path());
  EXPECT_FALSE(fs::exists(parent / "old-dead"));
  EXPECT_TRUE(fs::exists(parent / "old-live"));
  EXPECT_TRUE(fs::exists(parent / "new-dead")) << "a door being made has no relay yet";
}

// The relay takes connection after connection, many more than it copies at once: each one's
// copy ends with it and makes room for the next.
TEST(Door, TheRelayKeepsTakingConnectionsLongAfterTheFirst) {
  testing::TempDir dir("door", testing::TempDir::OutsideTmp{});
  ASSERT_FALSE(dir.Path().empty());
  fs::create_directories(dir / "doors");
  // The daemon's side: echoes each connection, one after another.
  auto upstream = Listen(dir / "daemon.sock");
  std::jthread echo([fd = upstream.Get()] {
    for (;;) {
      base::UniqueFd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      std::string got;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c.Get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      (void)::send(c.Get(), got.data(), got.size(), MSG_NOSIGNAL);
    }
  });
  ShutAtEnd endEcho{upstream.Get()};
  auto door = Door::Open(testing::BinaryDir() + "/bin/corvd", dir / "doors", "s1", dir / "daemon.sock", 0);
  ASSERT_TRUE(door) << door.error().Message();
  const std::string gateway = (*door)->Folder() + "/" + kDoorGatewaySocket;
  for (int i = 0; i < 600; ++i) {
    base::UniqueFd c = ConnectTo(gateway);
    ASSERT_TRUE(c) << i;
    timeval tv{10, 0};
    ::setsockopt(c.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string msg = "ping " + std::to_string(i);
    ASSERT_EQ(::send(c.Get(), msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
    ::shutdown(c.Get(), SHUT_WR);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(c.Get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ASSERT_EQ(got, msg) << "connection " << i;
  }
}

// One loop copies every connection: hundreds at once, each a stream larger than the relay reads
// ahead, both ways, each end passed on, while the daemon's side takes its connections only late
// (its queue full meanwhile, as under load).
TEST(Door, HundredsOfConnectionsAtOnceEachWholeBothWays) {
  testing::TempDir dir("door", testing::TempDir::OutsideTmp{});
  ASSERT_FALSE(dir.Path().empty());
  fs::create_directories(dir / "doors");
  base::UniqueFd upstream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un usa{};
  usa.sun_family = AF_UNIX;
  std::snprintf(usa.sun_path, sizeof usa.sun_path, "%s", (dir / "daemon.sock").c_str());
  ASSERT_EQ(::bind(upstream.Get(), reinterpret_cast<sockaddr*>(&usa), sizeof usa), 0);
  ASSERT_EQ(::listen(upstream.Get(), 2), 0);
  constexpr int kConnections = 300;
  constexpr size_t kBytes = 300 * 1024;
  // The daemon's side: after a while, echoes each connection in a thread of its own.
  std::vector<std::jthread> echoes;
  std::jthread acceptor([&, fd = upstream.Get()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < kConnections; ++i) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      echoes.emplace_back([c] {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        (void)!::send(c, got.data(), got.size(), MSG_NOSIGNAL);
        ::close(c);
      });
    }
  });
  ShutAtEnd endAccept{upstream.Get()};
  auto door = Door::Open(testing::BinaryDir() + "/bin/corvd", dir / "doors", "s1", dir / "daemon.sock", 0);
  ASSERT_TRUE(door) << door.error().Message();
  const std::string gateway = (*door)->Folder() + "/" + kDoorGatewaySocket;
  std::atomic<int> whole{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kConnections; ++i)
      clients.emplace_back([&, i] {
        base::UniqueFd c = ConnectTo(gateway);
        if (!c) return;
        timeval tv{30, 0};
        ::setsockopt(c.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string msg(kBytes, static_cast<char>('a' + i % 26));
        msg.replace(0, std::to_string(i).size(), std::to_string(i));
        // Sending and reading at once: neither side waits for the other's buffers.
        std::jthread sender([&] {
          (void)!::send(c.Get(), msg.data(), msg.size(), MSG_NOSIGNAL);
          ::shutdown(c.Get(), SHUT_WR);
        });
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(c.Get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        sender.join();
        if (got == msg) ++whole;
      });
  }
  EXPECT_EQ(whole.load(), kConnections);
}

// Sends what a non-blocking socket takes of bytes now.
void SendWhatFits(int fd, size_t bytes) {
  const std::string block(64 * 1024, 'x');
  (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  for (size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(fd, block.data(), std::min(block.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Neither side reading, what each sends stays in the kernel's socket queues, not in the relay:
// connections with a megabyte on its way in each direction grow the relay's memory by little.
TEST(Door, WhatASideDoesNotDrainStaysOutOfTheRelay) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator (red zones, freed memory held back) grows any process past it";
#endif
  constexpr int kConnections = 200;
  constexpr size_t kBytes = size_t{1} << 20;
  testing::TempDir dir("door", testing::TempDir::OutsideTmp{});
  ASSERT_FALSE(dir.Path().empty());
  fs::create_directories(dir / "doors");
  auto upstream = Listen(dir / "daemon.sock");
  // The daemon's side: takes every connection, sends what fits, and reads nothing.
  std::vector<base::UniqueFd> taken;
  std::atomic<int> count{0};
  std::jthread acceptor([&, fd = upstream.Get()] {
    for (int i = 0; i < kConnections; ++i) {
      base::UniqueFd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      SendWhatFits(c.Get(), kBytes);
      taken.push_back(std::move(c));
      ++count;
    }
  });
  ShutAtEnd endAccept{upstream.Get()};
  auto door = Door::Open(testing::BinaryDir() + "/bin/corvd", dir / "doors", "s1", dir / "daemon.sock", 0);
  ASSERT_TRUE(door) << door.error().Message();
  const std::string gateway = (*door)->Folder() + "/" + kDoorGatewaySocket;
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < kConnections; ++i) {
    base::UniqueFd c = ConnectTo(gateway);
    ASSERT_TRUE(c) << i;
    if (i == 0) {
      ASSERT_TRUE(testing::Eventually([&] { return count == 1; }, std::chrono::seconds(10)));
    }
    clients.push_back(std::move(c));
  }
  // Measured once the relay is running and has its first connection.
  const size_t before = testing::ResidentBytes((*door)->RelayPid());
  for (auto& c : clients) SendWhatFits(c.Get(), kBytes);
  ASSERT_TRUE(testing::Eventually([&] { return count == kConnections; }, std::chrono::seconds(20)));
  // Let the relay take whatever it would.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t after = testing::ResidentBytes((*door)->RelayPid());
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before + (size_t{8} << 20)) << before << " bytes before";
}

}  // namespace
}  // namespace corvd::sandbox
