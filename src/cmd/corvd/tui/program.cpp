// The event loop: one thread runs Init, Update and View and owns the terminal; commands run on
// threads of a task group and hand their messages back through a queue and an eventfd. Signals
// are blocked in every thread and read from a signalfd, so a resize or a termination arrives as
// an ordinary event of the loop.
#include "cmd/corvd/tui/program.hpp"

// Must stand before the curses header, which declares the wide-character calls used below,
// wget_wch and addnwstr, under this macro.
#define NCURSES_WIDECHAR 1
#include <fcntl.h>
#include <langinfo.h>
#include <ncursesw/curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/task_group.hpp"
#include "cmd/corvd/tui/keys.hpp"
#include "cmd/corvd/tui/text.hpp"

namespace corvd::tui {

namespace {

// What a terminal without UTF-8 draws in place of the box, arrow and mark glyphs; one column
// each, so that the layout measured in UTF-8 stays in place.
char AsciiFallback(char32_t r) {
  switch (r) {
    case U'─':
    case U'━':
    case U'—':
      return '-';
    case U'│':
    case U'┃':
    case U'▌':
      return '|';
    case U'╭':
    case U'╮':
    case U'╰':
    case U'╯':
    case U'┏':
    case U'┓':
    case U'┗':
    case U'┛':
      return '+';
    case U'•':
      return '*';
    case U'↑':
      return '^';
    case U'↓':
      return 'v';
    case U'→':
      return '>';
    case U'←':
      return '<';
    case U'…':
      return '~';
    default:
      return r < 0x80 ? static_cast<char>(r) : '?';
  }
}

// Codes without a name here give nullopt, and ReadKeys drops those keys.
std::optional<FunctionKey> FunctionKeyOf(wint_t code) {
  switch (code) {
    case KEY_UP:
      return FunctionKey::Up;
    case KEY_DOWN:
      return FunctionKey::Down;
    case KEY_LEFT:
      return FunctionKey::Left;
    case KEY_RIGHT:
      return FunctionKey::Right;
    case KEY_PPAGE:
      return FunctionKey::PageUp;
    case KEY_NPAGE:
      return FunctionKey::PageDown;
    case KEY_HOME:
      return FunctionKey::Home;
    case KEY_END:
      return FunctionKey::End;
    case KEY_BACKSPACE:
      return FunctionKey::Backspace;
    case KEY_DC:
      return FunctionKey::Delete;
    case KEY_ENTER:
      return FunctionKey::Enter;
    case KEY_BTAB:
      return FunctionKey::BackTab;
    default:
      return std::nullopt;
  }
}

// Ties the terminal, the model and the background commands together. The model, curses and the
// flags belong to the loop's thread; command threads touch queue_, under mu_, and write to wakeFd_
// to end the loop's poll.
class Program {
 public:
  Program(Model& model, const ProgramOptions& opts) : model_(model), opts_(opts) {}

  base::Status Run() {
    // Open may stop halfway. Close checks each resource before releasing it, so it serves a
    // partial start as well.
    if (auto st = Open(); !st) {
      Close();
      return st;
    }
    int endSignal = 0;
    try {
      endSignal = Loop();
    } catch (...) {
      Close();
      throw;
    }
    Close();
    if (endSignal != 0) {
      // Ends the process the way the signal would have, now that the screen is back.
      ::signal(endSignal, SIG_DFL);
      ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
      ::raise(endSignal);
    }
    return base::Ok();
  }

 private:
  base::Status Open() {
    sigset_t set;
    sigemptyset(&set);
    // Blocked before the task group exists, because a new thread inherits the mask of the one that
    // starts it. In a thread that left them unblocked, a signal could take its default action
    // instead of reaching the signalfd.
    for (int s : {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    masked_ = true;
    sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigFd_ < 0 || wakeFd_ < 0) return base::Fail(std::string("event loop: ") + std::strerror(errno));

    ttyFd_ = ::open(opts_.ttyPath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (ttyFd_ < 0) return std::unexpected(base::ErrnoError("open " + opts_.ttyPath, errno));
    // Each stream gets its own duplicate, so that fclose on one leaves the other and ttyFd_ open;
    // poll and ioctl use ttyFd_ directly.
    in_ = ::fdopen(::dup(ttyFd_), "r");
    out_ = ::fdopen(::dup(ttyFd_), "w");
    if (!in_ || !out_) return std::unexpected(base::ErrnoError("open " + opts_.ttyPath, errno));

    ::setlocale(LC_CTYPE, "");
    utf8_ = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    // Takes the streams opened above rather than stdin and stdout, and reports failure by null
    // where initscr would end the process.
    screen_ = ::newterm(nullptr, out_, in_);
    if (!screen_) return base::Fail("cannot set up the terminal (is TERM set?)");
    ::set_term(screen_);
    ::raw();
    ::noecho();
    ::nonl();
    ::keypad(stdscr, TRUE);
    ::nodelay(stdscr, TRUE);
    ::set_escdelay(25);
    ::curs_set(0);
    if (::has_colors()) {
      ::start_color();
      ::use_default_colors();
      // The styles name colours by their number in the 256-colour palette, so a terminal with
      // fewer gets none at all.
      colour_ = COLORS >= 256;
    }
    // Comes last: from here on Spawn starts threads; before it, Spawn does nothing.
    tasks_.emplace();
    return base::Ok();
  }

  void Close() {
    // The terminal is given back before the tasks are joined, so a command that is slow to stop
    // does not hold up the screen.
    if (screen_) {
      ::curs_set(1);
      ::endwin();
      ::delscreen(screen_);
      screen_ = nullptr;
    }
    // Cancels what still runs (timers, requests, reads) and joins it.
    tasks_.reset();
    if (in_) ::fclose(in_);
    if (out_) ::fclose(out_);
    in_ = out_ = nullptr;
    // Closed only after the join above, since a command thread may still write to wakeFd_ until
    // then.
    for (int* fd : {&ttyFd_, &sigFd_, &wakeFd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    // With an end signal pending the mask stays as it is; Run restores it after setting the
    // default action, so that the raised signal ends the process.
    if (masked_ && endSignalPending_ == 0) ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

  int Loop() {
    Spawn(model_.Init());
    // Drawn before the model knows its size; the size follows at once as the first message.
    Render();
    Handle(WindowSizeMsg{COLS, LINES});
    while (!quit_) {
      Drain();
      if (quit_) break;
      // One drawing covers all events handled since the last one, however many keys or messages
      // came in.
      if (dirty_) Render();
      pollfd fds[3] = {{ttyFd_, POLLIN, 0}, {sigFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        // The terminal went away: nobody can see or answer the program any more.
        endSignalPending_ = SIGHUP;
        break;
      }
      if (fds[1].revents & POLLIN) ReadSignals();
      if (fds[0].revents & POLLIN) ReadKeys();
      if (fds[2].revents & POLLIN) {
        // The read sets the eventfd back to zero. The messages are taken by Drain on the next
        // turn, after this read, so one queued in between either is drained or wakes poll again.
        uint64_t n = 0;
        (void)!::read(wakeFd_, &n, sizeof n);
      }
    }
    return endSignalPending_;
  }

  void ReadSignals() {
    signalfd_siginfo si{};
    // One wake-up may stand for several signals; the descriptor does not block, so the loop ends
    // when it is empty.
    while (::read(sigFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo == SIGWINCH) {
        winsize ws{};
        // SIGWINCH is blocked, so a handler of curses cannot learn of the new size; it is asked
        // from the device and passed on. LINES and COLS are right for the message after that.
        if (::ioctl(ttyFd_, TIOCGWINSZ, &ws) == 0) ::resizeterm(ws.ws_row, ws.ws_col);
        // What the terminal shows after a resize is not what curses last drew: paint it all.
        ::clearok(curscr, TRUE);
        Handle(WindowSizeMsg{COLS, LINES});
      } else {
        endSignalPending_ = static_cast<int>(si.ssi_signo);
        quit_ = true;
      }
    }
  }

  void ReadKeys() {
    for (;;) {
      wint_t ch = 0;
      const int rc = ::wget_wch(stdscr, &ch);
      // The window is in no-delay mode, so ERR means that no more input is waiting.
      if (rc == ERR) return;
      if (rc == KEY_CODE_YES) {
        if (ch == KEY_RESIZE) {
          ::clearok(curscr, TRUE);
          Handle(WindowSizeMsg{COLS, LINES});
        } else if (auto fk = FunctionKeyOf(ch)) {
          Handle(KeyFromFunction(*fk));
        }
      } else {
        Handle(KeyFromChar(static_cast<char32_t>(ch)));
      }
      // Keys typed after the one that quit are not handed to the model.
      if (quit_) return;
    }
  }

  void Drain() {
    for (;;) {
      Msg m;
      {
        // The lock covers just the removal. Handle runs without it, so commands can queue messages
        // while the model updates.
        std::lock_guard lk(mu_);
        if (queue_.empty()) return;
        m = std::move(queue_.front());
        queue_.pop_front();
      }
      Handle(m);
      if (quit_) return;
    }
  }

  // Quit and batch messages are consumed here and do not reach the model. A batch the model
  // returns goes round once as a command: its thread yields a BatchMsg, and its commands are
  // started when that is drained.
  void Handle(const Msg& m) {
    if (As<QuitMsg>(m)) {
      quit_ = true;
      return;
    }
    if (const auto* b = As<BatchMsg>(m)) {
      for (const auto& c : b->cmds) Spawn(c);
      return;
    }
    Cmd c = model_.Update(m);
    dirty_ = true;
    Spawn(std::move(c));
  }

  void Spawn(Cmd cmd) {
    if (!cmd || !tasks_) return;
    tasks_->Go(std::nullopt, [this, cmd = std::move(cmd)](const base::Context& ctx) {
      Msg m = cmd.run(ctx);
      // A command may end without a message, and results that arrive once the program is stopping
      // are dropped.
      if (!m.has_value() || ctx.Done()) return;
      {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(m));
      }
      // Written after the message is in the queue; the other way round the loop could wake, find
      // nothing and sleep again.
      const uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    });
  }

  // Gives each foreground colour a pair at first use and remembers it. Pair 0, the terminal's
  // default, stands for no colour and for a table that is full.
  short PairFor(int fg) {
    if (!colour_ || fg < 0) return 0;
    if (auto it = pairs_.find(fg); it != pairs_.end()) return it->second;
    if (nextPair_ >= COLOR_PAIRS) return 0;
    ::init_pair(nextPair_, static_cast<short>(fg), -1);
    pairs_[fg] = nextPair_;
    return nextPair_++;
  }

  struct Attrs {
    bool bold = false, reverse = false;
    int fg = -1;
  };

  // Applies the parameters of one style sequence: "1;38;5;212" is read as 1, 38, 5, 212, which
  // sets bold and then foreground 212, skipping the two numbers that belong to 38. An empty string
  // counts as 0 and resets all.
  static void ApplySgr(std::string_view params, Attrs& a) {
    std::vector<int> ps;
    int cur = 0;
    bool any = false;
    for (char c : params) {
      if (c >= '0' && c <= '9') {
        cur = cur * 10 + (c - '0');
        any = true;
      } else if (c == ';') {
        ps.push_back(any ? cur : 0);
        cur = 0;
        any = false;
      }
    }
    ps.push_back(any ? cur : 0);
    for (std::size_t i = 0; i < ps.size(); ++i) {
      switch (ps[i]) {
        case 0:
          a = {};
          break;
        case 1:
          a.bold = true;
          break;
        case 7:
          a.reverse = true;
          break;
        case 22:
          a.bold = false;
          break;
        case 27:
          a.reverse = false;
          break;
        case 39:
          a.fg = -1;
          break;
        case 38:
          if (i + 2 < ps.size() && ps[i + 1] == 5) {
            a.fg = ps[i + 2];
            i += 2;
          }
          break;
        default:
          break;
      }
    }
  }

  void DrawLine(int y, std::string_view line) {
    // Starts plain on each line, so a style left open at the end of one line does not run into the
    // next.
    Attrs a;
    int x = 0;
    ::move(y, 0);
    for (std::size_t i = 0; i < line.size();) {
      if (auto n = EscapeLength(line, i)) {
        // Drops the two leading characters and the final 'm': for ESC "[1m" n is 4, and n - 3
        // leaves the single "1". Other escape sequences are skipped without effect.
        if (line[i + n - 1] == 'm') ApplySgr(line.substr(i + 2, n - 3), a);
        i += n;
        continue;
      }
      const char32_t r = NextRune(line, i);
      const int w = RuneWidth(r);
      // Zero-width characters are left out, so x stays equal to the columns drawn.
      if (w == 0) continue;
      // A double-width character that would cross the right edge ends the line rather than
      // wrapping.
      if (x + w > COLS) break;
      attr_t at = A_NORMAL;
      if (a.bold) at |= A_BOLD;
      if (a.reverse) at |= A_REVERSE;
      ::attr_set(at, PairFor(a.fg), nullptr);
      if (utf8_) {
        wchar_t buf[2] = {static_cast<wchar_t>(r), 0};
        ::addnwstr(buf, 1);
      } else {
        // A wide character becomes that many fallback characters, which keeps what follows in its
        // column.
        for (int k = 0; k < w; ++k) ::addch(static_cast<chtype>(static_cast<unsigned char>(AsciiFallback(r))));
      }
      x += w;
    }
    ::attr_set(A_NORMAL, 0, nullptr);
  }

  void Render() {
    dirty_ = false;
    const std::string view = model_.View();
    ::erase();
    const auto lines = SplitLines(view);
    for (int y = 0; y < static_cast<int>(lines.size()) && y < LINES; ++y)
      DrawLine(y, lines[static_cast<std::size_t>(y)]);
    ::refresh();
  }

  Model& model_;
  ProgramOptions opts_;
  sigset_t oldMask_{};
  bool masked_ = false;
  int sigFd_ = -1, wakeFd_ = -1, ttyFd_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  SCREEN* screen_ = nullptr;
  bool utf8_ = false, colour_ = false;
  std::map<int, short> pairs_;
  // Pair 0 is reserved by curses.
  short nextPair_ = 1;
  bool quit_ = false, dirty_ = true;
  int endSignalPending_ = 0;
  std::mutex mu_;
  std::deque<Msg> queue_;
  // Declared last and so destroyed first, while the queue and its mutex still exist.
  std::optional<base::TaskGroup> tasks_;
};

}  // namespace

base::Status RunProgram(Model& model, const ProgramOptions& opts) {
  Program p(model, opts);
  return p.Run();
}

}  // namespace corvd::tui
