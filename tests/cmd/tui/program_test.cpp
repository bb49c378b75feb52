// The event loop over a pseudo-terminal: the size message at start, keys decoded from what a
// terminal sends, commands reporting from their threads, the alternate screen entered and left,
// and the terminal restored before a model's exception goes on.
#include "cmd/corvd/tui/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvd::tui {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal whose master side the test plays: it types and collects the output.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::ptsname(master_);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ::ioctl(master_, TIOCSWINSZ, &ws);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pty() {
    ::close(master_);
    if (reader_.joinable()) reader_.join();
  }
  const std::string& SlavePath() const { return slave_; }
  void Type(std::string_view s) { (void)!::write(master_, s.data(), s.size()); }
  std::string Output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // The output once it holds text (what the program wrote may still be on its way).
  std::string OutputWith(std::string_view text) {
    for (int i = 0; i < 100 && Output().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
    return Output();
  }

 private:
  int master_ = -1;
  std::string slave_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// Records keys and sizes; a timer command reports from its thread; "x" throws, "q" quits.
struct Probe : Model {
  std::vector<std::string> keys;
  std::vector<WindowSizeMsg> sizes;
  std::atomic<int> ticks = 0;
  Cmd Init() override {
    return Tick(10ms, [] { return Msg(std::string("tick")); });
  }
  Cmd Update(const Msg& m) override {
    if (const auto* w = As<WindowSizeMsg>(m)) sizes.push_back(*w);
    if (As<std::string>(m)) ++ticks;
    if (const auto* k = As<KeyMsg>(m)) {
      keys.push_back(k->text);
      if (k->text == "x") throw std::runtime_error("boom");
      if (k->text == "q") return Quit();
    }
    return {};
  }
  // Drawn once before the first size arrives.
  std::string View() override { return sizes.empty() ? "Loading..." : "\x1b[1;38;5;212mhello\x1b[0m"; }
};

class TuiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TERM", "xterm-256color", 1);
    ASSERT_FALSE(pty_.SlavePath().empty());
  }
  // Types the keys once the program has drawn its first screen.
  void TypeWhenDrawn(const std::string& keys) {
    typist_ = std::thread([this, keys] {
      for (int i = 0; i < 200 && pty_.Output().find("hello") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
      // Each key on its own, so that a lone escape is not read as the start of a sequence.
      for (const auto& k : Split(keys)) {
        pty_.Type(k);
        std::this_thread::sleep_for(60ms);
      }
    });
  }
  static std::vector<std::string> Split(const std::string& keys) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < keys.size();) {
      std::size_t n = 1;
      if (keys[i] == '\x1b' && i + 1 < keys.size() && (keys[i + 1] == '[' || keys[i + 1] == 'O')) {
        n = 2;
        while (i + n < keys.size() && !std::isalpha(static_cast<unsigned char>(keys[i + n])) && keys[i + n] != '~') ++n;
        ++n;
      }
      out.push_back(keys.substr(i, n));
      i += n;
    }
    return out;
  }
  void TearDown() override {
    if (typist_.joinable()) typist_.join();
  }

  Pty pty_;
  std::thread typist_;
};

TEST_F(TuiProgram, SizeKeysCommandsAndTheAlternateScreen) {
  Probe p;
  // Application-mode arrows and editing keys as xterm sends them, control keys, a lone escape.
  TypeWhenDrawn("\x1bOA\x1bOB\x1b[6~\x1b[5~\x7f\x1b[3~\t\ra1!\x03\x1bq");
  auto st = RunProgram(p, {.ttyPath = pty_.SlavePath()});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_FALSE(p.sizes.empty());
  EXPECT_EQ(p.sizes.front().width, 80);
  EXPECT_EQ(p.sizes.front().height, 24);
  EXPECT_EQ(p.keys, (std::vector<std::string>{"up", "down", "pgdown", "pgup", "backspace", "delete", "tab", "enter",
                                              "a", "1", "!", "ctrl+c", "esc", "q"}));
  EXPECT_GE(p.ticks.load(), 1);
  const std::string out = pty_.OutputWith("\x1b[?1049l");
  const auto enter = out.find("\x1b[?1049h");
  const auto leave = out.rfind("\x1b[?1049l");
  ASSERT_NE(enter, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_LT(enter, out.find("Loading..."));
  EXPECT_LT(out.find("Loading..."), out.find("hello"));
  EXPECT_LT(out.find("hello"), leave);
}

TEST_F(TuiProgram, TerminalRestoredBeforeAnExceptionGoesOn) {
  Probe p;
  TypeWhenDrawn("x");
  EXPECT_THROW((void)RunProgram(p, {.ttyPath = pty_.SlavePath()}), std::runtime_error);
  EXPECT_NE(pty_.OutputWith("\x1b[?1049l").rfind("\x1b[?1049l"), std::string::npos);
}

TEST(TuiProgramNoTerminal, FailsWithoutATerminalDevice) {
  Probe p;
  auto st = RunProgram(p, {.ttyPath = "/nonexistent/tty"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /nonexistent/tty: no such file or directory");
}

}  // namespace
}  // namespace corvd::tui
