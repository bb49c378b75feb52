// What short shim sessions leave behind in the daemon: starts the real daemon in a temporary
// HOME with stdio fixture servers, runs many concurrent and then many sequential corvd-shim
// sessions (each: initialize, initialized, one tools/call, end of input), and prints the
// daemon's threads, open descriptors and live child processes before, during and 5 s after
// each phase. The daemon starts under a soft open-file limit of 1,024 (the usual login
// default), so that a daemon that keeps ended sessions shows where it runs out.
//
//   session_churn [--corvd PATH] [--shim PATH] [--fixture PATH] [--concurrent N]
//                 [--sequential N] [--servers N]
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "migrate/migrate.hpp"

namespace fs = std::filesystem;
using namespace corvd;
using namespace std::chrono_literals;

namespace {

// One sample of the daemon's load, filled by Measure from /proc; a count that cannot be read stays
// at 0 or at what was counted so far.
struct Figures {
  int threads = 0;
  int fds = 0;
  int children = 0;
};

// Entries are counted with the non-throwing iterator calls, so a process that has gone gives 0 and
// a walk that fails midway gives the entries seen until then.
int CountDir(const std::string& path) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Finds direct children by scanning /proc for processes whose parent field equals `parent`;
// grandchildren are not counted.
int LiveChildren(pid_t parent) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    // Process directories have numeric names; this passes over entries such as "self" and
    // "meminfo".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process can exit between the readdir and this read, which is no error here.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields
    // after it are found from the last ')'. For "412 (a) b) S 400 ...", `close` is the one before
    // " S".
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") ", so the first field read is the state and the second the parent's pid: "S 400"
    // gives 'S' and 400.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie has already ended and merely awaits its parent's wait, so it does not count as
    // live.
    if (ppid == parent && state != 'Z') ++n;
  }
  ::closedir(d);
  return n;
}

Figures Measure(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {CountDir(proc + "/task"), CountDir(proc + "/fd"), LiveChildren(pid)};
}

// What each open descriptor of the process refers to.
std::map<std::string, int> FdKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A descriptor closed since the listing has no link to read and is filed under "?". The error
    // does not end the walk, because the increment sets `ec` anew before the loop tests it.
    auto target = fs::read_symlink(it->path(), ec);
    std::string t = ec ? "?" : target.string();
    // Dropping the inode number lets descriptors of one kind add up: "socket:[4711]" and
    // "socket:[4712]" both count as "socket". Plain files keep their full path.
    if (auto colon = t.find(":["); colon != std::string::npos) t = t.substr(0, colon);  // socket:[n], pipe:[n]
    ++kinds[t];
  }
  return kinds;
}

void PrintFdDiff(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  for (const auto& [k, n] : after) {
    // A kind first seen in `after` counts from 0.
    auto it = before.find(k);
    int was = it == before.end() ? 0 : it->second;
    if (n != was) std::printf("  fds on %s: %d -> %d\n", k.c_str(), was, n);
  }
}

void Print(const char* phase, const char* when, const Figures& f) {
  std::printf("%-12s %-8s threads %5d  fds %6d  children %5d\n", phase, when, f.threads, f.fds, f.children);
  // Flushed at once, so the figures show during the long phases even when the output goes to a
  // file or pipe.
  std::fflush(stdout);
}

std::string Arg(int argc, char** argv, const std::string& name, std::string fallback) {
  // Stopping one short of the end guarantees a value after the name; a name given last, without
  // one, yields the fallback. The first match wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return fallback;
}

// The servers, stored before the daemon starts.
bool Prepare(const std::string& dataDir, const std::string& fixture, int servers) {
  fs::create_directories(dataDir);
  fs::permissions(dataDir, fs::perms::owner_all);
  auto d = db::Open(base::Context::Background(), dataDir + "/corvd.db");
  // The migrations must run before the inserts below, which need the tables.
  if (!d || !migrate::RunMigrations((*d)->Write())) return false;
  db::ServerQueries q((*d)->Write());
  for (int i = 0; i < servers; ++i) {
    // main relies on these names: it picks a session's server as "fx" + i % servers and waits for
    // the highest one to be mounted.
    auto st = q.InsertServer(base::Context::Background(), {.id = "fx" + std::to_string(i),
                                                           .name = "fx" + std::to_string(i),
                                                           .client = "churn",
                                                           .config_path = "",
                                                           .transport = "stdio",
                                                           .command = db::NullString::Of(fixture),
                                                           .args = db::NullString::Of(R"(["stdio"])"),
                                                           .env = db::NullString::Of("{}"),
                                                           .conn_status = "unknown",
                                                           .route_status = "direct"});
    if (!st) return false;
  }
  return true;
}

// Owns the daemon process and a thread that gathers its stderr in `err_`; `mu_` guards that text
// between the thread and WaitFor and Count.
class Daemon {
 public:
  Daemon(const std::string& corvd, const std::string& home) {
    // The usual soft limit for the daemon (the hard limit stays); ours comes back at once.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    // A hard limit below 1,024 wins, since a soft limit may not exceed it: with a hard limit of
    // 512 the daemon gets 512.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    base::ProcessOptions o;
    // Port 0 lets the system choose a free port, so a daemon already running is not in the way.
    o.argv = {corvd, "serve", "--port", "0", "--no-browser", "--no-tray"};
    o.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
    o.stderrMode = base::Stdio::Pipe;
    auto p = base::Process::Start(o);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // After a failed start `proc_` stays null and no reader runs: Pid gives 0 and WaitFor runs
    // into its limit.
    if (!p) return;
    proc_ = std::move(*p);
    // Reading goes on for the daemon's whole life; a full stderr pipe would otherwise block its
    // log writes and distort the run.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(proc_->StderrFd(), buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Daemon() {
    if (proc_) {
      (void)proc_->Signal(SIGTERM);
      // SIGTERM gets 20 s to work; without an exit status by then the daemon is killed and reaped.
      if (auto st = proc_->WaitFor(20s); !st || !*st) {
        (void)proc_->Kill();
        (void)proc_->Wait();
      }
    }
    // Joined after the process has ended, because the reader's loop stops at the pipe's end of
    // file. It must finish before `mu_` and `err_` are destroyed.
    if (reader_.joinable()) reader_.join();
  }
  // Searches the whole log gathered so far, so a line that came before the call is found too.
  bool WaitFor(const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (err_.find(text) != std::string::npos) return true;
      }
      // Sleeps outside the lock, leaving the reader free to append.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto pos = err_.find(text); pos != std::string::npos; pos = err_.find(text, pos + 1)) ++n;
    return n;
  }
  pid_t Pid() const { return proc_ ? proc_->Pid() : 0; }

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

// Three messages, one per line. The notification has no id and gets no reply, hence the two lines
// ReadReplies waits for.
const std::string kSession =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"churn","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"message":"m"}}})"
    "\n";

// Sends the whole session at once but leaves stdin open, which keeps the session alive until
// Finish. Null when the shim did not start; callers check for that.
std::unique_ptr<base::Process> StartShim(const std::string& shim, const std::string& home, const std::string& server) {
  base::ProcessOptions o;
  o.argv = {shim, "--server", server};
  o.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  o.stdinMode = base::Stdio::Pipe;
  o.stdoutMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return nullptr;
  (void)(*p)->WriteStdin(kSession);
  return std::move(*p);
}

// Reads the shim's two replies; true when the call's result came back.
bool ReadReplies(base::Process& p) {
  std::string out;
  char buf[8192];
  ssize_t n;
  // Lines are counted before reading again: the shim keeps its output open while the session
  // lives, so a read after the second reply would block.
  while (std::count(out.begin(), out.end(), '\n') < 2 && (n = ::read(p.StdoutFd(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out.find(R"("id":2,"result")") != std::string::npos;
}

// Closing stdin is what tells the shim to end, so it comes before the wait. True needs an exit
// with code 0 within 30 s.
bool Finish(base::Process& p) {
  p.CloseStdin();
  auto st = p.WaitFor(30s);
  return st && *st && (*st)->code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corvd = Arg(argc, argv, "corvd", CORVD_CHURN_CORVD);
  const std::string shim = Arg(argc, argv, "shim", CORVD_CHURN_SHIM);
  const std::string fixture = Arg(argc, argv, "fixture", CORVD_CHURN_FIXTURE);
  const int concurrent = std::stoi(Arg(argc, argv, "concurrent", "200"));
  const int sequential = std::stoi(Arg(argc, argv, "sequential", "1000"));
  // Concurrent sessions are spread so that no server passes the per-server cap (32).
  const int servers = std::stoi(Arg(argc, argv, "servers", "8"));

  std::string tmpl = (fs::temp_directory_path() / "corvd-churn-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `tmpl` then holds the real directory name.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string home = tmpl;
  // Declared before `daemon` and thus destroyed after it: the daemon has stopped before its HOME
  // is removed, on the early returns as well.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{home};
  if (!Prepare(home + "/.corvd", fixture, servers)) {
    std::fprintf(stderr, "session_churn: cannot prepare the store\n");
    return 1;
  }
  std::printf("daemon %s\nshim   %s\n%d concurrent and %d sequential sessions over %d servers\n", corvd.c_str(),
              shim.c_str(), concurrent, sequential, servers);
  Daemon daemon(corvd, home);
  // The space after the server's name keeps "fx1" from matching "fx10".
  if (!daemon.WaitFor("listening on http://localhost:", 30s) ||
      !daemon.WaitFor("gateway: mounted /mcp/fx" + std::to_string(servers - 1) + " ", 60s)) {
    std::fprintf(stderr, "session_churn: the daemon did not come up\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const pid_t pid = daemon.Pid();
  Print("baseline", "", Measure(pid));
  // Taken before the first session, as the base for the comparison after both phases.
  const auto baseFds = FdKinds(pid);

  // Concurrent: every shim holds its session until all have had their call answered.
  {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<base::Process>> shims;
    // With the defaults, 200 sessions over 8 servers make 25 on each.
    for (int i = 0; i < concurrent; ++i) shims.push_back(StartShim(shim, home, "fx" + std::to_string(i % servers)));
    int ok = 0;
    for (auto& s : shims) ok += s && ReadReplies(*s);
    // No stdin has been closed yet, so shims still running hold their sessions open here.
    Print("concurrent", "during", Measure(pid));
    int clean = 0;
    for (auto& s : shims) clean += s && Finish(*s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("concurrent   answered %d/%d, shims ended cleanly %d, %.1f s\n", ok, concurrent, clean, secs);
    std::this_thread::sleep_for(5s);
    Print("concurrent", "+5 s", Measure(pid));
  }

  // Sequential: one shim after another.
  {
    auto t0 = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < sequential; ++i) {
      auto s = StartShim(shim, home, "fx" + std::to_string(i % servers));
      if (s && ReadReplies(*s)) ++ok;
      // Measured before Finish, so the current shim's session is still open: with 1,000 sessions
      // this is the 501st, at i = 500.
      if (i == sequential / 2) Print("sequential", "during", Measure(pid));
      if (s) (void)Finish(*s);
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("sequential   answered %d/%d, %.1f s\n", ok, sequential, secs);
    Print("sequential", "end", Measure(pid));
    std::this_thread::sleep_for(5s);
    Print("sequential", "+5 s", Measure(pid));
  }
  PrintFdDiff(baseFds, FdKinds(pid));
  std::printf("daemon log: %zu sessions ended by their shim, %zu \"too many open files\"\n",
              daemon.Count("ended: its shim ended"), daemon.Count("too many open files"));
  return 0;
}
