#include "audit/spill.hpp"

#include <vector>

#include "audit/chain.hpp"
#include "audit/engine.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/queries_audit.hpp"
#include "db/tx.hpp"

namespace corvd::audit {
namespace {

// True when the id is already in the table: a replay cut short earlier wrote it.
bool AlreadyWritten(const base::Context& ctx, db::DBTX& db, const std::string& id) {
  auto n = db::AuditQueries(db).CountAuditEntriesByID(ctx, id);
  return n && *n > 0;
}

// Writes one spilled line; an error keeps the line in the file.
base::Status ReplayLine(const base::Context& ctx, db::Pool& write, std::string_view line) {
  auto parsed = base::json::Parse(line);
  if (!parsed) return std::unexpected(parsed.error());
  auto entry = FromJson(*parsed);
  if (!entry) return std::unexpected(entry.error());
  if (entry->ID.empty()) entry->ID = base::NewUUIDv4();
  std::string createdAt = base::FormatRFC3339Milli(std::chrono::system_clock::now());
  if (const auto* t = parsed->get_object().if_contains("created_at"); t && t->is_string()) {
    if (auto when = base::ParseRFC3339(t->get_string())) createdAt = base::FormatRFC3339Milli(*when);
  }

  auto tx = write.BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (AlreadyWritten(ctx, **tx, entry->ID)) return (*tx)->Rollback();
  auto row = ToInsertParams(*entry, ComputeAuditPrevHash(ctx, **tx));
  if (auto st = db::AuditQueries(**tx).InsertAuditEntryAt(ctx, row, createdAt); !st) {
    (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

}  // namespace

std::string SpillLine(const AuditEntry& entry, base::TimePoint spilledAt) {
  std::string out;
  out.reserve(320 + entry.Arguments.size());
  AppendMembers(out, entry);
  out.append(",\"created_at\":");
  base::json::AppendQuoted(out, base::FormatRFC3339Milli(spilledAt));
  out.push_back('}');
  return out;
}

base::Result<int> ReplaySpill(const base::Context& ctx, db::Pool& write, const std::string& spillPath,
                              const Logger& logger) {
  if (!base::FileExists(spillPath)) return 0;
  auto content = base::ReadFile(spillPath);
  if (!content) return std::unexpected(content.error());
  if (content->empty()) return 0;

  int written = 0;
  std::string kept;
  for (const auto& raw : base::Split(*content, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (auto st = ReplayLine(ctx, write, line); !st) {
      kept.append(line).push_back('\n');
      if (logger) logger(Level::Error, "audit: replay spilled entry failed", {{"error", st.error().Message()}});
      continue;
    }
    ++written;
  }
  // Replace the file rather than truncate it, so a crash here leaves the old or the new content.
  if (auto st = base::WriteFileAtomic(spillPath, kept, 0600); !st) return std::unexpected(st.error());
  if (logger && written > 0)
    logger(Level::Info, "audit: spilled entries written to the table", {{"count", std::to_string(written)}});
  return written;
}

}  // namespace corvd::audit
