#pragma once
// Usage accounting: per upstream server and hour, the tokens routed to clients, the tool calls
// served and the tokens each optimizer technique saved. Requests only add to counters in
// memory under one short lock; a flush moves them to the store once a minute, and a roll-up
// folds old hourly rows into daily rows and old daily rows into monthly rows.
#include <array>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.hpp"
#include "base/error.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::optimizer {

// The counters in their order (also the JSON keys and the column names).
inline constexpr std::array<std::string_view, 11> kUsageCounters = {
    kUsageTokensRouted,     kUsageTokensSaved,     kUsageToolCalls,     kUsageSaveSchemaCache,
    kUsageSaveSessionDedup, kUsageSaveLazyLoad,    kUsageSaveNullStrip, kUsageSaveToon,
    kUsageSaveResultCache,  kUsageSaveBudgetTrunc, kUsageSaveDescLimit};
using UsageCounts = std::array<int64_t, kUsageCounters.size()>;

// The number of T's members named after a counter (T described with Boost.Describe).
template <typename T>
consteval std::size_t UsageCounterMembers() {
  std::size_t n = 0;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto m) {
    for (auto name : kUsageCounters) n += std::string_view(m.name) == name ? 1 : 0;
  });
  return n;
}

// The counters of a bucket as a row, a statement's parameters or a reply hold them, in members
// named after the counters: read and written by name, so that no copy lists them again.
template <typename T>
UsageCounts CountsOf(const T& bucket) {
  static_assert(UsageCounterMembers<T>() == kUsageCounters.size());
  UsageCounts c{};
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto m) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(bucket.*m.pointer)>, int64_t>)
      for (std::size_t i = 0; i < kUsageCounters.size(); ++i)
        if (std::string_view(m.name) == kUsageCounters[i]) c[i] = bucket.*m.pointer;
  });
  return c;
}

template <typename T>
void SetCounts(T& bucket, const UsageCounts& c) {
  static_assert(UsageCounterMembers<T>() == kUsageCounters.size());
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto m) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(bucket.*m.pointer)>, int64_t>)
      for (std::size_t i = 0; i < kUsageCounters.size(); ++i)
        if (std::string_view(m.name) == kUsageCounters[i]) bucket.*m.pointer = c[i];
  });
}

// The hour of t (whole hours from the zero instant in UTC) as RFC 3339 in the local zone with
// its offset: "2026-01-02T15:00:00+05:30", or "Z" where the offset is 0.
std::string HourKey(std::chrono::system_clock::time_point t);
// t less the given calendar days in the local zone, as RFC 3339 with offset.
std::string LocalTimeDaysBefore(std::chrono::system_clock::time_point t, int days);
// The local date of t less the given calendar days: "YYYY-MM-DD".
std::string LocalDateDaysBefore(std::chrono::system_clock::time_point t, int days);

class UsageRecorder {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Logger = std::function<void(std::string_view)>;
  // logger takes the row-level lines of flushes and roll-ups (the daemon's log by default).
  explicit UsageRecorder(Clock clock = {}, Logger logger = {});

  // Adds amount to the counter of (server, current hour); amounts of 0 or less are ignored, an
  // unknown counter changes nothing (its bucket is still made).
  void Record(std::string_view serverId, std::string_view counter, int64_t amount);
  // Each counter's sum over the buckets in memory.
  std::map<std::string, int64_t> GetTotals() const;
  // Moves every bucket to the store as an additive hourly row. A bucket the store refuses goes
  // back into memory, added to what was counted since, for the next flush; while the store does
  // not take writes at once, nothing is taken. Without a database the buckets stay in memory.
  base::Status FlushAll(const base::Context& ctx, db::DB* database);
  // Hourly rows older than 7 days become daily rows, daily rows older than 90 days monthly rows.
  // Each group is added and its source rows deleted in one transaction, so a failed write loses
  // nothing. A failed summing query ends the run and is returned.
  base::Status Rollup(const base::Context& ctx, db::DB* database);

 private:
  using Counters = UsageCounts;
  struct Key {
    std::string serverId;
    std::string bucket;
    auto operator<=>(const Key&) const = default;
  };

  Clock clock_;
  Logger logger_;
  mutable std::mutex mu_;
  std::map<Key, Counters> buckets_;
};

}  // namespace corvd::optimizer
