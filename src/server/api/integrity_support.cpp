/*
 * Carries a tool decision beyond its stored status: one function sends it to the team service, the
 * other lifts the review's hold in the default ruleset. Neither returns a result, and both do
 * nothing without a database, so the caller's stored decision stands whatever happens here. The
 * push takes the status from its arguments but the hash and id from the stored row, which must
 * therefore exist before the call.
 */
#include "server/api/integrity_support.hpp"

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_integrity_review.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "http/client.hpp"
#include "server/api/team_common.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"
#include "team/team_service.hpp"

namespace corvd::server {

namespace {

// Bounds the push as a whole: the same context runs through the database reads, the opening of the
// bearer and the request.
constexpr auto kPushLimit = std::chrono::seconds(10);
constexpr std::string_view kPushPath = "/api/team/tool-integrity";

}  // namespace

void syncToolIntegrityToD1(const Server& s, std::string_view serverId, std::string_view toolName,
                           std::string_view status, std::string_view approvedAt) {
  db::DB* database = s.Database();
  if (!database) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPushLimit);
  // Runs the cancel function on every way out, early returns included, so the timeout's resources
  // are released.
  struct CancelAtEnd {
    base::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } atEnd{cancel};
  auto routing = db::GetServerRoutingMode(ctx, database->Read(), serverId);
  // Only a server in "audited" mode with an organisation subdomain is pushed. A failed lookup ends
  // here too, without a log line.
  if (!routing || routing->routing_mode != "audited" || routing->org_subdomain.empty()) {
    return;
  }
  auto rows = db::IntegrityQueries(database->Read()).ListToolIntegrityByServer(ctx, serverId);
  if (!rows) {
    base::log::Printf("syncToolIntegrityToD1: list integrity rows for {}: {}", base::Quote(serverId),
                      rows.error().Message());
    return;
  }
  // Points into rows, so rows must stay alive and unchanged until the body has been built.
  const db::ToolIntegrity* row = nullptr;
  for (const auto& r : *rows)
    if (r.tool_name == toolName) {
      row = &r;
      break;
    }
  if (!row) {
    return;
  }
  // The member's bearer, opened from the vault as for every team request; none: nothing to push.
  const std::string bearer = team::MemberBearer(s, ctx, routing->org_subdomain);
  if (bearer.empty()) return;
  boost::json::object body;
  // The rejection path passes an empty time, which is sent as null and not as "".
  body["approved_at"] = approvedAt.empty() ? boost::json::value(nullptr) : boost::json::value(approvedAt);
  body["hash"] = row->hash;
  body["id"] = row->id;
  body["server_id"] = serverId;
  body["status"] = status;
  body["tool_name"] = toolName;

  std::string url;
  // A configured base URL wins; the address derived from the subdomain is used only when none is
  // set.
  if (!s.cfg().WorkerBaseURL.empty()) {
    url = s.cfg().WorkerBaseURL + std::string(kPushPath);
  } else if (auto base = corvd::team::TeamServiceBase(routing->org_subdomain)) {
    url = *base + std::string(kPushPath);
  } else {
    base::log::Printf("syncToolIntegrityToD1: build request: {}", base.error().Message());
    return;
  }
  http::ClientOptions opts;
  opts.timeout = kPushLimit;
  opts.maxBodyBytes = 1 << 20;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = "PUT";
  req.url = url;
  req.body = base::json::Marshal(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", bearer);
  auto resp = client.Do(ctx, req);
  if (!resp) {
    base::log::Printf("syncToolIntegrityToD1: PUT {}: {}", url, resp.error().Message());
    return;
  }
  // Any other status is only logged; nothing here tries the push again.
  if (resp->status != 200 && resp->status != 204)
    base::log::Printf("syncToolIntegrityToD1: Worker returned {} for {}/{}", resp->status, serverId, toolName);
}

void enableToolInDefaultRuleset(const Server& s, const base::Context& ctx, std::string_view serverId,
                                std::string_view toolName) {
  db::DB* database = s.Database();
  if (!database) return;
  auto def = db::RulesetQueries(database->Read()).GetDefaultRuleset(ctx);
  if (!def) {
    base::log::Printf("enableToolInDefaultRuleset: get default ruleset: {}", def.error().Message());
    return;
  }
  // Lifts the review's own hold (back to what stood before it) and keeps a mode the user set.
  if (auto st = db::ReleaseReviewHold(ctx, database->Write(), newUUID(), def->id, serverId, toolName); !st)
    base::log::Printf("enableToolInDefaultRuleset: upsert override {}/{}: {}", base::Quote(serverId),
                      base::Quote(toolName), st.error().Message());
}

}  // namespace corvd::server
