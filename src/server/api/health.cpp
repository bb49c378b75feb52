// Health and status: what a client asks first to know the daemon is up.
#include "db/queries_settings.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct HealthReply {
  std::string status;
  std::string version;
  // What is known of the store's pages: "ok" (not read through yet), "checking", "intact" or
  // "damaged"; with damage, what was found and that nothing more is written.
  std::string store;
  std::optional<std::string> store_error;
};
BOOST_DESCRIBE_STRUCT(HealthReply, (), (status, version, store, store_error))

struct StatusReply {
  std::string status;
  std::string version;
  std::optional<std::string> sandbox_primitive;  // left out when the setting is absent or empty
};
BOOST_DESCRIBE_STRUCT(StatusReply, (), (status, version, sandbox_primitive))

// Reads nothing, so it answers as soon as the router serves.
Result<Reply> healthHandler(const Ctx& c, NoBody) {
  HealthReply reply{"ok", c.server.cfg().Version, "ok", std::nullopt};
  if (db::DB* database = c.server.Database()) {
    reply.store = db::StoreHealth::Name(database->Health().Get());
    if (database->Health().Damaged())
      reply.store_error = "the store's file is damaged (" + database->Health().Damage() +
                          "); nothing more is written to it until it is moved aside: see corvd doctor";
  }
  return Reply::JSON(reply);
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
