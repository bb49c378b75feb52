#pragma once
// The companion-program launcher: starts `corvd` from the folder of the shell's own executable with
// all three standard streams on pipes, in a process group of its own, and delivers its output line
// by line, then its termination, as events. Stopping it is SIGTERM to the group (the daemon's orderly
// shutdown removes its port file), then SIGKILL after 5 s.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace corvd::desktop {

struct SidecarEvent {
  enum class Kind { Stderr, Stdout, Error, Terminated };
  Kind kind;
  std::string data;  // a line with its line ending as delivered, or an error text
  int code = 0;      // for Terminated: the exit code, -1 after a signal
};

// The receiving side of one child's events. Every output event arrives before the termination.
class SidecarEvents {
 public:
  void Push(SidecarEvent e);
  void Close();
  // The next event, or nullopt once the stream has ended.
  std::optional<SidecarEvent> Next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SidecarEvent> queue_;
  bool closed_ = false;
};

// The handle of a started child: it can stop the process, or let it go.
class SidecarChild {
 public:
  SidecarChild(std::unique_ptr<base::Process> proc, std::shared_ptr<SidecarEvents> events);
  ~SidecarChild();
  SidecarChild(const SidecarChild&) = delete;
  SidecarChild& operator=(const SidecarChild&) = delete;

  int Pid() const;
  // SIGTERM to the child's group, SIGKILL after grace; waits for the end.
  void Kill(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Lets the process run on once this handle is gone.
  void Release();

 private:
  std::shared_ptr<base::Process> proc_;
  std::jthread watcher_;
};

struct Spawned {
  std::unique_ptr<SidecarChild> child;
  std::shared_ptr<SidecarEvents> events;
};

// The companion program's path: `name` in the folder of /proc/self/exe. Fails with
// "corvd sidecar not configured" when that folder cannot be determined.
base::Result<std::string> ResolveSidecar(std::string_view name);

// Starts program with args, standard streams on pipes (standard input at end of input), in its own
// process group. The error text is the system's message and " (os error N)".
base::Result<Spawned> SpawnSidecar(const std::string& program, const std::vector<std::string>& args);

// Starts program with args in a session of its own, output on /dev/null, and keeps no handle.
base::Status SpawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvd::desktop
