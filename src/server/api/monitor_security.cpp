// The security monitor: what the gateway blocked, redacted and held for approval over a chosen
// range (the last 24 hours, 7 days or 30 days), as counters, an hourly timeline, the busiest
// servers and a list of incidents. Read-only, over the audit log.
#include "base/timefmt.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_oauth_tokens.hpp"
#include "db/queries_oversight.hpp"
#include "db/queries_security.hpp"
#include "server/api/groups.hpp"
#include "server/api/oversight_common.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// Used when the limit parameter is absent, unreadable or outside 1 to kMaxIncidents.
constexpr int64_t kDefaultIncidents = 30;
constexpr int64_t kMaxIncidents = 100;

// Only part of this follows the chosen range: the counts from the audit query do, while the OAuth
// token count and the approved tool count are taken without a start time.
struct SecuritySummaryResponse {
  int64_t threats_blocked = 0;
  // Sum of the range's protected secrets and the OAuth tokens counted at the time of the request.
  int64_t secrets_protected = 0;
  int64_t tools_reviewed = 0;
  int64_t approvals_required = 0;
};
BOOST_DESCRIBE_STRUCT(SecuritySummaryResponse, (),
                      (threats_blocked, secrets_protected, tools_reviewed, approvals_required))

struct SecurityTimelineResponse {
  // Sent as the query delivers them; an absent list goes out as an empty one.
  std::vector<db::SecurityTimelineBucket> buckets;
};
BOOST_DESCRIBE_STRUCT(SecurityTimelineResponse, (), (buckets))

struct SecurityByServerView {
  std::string server_id;
  // The server's id when no name is found for it, so the field can still be shown as a label.
  std::string server_name;
  int64_t scanner_events = 0;
  int64_t approval_events = 0;
  int64_t total_events = 0;
};
BOOST_DESCRIBE_STRUCT(SecurityByServerView, (), (server_id, server_name, scanner_events, approval_events, total_events))

struct SecurityByServerResponse {
  std::vector<SecurityByServerView> servers;
};
BOOST_DESCRIBE_STRUCT(SecurityByServerResponse, (), (servers))

struct SecurityIncidentView {
  std::string id;
  // Worked out by CategoryOf from the scanner action and the decision, not read from a column of
  // the row.
  std::string category;
  std::string server_id;
  std::string server_name;
  std::string tool_name;
  std::string decision;
  std::string deny_reason;
  std::string scanner_action;
  std::string sensitive_patterns;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SecurityIncidentView, (),
                      (id, category, server_id, server_name, tool_name, decision, deny_reason, scanner_action,
                       sensitive_patterns, created_at))

struct SecurityIncidentsResponse {
  std::vector<SecurityIncidentView> incidents;
};
BOOST_DESCRIBE_STRUCT(SecurityIncidentsResponse, (), (incidents))

// The range's first second as RFC 3339 UTC text; rows are kept whose created_at text is not
// less than it.
std::string monitorRangeStart(std::string_view range) {
  using std::chrono::hours;
  // Seven days also serves an empty or unknown range, so a mistyped parameter gives a reply and
  // not an error.
  hours back = hours(24 * 7);
  if (range == "24h") back = hours(24);
  if (range == "30d") back = hours(24 * 30);
  return base::FormatRFC3339(std::chrono::system_clock::now() - back, true);
}

// The handlers use this one form for a missing database and for a failed query; in the second case
// they attach the underlying error with Because.
Failure QueryFailed(std::string message) {
  return Plain(base::ErrorKind::Internal, std::move(message));
}

Result<Reply> handleGetSecuritySummary(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(QueryFailed("failed to query security summary"));
  // This query carries the reply: if it fails, the request fails. The two counts after it are
  // extras, and an error in either is read as 0.
  auto sum =
      db::SecurityStatsQueries(database->Read()).GetSecuritySummary(c.Context(), monitorRangeStart(c.Query("range")));
  if (!sum) return std::unexpected(QueryFailed("failed to query security summary").Because(sum.error()));
  auto tokens = db::OAuthTokenQueries(database->Read()).CountOAuthTokens(c.Context());
  auto reviewed = db::IntegrityQueries(database->Read()).CountToolIntegrityByStatus(c.Context(), "approved");
  SecuritySummaryResponse reply;
  reply.threats_blocked = sum->threats_blocked;
  // With 5 protected secrets in the range and 2 tokens counted this gives 7; if the token count
  // fails it gives 5.
  reply.secrets_protected = sum->secrets_protected + tokens.value_or(0);
  reply.tools_reviewed = reviewed.value_or(0);
  reply.approvals_required = sum->approvals_required;
  return Reply::JSON(reply);
}

Result<Reply> handleGetSecurityTimeline(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(QueryFailed("failed to query security timeline"));
  auto rows =
      db::SecurityStatsQueries(database->Read()).GetSecurityTimeline(c.Context(), monitorRangeStart(c.Query("range")));
  if (!rows) return std::unexpected(QueryFailed("failed to query security timeline").Because(rows.error()));
  SecurityTimelineResponse reply;
  // The result has two layers: an error was handled above, and a successful read may still hold no
  // list, which leaves the buckets empty.
  if (*rows) reply.buckets = std::move(**rows);
  return Reply::JSON(reply);
}

Result<Reply> handleGetSecurityByServer(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(QueryFailed("failed to query security by server"));
  auto rows =
      db::SecurityStatsQueries(database->Read()).GetSecurityByServer(c.Context(), monitorRangeStart(c.Query("range")));
  if (!rows) return std::unexpected(QueryFailed("failed to query security by server").Because(rows.error()));
  // The names only decorate the reply. When they cannot be had, the servers are listed under their
  // ids and the request still succeeds.
  const auto names = ServerNames(c);
  SecurityByServerResponse reply;
  // value_or returns a vector of its own, which the loop keeps alive until it ends; an absent list
  // becomes no iterations.
  for (const auto& r : rows->value_or(std::vector<db::SecurityByServerRow>())) {
    std::string name = r.server_id;
    if (names) {
      // An entry with an empty name counts as no name, so the id stays.
      if (auto it = names->find(r.server_id); it != names->end() && !it->second.empty()) name = it->second;
    }
    reply.servers.push_back({r.server_id, std::move(name), r.scanner_events, r.approval_events, r.total_events});
  }
  return Reply::JSON(reply);
}

// The first match wins, and the scanner's action comes before the decision: a row with action
// "redact" and decision "DENY" is "redact", not "deny". A row that matches none of the four tests
// is "scan".
std::string CategoryOf(const db::SecurityIncidentRow& r) {
  if (r.scanner_action == "block") return "block";
  if (r.scanner_action == "redact") return "redact";
  if (r.decision == "DENY") return "deny";
  if (r.decision == "APPROVE") return "approval";
  return "scan";
}

Result<Reply> handleGetSecurityIncidents(const Ctx& c, NoBody) {
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(QueryFailed("failed to query security incidents"));
  int64_t limit = kDefaultIncidents;
  // A value out of bounds is ignored, not clamped: limit=100 is taken, but limit=250 gives the
  // default 30.
  if (auto n = ParseDecimal(c.Query("limit")); n && *n >= 1 && *n <= kMaxIncidents) limit = *n;
  // The category filter goes to the query as received, even when empty. It is applied there,
  // before CategoryOf labels the rows, so a change to the categories has to keep both in
  // agreement.
  auto rows = db::OversightQueries(database->Read())
                  .ListSecurityIncidents(c.Context(), monitorRangeStart(c.Query("range")), c.Query("category"), limit);
  if (!rows) return std::unexpected(QueryFailed("failed to query security incidents").Because(rows.error()));
  const auto names = ServerNames(c);
  SecurityIncidentsResponse reply;
  // Not const, because the texts of each row are moved into the reply below.
  for (auto& r : *rows) {
    // Copied while the row is still whole; an id without an entry in the names stays as the name.
    std::string name = r.server_id;
    if (names) {
      if (auto it = names->find(r.server_id); it != names->end()) name = it->second;
    }
    // Must be computed before the push below, which moves away the scanner_action and decision it
    // reads.
    std::string category = CategoryOf(r);
    reply.incidents.push_back({std::move(r.id), std::move(category), std::move(r.server_id), std::move(name),
                               std::move(r.tool_name), std::move(r.decision), std::move(r.deny_reason),
                               std::move(r.scanner_action), std::move(r.sensitive_patterns), std::move(r.created_at)});
  }
  return Reply::JSON(reply);
}

}  // namespace

// The one way to the handlers from outside, as they live in the unnamed namespace. Each of the
// four reads the range parameter through monitorRangeStart.
std::vector<Row> SecurityMonitorRows() {
  return {
      {"GET", "/api/monitor/security/summary", "handleGetSecuritySummary", Typed(handleGetSecuritySummary)},
      {"GET", "/api/monitor/security/timeline", "handleGetSecurityTimeline", Typed(handleGetSecurityTimeline)},
      {"GET", "/api/monitor/security/by-server", "handleGetSecurityByServer", Typed(handleGetSecurityByServer)},
      {"GET", "/api/monitor/security/incidents", "handleGetSecurityIncidents", Typed(handleGetSecurityIncidents)},
  };
}

}  // namespace corvd::server
