// The activity feed's reads of the audit log: the 24-hour summary, the paged list (also as a
// CSV download) and the alert debug page that drives the live feed with mock messages.
#include "base/csv.hpp"
#include "base/embedded_fs.hpp"
#include "db/activity_page.hpp"
#include "db/queries_audit.hpp"
#include "http/reply.hpp"
#include "scanner/redact.hpp"
#include "server/api/groups.hpp"
#include "server/api/oversight_common.hpp"
#include "server/server.hpp"

namespace corvd::embedded {
// Declared here by hand, so the namespace and signature must match the definition exactly, or the
// link fails.
const corvd::base::EmbeddedFS& server_pages();
}

namespace corvd::server {

namespace {

// All three summary queries take this same window. SummaryResponse reports it to the client
// separately as window_hours, so the two must change together.
constexpr std::string_view kWindow = "-24 hours";
constexpr int64_t kDefaultPage = 100;
constexpr int64_t kMaxPage = 500;
// A flush threshold, not a cap: WriteCSV tests it after appending a whole record, so a block can
// run past 4096 bytes by part of that record.
constexpr size_t kCSVBuffer = 4096;

// The member names here and in SummaryResponse are the JSON keys, since ToJSON takes them from the
// description; renaming one changes the reply.
struct TopTool {
  std::string tool;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(TopTool, (), (tool, count))

struct SummaryResponse {
  int64_t total_calls = 0;
  int64_t blocked_calls = 0;
  std::string most_active_server_id;
  std::vector<TopTool> top_denied_tools;
  int64_t window_hours = 24;
};
BOOST_DESCRIBE_STRUCT(SummaryResponse, (),
                      (total_calls, blocked_calls, most_active_server_id, top_denied_tools, window_hours))

// A nullable column as the feed writes it: the text, or null.
boost::json::value TextOrNull(const db::NullString& s) {
  // Valid is tested first so that a database null goes out as null, while a stored empty text
  // stays "".
  if (!s.Valid) return nullptr;
  return boost::json::string(s.String);
}

// Builds one element of "entries" by hand, because the arguments have to be masked and the
// nullable columns mapped. Keys go out in the order they are assigned.
boost::json::object EntryJSON(const db::AuditLogFiltered& r) {
  boost::json::object o;
  o["id"] = r.id;
  o["server_id"] = r.server_id;
  o["tool_name"] = r.tool_name;
  // Credentials in a call's arguments are shown masked; the stored row keeps them.
  o["arguments"] = r.arguments.Valid
                       ? boost::json::value(boost::json::string(scanner::RedactArguments(r.arguments.String)))
                       : boost::json::value(nullptr);
  o["decision"] = r.decision;
  o["deny_reason"] = TextOrNull(r.deny_reason);
  o["org_subdomain"] = TextOrNull(r.org_subdomain);
  o["created_at"] = r.created_at;
  return o;
}

// Only the totals are required. If either of the two later queries fails, its member keeps its
// default ("" or an empty list) and the reply is still a 200.
Result<Reply> handleGetAuditSummary(const Ctx& c, NoBody) {
  const Failure failed = JSONText(base::ErrorKind::Internal, "failed to query audit summary");
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(failed);
  db::AuditQueries q(database->Read());
  auto sum = q.GetAuditSummary(c.Context(), kWindow);
  // Because works only on an rvalue, so the const failure is copied first; the client sees the
  // fixed text and the cause goes to the log.
  if (!sum) return std::unexpected(Failure(failed).Because(sum.error()));
  SummaryResponse reply;
  reply.total_calls = sum->total_calls;
  // The sum arrives as a nullable floating-point number; null counts as 0, and the cast makes it a
  // JSON integer.
  reply.blocked_calls = sum->blocked_calls.Valid ? static_cast<int64_t>(sum->blocked_calls.Float64) : 0;
  if (auto most = q.GetMostActiveServer(c.Context(), kWindow)) reply.most_active_server_id = most->server_id;
  if (auto top = q.GetTopDeniedTools(c.Context(), kWindow))
    for (const auto& t : *top) reply.top_denied_tools.push_back({t.tool_name, t.deny_count});
  return Reply::JSON(reply);
}

// Never fails the request: text that does not parse, 0 or a negative number gives 100, 250 stays
// 250, and 9000 is cut to 500.
int64_t PageSize(const std::string& text) {
  auto n = ParseDecimal(text);
  if (!n || *n <= 0) return kDefaultPage;
  return std::min(*n, kMaxPage);
}

// The body goes out in blocks; it ends at the first block the client does not take.
void WriteCSV(http::ResponseWriter& w, const std::vector<db::AuditLogFiltered>& rows) {
  // Headers have to be set before WriteHeader sends them with the status.
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"activity.csv\"");
  w.WriteHeader(200);
  std::string buf;
  // The heading goes out even when there are no rows. The columns leave out the arguments, which
  // only the JSON form carries; keep this list in step with the record below.
  base::csv::AppendRecord(buf,
                          {"id", "server_id", "tool_name", "decision", "deny_reason", "org_subdomain", "created_at"});
  for (const auto& r : rows) {
    base::csv::AppendRecord(
        buf, {r.id, r.server_id, r.tool_name, r.decision, r.deny_reason.String, r.org_subdomain.String, r.created_at});
    if (buf.size() >= kCSVBuffer) {
      // The 200 has already been sent, so a failed write cannot become an error answer; the
      // download just stops.
      if (!w.Write(buf)) return;
      buf.clear();
    }
  }
  // Sends what stayed below the threshold; the buffer is empty here only when the last record
  // triggered a flush.
  if (!buf.empty()) (void)w.Write(buf);
}

// Writes its own response because the body may be CSV or JSON. Both failure answers come before
// the first byte of either form.
void handleGetActivity(const Ctx& c, http::ResponseWriter& w) {
  const Failure failed = JSONText(base::ErrorKind::Internal, "failed to query activity");
  db::DB* database = c.server.Database();
  if (!database) return AnswerFailure(c, w, failed);
  db::ListAuditEntriesFilteredParams p;
  p.server_id = c.Query("server");
  p.decision = c.Query("decision");
  p.org_subdomain = c.Query("org");
  p.before = c.Query("before");
  p.limit = PageSize(c.Query("limit"));
  auto page = db::ReadActivityPage(database->Read(), c.Context(), p);
  if (!page) return AnswerFailure(c, w, Failure(failed).Because(page.error()));
  // Both forms share the same filters and page limit, so a CSV holds at most 500 rows and, unlike
  // the JSON, does not say whether more exist.
  if (c.Query("format") == "csv") {
    WriteCSV(w, page->rows);
    return;
  }
  boost::json::array entries;
  for (const auto& r : page->rows) entries.push_back(EntryJSON(r));
  boost::json::object reply;
  reply["entries"] = std::move(entries);
  reply["has_more"] = page->hasMore;
  http::WriteJSON(w, 200, reply);
}

Result<Reply> handleDevAlerts(const Ctx&, NoBody) {
  // If the page cannot be read, the answer is still a 200, with an empty body.
  auto page = embedded::server_pages().Read("pages/dev_alerts.html");
  return Reply::Bytes(200, "text/html; charset=utf-8", std::string(page.value_or("")));
}

}  // namespace

// The list is Raw because its handler writes to the response itself; the other two return a Result
// that the wrapper answers.
std::vector<Row> ActivityFeedRows() {
  return {
      {"GET", "/api/audit/summary", "handleGetAuditSummary", Typed(handleGetAuditSummary)},
      {"GET", "/api/activity", "handleGetActivity", Raw(handleGetActivity)},
      {"GET", "/dev/alerts", "handleDevAlerts", Typed(handleDevAlerts)},
  };
}

}  // namespace corvd::server
