// The socket guard on its own: a child in user and network namespaces of its own loads the
// sandbox's seccomp filter and tries to reach sockets of ours; the guard in this process decides.
// Then the pieces it is made of, and the other things a session needs of the machine.
#include "sandbox/socket_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/socket_lookup.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

namespace fs = std::filesystem;

// A leading "@" picks an abstract name: the first byte of sun_path stays zero, the rest of the
// name follows it, and len must stop right at its end, because every byte inside len belongs to an
// abstract name. "@ab" gives 2 + 3 = 5. A path ends at its nul instead, so the full size of the
// struct will do as its length.
sockaddr_un UnixAddr(const std::string& name, socklen_t& len) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (name.starts_with("@")) {
    std::memcpy(sa.sun_path + 1, name.data() + 1, name.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", name.c_str());
    len = sizeof sa;
  }
  return sa;
}

// Binds and listens in the network namespace of the caller, so where it is called decides whose
// socket it is. Empty when bind or listen fails. Linux lets one connection more than backlog wait,
// so a backlog of 0 still has one place.
base::UniqueFd Listen(const std::string& name, int backlog = 8) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len = 0;
  auto sa = UnixAddr(name, len);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd.Get(), backlog) != 0) return {};
  return fd;
}

// 0, or the errno of a connect to name from a new stream socket.
int Connect(const std::string& name, bool blocking = false) {
  // Without blocking, a full queue is an error at once rather than a wait. The socket closes on
  // return, but a connection already made stays in the listener's queue, where Accepted can count
  // it later.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  socklen_t len = 0;
  auto sa = UnixAddr(name, len);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : errno;
}

// Counts by draining: each accepted connection is closed, so a second call sees only what came
// since the first. The listener is left non-blocking, which is what ends the loop once the queue
// is empty.
int Accepted(int listener) {
  int n = 0;
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0; ++n) ::close(c);
  return n;
}

// Runs body in a child with user and network namespaces of its own, under the sandbox's filter
// guarded by a SocketGuard of ours; the child's report is name=errno lines. The guard is handed
// to during for what the test does while the child runs.
struct Run {
  // What the child said, by name: an errno with 0 for success, or a plain flag or count where the
  // test says one. A name said twice keeps its last value.
  std::map<std::string, int> seen;
  bool skipped = false;
  // Empty when the child exited with 0. A child that skips does so too, so tests look at skipped
  // before why.
  std::string why;
};

// The body runs in a forked copy of this process: listeners opened before the call are there for
// it, but what it assigns to captured variables is lost here, and only the lines written to report
// come back. Checks therefore belong after the return, on run.seen.
Run Guarded(const std::vector<std::string>& allowed, const std::function<void(int report)>& body,
            const std::function<void(SocketGuard&)>& during = {}) {
  Run run;
  int pair[2], report[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
    return {{}, true, "socketpair"};
  base::UniqueFd ours(pair[0]), theirs(pair[1]), reportRead(report[0]), reportWrite(report[1]);
  const pid_t child = ::fork();
  // The child leaves by _exit on each path, so it never returns into the test framework and runs
  // none of the destructors of the objects copied from the parent.
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      (void)!::write(report[1], "skip=1\n", 7);
      ::_exit(0);
    }
    // Status 3 tells a failed preparation from a finished body. In why it appears as the raw wait
    // status, 3 << 8 = 768.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !ApplySeccomp(theirs.Get())) ::_exit(3);
    theirs.Reset();
    body(report[1]);
    ::_exit(0);
  }
  theirs.Reset();
  // The parent's copy of the write end has to go before the read below: while it is open the pipe
  // has no end of file, and ReadAll would wait forever even after the child is gone.
  reportWrite.Reset();
  // Made after the fork, so that the child has no copy of the guard. The child may already be in
  // its body by now.
  auto guard = SocketGuard::Start(std::move(ours), SocketIdentities(allowed));
  if (during) during(*guard);
  // Returns once the child has closed its end of the pipe, normally by exiting. The guard has to
  // run until then, since the body's connects wait for its decisions; hence Stop comes only after
  // the child is reaped. Whatever the child says while during runs stays in the pipe until this
  // read.
  auto text = base::ReadAll(reportRead.Get(), 1 << 20);
  int status = 0;
  ::waitpid(child, &status, 0);
  guard->Stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.why = "child status " + std::to_string(status);
  // "own=0" becomes seen["own"] = 0. The empty piece after the last newline has no "=" and is
  // passed over.
  for (const auto& line : text ? base::Split(*text, "\n") : std::vector<std::string>{}) {
    auto eq = line.find('=');
    if (eq != std::string::npos) run.seen[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  run.skipped = run.seen.contains("skip");
  return run;
}

// The line goes out in one write, because a short write to a pipe is not mixed with others: two
// threads of a body may report at the same time.
void Say(int fd, const std::string& name, int value) {
  const std::string line = name + "=" + std::to_string(value) + "\n";
  (void)!::write(fd, line.data(), line.size());
}

TEST(SocketGuard, OnlyTheSandboxsOwnSocketsAndThoseLetThrough) {
  testing::TempDir dir("guard", testing::TempDir::OutsideTmp{});
  const std::string outside = dir / "outside.sock", given = dir / "given.sock", own = dir / "own.sock",
                    link = dir / "link.sock", plain = dir / "plain",
                    abstract = "@corvd-guard-" + std::to_string(::getpid());
  // These are bound before the fork and so belong to this process's network namespace. own.sock is
  // bound inside the body, after the unshare, and so belongs to the child's.
  auto l1 = Listen(outside), l2 = Listen(given), l3 = Listen(abstract);
  ASSERT_TRUE(l1 && l2 && l3);
  testing::WriteText(plain, "");
  fs::create_symlink(outside, link);
  auto run = Guarded({given}, [&](int out) {
    auto mine = Listen(own);
    Say(out, "own", Connect(own));
    ::chdir(dir.Path().c_str());
    // Only the child has changed its directory, so the bare name must be resolved from the child's
    // working directory and not from the guard's.
    Say(out, "own-relative", Connect("own.sock"));
    Say(out, "outside", Connect(outside));
    // Outside and given are each tried both ways, as a blocking connect may have to wait and must
    // still end with the same answer.
    Say(out, "outside-blocking", Connect(outside, true));
    Say(out, "given", Connect(given));
    Say(out, "given-blocking", Connect(given, true));
    Say(out, "link-to-outside", Connect(link));
    Say(out, "missing", Connect(dir / "missing.sock"));
    Say(out, "plain-file", Connect(plain));
    Say(out, "abstract-outside", Connect(abstract));
    // The kernel's own answer where it answers for itself.
    Say(out, "too-long", [] {
      // sockaddr_storage is 128 bytes and a Unix address at most 110, so the length alone makes
      // this EINVAL. The fill starts behind the two bytes of the family.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_storage ss{};
      ss.ss_family = AF_UNIX;
      std::memset(reinterpret_cast<char*>(&ss) + 2, 'a', sizeof ss - 2);
      return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), sizeof ss) == 0 ? 0 : errno;
    }());
    // 20 is an acceptable length, so the address is really read, and nothing is mapped at 8:
    // EFAULT.
    Say(out, "bad-address",
        ::connect(::socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(8), 20) == 0 ? 0 : errno);
    Say(out, "dgram", ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0 ? 0 : errno);
    // Linux makes a datagram socket of a raw one in this family, so asking for SOCK_RAW must meet
    // the same refusal as SOCK_DGRAM.
    Say(out, "raw-is-dgram", ::socket(AF_UNIX, SOCK_RAW, 0) >= 0 ? 0 : errno);
    // The kernel takes the family as an int and drops the upper half, so this value is AF_UNIX to
    // it, while a filter sees all 64 bits. The raw syscall is needed because the library's
    // socket() would cut the value down first.
    Say(out, "dgram-upper-bits", ::syscall(SYS_socket, 0x100000000L | AF_UNIX, SOCK_DGRAM, 0) >= 0 ? 0 : errno);
    int sp[2];
    Say(out, "dgram-pair", ::socketpair(AF_UNIX, SOCK_DGRAM, 0, sp) == 0 ? 0 : errno);
    Say(out, "stream-pair", ::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) == 0 ? 0 : errno);
    Say(out, "io_uring", ::syscall(SYS_io_uring_setup, 1, nullptr) == 0 ? 0 : errno);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(1);
    in.sin_addr.s_addr = htonl(0x0a000001);
    Say(out, "tcp-no-route", ::connect(tcp, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 ? 0 : errno);
    // Blocking TCP on the namespace's own loopback: the handshake is waited for aside.
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // A new network namespace starts with its loopback down. The child may bring it up because it
    // holds the rights over its own namespace.
    ifr.ifr_flags = IFF_UP;
    (void)::ioctl(tcp, SIOCSIFFLAGS, &ifr);
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose. getsockname then writes the chosen port back into in, which
    // both connects below use.
    in.sin_port = 0;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t inLen = sizeof in;
    ::bind(server, reinterpret_cast<sockaddr*>(&in), inLen);
    ::listen(server, 4);
    ::getsockname(server, reinterpret_cast<sockaddr*>(&in), &inLen);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    Say(out, "tcp-loopback", ::connect(client, reinterpret_cast<sockaddr*>(&in), inLen) == 0 ? 0 : errno);
    ::close(server);
    // A connected socket cannot be used again, so the second try needs a new one. The port is the
    // same, now with no listener behind it.
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    Say(out, "tcp-closed-port", ::connect(client, reinterpret_cast<sockaddr*>(&in), inLen) == 0 ? 0 : errno);
  });
  if (run.skipped) GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(run.why, "");
  const std::map<std::string, int> want = {
      {"own", 0},
      {"own-relative", 0},
      {"outside", ECONNREFUSED},
      {"outside-blocking", ECONNREFUSED},
      {"given", 0},
      {"given-blocking", 0},
      {"link-to-outside", ECONNREFUSED},
      {"missing", ENOENT},
      {"plain-file", ECONNREFUSED},
      {"abstract-outside", ECONNREFUSED},
      {"too-long", EINVAL},
      {"bad-address", EFAULT},
      {"dgram", EPERM},
      {"raw-is-dgram", EPERM},
      {"dgram-upper-bits", EPERM},
      {"dgram-pair", EPERM},
      {"stream-pair", 0},
      {"io_uring", EPERM},
      {"tcp-no-route", ENETUNREACH},
      {"tcp-loopback", 0},
      {"tcp-closed-port", ECONNREFUSED},
  };
  // The whole map is compared, so a line that was never said fails the test just as a wrong errno
  // does.
  EXPECT_EQ(run.seen, want);
  // The listeners' own view, beside the errnos the child saw: nothing arrived at outside.sock, and
  // given.sock got exactly two, the plain connect and the blocking one.
  EXPECT_EQ(Accepted(l1.Get()), 0);
  EXPECT_EQ(Accepted(l2.Get()), 2);
}

// A socket let through is the one the guard was given, not its path: the folder renamed and a
// link of the same name put in its place leads nowhere, the socket itself stays reachable.
TEST(SocketGuard, AnAllowedSocketIsThatSocketWhereverItsPathLeadsLater) {
  testing::TempDir dir("guard", testing::TempDir::OutsideTmp{});
  fs::create_directories(dir / "ssh-x");
  const std::string given = dir / "ssh-x/agent.1", outside = dir / "outside.sock";
  auto l1 = Listen(given), l2 = Listen(outside);
  ASSERT_TRUE(l1 && l2);
  auto run = Guarded({given}, [&](int out) {
    Say(out, "before", Connect(given));
    // After these steps ssh-x.moved/agent.1 is the socket that was given, and ssh-x/agent.1 is a
    // link to outside.sock. The chain stops at the first step that fails, and "swapped" then
    // reports 0.
    const bool moved = ::rename((dir / "ssh-x").c_str(), (dir / "ssh-x.moved").c_str()) == 0 &&
                       ::mkdir((dir / "ssh-x").c_str(), 0700) == 0 && ::symlink(outside.c_str(), given.c_str()) == 0;
    Say(out, "swapped", moved ? 1 : 0);
    Say(out, "swapped-path", Connect(given));
    Say(out, "swapped-path-blocking", Connect(given, true));
    Say(out, "moved-socket", Connect(dir / "ssh-x.moved/agent.1"));
    Say(out, "outside", Connect(outside));
  });
  if (run.skipped) GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(run.why, "");
  const std::map<std::string, int> want = {{"before", 0},
                                           {"swapped", 1},
                                           {"swapped-path", ECONNREFUSED},
                                           {"swapped-path-blocking", ECONNREFUSED},
                                           {"moved-socket", 0},
                                           {"outside", ECONNREFUSED}};
  EXPECT_EQ(run.seen, want);
  // The two are "before" and "moved-socket": the same socket under its old path and its new one.
  EXPECT_EQ(Accepted(l1.Get()), 2);
  EXPECT_EQ(Accepted(l2.Get()), 0);
}

// A thread that changes the address under the connect: the guard reads it once and connects to
// what it checked, so nothing gets out.
TEST(SocketGuard, AnAddressChangedUnderTheConnectNeverGetsOut) {
  testing::TempDir dir("guard", testing::TempDir::OutsideTmp{});
  const std::string outside = dir / "outside.sock", own = dir / "own.sock";
  // The long queue leaves room for a connect that does arrive here to be counted at the end,
  // rather than turned away because the queue is full.
  auto l1 = Listen(outside, 4096);
  ASSERT_TRUE(l1);
  auto run = Guarded({}, [&](int out) {
    auto mine = Listen(own, 4096);
    socklen_t len = 0;
    static sockaddr_un addr;
    // len covers the whole struct, so it fits both paths and need not change along with them.
    addr = UnixAddr(own, len);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
      const std::string a = own, b = outside;
      // Odd rounds write the child's own path, even rounds the outside one.
      for (unsigned i = 0; !done; ++i)
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (i % 2 ? a : b).c_str());
    });
    int ok = 0;
    for (int i = 0; i < 2000; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      // A connect may also meet the outside path or a half-written one and fail. How many succeed
      // depends on timing, so the test asks only for at least one.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) ++ok;
      ::close(fd);
      // Takes the finished connections off the queue every 64 tries; if it filled up, these
      // non-blocking connects would fail for that reason alone.
      if (i % 64 == 0) (void)Accepted(mine.Get());
    }
    done = true;
    flipper.join();
    Say(out, "connected", ok > 0 ? 1 : 0);
  });
  if (run.skipped) GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(run.why, "");
  EXPECT_EQ(run.seen["connected"], 1) << "some connects reach the sandbox's own socket";
  EXPECT_EQ(Accepted(l1.Get()), 0);
}

// A connect that waits on a blocking socket (the listener's queue is full) waits in a thread of
// its own, and stopping the guard cuts it short instead of hanging.
TEST(SocketGuard, AWaitingConnectDoesNotHoldTheOthersOrTheStop) {
  testing::TempDir dir("guard", testing::TempDir::OutsideTmp{});
  const std::string full = dir / "full.sock";
  auto l = Listen(full, 0);
  ASSERT_TRUE(l);
  auto run = Guarded(
      {full},
      [&](int out) {
        Say(out, "first", Connect(full, true));  // takes the one place in the queue
        // The sleeps set the order: the main thread is waiting on the full queue from the start,
        // this thread connects at about 200 ms, and the guard is stopped at about 600 ms. If the
        // waiting connect held up the others, "meanwhile" could not be answered in between.
        std::thread other([&] {
          ::usleep(200 * 1000);
          auto mine = Listen(dir / "own.sock");
          Say(out, "meanwhile", Connect(dir / "own.sock"));
        });
        Say(out, "waiting", Connect(full, true));
        other.join();
      },
      [&](SocketGuard& guard) {
        ::usleep(600 * 1000);
        // Guarded calls Stop again at its end, so here it runs twice on the same guard and must
        // allow that.
        guard.Stop();
      });
  if (run.skipped) GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(run.why, "");
  EXPECT_EQ(run.seen["first"], 0);
  EXPECT_EQ(run.seen["meanwhile"], 0);
  // Which errno a connect gets when it is cut short is left open; it must only return, and not
  // with success.
  EXPECT_NE(run.seen["waiting"], 0);
}

// More connects than ever waited before wait on a full queue together, as the kernel's own
// would, and each is made once the listener takes them.
TEST(SocketGuard, HundredsOfConnectsWaitingOnAFullQueueAllGetThrough) {
  testing::TempDir dir("guard", testing::TempDir::OutsideTmp{});
  constexpr int kWaiting = 400;
  auto run = Guarded({}, [&](int out) {
    // A backlog of 0 keeps all but the first connect or so waiting until the loop below begins to
    // accept.
    auto mine = Listen(dir / "own.sock", 0);
    std::atomic<int> ok{0}, failed{0}, lastError{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiting; ++i)
      threads.emplace_back([&] {
        const int err = Connect(dir / "own.sock", true);
        (err == 0 ? ok : failed)++;
        if (err) lastError = err;
      });
    ::usleep(500 * 1000);
    Say(out, "before-accepting", ok.load());
    int accepted = 0;
    // Bounded so that a lost connect ends in a failed count and not in an endless loop: 3000 idle
    // rounds of 2 ms are about 6 seconds.
    for (int rounds = 0; accepted < kWaiting && rounds < 3000; ++rounds) {
      const int n = Accepted(mine.Get());
      accepted += n;
      if (n == 0) ::usleep(2000);
    }
    // Joined only after the accepting, since a thread still waiting for a place in the queue would
    // never end before it.
    for (auto& t : threads) t.join();
    Say(out, "connected", ok.load());
    Say(out, "failed", failed.load());
    Say(out, "error", lastError.load());
    Say(out, "accepted", accepted);
  });
  if (run.skipped) GTEST_SKIP() << "no user namespaces here";
  ASSERT_EQ(run.why, "");
  // One place in the queue is expected to fill; 2 leaves a little slack. A larger number would
  // mean that the connects never had to wait and the test showed nothing.
  EXPECT_LE(run.seen["before-accepting"], 2);
  EXPECT_EQ(run.seen["connected"], kWaiting);
  EXPECT_EQ(run.seen["failed"], 0) << "errno " << run.seen["error"];
  EXPECT_EQ(run.seen["accepted"], kWaiting);
}

// The length counts the two bytes of the family and decides how much of the path is read.
// "/tmp/a.sock" with its nul is 2 + 12, and "/tmp/abc" with a length of 2 + 4 yields "/tmp". The
// abstract name is built with an explicit size because its first byte is a nul.
TEST(SocketLookup, UnixPathsOnly) {
  struct Case {
    std::string name;
    sa_family_t family;
    std::string bytes;
    socklen_t len;
    std::optional<std::string> want;
  } cases[] = {
      {"path", AF_UNIX, "/tmp/a.sock", 2 + 12, "/tmp/a.sock"},
      {"path without its nul", AF_UNIX, "rel.sock", 2 + 8, "rel.sock"},
      {"cut by the length", AF_UNIX, "/tmp/abc", 2 + 4, "/tmp"},
      {"abstract", AF_UNIX, std::string("\0name", 5), 2 + 5, std::nullopt},
      {"unnamed", AF_UNIX, "", 2, std::nullopt},
      {"longer than an address", AF_UNIX, "/x", sizeof(sockaddr_un) + 1, std::nullopt},
      {"another family", AF_INET, "/tmp/a.sock", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    ss.ss_family = c.family;
    std::memcpy(reinterpret_cast<char*>(&ss) + 2, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(UnixPathOf(ss, c.len), c.want) << c.name;
  }
}

TEST(SocketLookup, BoundSocketsOfTheNamespaceByFileAndDevice) {
  testing::TempDir dir("lookup", testing::TempDir::OutsideTmp{});
  auto l = Listen(dir / "bound.sock");
  ASSERT_TRUE(l);
  base::UniqueFd diag(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  ASSERT_TRUE(diag);
  auto bound = BoundSockets(diag.Get());
  ASSERT_TRUE(bound) << std::strerror(bound.error());
  const int tid = static_cast<int>(::gettid());
  // Opens the path as this very thread would and looks for a bound socket that is the opened file.
  // It holds bound by reference, so after the list is read again below it checks against the new
  // one.
  auto match = [&](const std::string& path) {
    auto fd = OpenAsTask(tid, path);
    struct stat st {};
    if (!fd || ::fstat(fd->Get(), &st) != 0) return false;
    return std::any_of(bound->begin(), bound->end(), [&](const auto& b) { return IsBoundFile(fd->Get(), st, b, tid); });
  };
  EXPECT_TRUE(match(dir / "bound.sock"));
  testing::WriteText(dir / "plain", "");
  EXPECT_FALSE(match(dir / "plain"));
  // The same name made again is another file.
  l.Reset();
  fs::remove(dir / "bound.sock");
  // mknod makes a socket file that no socket is bound to. A comparison by name alone could take it
  // for the old one.
  ASSERT_TRUE(::mknod((dir / "bound.sock").c_str(), S_IFSOCK | 0600, 0) == 0);
  bound = BoundSockets(diag.Get());
  ASSERT_TRUE(bound);
  EXPECT_FALSE(match(dir / "bound.sock"));
}

TEST(SocketLookup, PathsResolveInsideTheTasksRoot) {
  testing::TempDir dir("lookup", testing::TempDir::OutsideTmp{});
  testing::WriteText(dir / "file", "");
  const int tid = static_cast<int>(::gettid());
  EXPECT_TRUE(OpenAsTask(tid, dir / "file"));
  // 0 when the path opens, else the errno.
  auto errorOf = [&](const std::string& path) {
    auto r = OpenAsTask(tid, path);
    return r ? 0 : r.error();
  };
  EXPECT_EQ(errorOf(dir / "none"), ENOENT);
  // Our /proc/self is the guard's own, never the task's.
  EXPECT_EQ(errorOf("/proc/self/root" + (dir / "file")), ELOOP);
}

// The first field of a line is the mount's id and the third its device: id 36 gives 259:3. Id 41
// is on no line and gives nothing.
TEST(SocketLookup, MountDevicesAndKernelNumbers) {
  const std::string info =
      "22 1 0:21 / / rw,relatime shared:1 - btrfs /dev/sda2 rw\n"
      "36 22 259:3 /sub /home rw - btrfs /dev/sda2 rw\n"
      "40 22 0:45 / /tmp rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(MountDevice(info, 36), makedev(259, 3));
  EXPECT_EQ(MountDevice(info, 40), makedev(0, 45));
  EXPECT_EQ(MountDevice(info, 41), std::nullopt);
  // The kernel's number has the major above 20 bits of minor, while makedev lays the bits out
  // differently, so the two cannot be compared unconverted. 1048575 is the largest minor that
  // fits, all 20 bits set.
  EXPECT_EQ(UserDev((259u << 20) | 3u), makedev(259, 3));
  EXPECT_EQ(UserDev((8u << 20) | 1048575u), makedev(8, 1048575));
}

TEST(ResolvConf, ALoopbackNameserverGivesWayToTheStacksResolver) {
  struct Case {
    std::string name;
    std::optional<std::string> host;
    std::optional<std::string> want;
  } cases[] = {
      {"systemd-resolved's stub", "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n",
       "nameserver 10.0.2.3\n# stub\noptions edns0 trust-ad\nsearch lan\n"},
      {"a local cache", "nameserver 127.0.0.1\nnameserver 192.0.2.1\n", "nameserver 10.0.2.3\nnameserver 192.0.2.1\n"},
      {"IPv6 loopback", "nameserver ::1\n", "nameserver 10.0.2.3\n"},
      {"mapped loopback", "nameserver ::ffff:127.0.0.1\n", "nameserver 10.0.2.3\n"},
      {"no nameserver means 127.0.0.1", "search example\n", "nameserver 10.0.2.3\nsearch example\n"},
      {"no file", std::nullopt, "nameserver 10.0.2.3\n"},
      {"a nameserver beyond the host", "nameserver 10.255.255.53\n", std::nullopt},
      {"the first one decides", "nameserver 192.0.2.1\nnameserver 127.0.0.53\n", std::nullopt},
      {"not an address", "nameserver localhost\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SandboxResolvConf(c.host), c.want) << c.name;
  // The text reaches bwrap on a descriptor of its own; without one the host's file stays.
  Confinement conf;
  // True when seq stands in args as one unbroken run. The order matters, as bwrap reads the
  // descriptor and the target path as the two arguments right after the option.
  auto has = [](const std::vector<std::string>& args, const std::vector<std::string>& seq) {
    return std::search(args.begin(), args.end(), seq.begin(), seq.end()) != args.end();
  };
  EXPECT_FALSE(has(BwrapArgs("/usr/bin/corvd", "sh", {}, "/", conf), {"/etc/resolv.conf"}));
  conf.resolvConf = "nameserver 10.0.2.3\n";
  EXPECT_TRUE(has(BwrapArgs("/usr/bin/corvd", "sh", {}, "/", conf),
                  {"--ro-bind-data", std::to_string(ResolvConfFd(conf)), "/etc/resolv.conf"}));
  // The descriptor numbers are fixed relative to each other: this one comes directly after the
  // guard's.
  EXPECT_EQ(ResolvConfFd(conf), GuardFd() + 1);
}

TEST(Prerequisites, TheTunDeviceAndUserNamespacesWithTheirRemedies) {
  testing::TempDir dir;
  auto missing = TunShortfall(dir / "tun");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Text(), dir / "tun" +
                                 " is missing (slirp4netns opens it for the sandbox's network: load the tun "
                                 "module with `sudo modprobe tun`)");
  // /dev/null stands in for a usable device, since any user can read and write it.
  EXPECT_EQ(TunShortfall("/dev/null"), std::nullopt);
  testing::WriteText(dir / "closed", "");
  fs::permissions(dir / "closed", fs::perms::none);
  // Root may open the file in spite of its empty permissions, so the refusal can only be seen as
  // another user.
  if (::geteuid() != 0) {
    auto closed = TunShortfall(dir / "closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->what, dir / "closed" + " is not readable and writable by this user");
    EXPECT_NE(closed->remedy.find("`sudo chmod 0666 " + dir / "closed" + "`"), std::string::npos);
  }

  struct Case {
    std::string name;
    // Files below a made-up sysctl folder with their contents, so the machine's own settings play
    // no part in the remedy.
    std::vector<std::pair<std::string, std::string>> sysctls;
    std::string want;
  } cases[] = {
      {"AppArmor's restriction",
       {{"kernel/apparmor_restrict_unprivileged_userns", "1"}},
       "kernel.apparmor_restrict_unprivileged_userns=0"},
      {"Debian's old switch", {{"kernel/unprivileged_userns_clone", "0"}}, "kernel.unprivileged_userns_clone=1"},
      {"none allowed", {{"user/max_user_namespaces", "0"}}, "user.max_user_namespaces=15000"},
      {"nothing set", {}, "in a container, its host must grant them"},
  };
  for (const auto& c : cases) {
    testing::TempDir sys;
    for (const auto& [file, value] : c.sysctls) {
      // The part before the last slash is the folder to make: "kernel/x" needs "kernel" first.
      fs::create_directories((sys / file).substr(0, (sys / file).rfind('/')));
      testing::WriteText(sys / file, value + "\n");
    }
    EXPECT_NE(UserNamespaceRemedy(sys.Path()).find(c.want), std::string::npos) << c.name;
  }
}

// Of the values tried only 3 counts as locked: with it Yama allows no attaching at all, while 2
// still leaves it to privileged processes.
TEST(Prerequisites, YamasLockDownStopsTheGuard) {
  for (const auto& [scope, locked] :
       std::vector<std::pair<std::string, bool>>{{"0", false}, {"2", false}, {"3", true}}) {
    testing::TempDir sys;
    fs::create_directories(sys / "kernel/yama");
    testing::WriteText(sys / "kernel/yama/ptrace_scope", scope + "\n");
    EXPECT_EQ(PtraceLockedDown(sys.Path()), locked) << scope;
  }
  testing::TempDir none;
  EXPECT_FALSE(PtraceLockedDown(none.Path())) << "a kernel without Yama";
}

TEST(HostSockets, EveryListedSocketHoweverMany) {
  testing::TempDir dir;
  std::string table = "Num       RefCount Protocol Flags    Type St Inode Path\n";
  // Each row is 76 bytes, so the table comes to about 380,000 and cannot be read whole with one
  // small buffer.
  for (int i = 0; i < 5000; ++i)
    table += "0000000000000000: 00000002 00000000 00010000 0001 01 " + std::to_string(3000 + i) + " /run/s/" +
             std::to_string(10000 + i) + ".sock\n";
  testing::WriteText(dir / "unix", table);
  auto listed = ListedSockets(dir / "unix");
  ASSERT_EQ(listed.size(), 5000u);
  // The last row has i = 4999, hence 14999: the end of the table is there and the order is kept.
  EXPECT_EQ(listed.back(), "/run/s/14999.sock");
}

}  // namespace
}  // namespace corvd::sandbox
