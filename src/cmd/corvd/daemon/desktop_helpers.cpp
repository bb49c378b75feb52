#include "cmd/corvd/daemon/desktop_helpers.hpp"

#include "cmd/corvd/startup_helpers.hpp"

namespace corvd::cmd {

base::Status TrayHelperComponent::Start(const base::Context& ctx) {
  if (!enabled_) return base::Ok();
  auto kill = startTrayHelper(port_());
  if (!kill) return base::Ok();
  // The helper ends with the shutdown's context: killed as soon as the signal fires.
  auto [watchCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  watcher_ = std::jthread([watchCtx, kill = std::move(kill)] {
    watchCtx.Wait();
    kill();
  });
  return base::Ok();
}

void TrayHelperComponent::Stop(Deadline) {
  cancel_();
  if (watcher_.joinable()) watcher_.join();
}

base::Status BrowserOpenerComponent::Start(const base::Context&) {
  if (!enabled_) return base::Ok();
  // Not bound to the shutdown's context: only a stop of this component gives the opening up.
  auto [openCtx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  opener_ = std::jthread([openCtx, port = port_()] { openBrowserAfterDelay(openCtx, port); });
  return base::Ok();
}

void BrowserOpenerComponent::Stop(Deadline) {
  cancel_();
  if (opener_.joinable()) opener_.join();
}

}  // namespace corvd::cmd
