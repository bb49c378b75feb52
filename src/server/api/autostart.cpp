// Whether the daemon starts at login, and registering or removing that start: the login
// service's installer behind /api/service, in the shape the dashboard's autostart switch reads.
#include "base/process.hpp"
#include "server/api/groups.hpp"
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

Result<Reply> handleAutostartInstall(const Ctx& c, NoBody) {
  auto exe = base::ExecutablePath();
  if (!exe)
    return std::unexpected(
        JSONObject(base::ErrorKind::Internal, "could not determine executable path: " + exe.error().Message()));
  if (auto st = c.server.ServiceInstaller().Install(*exe); !st)
    return std::unexpected(JSONObject(base::ErrorKind::Internal, st.error().Message()));
  return Reply::JSON(AutostartReply{true});
}

Result<Reply> handleAutostartUninstall(const Ctx& c, NoBody) {
  if (auto st = c.server.ServiceInstaller().Uninstall(); !st)
    return std::unexpected(JSONObject(base::ErrorKind::Internal, st.error().Message()));
  return Reply::JSON(AutostartReply{false});
}

}  // namespace

std::vector<Row> AutostartRows() {
  return {
      {"GET", "/api/autostart", "handleAutostartStatus", Typed(handleAutostartStatus)},
      {"POST", "/api/autostart", "handleAutostartInstall", Typed(handleAutostartInstall)},
      {"DELETE", "/api/autostart", "handleAutostartUninstall", Typed(handleAutostartUninstall)},
  };
}

}  // namespace corvd::server
