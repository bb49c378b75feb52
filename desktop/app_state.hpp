#pragma once
// AppState: what the start-up thread, the page commands, the output watchers and the window
// listeners share. Four fields, each behind its own lock; no code holds two of them at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/launcher.hpp"

namespace corvd::desktop {

struct CrashInfo {
  std::vector<std::string> stderrLines;
  bool permanent = false;
};

// {"stderr":[...],"permanent":...}, or "null" without one.
std::string CrashInfoJSON(const std::optional<CrashInfo>& crash);

class AppState {
 public:
  // Stores a new child; the one it replaces is let go without being stopped.
  void StoreChild(std::unique_ptr<SidecarChild> child);
  // Takes the child out (the field becomes empty).
  std::unique_ptr<SidecarChild> TakeChild();
  bool HasChild();

  // Adds 1 (modulo 256) and returns the new count.
  uint8_t AddRetry();
  uint8_t Retries();

  void SetCrash(std::optional<CrashInfo> crash);
  std::optional<CrashInfo> Crash();

  void SetOwnsSidecar(bool owns);
  bool OwnsSidecar();

 private:
  std::mutex childMu_;
  std::unique_ptr<SidecarChild> child_;
  std::mutex retriesMu_;
  uint8_t retries_ = 0;
  std::mutex crashMu_;
  std::optional<CrashInfo> crash_;
  std::mutex ownsMu_;
  bool ownsSidecar_ = false;
};

}  // namespace corvd::desktop
