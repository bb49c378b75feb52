#include "desktop/app_state.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"

namespace corvd::desktop {

std::string CrashInfoJSON(const std::optional<CrashInfo>& crash) {
  if (!crash) return "null";
  boost::json::object o;
  boost::json::array lines;
  for (const auto& l : crash->stderrLines) lines.emplace_back(l);
  o["stderr"] = std::move(lines);
  o["permanent"] = crash->permanent;
  return base::json::Marshal(boost::json::value(std::move(o)));
}

void AppState::StoreChild(std::unique_ptr<SidecarChild> child) {
  std::unique_ptr<SidecarChild> old;
  {
    std::lock_guard lk(childMu_);
    old = std::exchange(child_, std::move(child));
  }
  if (old) old->Release();
}

std::unique_ptr<SidecarChild> AppState::TakeChild() {
  std::lock_guard lk(childMu_);
  return std::move(child_);
}

bool AppState::HasChild() {
  std::lock_guard lk(childMu_);
  return child_ != nullptr;
}

uint8_t AppState::AddRetry() {
  std::lock_guard lk(retriesMu_);
  return ++retries_;
}

uint8_t AppState::Retries() {
  std::lock_guard lk(retriesMu_);
  return retries_;
}

void AppState::SetCrash(std::optional<CrashInfo> crash) {
  std::lock_guard lk(crashMu_);
  crash_ = std::move(crash);
}

std::optional<CrashInfo> AppState::Crash() {
  std::lock_guard lk(crashMu_);
  return crash_;
}

void AppState::SetOwnsSidecar(bool owns) {
  std::lock_guard lk(ownsMu_);
  ownsSidecar_ = owns;
}

bool AppState::OwnsSidecar() {
  std::lock_guard lk(ownsMu_);
  return ownsSidecar_;
}

}  // namespace corvd::desktop
