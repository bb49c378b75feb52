// The dashboard's reads of a large audit log: 1,000,000 rows spread evenly over 90 days (about
// 3% DENY, 2% APPROVE, 1% each scanner block, redact and log; 15 servers), about 78,000 of them
// in the security monitor's default range of 7 days. The store is made by the real migrations
// in two steps, as an older installation meets a newer program: first the consolidated schema
// alone, loaded with the rows (the Baseline/ figures: the reads without the audit indexes),
// then the program's start, which applies the later migrations over the rows (the Indexed/
// figures). Milliseconds per read; the feed's first pages and every security-monitor read at
// the default range are meant to stay under 50 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/timefmt.hpp"
#include "db/activity_page.hpp"
#include "db/db.hpp"
#include "db/queries_audit.hpp"
#include "db/queries_oversight.hpp"
#include "db/queries_security.hpp"
#include "migrate/migrate.hpp"

namespace {

using namespace corvd;
using Clock = std::chrono::system_clock;

constexpr int kRows = 1000000;
constexpr int kServers = 15;
constexpr auto kSpan = std::chrono::hours(24 * 90);

const base::Context kCtx = base::Context::Background();

std::string Start(std::chrono::hours back) {
  return base::FormatRFC3339(Clock::now() - back, true);
}

db::InsertAuditEntryParams Entry(int n) {
  db::InsertAuditEntryParams p;
  p.id = "bench-" + std::to_string(n);
  p.server_id = "server-" + std::to_string((n / 7) % kServers);
  p.tool_name = "tool_" + std::to_string(n % 37);
  p.arguments = db::NullString::Of(R"({"path":"/home/user/project/src/main.cpp","recursive":true})");
  const int slot = n % 100;
  p.decision = slot < 3 ? "DENY" : (slot < 5 ? "APPROVE" : "ALLOW");
  if (slot == 5) {
    p.decision = "BLOCK";
    p.scanner_action = db::NullString::Of("block");
    p.sensitive_patterns = db::NullString::Of(R"(["AWS_ACCESS_KEY"])");
  } else if (slot == 6) {
    p.scanner_action = db::NullString::Of("redact");
    p.sensitive_patterns = db::NullString::Of(R"(["CREDIT_CARD"])");
  } else if (slot == 7) {
    p.scanner_action = db::NullString::Of("log");
    p.sensitive_patterns = db::NullString::Of(R"(["HIGH_ENTROPY_STRING"])");
  }
  p.access_mode = "enabled";
  p.session_id = db::NullString::Of("session-" + std::to_string(n % 50));
  p.agent_pwd = db::NullString::Of("/home/user/project");
  p.direction = "outbound";
  p.prev_hash = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  return p;
}

// The store, loaded once: at the consolidated schema until Indexed() runs the migrations.
class Store {
 public:
  static Store& Get() {
    static Store* s = new Store();
    return *s;
  }
  db::DB& DB() { return *db_; }
  // Applies the program's migrations over the rows, once; reports how long that took.
  void Indexed() {
    if (indexed_) return;
    auto t0 = std::chrono::steady_clock::now();
    if (!migrate::RunMigrations(db_->Write())) std::abort();
    indexed_ = true;
    std::fprintf(stderr, "oversight_bench: migrations over %d rows took %.1f s\n", kRows,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

 private:
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto opened = db::Open(kCtx, (dir_ / "corvd.db").string());
    if (!opened) std::abort();
    db_ = std::move(*opened);

    // The consolidated schema alone.
    std::vector<base::EmbeddedFile> first;
    for (const auto& f : migrate::EmbeddedMigrations().Files())
      if (std::string_view(f.path).starts_with("migrations/000001_")) first.push_back(f);
    if (!migrate::RunMigrationsFrom(db_->Write(), base::EmbeddedFS{std::span(first)})) std::abort();

    auto t0 = std::chrono::steady_clock::now();
    auto tx = db_->Write().BeginTx(kCtx);
    if (!tx) std::abort();
    db::AuditQueries q(**tx);
    const auto oldest = Clock::now() - kSpan;
    const auto step = std::chrono::duration_cast<Clock::duration>(kSpan) / kRows;
    for (int n = 0; n < kRows; ++n) {
      if (!q.InsertAuditEntryAt(kCtx, Entry(n), base::FormatRFC3339Milli(oldest + step * n))) std::abort();
    }
    if (!(*tx)->Commit()) std::abort();
    std::fprintf(stderr, "oversight_bench: %d rows loaded in %.1f s\n", kRows,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
  bool indexed_ = false;
};

// One read, run on the store as it is (baseline) or after the migrations (indexed).
template <typename Fn>
void Read(benchmark::State& state, bool indexed, Fn&& fn) {
  Store& store = Store::Get();
  if (indexed) store.Indexed();
  db::DBTX& read = store.DB().Read();
  for (auto _ : state) {
    if (!fn(read)) state.SkipWithError("read failed");
  }
}

bool FeedPage(db::DBTX& read, std::string server, std::string before) {
  auto page = db::ReadActivityPage(read, kCtx, {std::move(server), "", "", std::move(before), 100});
  return page && page->rows.size() == 100;
}

const std::string& DeepBefore() {
  static const std::string before = Start(std::chrono::hours(24 * 45));
  return before;
}

struct Case {
  const char* name;
  bool (*fn)(db::DBTX&);
};

const Case kCases[] = {
    {"FeedFirstPage", [](db::DBTX& r) { return FeedPage(r, "", ""); }},
    {"FeedFirstPageOneServer", [](db::DBTX& r) { return FeedPage(r, "server-7", ""); }},
    {"FeedDeepPage45d", [](db::DBTX& r) { return FeedPage(r, "", DeepBefore()); }},
    {"AuditSummary24h",
     [](db::DBTX& r) {
       db::AuditQueries q(r);
       auto sum = q.GetAuditSummary(kCtx, "-24 hours");
       return sum && sum->total_calls > 0 && q.GetMostActiveServer(kCtx, "-24 hours") &&
              q.GetTopDeniedTools(kCtx, "-24 hours");
     }},
    {"SecuritySummary7d",
     [](db::DBTX& r) {
       auto s = db::SecurityStatsQueries(r).GetSecuritySummary(kCtx, Start(std::chrono::hours(24 * 7)));
       return s && s->threats_blocked > 0;
     }},
    {"SecurityTimeline7d",
     [](db::DBTX& r) {
       auto t = db::SecurityStatsQueries(r).GetSecurityTimeline(kCtx, Start(std::chrono::hours(24 * 7)));
       return t && *t && (*t)->size() >= 168;
     }},
    {"SecurityByServer7d",
     [](db::DBTX& r) {
       auto b = db::SecurityStatsQueries(r).GetSecurityByServer(kCtx, Start(std::chrono::hours(24 * 7)));
       return b && *b && (*b)->size() == 10;
     }},
    {"SecurityIncidents7d",
     [](db::DBTX& r) {
       auto i = db::OversightQueries(r).ListSecurityIncidents(kCtx, Start(std::chrono::hours(24 * 7)), "", 30);
       return i && i->size() == 30;
     }},
    {"SecurityIncidentsBlock7d",
     [](db::DBTX& r) {
       auto i = db::OversightQueries(r).ListSecurityIncidents(kCtx, Start(std::chrono::hours(24 * 7)), "block", 30);
       return i && i->size() == 30;
     }},
    {"SecuritySummary30d",
     [](db::DBTX& r) {
       return db::SecurityStatsQueries(r).GetSecuritySummary(kCtx, Start(std::chrono::hours(24 * 30))).has_value();
     }},
    {"SecurityTimeline30d",
     [](db::DBTX& r) {
       return db::SecurityStatsQueries(r).GetSecurityTimeline(kCtx, Start(std::chrono::hours(24 * 30))).has_value();
     }},
    {"SecurityByServer30d",
     [](db::DBTX& r) {
       return db::SecurityStatsQueries(r).GetSecurityByServer(kCtx, Start(std::chrono::hours(24 * 30))).has_value();
     }},
    {"SecurityIncidents30d",
     [](db::DBTX& r) {
       return db::OversightQueries(r)
           .ListSecurityIncidents(kCtx, Start(std::chrono::hours(24 * 30)), "", 30)
           .has_value();
     }},
    {"ScannerDetectionList",
     [](db::DBTX& r) {
       auto l = db::SecurityStatsQueries(r).ListScannerDetections(kCtx, "2000-01-01T00:00:00Z");
       return l && l->size() == 50;
     }},
    {"ScannerDetectionCount",
     [](db::DBTX& r) {
       return db::SecurityStatsQueries(r).CountUnreadScannerDetections(kCtx, "2000-01-01T00:00:00Z") > 0;
     }},
    {"ScannerDetections24h",
     [](db::DBTX& r) { return db::SecurityStatsQueries(r).CountScannerDetectionsLast24h(kCtx) > 0; }},
};

// Registered in this order: every baseline first, while the store has no audit indexes.
const bool kRegistered = [] {
  for (bool indexed : {false, true}) {
    for (const auto& c : kCases) {
      auto* b = benchmark::RegisterBenchmark((std::string(indexed ? "Indexed/" : "Baseline/") + c.name).c_str(),
                                             [fn = c.fn, indexed](benchmark::State& s) { Read(s, indexed, fn); });
      b->Unit(benchmark::kMillisecond);
      if (!indexed) b->Iterations(3);
    }
  }
  return true;
}();

}  // namespace
