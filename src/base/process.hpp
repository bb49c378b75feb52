#pragma once
// Child processes: start with argv, environment, working folder and standard streams;
// the child leads its own process group so that stopping it also stops what it started.
// No descriptor of ours leaks into the child: only 0, 1 and 2 stay open across exec.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace corvd::base {

enum class Stdio {
  Null,     // /dev/null
  Inherit,  // our own stream
  Pipe,     // a pipe whose other end the Process holds
  Fd,       // a descriptor the caller gives (the caller keeps owning it)
};

struct ProcessOptions {
  // argv[0] is a path, or a name looked up in $PATH as LookPath does.
  std::vector<std::string> argv;
  // With inheritEnv, these override or add to our environment; without, they are the
  // child's whole environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool inheritEnv = true;
  std::string dir;  // working folder; empty keeps ours
  Stdio stdinMode = Stdio::Null;
  Stdio stdoutMode = Stdio::Null;
  Stdio stderrMode = Stdio::Null;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;  // for Stdio::Fd
  bool ownProcessGroup = true;
  // A session of its own (setsid): the child leads a new session and process group, cut off from
  // our terminal and our session's end.
  bool newSession = false;
  // The child (with what it starts) ends when this program ends, however it ends; see
  // child_watch.hpp. A child meant to outlive us is Detached.
  bool endWithUs = true;
  // Descriptors the child gets as 3, 4, ... in this order; every other one above 2 is closed.
  std::vector<int> extraFds;
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return code == 0; }
  // "exit status 1" or "signal: killed".
  std::string String() const;
};

struct ProcessOutput {
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts the child. Errors: LookPath's, "chdir <dir>: <reason>",
  // "fork/exec <path>: <reason>".
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);

  // A child still running when its Process goes away is killed (with its group) and
  // reaped, so none is left behind unnoticed; Detach first to let it run on.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& Path() const { return path_; }
  // Our ends of the pipes; -1 for a stream that is not a pipe (or was closed).
  int StdinFd() const { return stdin_.Get(); }
  int StdoutFd() const { return stdout_.Get(); }
  int StderrFd() const { return stderr_.Get(); }

  // Writes to the child's standard input (our SIGPIPE must be ignored, as main does).
  Status WriteStdin(std::string_view data);
  void CloseStdin();
  // Writes input (then closes standard input) while reading standard output and error to
  // their end; fails with "read: output exceeds N bytes" past maxBytes per stream.
  Result<ProcessOutput> Communicate(std::string_view input = {}, std::size_t maxBytes = 64 << 20);

  // Blocks until the child has ended and returns how. Safe from several threads.
  Result<ExitStatus> Wait();
  // As Wait, but gives up with the context's error when ctx ends first (the child runs on).
  Result<ExitStatus> Wait(const Context& ctx);
  // nullopt when the child is still running after d.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::nanoseconds d);
  // The status once ended; nullopt while running. Does not block.
  std::optional<ExitStatus> Exited();

  // SIGKILL / SIGTERM to the child's process group (to the child alone without one).
  // Nothing happens once the child has been reaped.
  Status Kill();
  Status Terminate();
  Status Signal(int sig);

  // Closes standard input, waits up to d for the child to end, then kills its process
  // group and reaps it. With a grace, the group is first asked to end (SIGTERM) and given
  // that long to finish what it is writing before it is killed.
  Result<ExitStatus> CloseWithTimeout(std::chrono::nanoseconds d, std::chrono::nanoseconds grace = {});

  // Lets the child run on after this Process is gone, and after this program; a background
  // thread reaps it.
  void Detach();

 private:
  Process() = default;
  Result<std::optional<ExitStatus>> WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Reaps without blocking; requires mu_.
  Status TryReapLocked();

  pid_t pid_ = -1;
  std::string path_;
  bool ownGroup_ = true;
  std::mutex stdinMu_;  // held by writers of stdin_ and by CloseStdin
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd pidfd_;  // readable once the child ends; invalid where the kernel lacks it
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  bool detached_ = false;
  pid_t watcher_ = -1;  // the child's watcher (child_watch.hpp), -1 without one
};

// The path of an executable: name itself when it holds a "/", else the first match in
// $PATH. Errors read like exec: "name": executable file not found in $PATH. A match in a
// relative $PATH entry (such as ".") is refused, not run from the current folder.
Result<std::string> LookPath(std::string_view name);

// The absolute path of the running program.
Result<std::string> ExecutablePath();

}  // namespace corvd::base
