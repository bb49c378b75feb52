// The daemon's login service: whether it is installed, and installing or removing it.
#include "base/process.hpp"
#include "platform/platform.hpp"
#include "server/api/groups.hpp"
#include "server/api/login_service.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// Members in name order, as the clients have always received them.
struct ServiceStatusReply {
  bool installed = false;
  std::string platform;
  bool running = false;
};
// Reflection sees just the members named in this list, so a new field has to be added here too, in
// the place where clients should receive it.
BOOST_DESCRIBE_STRUCT(ServiceStatusReply, (), (installed, platform, running))

Result<Reply> handleServiceStatus(const Ctx& c, NoBody) {
  // The running field is a constant true, since the daemon itself is what answers; installed is
  // asked from the installer on each request.
  return Reply::JSON(ServiceStatusReply{c.server.ServiceInstaller().Installed(), platform::kPlatformName, true});
}

struct InstalledReply {
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(InstalledReply, (), (installed))

}  // namespace

Result<Reply> handleServiceInstall(const Ctx& c, NoBody) {
  // The path of the running executable is what gets installed. When it cannot be determined, the
  // installer is not called at all.
  auto exe = base::ExecutablePath();
  if (!exe)
    return std::unexpected(
        JSONObject(base::ErrorKind::Internal, "could not determine executable path: " + exe.error().Message()));
  if (auto st = c.server.ServiceInstaller().Install(*exe); !st)
    return std::unexpected(JSONObject(base::ErrorKind::Internal, st.error().Message()));
  return Reply::JSON(InstalledReply{true});
}

Result<Reply> handleServiceUninstall(const Ctx& c, NoBody) {
  if (auto st = c.server.ServiceInstaller().Uninstall(); !st)
    return std::unexpected(JSONObject(base::ErrorKind::Internal, st.error().Message()));
  // The false follows from Uninstall() having succeeded; Installed() is not asked again, just as
  // install answers true.
  return Reply::JSON(InstalledReply{false});
}

// Install and uninstall share one path, and the HTTP method alone tells them apart.
std::vector<Row> ServiceRows() {
  return {
      {"GET", "/api/service/status", "handleServiceStatus", Typed(handleServiceStatus)},
      {"POST", "/api/service/install", "handleServiceInstall", Typed(handleServiceInstall)},
      {"DELETE", "/api/service/install", "handleServiceUninstall", Typed(handleServiceUninstall)},
  };
}

}  // namespace corvd::server
