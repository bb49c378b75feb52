// The usage monitor: the token usage buckets of a time range (optionally of one server) with
// totals, a savings rate and the money saved at the chosen model's price; and that model.
// Bounds take the form of the stored keys (local time with offset for hours, local dates and
// months otherwise), so that comparing them as text compares instants.
#include <chrono>

#include "base/timefmt.hpp"
#include "db/queries_settings.hpp"
#include "db/queries_usage.hpp"
#include "optimizer/model_prices.hpp"
#include "optimizer/usage_recorder.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using std::chrono::system_clock;

// Written by the PUT route and read by DefaultModel; changing the text would orphan a choice
// already stored.
constexpr std::string_view kMonitorModelKey = "monitor_default_model";

// One stored bucket as the reply shows it. Build sets the three texts itself and leaves the
// counters to optimizer::SetCounts.
struct monitorUsageBucket {
  std::string server_id;
  std::string bucket;
  std::string bucket_type;
  int64_t tokens_routed = 0;
  int64_t tokens_saved = 0;
  int64_t tool_calls = 0;
  int64_t save_schema_cache = 0;
  int64_t save_session_dedup = 0;
  int64_t save_lazy_load = 0;
  int64_t save_null_strip = 0;
  int64_t save_toon = 0;
  int64_t save_result_cache = 0;
  int64_t save_budget_trunc = 0;
  int64_t save_desc_limit = 0;
};
BOOST_DESCRIBE_STRUCT(monitorUsageBucket, (),
                      (server_id, bucket, bucket_type, tokens_routed, tokens_saved, tool_calls, save_schema_cache,
                       save_session_dedup, save_lazy_load, save_null_strip, save_toon, save_result_cache,
                       save_budget_trunc, save_desc_limit))

struct monitorTotals {
  int64_t tokens_routed = 0;
  int64_t tokens_saved = 0;
  int64_t tool_calls = 0;
  // In the currency of the price table, whose prices are per million tokens.
  double cost_avoided = 0;
  // A percentage from 0 to 100, not a fraction; it stays 0 when there were no tokens at all.
  double savings_rate = 0;
  // Keyed by technique, for example "toon" for save_toon. A technique that saved nothing is
  // present with 0.
  std::map<std::string, int64_t> by_optimizer;
};
BOOST_DESCRIBE_STRUCT(monitorTotals, (),
                      (tokens_routed, tokens_saved, tool_calls, cost_avoided, savings_rate, by_optimizer))

struct monitorUsageResponse {
  std::vector<monitorUsageBucket> buckets;
  monitorTotals totals;
};
BOOST_DESCRIBE_STRUCT(monitorUsageResponse, (), (buckets, totals))

struct monitorBuiltinModel {
  std::string model_id;
  double input_cost_per_m = 0;
  double output_cost_per_m = 0;
};
BOOST_DESCRIBE_STRUCT(monitorBuiltinModel, (), (model_id, input_cost_per_m, output_cost_per_m))

struct monitorSettingsResponse {
  std::string default_model;
  std::vector<monitorBuiltinModel> models;
};
BOOST_DESCRIBE_STRUCT(monitorSettingsResponse, (), (default_model, models))

struct monitorSettingsRequest {
  // Also the shape of the PUT route's reply, which echoes the accepted model.
  std::string default_model;
};
BOOST_DESCRIBE_STRUCT(monitorSettingsRequest, (), (default_model))

std::string LocalTime(system_clock::time_point t) {
  return base::FormatRFC3339(t, false);
}

// The monitor's model: the setting when it is readable and not empty, else the default.
std::string DefaultModel(const Ctx& c) {
  // The stored text is returned without a check against the known models; that check is made by
  // the PUT route before it writes.
  if (db::DB* database = c.server.Database()) {
    if (auto v = db::SettingsQueries(database->Read()).GetSetting(c.Context(), kMonitorModelKey); v && !v->empty())
      return *v;
  }
  return std::string(optimizer::kDefaultMonitorModel);
}

// The kind names the bucket type to read and also fixes the form of both bounds: times for
// "hourly", dates for "daily", months for "monthly". Mixing forms would break the comparison as
// text.
struct Bounds {
  std::string kind, from, to;
};

// An unknown range is treated as "7d". The caller passes now, so that every bound of one request
// is derived from the same instant.
Bounds BoundsOf(std::string_view range, system_clock::time_point now) {
  const std::string today = optimizer::LocalDateDaysBefore(now, 0);
  if (range == "24h") return {"hourly", LocalTime(now - std::chrono::hours(24)), LocalTime(now)};
  if (range == "30d") return {"daily", optimizer::LocalDateDaysBefore(now, 30), today};
  // The first seven characters of a date are its year and month, the same form as the fixed lower
  // bound.
  if (range == "all") return {"monthly", "2000-01", today.substr(0, 7)};
  return {"daily", optimizer::LocalDateDaysBefore(now, 7), today};
}

// Start of the second, hourly read made when daily or monthly buckets are empty. "24h" does not
// get here, since its first read is hourly already.
std::string HourlyFallbackStart(std::string_view range, system_clock::time_point now) {
  using std::chrono::hours;
  if (range == "7d") return LocalTime(now - hours(24 * 7));
  if (range == "30d") return LocalTime(now - hours(24 * 30));
  if (range == "all") return "2000-01-01T00:00:00Z";
  return LocalTime(now - hours(24));
}

// An empty server means all servers. Success may still carry no list, so callers test the error
// first and then the optional.
base::Result<db::OptionalList<db::TokenUsageBucketRow>> ReadBuckets(const Ctx& c, db::DB& database,
                                                                    std::string_view kind, std::string_view from,
                                                                    std::string_view to, std::string_view server) {
  db::UsageQueries q(database.Read());
  if (server.empty()) return q.GetTokenUsageBuckets(c.Context(), kind, from, to);
  return q.GetTokenUsageBucketsByServer(c.Context(), kind, from, to, server);
}

monitorUsageResponse Build(const std::vector<db::TokenUsageBucketRow>& rows, const std::string& model) {
  monitorUsageResponse out;
  monitorTotals& t = out.totals;
  // Each technique's savings under its counter's name less "save_".
  constexpr std::string_view kSave = "save_";
  // Entered before any row is read, so that the reply names every technique even when there are no
  // rows.
  for (auto name : optimizer::kUsageCounters)
    if (name.starts_with(kSave)) t.by_optimizer[std::string(name.substr(kSave.size()))] = 0;
  for (const auto& r : rows) {
    const optimizer::UsageCounts counts = optimizer::CountsOf(r);
    // The reference is used only within this pass; the next emplace_back may move the buckets
    // elsewhere.
    monitorUsageBucket& b = out.buckets.emplace_back(
        monitorUsageBucket{.server_id = r.server_id, .bucket = r.bucket, .bucket_type = r.bucket_type});
    optimizer::SetCounts(b, counts);
    t.tokens_routed += r.tokens_routed;
    t.tokens_saved += r.tokens_saved;
    t.tool_calls += r.tool_calls;
    // Position i in counts belongs to the name at position i in kUsageCounters. Counters without
    // the prefix, such as those for routed tokens and calls, are not savings and are skipped.
    for (std::size_t i = 0; i < counts.size(); ++i)
      if (optimizer::kUsageCounters[i].starts_with(kSave))
        t.by_optimizer[std::string(optimizer::kUsageCounters[i].substr(kSave.size()))] += counts[i];
  }
  // What would have been sent without the savings. With 750 routed and 250 saved, whole is 1000
  // and the rate 25. The test for zero avoids dividing 0 by 0.
  const auto whole = t.tokens_routed + t.tokens_saved;
  if (whole > 0) t.savings_rate = static_cast<double>(t.tokens_saved) / static_cast<double>(whole) * 100;
  // Saved tokens are valued at the model's output price: 2,000,000 saved at a price of 15 per
  // million gives 30.
  t.cost_avoided = static_cast<double>(t.tokens_saved) / 1000000.0 * optimizer::PriceOf(model).OutputPerM;
  return out;
}

Result<Reply> handleGetMonitorUsage(const Ctx& c, NoBody) {
  std::string range = c.Query("range");
  // Set here and not left to BoundsOf, because HourlyFallbackStart has a different default: an
  // empty range would there mean 24 hours.
  if (range.empty()) range = "7d";
  const std::string server = c.Query("server_id");
  const auto now = system_clock::now();
  const Bounds b = BoundsOf(range, now);
  std::vector<db::TokenUsageBucketRow> rows;
  // Without a database the reply is still a success, with no buckets and zero totals.
  if (db::DB* database = c.server.Database()) {
    auto read = ReadBuckets(c, *database, b.kind, b.from, b.to, server);
    if (!read)
      return std::unexpected(Plain(base::ErrorKind::Internal, "failed to query usage buckets").Because(read.error()));
    if (*read) rows = std::move(**read);
    // Usage may exist as hourly buckets only. They are then returned as they are, not summed into
    // days or months, so the bucket_type in the reply can differ from the kind first asked for.
    if (rows.empty() && b.kind != "hourly") {
      auto hourly = ReadBuckets(c, *database, "hourly", HourlyFallbackStart(range, now), LocalTime(now), server);
      if (!hourly)
        return std::unexpected(Plain(base::ErrorKind::Internal, "failed to query usage buckets (hourly fallback)")
                                   .Because(hourly.error()));
      if (*hourly) rows = std::move(**hourly);
    }
  }
  // The price is that of the model chosen now, so a change of model also changes the money shown
  // for past usage.
  return Reply::JSON(Build(rows, DefaultModel(c)));
}

Result<Reply> handleGetMonitorSettings(const Ctx& c, NoBody) {
  monitorSettingsResponse out;
  out.default_model = DefaultModel(c);
  for (const auto& p : optimizer::ModelPrices())
    out.models.push_back({std::string(p.model), p.pricing.InputPerM, p.pricing.OutputPerM});
  return Reply::JSON(out);
}

// The model is checked before the database is looked at, so an unknown name is reported as a bad
// argument even when nothing could be saved.
Result<Reply> handlePutMonitorSettings(const Ctx& c, const monitorSettingsRequest& body) {
  if (!optimizer::IsKnownModel(body.default_model))
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "unknown model_id"));
  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(Plain(base::ErrorKind::Internal, "failed to save setting"));
  if (auto st = db::SettingsQueries(database->Write()).SetSetting(c.Context(), kMonitorModelKey, body.default_model);
      !st)
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to save setting").Because(st.error()));
  return Reply::JSON(monitorSettingsRequest{body.default_model});
}

}  // namespace

// A body that cannot be decoded gets "invalid JSON" from the PUT row itself; "unknown model_id"
// comes from the handler.
std::vector<Row> MonitorUsageRows() {
  return {
      {"GET", "/api/monitor/usage", "handleGetMonitorUsage", Typed(handleGetMonitorUsage)},
      {"GET", "/api/monitor/settings", "handleGetMonitorSettings", Typed(handleGetMonitorSettings)},
      {"PUT", "/api/monitor/settings", "handlePutMonitorSettings",
       Typed(handlePutMonitorSettings, Plain(base::ErrorKind::InvalidArgument, "invalid JSON"))},
  };
}

}  // namespace corvd::server
