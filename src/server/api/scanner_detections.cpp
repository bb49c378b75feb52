// The sensitive-data alerts (blocked and redacted results in the audit log, with a per-daemon
// dismissal state in two settings) and the response scanner's settings.
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "db/queries_security.hpp"
#include "db/queries_settings.hpp"
#include "gateway/scanner_config.hpp"
#include "gateway/settings_changed.hpp"
#include "server/api/groups.hpp"
#include "server/api/oversight_common.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// Two settings together hold the dismissal state: a time that covers everything up to it, and a
// list of single ids dismissed since. A detection is shown when neither covers it.
constexpr std::string_view kDismissedBefore = "scanner.dismissed_before";
constexpr std::string_view kDismissedIDs = "scanner.dismissed_ids";
// Used when no valid time is stored. It lies far enough back that it does not hide real
// detections.
constexpr std::string_view kDismissedDefault = "2000-01-01T00:00:00Z";
constexpr std::string_view kEnabledKey = "scanner_enabled";
// The pattern's name is appended to form the setting key, so a pattern named "x" is stored under
// "scanner_action_x". Get and put both build the key this way and must stay in step.
constexpr std::string_view kActionPrefix = "scanner_action_";

struct ScannerDetectionView {
  std::string id;
  std::string server_id;
  std::string server_name;
  std::string tool_name;
  std::string scanner_action;
  std::vector<std::string> sensitive_patterns;
  std::string created_at;
};
// The reply is built from the members listed here, so a field added to the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(ScannerDetectionView, (),
                      (id, server_id, server_name, tool_name, scanner_action, sensitive_patterns, created_at))

struct CountReply {
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(CountReply, (), (count))

struct DismissRequest {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(DismissRequest, (), (id))

struct SensitiveDataSettings {
  bool enabled = false;
  std::map<std::string, std::string> pattern_actions;
  // Filled in by get alone. Put accepts the same struct but does not read this field, so a client
  // can send back what it received.
  int64_t detections_last_24h = 0;
};
BOOST_DESCRIBE_STRUCT(SensitiveDataSettings, (), (enabled, pattern_actions, detections_last_24h))

bool IsAction(std::string_view a) {
  // The match is exact: "Block" and an empty text are both refused by put.
  return a == "log" || a == "redact" || a == "block" || a == "approval";
}

// The time up to which detections are dismissed; the default when absent, empty or no time.
std::string getScannerDismissedBefore(db::DBTX& pool, const base::Context& ctx) {
  auto text = db::SettingsQueries(pool).GetSetting(ctx, kDismissedBefore);
  // The value goes into the detection queries as their time limit, so text that does not parse
  // must not reach them. A stored "yesterday" gives the default instead, which shows detections
  // rather than hiding them.
  if (!text || text->empty() || !base::ParseRFC3339(*text)) return std::string(kDismissedDefault);
  return *text;
}

// Turns the stored JSON text into a list. Unreadable text or a value that is not an array gives an
// empty list, and one element that is not a string discards the rest too: ["a", 5] gives an empty
// list, not ["a"].
std::vector<std::string> PatternsOf(const std::string& text) {
  std::vector<std::string> out;
  auto v = base::json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.as_string());
  }
  return out;
}

// Applies the dismissal state in two stages: the query takes the time limit, and the single ids
// are filtered out here. Without a database, or when the query fails, the reply is an empty list
// rather than an error.
Result<Reply> handleListScannerDetections(const Ctx& c, NoBody) {
  std::vector<ScannerDetectionView> out;
  db::DB* database = c.server.Database();
  if (!database) return Reply::JSON(out);
  const std::string before = getScannerDismissedBefore(database->Read(), c.Context());
  auto rows = db::SecurityStatsQueries(database->Read()).ListScannerDetections(c.Context(), before);
  const auto dismissed = ReadIDSet(database->Read(), c.Context(), kDismissedIDs);
  const auto names = ServerNames(c);
  for (auto& r : rows.value_or(std::vector<db::ScannerDetectionRow>())) {
    if (dismissed.contains(r.id)) continue;
    // The server id stands in for the name unless a non-empty one is found, so the field is filled
    // even when the names could not be loaded or the server is no longer among them.
    std::string name = r.server_id;
    if (names) {
      if (auto it = names->find(r.server_id); it != names->end() && !it->second.empty()) name = it->second;
    }
    out.push_back({r.id, r.server_id, std::move(name), r.tool_name, r.scanner_action, PatternsOf(r.sensitive_patterns),
                   r.created_at});
  }
  return Reply::JSON(out);
}

// Starts from the store's count after the time limit and takes off the detections dismissed one by
// one. With a count of 5 and two of the listed ids dismissed, the reply is 3.
Result<Reply> handleCountScannerDetections(const Ctx& c, NoBody) {
  CountReply reply;
  db::DB* database = c.server.Database();
  if (!database) return Reply::JSON(reply);
  db::SecurityStatsQueries q(database->Read());
  const std::string before = getScannerDismissedBefore(database->Read(), c.Context());
  reply.count = q.CountUnreadScannerDetections(c.Context(), before);
  const auto dismissed = ReadIDSet(database->Read(), c.Context(), kDismissedIDs);
  // Only dismissals among the newest detections are subtracted, as the list shows those.
  for (const auto& r : q.ListScannerDetections(c.Context(), before).value_or(std::vector<db::ScannerDetectionRow>()))
    if (dismissed.contains(r.id)) --reply.count;
  // The count and the list come from separate queries and need not agree. A count of 0 with one
  // dismissed row still in the list would give -1, which is raised to 0 here.
  reply.count = std::max<int64_t>(reply.count, 0);
  return Reply::JSON(reply);
}

// Adds one id to the stored set and leaves the time limit alone. An empty id is refused first, so
// it does not enter the set.
Result<Reply> handleDismissScannerDetection(const Ctx& c, const DismissRequest& body) {
  if (body.id.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "invalid request"));
  if (db::DB* database = c.server.Database()) AddToIDSet(*database, c.Context(), kDismissedIDs, body.id);
  return Reply::Status(204);
}

Result<Reply> handleDismissAllScannerDetections(const Ctx& c, NoBody) {
  if (db::DB* database = c.server.Database()) {
    // Moving the time limit to now covers the detections dismissed one by one as well, so their id
    // list can be emptied and does not keep growing.
    db::SettingsQueries q(database->Write());
    (void)q.SetSetting(c.Context(), kDismissedBefore, base::FormatRFC3339(std::chrono::system_clock::now(), true));
    (void)q.SetSetting(c.Context(), kDismissedIDs, "[]");
  }
  return Reply::Status(204);
}

Result<Reply> handleGetSensitiveDataSettings(const Ctx& c, NoBody) {
  SensitiveDataSettings reply;
  // Set explicitly because the struct starts with false. These values, with the default pattern
  // actions, are the whole answer when there is no database.
  reply.enabled = true;
  for (const auto& [name, action] : gateway::DefaultScannerConfig().PatternActions)
    reply.pattern_actions.emplace(name, action);
  db::DB* database = c.server.Database();
  if (!database) return Reply::JSON(reply);
  db::SettingsQueries q(database->Read());
  auto enabled = q.GetSetting(c.Context(), kEnabledKey);
  // An absent setting is normal and means enabled; any other read error fails the request, so that
  // a broken read is not shown as a scanner that is on.
  if (!enabled && !db::IsNoRows(enabled.error()))
    return std::unexpected(
        Plain(base::ErrorKind::Internal, "failed to read scanner_enabled setting").Because(enabled.error()));
  // Just the exact text "false" turns it off. An absent setting, "true" or any other text counts
  // as enabled.
  reply.enabled = !enabled || *enabled != "false";
  // Walks the names of the default configuration and replaces an action where a non-empty one is
  // stored. An absent or unreadable setting leaves the default action in place.
  for (auto& [name, action] : reply.pattern_actions) {
    auto v = q.GetSetting(c.Context(), std::string(kActionPrefix) + name);
    if (v && !v->empty()) action = *v;
  }
  reply.detections_last_24h = db::SecurityStatsQueries(database->Read()).CountScannerDetectionsLast24h(c.Context());
  return Reply::JSON(reply);
}

// Every action is checked before anything is written, and the writes go in one transaction,
// so a refused or failed request leaves the stored settings as they were.
Result<Reply> handlePutSensitiveDataSettings(const Ctx& c, const SensitiveDataSettings& body) {
  for (const auto& [name, action] : body.pattern_actions)
    if (!IsAction(action)) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "invalid action: " + action));
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(Plain(base::ErrorKind::Internal, "failed to save scanner_enabled"));
  auto tx = database->Write().BeginTx(c.Context());
  if (!tx)
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to save scanner_enabled").Because(tx.error()));
  // These queries run on the transaction, not on the pool; a write through the pool would take
  // effect even if a later one failed.
  db::SettingsQueries q(**tx);
  if (auto st = q.SetSetting(c.Context(), kEnabledKey, body.enabled ? "true" : "false"); !st)
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to save scanner_enabled").Because(st.error()));
  // Remembers the last pattern written so that a failed commit can be reported against it. The map
  // iterates in key order, so with "b" and "a" in the body the message names scanner_action_b;
  // with no patterns it names scanner_enabled.
  std::string lastName;
  for (const auto& [name, action] : body.pattern_actions) {
    if (auto st = q.SetSetting(c.Context(), std::string(kActionPrefix) + name, action); !st)
      return std::unexpected(
          Plain(base::ErrorKind::Internal, std::string("failed to save scanner_action_") + name).Because(st.error()));
    lastName = name;
  }
  if (auto st = (*tx)->Commit(); !st) {
    const std::string what =
        lastName.empty() ? "failed to save scanner_enabled" : "failed to save scanner_action_" + lastName;
    return std::unexpected(Plain(base::ErrorKind::Internal, what).Because(st.error()));
  }
  // Called after the commit, so the change is not announced while it could still be rolled back.
  c.server.SettingsWritten(c.Context(), {gateway::SettingsArea::Scanner});
  return Reply::Status(204);
}

}  // namespace

std::vector<Row> ScannerRows() {
  // The two routes with a body word their failure differently. Dismiss uses the same "invalid
  // request" that its handler returns for an empty id.
  const Failure invalidRequest = Plain(base::ErrorKind::InvalidArgument, "invalid request");
  const Failure invalidJSON = Plain(base::ErrorKind::InvalidArgument, "invalid JSON");
  return {
      {"GET", "/api/scanner/detections", "handleListScannerDetections", Typed(handleListScannerDetections)},
      {"GET", "/api/scanner/detections/count", "handleCountScannerDetections", Typed(handleCountScannerDetections)},
      {"POST", "/api/scanner/detections/dismiss", "handleDismissScannerDetection",
       Typed(handleDismissScannerDetection, invalidRequest)},
      {"POST", "/api/scanner/detections/dismiss-all", "handleDismissAllScannerDetections",
       Typed(handleDismissAllScannerDetections)},
      {"GET", "/api/settings/sensitive-data", "handleGetSensitiveDataSettings", Typed(handleGetSensitiveDataSettings)},
      {"PUT", "/api/settings/sensitive-data", "handlePutSensitiveDataSettings",
       Typed(handlePutSensitiveDataSettings, invalidJSON)},
  };
}

}  // namespace corvd::server
