// The audit log under load: inserts one by one and in the audit engine's batches of 100 (rows
// per second as items_per_second), and the activity feed's and dashboard's read statements on
// a store holding 100k audit rows spread over two days (milliseconds per query).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/timefmt.hpp"
#include "bench_store.hpp"
#include "db/db.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_security.hpp"
#include "db/queries_server_cards.hpp"
#include "migrate/migrate.hpp"

namespace {

using namespace corvd;

// Measures writes to the audit table and the read statements run over it. The insert benchmarks
// each open a new empty store, while the read benchmarks share one loaded store, filled on first
// use and then left unchanged. Entry derives each row from its number alone, so the loaded data
// has known proportions. The read benchmarks go through RunQuery, which builds the query object on
// the read side and turns a false result into an error. Their checks on row counts therefore rely
// on the proportions set in Entry and the times set in Loaded.
constexpr int kRows = 100000;
constexpr int kServers = 20;

using bench::Store;

// The fields repeat on different cycles, so filters match a predictable share of rows. The test on
// 10 comes first: row 70 is "DENY" although 7 divides it too, row 7 is "APPROVE" and row 1 is
// "ALLOW". Every thirteenth row has a scanner action, "redact" for row 26 and "block" for row 13.
// All rows carry the same prev_hash, so they do not form a real chain.
db::InsertAuditEntryParams Entry(int64_t n) {
  db::InsertAuditEntryParams p;
  p.id = "bench-" + std::to_string(n);
  p.server_id = "server-" + std::to_string(n % kServers);
  p.tool_name = "tool_" + std::to_string(n % 37);
  p.arguments = db::NullString::Of(R"({"path":"/home/user/project/src/main.cpp","recursive":true})");
  p.decision = n % 10 == 0 ? "DENY" : (n % 7 == 0 ? "APPROVE" : "ALLOW");
  p.access_mode = "enabled";
  p.session_id = db::NullString::Of("session-" + std::to_string(n % 50));
  p.agent_pwd = db::NullString::Of("/home/user/project");
  if (n % 13 == 0) p.scanner_action = db::NullString::Of(n % 2 ? "block" : "redact");
  p.direction = "outbound";
  p.prev_hash = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  return p;
}

void BM_InsertAuditEntry(benchmark::State& state) {
  Store store;
  db::AuditQueries q(store.db->Write());
  auto ctx = base::Context::Background();
  int64_t n = 0;
  for (auto _ : state) {
    // No transaction is opened here, so SQLite commits each row by itself; that is the cost to
    // compare with the batch below.
    if (!q.InsertAuditEntry(ctx, Entry(n++))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InsertAuditEntry)->Unit(benchmark::kMicrosecond);

// The audit engine's flush: 100 rows in one transaction.
void BM_InsertAuditBatchOf100(benchmark::State& state) {
  Store store;
  auto ctx = base::Context::Background();
  int64_t n = 0;
  for (auto _ : state) {
    auto tx = store.db->Write().BeginTx(ctx);
    if (!tx) {
      state.SkipWithError("begin failed");
      break;
    }
    // The queries are bound to the transaction rather than the connection, so all 100 inserts are
    // committed together.
    db::AuditQueries q(**tx);
    for (int i = 0; i < 100; ++i) {
      if (!q.InsertAuditEntry(ctx, Entry(n++))) state.SkipWithError("insert failed");
    }
    if (!(*tx)->Commit()) state.SkipWithError("commit failed");
  }
  // n counts rows, not batches, so the rate compares directly with that of the single inserts.
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_InsertAuditBatchOf100)->Unit(benchmark::kMillisecond);

// One store of 100k rows over the last 48 hours, shared by the read benchmarks.
Store& Loaded() {
  // The static initializer runs once, on the first call. Rows are 1.728 seconds apart, since
  // 100000 times that is 172800 seconds, or 48 hours: rowid 100000 is dated now, rowid 50000 a day
  // ago and rowid 1 almost two days ago. A failure aborts, because no benchmark state is at hand
  // here to report it.
  static Store* store = [] {
    auto* s = new Store();
    auto ctx = base::Context::Background();
    auto tx = s->db->Write().BeginTx(ctx);
    if (!tx) std::abort();
    db::AuditQueries q(**tx);
    for (int n = 0; n < kRows; ++n) {
      if (!q.InsertAuditEntry(ctx, Entry(n))) std::abort();
    }
    // Spread the rows evenly over two days, newest last (the table refuses updates, so the
    // trigger is set aside for the load).
    if (!(*tx)->ExecContext(ctx,
                            "DROP TRIGGER audit_log_no_update;"
                            "UPDATE audit_log SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now',"
                            " '-' || ((100000 - rowid) * 1.728) || ' seconds');"
                            "CREATE TRIGGER audit_log_no_update BEFORE UPDATE ON audit_log BEGIN"
                            " SELECT RAISE(ABORT, 'audit_log is append-only: UPDATE denied'); END;"))
      std::abort();
    // Rows, new dates and the trigger put back become visible in one step, so no reader sees the
    // table without its trigger.
    if (!(*tx)->Commit()) std::abort();
    return s;
  }();
  return *store;
}

// Family is the query class to build, and fn runs the statements and says whether the result is
// usable. Loaded is called before the loop, so filling the store is not timed.
template <typename Family, typename Fn>
void RunQuery(benchmark::State& state, Fn&& fn) {
  Family q(Loaded().db->Read());
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (!fn(q, ctx)) state.SkipWithError("query failed");
  }
}

void BM_ActivityFeedFirstPage(benchmark::State& state) {
  RunQuery<db::AuditQueries>(state, [](auto& q, const base::Context& ctx) {
    auto r = q.ListAuditEntriesFiltered(ctx, {"", "", "", "", 101});
    // A full page is required, so a filter that matched too few rows would show up as an error
    // instead of as a fast query.
    return r && *r && (*r)->size() == 101;
  });
}
BENCHMARK(BM_ActivityFeedFirstPage)->Unit(benchmark::kMillisecond);

void BM_ActivityFeedByServer(benchmark::State& state) {
  RunQuery<db::AuditQueries>(state, [](auto& q, const base::Context& ctx) {
    // One row in twenty belongs to this server, 5000 in all, which is ample for a full page.
    auto r = q.ListAuditEntriesFiltered(ctx, {"server-7", "", "", "", 101});
    return r && *r && (*r)->size() == 101;
  });
}
BENCHMARK(BM_ActivityFeedByServer)->Unit(benchmark::kMillisecond);

void BM_ActivityFeedDeniedBefore(benchmark::State& state) {
  RunQuery<db::AuditQueries>(state, [](auto& q, const base::Context& ctx) {
    // A page further back: denied calls before a time a day ago.
    static const std::string before =
        base::FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(24), true);
    // About half the rows are older than a day and a tenth of those are denied, so some 5000
    // match. The time is static, so each iteration asks for the same page.
    auto r = q.ListAuditEntriesFiltered(ctx, {"", "DENY", "", before, 101});
    return r && *r && (*r)->size() == 101;
  });
}
BENCHMARK(BM_ActivityFeedDeniedBefore)->Unit(benchmark::kMillisecond);

void BM_ListAuditEntries(benchmark::State& state) {
  RunQuery<db::AuditQueries>(state, [](auto& q, const base::Context& ctx) {
    auto r = q.ListAuditEntries(ctx, 100);
    return r && r->size() == 100;
  });
}
BENCHMARK(BM_ListAuditEntries)->Unit(benchmark::kMillisecond);

void BM_Summary24h(benchmark::State& state) {
  RunQuery<db::AuditQueries>(state, [](auto& q, const base::Context& ctx) {
    // The rows cover 48 hours, so this window takes in about the newer half. The three statements
    // are timed together as one iteration.
    auto sum = q.GetAuditSummary(ctx, "-24 hours");
    auto most = q.GetMostActiveServer(ctx, "-24 hours");
    auto top = q.GetTopDeniedTools(ctx, "-24 hours");
    return sum && sum->total_calls > 0 && most && top;
  });
}
BENCHMARK(BM_Summary24h)->Unit(benchmark::kMillisecond);

void BM_SecurityMonitor7d(benchmark::State& state) {
  RunQuery<db::SecurityStatsQueries>(state, [](auto& q, const base::Context& ctx) {
    // The date lies long before the oldest loaded row, so it does not narrow the data to recent
    // rows.
    auto sum = q.GetSecuritySummary(ctx, "2000-01-01T00:00:00Z");
    auto timeline = q.GetSecurityTimeline(ctx, "2000-01-01T00:00:00Z");
    auto byServer = q.GetSecurityByServer(ctx, "2000-01-01T00:00:00Z");
    return sum && timeline && byServer;
  });
}
BENCHMARK(BM_SecurityMonitor7d)->Unit(benchmark::kMillisecond);

void BM_DetectionBadge(benchmark::State& state) {
  RunQuery<db::SecurityStatsQueries>(state, [](auto& q, const base::Context& ctx) {
    auto list = q.ListScannerDetections(ctx, "2000-01-01T00:00:00Z");
    // Both counts must be above zero. They can be, because every thirteenth row has a scanner
    // action, about 7700 over the two days and roughly half of them in the last 24 hours.
    return list.has_value() && q.CountUnreadScannerDetections(ctx, "2000-01-01T00:00:00Z") > 0 &&
           q.CountScannerDetectionsLast24h(ctx) > 0;
  });
}
BENCHMARK(BM_DetectionBadge)->Unit(benchmark::kMillisecond);

void BM_ServerCardStats(benchmark::State& state) {
  RunQuery<db::ServerCardQueries>(state, [](auto& q, const base::Context& ctx) {
    auto st = q.GetServerStats(ctx, "server-3");
    // Zero calls are accepted, so this check is about the query succeeding and not about how many
    // rows fall on the current day.
    return st && st->calls_today >= 0;
  });
}
BENCHMARK(BM_ServerCardStats)->Unit(benchmark::kMillisecond);

}  // namespace
