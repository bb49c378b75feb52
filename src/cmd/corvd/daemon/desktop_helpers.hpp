#pragma once
// The desktop side of the daemon: the tray helper process, killed when the shutdown begins, and
// the one-time opening of the dashboard in the browser.
#include <functional>
#include <thread>

#include "base/lifecycle.hpp"

namespace corvd::cmd {

class TrayHelperComponent : public base::Component {
 public:
  // port: the bound port, read at Start.
  TrayHelperComponent(base::Lifecycle& lifecycle, bool enabled, std::function<int()> port)
      : Component(lifecycle), enabled_(enabled), port_(std::move(port)) {}
  ~TrayHelperComponent() override { Stop({}); }
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline) override;

 private:
  bool enabled_;
  std::function<int()> port_;
  base::CancelFunc cancel_;
  std::jthread watcher_;
};

class BrowserOpenerComponent : public base::Component {
 public:
  BrowserOpenerComponent(base::Lifecycle& lifecycle, bool enabled, std::function<int()> port)
      : Component(lifecycle), enabled_(enabled), port_(std::move(port)) {}
  ~BrowserOpenerComponent() override { Stop({}); }
  base::Status Start(const base::Context& ctx) override;
  // A browser not opened yet is not opened any more.
  void Stop(Deadline) override;

 private:
  bool enabled_;
  std::function<int()> port_;
  base::CancelFunc cancel_;
  std::jthread opener_;
};

}  // namespace corvd::cmd
