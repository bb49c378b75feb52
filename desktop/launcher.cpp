#include "desktop/launcher.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fd.hpp"

namespace corvd::desktop {
namespace {

constexpr size_t kMaxLine = 64 << 10;

std::string OsError(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Reads fd to its end, one event per line (a last line without line ending included).
void ReadLines(int fd, SidecarEvent::Kind kind, SidecarEvents& events) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      events.Push({kind, pending.substr(start, nl + 1 - start)});
    pending.erase(0, start);
    // A child that writes without line endings is still delivered, in bounded pieces.
    if (pending.size() >= kMaxLine) {
      events.Push({kind, pending});
      pending.clear();
    }
  }
  if (!pending.empty()) events.Push({kind, pending});
}

}  // namespace

void SidecarEvents::Push(SidecarEvent e) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(e));
  cv_.notify_all();
}

void SidecarEvents::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<SidecarEvent> SidecarEvents::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  SidecarEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

SidecarChild::SidecarChild(std::unique_ptr<base::Process> proc, std::shared_ptr<SidecarEvents> events)
    : proc_(std::move(proc)) {
  // Three threads per child: one reader per output stream, and this one that reports the end
  // after both readers have delivered everything.
  watcher_ = std::jthread([proc = proc_, events = std::move(events)] {
    std::jthread errReader([&] { ReadLines(proc->StderrFd(), SidecarEvent::Kind::Stderr, *events); });
    std::jthread outReader([&] { ReadLines(proc->StdoutFd(), SidecarEvent::Kind::Stdout, *events); });
    auto st = proc->Wait();
    errReader.join();
    outReader.join();
    if (st)
      events->Push({SidecarEvent::Kind::Terminated, {}, st->code});
    else
      events->Push({SidecarEvent::Kind::Error, st.error().Message()});
    events->Close();
  });
}

SidecarChild::~SidecarChild() {
  // The watcher holds its own reference; it ends when the process does. A released child runs on.
  if (watcher_.joinable()) watcher_.detach();
}

int SidecarChild::Pid() const {
  return proc_->Pid();
}

void SidecarChild::Kill(std::chrono::milliseconds grace) {
  if (proc_->Exited()) return;
  (void)proc_->Terminate();
  auto st = proc_->WaitFor(grace);
  if (!st || !*st) {
    (void)proc_->Kill();
    (void)proc_->Wait();
  }
}

void SidecarChild::Release() {
  proc_->Detach();
}

base::Result<std::string> ResolveSidecar(std::string_view name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return base::Fail("corvd sidecar not configured");
  return (self.parent_path() / std::string(name)).string();
}

base::Result<Spawned> SpawnSidecar(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) return base::Fail(OsError(errno));
  base::ProcessOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdinMode = base::Stdio::Pipe;
  o.stdoutMode = base::Stdio::Pipe;
  o.stderrMode = base::Stdio::Pipe;
  o.ownProcessGroup = true;
  // The shell's daemon is not tied to the shell's life: Quit and the update hand-over leave it
  // running, and the shell stops it itself when it means to.
  o.endWithUs = false;
  auto p = base::Process::Start(o);
  if (!p) return base::Fail(p.error().Message());
  (*p)->CloseStdin();
  auto events = std::make_shared<SidecarEvents>();
  Spawned s;
  s.events = events;
  s.child = std::make_unique<SidecarChild>(std::move(*p), events);
  return s;
}

base::Status SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  if (::access(program.c_str(), X_OK) != 0) return base::Fail(OsError(errno));
  base::ProcessOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.newSession = true;
  o.endWithUs = false;  // started on purpose to outlive the shell
  auto p = base::Process::Start(o);
  if (!p) return base::Fail(p.error().Message());
  (*p)->Detach();
  return base::Ok();
}

}  // namespace corvd::desktop
