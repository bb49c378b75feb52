// Health and status: what a client asks first to know the daemon is up.
#include "db/queries_settings.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct HealthReply {
  std::string status;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HealthReply, (), (status, version))

struct StatusReply {
  std::string status;
  std::string version;
  std::optional<std::string> sandbox_primitive;  // left out when the setting is absent or empty
};
BOOST_DESCRIBE_STRUCT(StatusReply, (), (status, version, sandbox_primitive))

// Reads nothing, so it answers as soon as the router serves.
Result<Reply> healthHandler(const Ctx& c, NoBody) {
  return Reply::JSON(HealthReply{"ok", c.server.cfg().Version});
}

Result<Reply> handleGetStatus(const Ctx& c, NoBody) {
  StatusReply reply{"ok", c.server.cfg().Version, std::nullopt};
  if (db::DB* database = c.server.Database()) {
    auto primitive = db::SettingsQueries(database->Read()).GetSetting(c.Context(), "sandbox.active_primitive");
    if (primitive && !primitive->empty()) reply.sandbox_primitive = *primitive;
  }
  return Reply::JSON(reply);
}

}  // namespace

std::vector<Row> HealthRows() {
  return {
      {"GET", "/api/health", "healthHandler", Typed(healthHandler)},
      {"GET", "/api/status", "handleGetStatus", Typed(handleGetStatus)},
  };
}

}  // namespace corvd::server
