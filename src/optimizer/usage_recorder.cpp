/*
 * Counts token usage in memory and moves it to the store, where it is kept in coarser steps as it
 * ages. Record adds to a bucket keyed by server and hour; FlushAll takes the whole map out and
 * upserts its buckets as hourly rows. The mutex guards only the map and is not held during store
 * writes, so counting goes on meanwhile. Rollup works on the store alone and leaves the map
 * untouched.
 */
#include "optimizer/usage_recorder.hpp"

#include <ctime>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/db.hpp"
#include "db/queries_usage.hpp"
#include "db/takes_writes.hpp"

namespace corvd::optimizer {

namespace {

using std::chrono::system_clock;

db::UpsertTokenUsageBucketParams Params(std::string serverId, std::string bucket, std::string_view type,
                                        const UsageCounts& c) {
  db::UpsertTokenUsageBucketParams p;
  p.id = base::NewUUIDv4();
  p.server_id = std::move(serverId);
  p.bucket = std::move(bucket);
  p.bucket_type = std::string(type);
  SetCounts(p, c);
  return p;
}

std::tm LocalDaysBefore(system_clock::time_point t, int days) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The day may drop to zero or below, which mktime carries into earlier months: 3 March less 7
  // days is day -4, or 24 February in a common year.
  tm.tm_mday -= days;
  // Lets mktime find out whether summer time holds on the new date; the flag kept from t could
  // shift the result by an hour.
  tm.tm_isdst = -1;
  std::time_t back = std::mktime(&tm);  // normalises the date
  localtime_r(&back, &tm);
  return tm;
}

}  // namespace

std::string HourKey(system_clock::time_point t) {
  // Cuts the instant, not the local clock time, so buckets start on whole UTC hours: 10:20 UTC
  // falls in the bucket of 10:00 UTC, which is 15:30 in a zone at +05:30.
  const auto hour = std::chrono::floor<std::chrono::hours>(t);
  return base::FormatRFC3339(hour, false);
}

std::string LocalTimeDaysBefore(system_clock::time_point t, int days) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return base::FormatRFC3339(system_clock::from_time_t(std::mktime(&tm)), false);
}

std::string LocalDateDaysBefore(system_clock::time_point t, int days) {
  std::tm tm = LocalDaysBefore(t, days);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

UsageRecorder::UsageRecorder(Clock clock, Logger logger) : clock_(std::move(clock)), logger_(std::move(logger)) {
  // Empty functions are replaced here because calling one throws; later calls then need no check.
  if (!clock_) clock_ = [] { return system_clock::now(); };
  if (!logger_) logger_ = [](std::string_view line) { base::log::Line(line); };
}

void UsageRecorder::Record(std::string_view serverId, std::string_view counter, int64_t amount) {
  if (amount <= 0) return;
  // Made before the lock is taken, which keeps the clock call and the formatting out of it.
  Key key{std::string(serverId), HourKey(clock_())};
  std::lock_guard lk(mu_);
  auto& c = buckets_.try_emplace(std::move(key), Counters{}).first->second;
  for (std::size_t i = 0; i < kUsageCounters.size(); ++i) {
    if (kUsageCounters[i] == counter) {
      c[i] += amount;
      break;
    }
  }
}

std::map<std::string, int64_t> UsageRecorder::GetTotals() const {
  std::map<std::string, int64_t> totals;
  for (auto name : kUsageCounters) totals[std::string(name)] = 0;
  std::lock_guard lk(mu_);
  for (const auto& [key, c] : buckets_)
    for (std::size_t i = 0; i < kUsageCounters.size(); ++i) totals[std::string(kUsageCounters[i])] += c[i];
  return totals;
}

base::Status UsageRecorder::FlushAll(const base::Context& ctx, db::DB* database) {
  // Without a store the counts stay where they are, so the totals keep summing them.
  if (!database) return base::Ok();
  {
    std::lock_guard lk(mu_);
    if (buckets_.empty()) return base::Ok();
  }
  // While another process holds the store's write lock the counts stay in memory: asked
  // without waiting, so the write connection is not held for the busy timeout meanwhile.
  if (!db::TakesWritesNow(ctx, database->Write())) return base::Ok();
  std::map<Key, Counters> taken;
  {
    std::lock_guard lk(mu_);
    // The swap empties the map in one short step. Counts recorded since the check above are taken
    // along.
    taken.swap(buckets_);
  }
  db::UsageQueries q(database->Write());
  for (auto& [key, c] : taken) {
    if (auto st = q.UpsertTokenUsageBucket(ctx, Params(key.serverId, key.bucket, "hourly", c)); !st) {
      // The bucket goes back, added to what was counted meanwhile: the next flush writes it.
      logger_(fmt::format("usage_recorder: flush upsert {}/{}: {} (kept for the next flush)", base::Quote(key.serverId),
                          key.bucket, st.error().Message()));
      std::lock_guard lk(mu_);
      // Record may have made the same bucket again: with 5 refused and 3 counted since, it holds
      // 8.
      auto& into = buckets_.try_emplace(key, Counters{}).first->second;
      for (std::size_t i = 0; i < into.size(); ++i) into[i] += c[i];
    }
  }
  return base::Ok();
}

base::Status UsageRecorder::Rollup(const base::Context& ctx, db::DB* database) {
  if (!database) return base::Ok();
  const auto now = clock_();
  db::UsageQueries q(database->Write());

  // Folds each group into its target row and deletes the group's source rows, together.
  auto fold = [&](const db::AggregateRow& g, std::string_view type, std::string_view failure, auto deleteSources) {
    auto tx = database->Write().BeginTx(ctx);
    // Each step runs only if the one before it succeeded, so Commit is reached only with both
    // writes done. Adding without deleting would count the rows again at the next run; deleting
    // without adding would lose them. A failed group is logged and the others go on.
    base::Status st = tx ? base::Ok() : base::Status(std::unexpected(tx.error()));
    if (st)
      st = db::UsageQueries(**tx).UpsertTokenUsageBucket(ctx, Params(g.server_id, g.target_bucket, type, CountsOf(g)));
    if (st) st = deleteSources(db::UsageQueries(**tx));
    if (st) st = (*tx)->Commit();
    if (!st) logger_(fmt::format("usage_recorder: {}: {}", failure, st.error().Message()));
  };

  // The same cutoff goes to the sum and to the delete, so that both pick the same rows.
  const std::string c1 = LocalTimeDaysBefore(now, 7);
  auto hourly = q.AggregateHourlyToDaily(ctx, c1);
  if (!hourly) return base::WrapFail("aggregate hourly", hourly.error());
  if (*hourly)
    for (const auto& g : **hourly)
      fold(g, "daily", "rollup daily upsert",
           [&](db::UsageQueries tq) { return tq.DeleteHourlyBucketsOfDay(ctx, g.server_id, g.target_bucket, c1); });

  // Comes after the hourly folds, so daily rows they have just made are summed too if old enough.
  const std::string c2 = LocalDateDaysBefore(now, 90);
  auto daily = q.AggregateDailyToMonthly(ctx, c2);
  if (!daily) return base::WrapFail("aggregate daily", daily.error());
  if (*daily)
    for (const auto& g : **daily)
      fold(g, "monthly", "rollup monthly upsert",
           [&](db::UsageQueries tq) { return tq.DeleteDailyBucketsOfMonth(ctx, g.server_id, g.target_bucket, c2); });
  return base::Ok();
}

}  // namespace corvd::optimizer
