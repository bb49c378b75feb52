// Whether the daemon starts at login, and registering or removing that start: the login
// service's installer behind /api/service, in the shape the dashboard's autostart switch reads.
#include "server/api/groups.hpp"
#include "server/api/login_service.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct AutostartReply {
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(AutostartReply, (), (installed))

Result<Reply> handleAutostartStatus(const Ctx& c, NoBody) {
  return Reply::JSON(AutostartReply{c.server.ServiceInstaller().Installed()});
}

}  // namespace

std::vector<Row> AutostartRows() {
  return {
      {"GET", "/api/autostart", "handleAutostartStatus", Typed(handleAutostartStatus)},
      {"POST", "/api/autostart", "handleAutostartInstall", Typed(handleServiceInstall)},
      {"DELETE", "/api/autostart", "handleAutostartUninstall", Typed(handleServiceUninstall)},
  };
}

}  // namespace corvd::server
