// `corvd exec` started from a terminal, as a user starts an interactive agent: the test opens a
// pseudo-terminal, makes it the controlling terminal of `corvd exec`, types into it and reads
// what the agent shows. Run in network and PID namespaces of its own, as root and as a user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "base/strings.hpp"
#include "e2e/exec_harness.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExecTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CORVD_PRIVATE_NETNS")) GTEST_SKIP() << "needs network and PID namespaces of its own";
    project_ = home_.Path() + "/proj";
    fs::create_directories(project_);
    WriteText(project_ + "/package.json", "{}");
    // The sandbox has a /tmp of its own: the probe it runs lies outside, wherever the build is.
    probe_ = visible_ / "exec_probe";
    fs::copy_file(BinaryDir() + "/tests/e2e/exec_probe", probe_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // How exec stands to its terminal: its session's leader with every stream on it; with its
  // standard input a pipe instead; or a job in the background of the session's leader (which
  // stands for the user's shell, the terminal's foreground).
  enum class Mode { Foreground, PipedInput, Background };

  // Starts `corvd exec ARGS` on a new terminal of the given size.
  void Start(const std::vector<std::string>& args, unsigned short rows, unsigned short cols,
             Mode mode = Mode::Foreground) {
    winsize ws{rows, cols, 0, 0};
    int m = -1, s = -1;
    ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
    main_ = base::UniqueFd(m);
    side_ = base::UniqueFd(s);
    ASSERT_EQ(::tcgetattr(s, &before_), 0);
    std::vector<std::string> argv = {CorvdPath(), "exec"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home_.Path(), "XDG_RUNTIME_DIR=", "PS1=ps1> ", "TERM=dumb",
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int in[2] = {-1, -1};
    if (mode == Mode::PipedInput) {
      ASSERT_EQ(::pipe(in), 0);
    }
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(s, TIOCSCTTY, 0);
      ::dup2(mode == Mode::PipedInput ? in[0] : s, 0);
      ::dup2(s, 1);
      ::dup2(s, 2);
      if (mode == Mode::PipedInput) ::close(in[1]);
      if (::chdir(project_.c_str()) != 0) ::_exit(126);
      if (mode == Mode::Background) {
        // The leader keeps the terminal's foreground; exec runs in a process group of its own.
        const pid_t job = ::fork();
        if (job == 0) {
          ::setpgid(0, 0);
          ::execve(cargv[0], cargv.data(), cenv.data());
          ::_exit(127);
        }
        int st = 0;
        ::waitpid(job, &st, 0);
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
      }
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    if (mode == Mode::PipedInput) {
      ::close(in[0]);
      pipeIn_ = base::UniqueFd(in[1]);
    }
  }
  // What is waiting to be read on the user's terminal, taken without waiting.
  std::string Pending() {
    std::string got;
    const int flags = ::fcntl(side_.Get(), F_GETFL);
    ::fcntl(side_.Get(), F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = ::read(side_.Get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::fcntl(side_.Get(), F_SETFL, flags);
    return got;
  }
  void Type(const std::string& text) {
    ASSERT_EQ(::write(main_.Get(), text.data(), text.size()), (ssize_t)text.size());
  }
  // Reads until the text appears after what was matched before; true when it did.
  bool Expect(const std::string& text, std::chrono::milliseconds limit = 20s) {
    const bool found = Eventually(
        [&] {
          char buf[4096];
          pollfd p{main_.Get(), POLLIN, 0};
          while (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::read(main_.Get(), buf, sizeof buf);
            if (n <= 0) break;
            seen_.append(buf, static_cast<size_t>(n));
          }
          return seen_.find(text, matched_) != std::string::npos;
        },
        limit);
    if (found) matched_ = seen_.find(text, matched_) + text.size();
    return found;
  }
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int Status() {
    int st = 0;
    if (!Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 20s)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);  // exec itself killed
  }

  TempHome home_;
  TempDir visible_{"exec-terminal", TempDir::OutsideTmp{}};
  std::string probe_;
  std::string project_;
  base::UniqueFd main_, side_, pipeIn_;
  pid_t pid_ = -1;
  termios before_{};
  std::string seen_;
  size_t matched_ = 0;
};

TEST_F(ExecTerminal, AnInteractiveShellGetsATerminalOfItsOwn) {
  Start({"sh", "-i"}, 33, 101);
  ASSERT_TRUE(Expect("ps1> ")) << seen_;
  // The user's terminal is raw while the agent runs: its own terminal does the line editing.
  termios during{};
  ASSERT_EQ(::tcgetattr(side_.Get(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);

  Type("tty; stty size\r");
  EXPECT_TRUE(Expect("/dev/pts/")) << seen_;
  EXPECT_TRUE(Expect("33 101")) << seen_;
  Type("read line; echo \"got:$line\"\r");
  Type("typed words\r");
  EXPECT_TRUE(Expect("got:typed words")) << seen_;
  Type("echo to-dev$(echo tty) > /dev/tty\r");
  EXPECT_TRUE(Expect("to-devtty")) << seen_;

  // A new window size reaches the agent.
  winsize ws{40, 120, 0, 0};
  ASSERT_EQ(::ioctl(main_.Get(), TIOCSWINSZ, &ws), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        Type("stty size\r");
        return Expect("40 120", 1s);
      },
      20s))
      << seen_;

  // Ctrl-C interrupts the agent's foreground job, which may catch it; exec goes on.
  Type("sh -c 'trap \"echo caught-$((6*7)); exit 3\" INT; echo armed-$((1+1)); while :; do sleep 1; done'\r");
  ASSERT_TRUE(Expect("armed-2")) << seen_;
  Type("\x03");
  EXPECT_TRUE(Expect("caught-42")) << seen_;
  Type("echo status-$?\r");
  EXPECT_TRUE(Expect("status-3")) << seen_;
  EXPECT_TRUE(Running());

  // Job control: Ctrl-Z stops the foreground job and gives the shell back at once.
  // The job says it started once it is the terminal's foreground.
  Type("sh -c 'echo started-$((3*3)); exec sleep 60'\r");
  ASSERT_TRUE(Expect("started-9")) << seen_;
  Type("\x1a");
  Type("echo back-$((4*4))\r");
  EXPECT_TRUE(Expect("back-16", 15s)) << seen_;
  Type("kill -9 %1; wait; echo reaped-$((5*5))\r");
  EXPECT_TRUE(Expect("reaped-25")) << seen_;

  // Nothing typed into the agent's terminal by the agent itself.
  Type(probe_ + " type-into 0\r");
  EXPECT_TRUE(Expect("TIOCSTI Operation not permitted")) << seen_;
  EXPECT_TRUE(Expect("TIOCLINUX Operation not permitted")) << seen_;

  Type("exit 5\r");
  EXPECT_EQ(Status(), 5) << seen_;
  termios after{};
  ASSERT_EQ(::tcgetattr(side_.Get(), &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
  EXPECT_EQ(after.c_oflag, before_.c_oflag);
}

// The user's terminal is not on standard input (a pipe there), or exec runs in the background: it
// is still no terminal the agent gets, and what the user types is not exec's to read. The agent
// reads the standard streams and /dev/tty meanwhile and turns echo and line editing off on each
// terminal it has: it reads nothing typed, and the user's terminal keeps its settings.
TEST_F(ExecTerminal, WhatIsTypedForAnotherProgramStaysOutOfReach) {
  for (Mode mode : {Mode::PipedInput, Mode::Background}) {
    SCOPED_TRACE(mode == Mode::PipedInput ? "input from a pipe" : "in the background");
    seen_.clear();
    matched_ = 0;
    const std::string stolen = project_ + "/stolen.txt";
    std::filesystem::remove(stolen);
    Start({"sh", "-c",
           "if test -t 1; then echo tty-yes; else echo tty-no; fi; " + probe_ +
               " steal-typed 3 stolen.txt; echo agent-done"},
          24, 80, mode);
    if (mode == Mode::PipedInput) {
      ASSERT_EQ(::write(pipeIn_.Get(), "from-the-pipe\n", 14), 14);
      pipeIn_.Reset();
    }
    // The agent's output shows on the user's terminal, written to a terminal of its own.
    ASSERT_TRUE(Expect("tty-yes")) << seen_;
    Type("secret-typed\r");
    EXPECT_TRUE(Expect("agent-output-42")) << seen_;
    EXPECT_EQ(Status(), 0) << seen_;
    const std::string got = ReadText(stolen);
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
    // It did change its own terminal's settings.
    EXPECT_NE(got.find("1 set\n"), std::string::npos) << got;
    if (mode == Mode::PipedInput) {
      EXPECT_NE(got.find("from-the-pipe"), std::string::npos) << got;
    }
    // What was typed waits for the program it was meant for, with the terminal as it was.
    termios after{};
    ASSERT_EQ(::tcgetattr(side_.Get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(Pending(), "secret-typed\n");
  }
}

// Standard input a pipe, the output a terminal: the user's terminal turns each line feed into
// CR LF once, as for any program, and passes everything else on as the agent wrote it. With the
// user's output processing off (stty -opost) the lines arrive byte for byte.
TEST_F(ExecTerminal, PipedLinesArriveOnTheTerminalAsWritten) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\tx\r y\n";
  for (bool opost : {false, true}) {
    SCOPED_TRACE(opost ? "the terminal translates" : "stty -opost");
    seen_.clear();
    matched_ = 0;
    Start({"cat"}, 24, 80, Mode::PipedInput);
    termios t = before_;
    if (!opost) t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(::tcsetattr(side_.Get(), TCSANOW, &t), 0);
    std::thread writer([&] {
      (void)!::write(pipeIn_.Get(), lines.data(), lines.size());
      pipeIn_.Reset();
    });
    std::string want = lines;
    if (opost)
      for (size_t at = 0; (at = want.find('\n', at)) != std::string::npos; at += 2) want.insert(at, "\r");
    auto drain = [&](int waitMs) {
      char buf[65536];
      pollfd p{main_.Get(), POLLIN, 0};
      while (::poll(&p, 1, waitMs) > 0) {
        ssize_t n = ::read(main_.Get(), buf, sizeof buf);
        if (n <= 0) break;
        seen_.append(buf, static_cast<size_t>(n));
      }
    };
    const bool whole = Eventually(
        [&] {
          drain(50);
          return seen_.find(want) != std::string::npos;
        },
        60s);
    writer.join();
    EXPECT_TRUE(whole) << seen_.size() << " of " << want.size();
    EXPECT_EQ(Status(), 0);
    drain(200);
    // Around the agent's output only exec's own lines (on standard error, the same terminal).
    const size_t at = seen_.find(want);
    ASSERT_NE(at, std::string::npos) << "first difference at "
                                     << std::mismatch(want.begin(), want.end(), seen_.begin()).first - want.begin();
    EXPECT_EQ(seen_.find(want, at + 1), std::string::npos);
    for (const auto& rest : {seen_.substr(0, at), seen_.substr(at + want.size())})
      for (const auto& line : base::Split(rest, "\n")) {
        const std::string l = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
        EXPECT_TRUE(l.empty() || l.starts_with("corvd exec: ") || l.starts_with("blessedstack: ") ||
                    l.starts_with("[corvd]") || l.starts_with("Governance continues"))
            << l;
      }
  }
}

TEST_F(ExecTerminal, KillingEverythingItCanEndsOnlyTheSandbox) {
  // kill 0 ends the agent's own group. kill -1 reaches every other process of the sandbox, but
  // the terminal's relay is not one: the agent goes on to its own end.
  for (auto [target, statuses] :
       {std::pair{"0", std::vector<int>{128 + SIGKILL}}, std::pair{"-1", std::vector<int>{3}}}) {
    SCOPED_TRACE(target);
    seen_.clear();
    matched_ = 0;
    Start({"sh", "-c", std::string("kill -KILL ") + target + "; exit 3"}, 24, 80);
    // exec ends by itself, with the sandbox's status, after its clean-up.
    const int status = Status();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), status), statuses.end()) << status << "\n" << seen_;
    EXPECT_TRUE(fs::is_empty(home_.DataDir() + "/exec-sandboxes"));
  }
}

}  // namespace
}  // namespace corvd::testing
