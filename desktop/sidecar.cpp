#include "desktop/sidecar.hpp"

#include <unistd.h>

#include <cstdio>
#include <deque>

#include "base/utf8.hpp"
#include "desktop/app_config.hpp"
#include "desktop/failure_page.hpp"
#include "desktop/port.hpp"

namespace corvd::desktop {
namespace {

const std::vector<std::string> kServeArgs = {"serve", "--no-tray", "--no-browser", "--port", "0"};
constexpr size_t kKeptLines = 10;
constexpr uint8_t kPermanentAfter = 3;

// Spawns the daemon child; on success stores it and starts its watcher.
bool SpawnAndWatch(const AppHandle& app) {
  auto program = ResolveSidecar(kSidecarName);
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().Message().c_str());
    return false;
  }
  auto spawned = SpawnSidecar(*program, kServeArgs);
  if (!spawned) {
    ShowError(app, {"Failed to spawn sidecar: " + spawned.error().Message()}, true);
    return false;
  }
  app->state.StoreChild(std::move(spawned->child));
  app->tasks.Go([app, events = spawned->events] { WatchSidecarOutput(app, events); });
  return true;
}

// Attaching to a daemon the shell did not start: the reply must be the daemon's own and the
// listening socket must belong to this user, or a local program of another user could pose as it.
bool CanAttach(uint16_t port) {
  auto probe = ProbeHealth(port);
  return probe.status == HealthStatus::Healthy && probe.daemonReply && ListenerOwnedBy(port, ::getuid());
}

}  // namespace

void StartSidecar(const AppHandle& app) {
  if (auto port = ReadPortFile(); port && CanAttach(*port)) {
    ShowDashboard(app, *port);
    return;
  }
  if (SpawnAndWatch(app)) app->state.SetOwnsSidecar(true);
}

void WatchSidecarOutput(const AppHandle& app, std::shared_ptr<SidecarEvents> events) {
  std::deque<std::string> lines;
  bool ready = false;
  while (auto e = events->Next()) {
    switch (e->kind) {
      case SidecarEvent::Kind::Stderr: {
        std::string line = base::utf8::Sanitize(e->data);
        if (lines.size() == kKeptLines) lines.pop_front();
        lines.push_back(line);
        if (line.find("listening on") != std::string::npos) {
          ready = true;
          if (auto port = ParsePort(line)) ShowDashboard(app, *port);
        }
        break;
      }
      case SidecarEvent::Kind::Stdout:
      case SidecarEvent::Kind::Error:
        break;
      case SidecarEvent::Kind::Terminated:
        if (!ready) ShowError(app, {lines.begin(), lines.end()}, app->state.Retries() >= kPermanentAfter);
        return;
    }
  }
}

void ShowDashboard(const AppHandle& app, uint16_t port) {
  app->shownPort = port;
  app->state.SetCrash(std::nullopt);
  app->shell.SetDaemonPort(port);
  app->shell.Navigate(kMainWindow.label, "http://localhost:" + std::to_string(port) + "/ui/");
  app->shell.Show(kMainWindow.label);
  app->shell.Close(kSplashWindow.label);
  StartHealthMonitor(app, port);
}

void RetrySidecar(const AppHandle& app) {
  app->state.AddRetry();
  SpawnAndWatch(app);
}

void ShowError(const AppHandle& app, std::vector<std::string> lines, bool permanent) {
  std::string script = FailurePageScript(lines, permanent);
  // Kept for get_crash_info and crash.html, which report the same failure.
  CrashInfo crash;
  for (auto& l : lines) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    crash.stderrLines.push_back(std::move(l));
  }
  crash.permanent = permanent;
  app->state.SetCrash(std::move(crash));
  app->shell.Resize(kSplashWindow.label, 520, 380);
  app->shell.Eval(kSplashWindow.label, std::move(script));
}

void StartHealthMonitor(const AppHandle& app, uint16_t port) {
  // The thread holds no share of the App: the App owns and joins it, so a last share released on
  // this thread would have it join itself.
  std::jthread watchdog([&shell = app->shell, port](std::stop_token stop) {
    for (;;) {
      for (int i = 0; i < 50; ++i) {
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      auto status = CheckHealth(port);
      if (stop.stop_requested()) return;
      shell.SetTrayStatus(status);
    }
  });
  std::lock_guard lk(app->watchdogsMu);
  app->watchdogs.push_back(std::move(watchdog));
}

}  // namespace corvd::desktop
