#pragma once
// The REST server and its router. It stops after the HTTP server has drained (no handler runs
// any more) and before the store closes, so work its handlers left running in the background is
// waited for here.
#include <functional>
#include <memory>

#include "base/lifecycle.hpp"
#include "http/router.hpp"
#include "server/server.hpp"

namespace corvd::cmd {

class RestComponent : public base::Component {
 public:
  // deps is called at Start, once the components it names are up.
  RestComponent(base::Lifecycle& lifecycle, std::function<server::Deps()> deps)
      : Component(lifecycle), deps_(std::move(deps)) {}
  base::Status Start(const base::Context& ctx) override;
  void Stop(Deadline deadline) override;

  server::Server* Get() const { return server_.get(); }
  http::Handler Handler() const { return router_->AsHandler(); }

 private:
  // Background tasks of the REST handlers use the store: they are waited for here, bounded by
  // the shutdown's deadline.
  void WaitForBackgroundTasks(Deadline deadline);

  std::function<server::Deps()> deps_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace corvd::cmd
