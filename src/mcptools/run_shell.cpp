/*
 * Runs one command under bash and collects both output streams through a single pipe. The loop
 * ends when the pipe closes, the context ends, or the drain time after the exit of bash runs out;
 * the process is then reaped.
 */
#include "mcptools/run_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.hpp"
#include "base/process.hpp"

namespace corvd::mcptools {

std::string RunShell(const base::Context& ctx, std::string_view command, const ShellOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  base::ProcessOptions po;
  po.argv = {"bash", "-c", std::string(command)};
  po.stdinMode = base::Stdio::Null;
  po.stdoutMode = base::Stdio::Fd;
  po.stderrMode = base::Stdio::Fd;
  po.stdoutFd = writeEnd.Get();
  po.stderrFd = writeEnd.Get();
  auto started = base::Process::Start(po);
  // Our own copy must close, or the read would never see the end of the pipe.
  writeEnd.Reset();
  if (!started) return {};
  std::unique_ptr<base::Process> proc = std::move(*started);
  // Cancelling the call ends the command and everything it started.
  auto onDone = ctx.OnDone([p = proc.get()] { (void)p->Kill(); });

  std::string out;
  bool truncated = false;
  std::optional<std::chrono::steady_clock::time_point> exitedAt;
  char buf[64 << 10];
  for (;;) {
    if (ctx.Done()) break;
    // Starts the drain clock once, at the first turn that sees bash gone.
    if (!exitedAt && proc->Exited()) exitedAt = std::chrono::steady_clock::now();
    if (exitedAt && std::chrono::steady_clock::now() - *exitedAt > options.drainAfterExit) break;
    struct pollfd pfd {
      readEnd.Get(), POLLIN, 0
    };
    // Wakes every 100 ms even without output, to look again at the context and the exit.
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Reading goes on with no room left, so the command does not block on a full pipe.
    std::size_t room = options.maxOutput > out.size() ? options.maxOutput - out.size() : 0;
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    out.append(buf, take);
    if (take < static_cast<std::size_t>(n)) truncated = true;
  }
  if (ctx.Done()) (void)proc->Kill();
  (void)proc->Wait();
  if (truncated) out += "\n... (output truncated at " + std::to_string(options.maxOutput) + " bytes)";
  return out;
}

}  // namespace corvd::mcptools
