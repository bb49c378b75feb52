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
  // Audit entries the store refused, waiting to be written, and why; and those dropped. Each
  // left out while zero.
  std::optional<int64_t> audit_waiting;
  std::optional<std::string> audit_waiting_reason;
  std::optional<int64_t> audit_dropped;
};
BOOST_DESCRIBE_STRUCT(HealthReply, (),
                      (status, version, store, store_error, audit_waiting, audit_waiting_reason, audit_dropped))

struct StatusReply {
  std::string status;
  std::string version;
  std::optional<std::string> sandbox_primitive;  // left out when the setting is absent or empty
  // As in the health reply.
  std::optional<int64_t> audit_waiting;
  std::optional<std::string> audit_waiting_reason;
  std::optional<int64_t> audit_dropped;
};
BOOST_DESCRIBE_STRUCT(StatusReply, (),
                      (status, version, sandbox_primitive, audit_waiting, audit_waiting_reason, audit_dropped))

// The audit members of a reply, each left out while zero.
template <typename ReplyT>
void AddAuditWaiting(const Ctx& c, ReplyT& reply) {
  const AuditWaiting audit = c.server.AuditBacklog();
  if (audit.waiting > 0) {
    reply.audit_waiting = audit.waiting;
    if (!audit.reason.empty()) reply.audit_waiting_reason = audit.reason;
  }
  if (audit.dropped > 0) reply.audit_dropped = audit.dropped;
}

// Reads nothing from the store, so it answers as soon as the router serves, and also while the
// store refuses writes.
Result<Reply> healthHandler(const Ctx& c, NoBody) {
  HealthReply reply{"ok", c.server.cfg().Version, "ok", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (db::DB* database = c.server.Database()) {
    reply.store = db::StoreHealth::Name(database->Health().Get());
    if (database->Health().Damaged())
      reply.store_error = "the store's file is damaged (" + database->Health().Damage() +
                          "); nothing more is written to it until it is moved aside: see corvd doctor";
  }
  AddAuditWaiting(c, reply);
  return Reply::JSON(reply);
}

Result<Reply> handleGetStatus(const Ctx& c, NoBody) {
  StatusReply reply{"ok", c.server.cfg().Version, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  AddAuditWaiting(c, reply);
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
