// The integrity review: a server's pinned tool definitions with the last reviewed one beside
// a changed one, and the decisions on them (one tool, or every waiting tool of a server).
#include "gateway/integrity.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_integrity.hpp"
#include "server/api/groups.hpp"
#include "server/api/integrity_support.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// One decision and a bulk approval share this event name but differ in payload: the first carries
// status and tool_name, the second a count.
constexpr std::string_view kUpdated = "tool_integrity_updated";

Failure MissingServer() {
  return Plain(base::ErrorKind::InvalidArgument, "missing server id");
}
Failure MissingServerOrTool() {
  return Plain(base::ErrorKind::InvalidArgument, "missing server id or tool name");
}

// Keeps an absent value apart from an empty one: a stored "" stays "", while SQL NULL becomes JSON
// null.
boost::json::value NullOr(const db::NullString& s) {
  return s.Valid ? boost::json::value(s.String) : boost::json::value(nullptr);
}

boost::json::object ResponseOf(const db::ToolIntegrity& r) {
  boost::json::object o;
  o["id"] = r.id;
  o["server_id"] = r.server_id;
  o["tool_name"] = r.tool_name;
  o["hash"] = r.hash;
  o["prev_hash"] = NullOr(r.prev_hash);
  o["prev_description"] = NullOr(r.prev_description);
  o["prev_schema"] = NullOr(r.prev_schema);
  o["current_description"] = r.current_description;
  o["current_schema"] = r.current_schema;
  o["status"] = r.status;
  o["approved_at"] = NullOr(r.approved_at);
  o["updated_at"] = r.updated_at;
  return o;
}

// The approval time of a request: UTC, whole seconds.
std::string Now() {
  // The cast drops the fraction before formatting, so 12:00:05.9 is recorded as 12:00:05.
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
                             true);
}

// Server "s1" and tool "read" give "inbound:s1:read". The text must equal the reference the
// pending approval was stored under, or the delete by reference finds nothing.
std::string InboundRef(std::string_view serverId, std::string_view toolName) {
  return "inbound:" + std::string(serverId) + ":" + std::string(toolName);
}

// Without an integrity object there is no status in memory to change, and the call does nothing.
void SetMemoryStatus(const Ctx& c, std::string_view serverId, std::string_view toolName, std::string_view status) {
  if (auto* integrity = c.server.Integrity()) integrity->SetStatus(serverId, toolName, status);
}

void SendUpdated(const Ctx& c, std::string_view serverId, std::string_view status, std::string_view toolName) {
  c.server.SendHub(kUpdated, boost::json::object{{"server_id", serverId}, {"status", status}, {"tool_name", toolName}});
}

// Without a database the answer is an empty array and not an error, so the caller gets a list in
// both cases.
Result<Reply> handleGetToolIntegrity(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServer());
  db::DB* database = c.server.Database();
  if (!database) return Reply::JSON(boost::json::array());
  auto rows = db::IntegrityQueries(database->Read()).ListToolIntegrityByServer(c.Context(), id);
  if (!rows) return std::unexpected(Plain(base::ErrorKind::Internal, rows.error().Message()));
  boost::json::array out;
  for (const auto& r : *rows) out.push_back(ResponseOf(r));
  return Reply::JSON(std::move(out));
}

// One tool's decision: the stored status first, then memory, the team service, the inbound
// event and (on approval) the default ruleset.
Result<Reply> Decide(const Ctx& c, std::string_view status, std::string_view logName) {
  const std::string id(c.Param("id")), tool(c.Param("tool"));
  if (id.empty() || tool.empty()) return std::unexpected(MissingServerOrTool());
  db::DB* database = c.server.Database();
  // Without a store the request still gets 204, but nothing is recorded and no event goes out.
  if (!database) return Reply::Status(204);
  const bool approve = status == gateway::kIntegrityApproved;
  // Stays empty on a rejection. The store then gets NULL as the approval time, and the push to the
  // team service sends null.
  const std::string now = approve ? Now() : std::string();
  // This write decides the request. If it fails, the handler returns before the later steps, so
  // memory, the team service and the ruleset never take on a decision the store does not hold.
  if (auto st = db::IntegrityQueries(database->Write())
                    .UpdateToolIntegrityStatus(c.Context(), status,
                                               approve ? db::NullString::Of(now) : db::NullString(), id, tool);
      !st) {
    base::log::Printf("{}: DB update: {}", logName, st.error().Message());
    return std::unexpected(Plain(base::ErrorKind::Internal, st.error().Message()));
  }
  SetMemoryStatus(c, id, tool, status);
  // Must follow the store update, because the push reads the tool's row back for its hash and id.
  // It returns nothing, so a failed push is logged at most and does not change the reply.
  syncToolIntegrityToD1(c.server, id, tool, status, now);
  (void)db::ApprovalQueries(database->Write()).DeletePendingApprovalByRef(c.Context(), InboundRef(id, tool));
  // A rejection skips this and leaves the default ruleset as it is.
  if (approve) enableToolInDefaultRuleset(c.server, c.Context(), id, tool);
  SendUpdated(c, id, status, tool);
  return Reply::Status(204);
}

Result<Reply> handleApproveToolIntegrity(const Ctx& c, NoBody) {
  return Decide(c, gateway::kIntegrityApproved, "handleApproveToolIntegrity");
}

Result<Reply> handleRejectToolIntegrity(const Ctx& c, NoBody) {
  return Decide(c, gateway::kIntegrityRejected, "handleRejectToolIntegrity");
}

// Applies the steps of a single approval to each waiting tool, working from a list read once at
// the start. Tools are handled independently, so one failure does not undo or stop the others.
Result<Reply> handleApproveAllToolIntegrity(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServer());
  db::DB* database = c.server.Database();
  if (!database) return Reply::Status(204);
  auto rows = db::IntegrityQueries(database->Read()).ListToolIntegrityByServer(c.Context(), id);
  if (!rows) return std::unexpected(Plain(base::ErrorKind::Internal, rows.error().Message()));
  // One time is taken for the whole batch, so all tools approved by this request carry the same
  // approved_at.
  const std::string now = Now();
  int64_t count = 0;
  for (const auto& r : *rows) {
    // Only pending and changed tools are waiting. A rejected tool keeps its rejection, and an
    // approved one keeps its earlier approval time.
    if (r.status != gateway::kIntegrityPending && r.status != gateway::kIntegrityChanged) continue;
    if (auto st = db::IntegrityQueries(database->Write())
                      .UpdateToolIntegrityStatus(c.Context(), gateway::kIntegrityApproved, db::NullString::Of(now), id,
                                                 r.tool_name);
        !st) {
      base::log::Printf("handleApproveAllToolIntegrity: DB update {}: {}", base::Quote(r.tool_name),
                        st.error().Message());
      // Skips the remaining steps for this tool alone. With three waiting tools and one failed
      // update, the event reports a count of 2 and the reply is still 204.
      continue;
    }
    SetMemoryStatus(c, id, r.tool_name, gateway::kIntegrityApproved);
    syncToolIntegrityToD1(c.server, id, r.tool_name, gateway::kIntegrityApproved, now);
    (void)db::ApprovalQueries(database->Write()).DeletePendingApprovalByRef(c.Context(), InboundRef(id, r.tool_name));
    enableToolInDefaultRuleset(c.server, c.Context(), id, r.tool_name);
    ++count;
  }
  // One event covers the batch in place of one per tool. It is sent even when the count is 0.
  c.server.SendHub(kUpdated, boost::json::object{{"count", count}, {"server_id", id}});
  return Reply::Status(204);
}

}  // namespace

// The approve-all path is one segment shorter than the per-tool paths, so the two cannot be
// confused: a tool that is itself named "approve-all" is approved at "approve-all/approve".
std::vector<Row> IntegrityRows() {
  return {
      {"GET", "/api/servers/{id}/tool-integrity", "handleGetToolIntegrity", Typed(handleGetToolIntegrity)},
      {"POST", "/api/servers/{id}/tool-integrity/approve-all", "handleApproveAllToolIntegrity",
       Typed(handleApproveAllToolIntegrity)},
      {"POST", "/api/servers/{id}/tool-integrity/{tool}/approve", "handleApproveToolIntegrity",
       Typed(handleApproveToolIntegrity)},
      {"POST", "/api/servers/{id}/tool-integrity/{tool}/reject", "handleRejectToolIntegrity",
       Typed(handleRejectToolIntegrity)},
  };
}

}  // namespace corvd::server
