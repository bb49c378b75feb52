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

// Why a line was not written: the line itself cannot be (kept for a person to read), or the
// store refused the write (kept, and every later line with it, to be written in order later).
enum class LineFailure { Unreadable, Store };

struct LineError {
  LineFailure failure;
  base::Error error;
};

// Writes one spilled line; a row already in the table counts as written.
std::expected<void, LineError> ReplayLine(const base::Context& ctx, db::Pool& write, std::string_view line) {
  auto parsed = base::json::Parse(line);
  if (!parsed) return std::unexpected(LineError{LineFailure::Unreadable, parsed.error()});
  auto entry = FromJson(*parsed);
  if (!entry) return std::unexpected(LineError{LineFailure::Unreadable, entry.error()});
  if (entry->ID.empty()) entry->ID = base::NewUUIDv4();
  std::string createdAt = base::FormatRFC3339Milli(std::chrono::system_clock::now());
  if (const auto* t = parsed->get_object().if_contains("created_at"); t && t->is_string()) {
    if (auto when = base::ParseRFC3339(t->get_string())) createdAt = base::FormatRFC3339Milli(*when);
  }

  auto tx = write.BeginTx(ctx);
  if (!tx) return std::unexpected(LineError{LineFailure::Store, tx.error()});
  if (AlreadyWritten(ctx, **tx, entry->ID)) {
    (void)(*tx)->Rollback();
    return {};
  }
  auto row = ToInsertParams(*entry, ComputeAuditPrevHash(ctx, **tx));
  if (auto st = db::AuditQueries(**tx).InsertAuditEntryAt(ctx, row, createdAt); !st) {
    (void)(*tx)->Rollback();
    if (st.error().Is(base::ErrorKind::AlreadyExists)) return {};
    return std::unexpected(
        LineError{RefusedByStore(st.error()) ? LineFailure::Store : LineFailure::Unreadable, st.error()});
  }
  if (auto st = (*tx)->Commit(); !st) return std::unexpected(LineError{LineFailure::Store, st.error()});
  return {};
}

}  // namespace

std::string SpillLine(const AuditEntry& entry, base::TimePoint at) {
  std::string out;
  out.reserve(320 + entry.Arguments.size());
  AppendMembers(out, entry);
  out.append(",\"created_at\":");
  base::json::AppendQuoted(out, base::FormatRFC3339Milli(at));
  out.push_back('}');
  return out;
}

bool RefusedByStore(const base::Error& err) {
  // A row the table can never take (a broken constraint, a value of the wrong type) is the
  // row's fault; anything else (a lock, a full disk, a read-only file, an I/O error) passes.
  return !err.Is(base::ErrorKind::InvalidArgument) && !err.Is(base::ErrorKind::AlreadyExists);
}

base::Result<ReplayOutcome> ReplayFile(const base::Context& ctx, db::Pool& write, const std::string& path,
                                       const Logger& logger, const std::string& unwritable) {
  ReplayOutcome out;
  if (!base::FileExists(path)) return out;
  auto content = base::ReadFile(path);
  if (!content) return std::unexpected(content.error());
  if (content->empty()) return out;

  std::string kept;
  std::string never;
  for (const auto& raw : base::Split(*content, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (out.storeError) {
      // The store refused an earlier line: this one waits behind it.
      kept.append(line).push_back('\n');
      ++out.left;
      continue;
    }
    if (auto st = ReplayLine(ctx, write, line); !st) {
      if (st.error().failure == LineFailure::Store) {
        kept.append(line).push_back('\n');
        ++out.left;
        out.storeError = st.error().error;
      } else {
        if (logger) logger(Level::Error, "audit: replay spilled entry failed", {{"error", st.error().error.Message()}});
        if (unwritable.empty()) {
          kept.append(line).push_back('\n');
          ++out.left;
          ++out.unreadable;
        } else {
          never.append(line).push_back('\n');
        }
      }
      continue;
    }
    ++out.written;
  }
  if (!never.empty()) {
    auto fd = base::OpenAppendPrivate(unwritable);
    if (!fd) return std::unexpected(fd.error());
    if (!base::WriteAll(fd->Get(), never)) return base::Fail("audit: write " + unwritable);
  }
  // Replace the file rather than truncate it, so a crash here leaves the old or the new content.
  if (auto st = base::WriteFileAtomic(path, kept, 0600); !st) return std::unexpected(st.error());
  return out;
}

base::Result<int> ReplaySpill(const base::Context& ctx, db::Pool& write, const std::string& spillPath,
                              const Logger& logger) {
  auto out = ReplayFile(ctx, write, spillPath, logger);
  if (!out) return std::unexpected(out.error());
  if (out->storeError && logger)
    logger(Level::Error, "audit: replay spilled entry failed", {{"error", out->storeError->Message()}});
  if (logger && out->written > 0)
    logger(Level::Info, "audit: spilled entries written to the table", {{"count", std::to_string(out->written)}});
  return out->written;
}

}  // namespace corvd::audit
