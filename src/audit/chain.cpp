/*
 * Links audit rows by hash and checks the links. A row's six text columns become canonical JSON,
 * the JSON becomes a hash, and the next row stores that hash as its prev_hash. Writers and
 * VerifyChain share the same hashing functions, so a change to the member order, the escapes or
 * the hash prefix would make existing rows fail. Reading the latest row and inserting the next
 * must happen in one transaction.
 */
#include "audit/chain.hpp"

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "db/pool.hpp"
#include "db/queries_audit.hpp"
#include "db/tx.hpp"

namespace corvd::audit {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

// A JSON string with the chain's escapes; fixed here rather than borrowed from a general
// writer, because every chain link ever written depends on these exact bytes.
void AppendChainString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendEscape(out, c);
          break;
        default:
          if (c < 0x20)
            AppendEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto d = base::utf8::DecodeRune(s, i);
    // The size tells a bad byte from a real U+FFFD: the first is one byte long and is escaped, the
    // second takes three bytes and is copied as it stands.
    if (d.rune == base::utf8::kRuneError && d.size == 1) {
      AppendEscape(out, 0xFFFD);
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
}

}  // namespace

std::string CanonicalChainJSON(std::string_view id, std::string_view serverId, std::string_view toolName,
                               std::string_view arguments, std::string_view decision, std::string_view createdAt) {
  std::string out;
  // The fixed text takes 84 bytes: 47 for the names and 37 for quotes, colons, commas and braces.
  // Escapes can still make the string grow past the reservation.
  out.reserve(96 + id.size() + serverId.size() + toolName.size() + arguments.size() + decision.size() +
              createdAt.size());
  // The order is part of the hashed bytes and must not change.
  std::pair<std::string_view, std::string_view> members[] = {
      {"id", id},
      {"server_id", serverId},
      {"tool_name", toolName},
      {"arguments", arguments},
      {"decision", decision},
      {"created_at", createdAt},
  };
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    AppendChainString(out, key);
    out += ':';
    AppendChainString(out, value);
  }
  out += '}';
  return out;
}

std::string HashAuditEntryFields(std::string_view id, std::string_view serverId, std::string_view toolName,
                                 std::string_view arguments, std::string_view decision, std::string_view createdAt) {
  return "sha256:" + base::Sha256Hex(CanonicalChainJSON(id, serverId, toolName, arguments, decision, createdAt));
}

std::string ComputeAuditPrevHash(const base::Context& ctx, db::DBTX& db) {
  auto last = db::AuditQueries(db).GetLatestAuditChainRow(ctx);
  // A failed read and an empty table look the same here, and both start from the genesis value.
  if (!last) return std::string(kGenesisHash);
  return HashAuditEntryFields(last->id, last->server_id, last->tool_name, last->arguments, last->decision,
                              last->created_at);
}

base::Status InsertChainedIn(const base::Context& ctx, db::DBTX& tx, db::InsertAuditEntryParams row) {
  // Replaces whatever prev_hash the caller put in the row. The caller must keep its transaction
  // open across both steps and commit or roll back itself.
  row.prev_hash = ComputeAuditPrevHash(ctx, tx);
  return db::AuditQueries(tx).InsertAuditEntry(ctx, row);
}

base::Status InsertChained(const base::Context& ctx, db::Pool& writePool, db::InsertAuditEntryParams row) {
  // The write pool begins transactions IMMEDIATE: the write lock is held from the read of the
  // latest row to the insert, across processes too.
  auto tx = writePool.BeginTx(ctx);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = InsertChainedIn(ctx, **tx, std::move(row)); !st) {
    (void)(*tx)->Rollback();
    return st;
  }
  return (*tx)->Commit();
}

base::Result<ChainReport> VerifyChain(const base::Context& ctx, db::DBTX& db) {
  ChainReport report;
  std::string expected(kGenesisHash);
  auto st = db::AuditQueries(db).EachAuditChainRow(ctx, [&](db::AuditChainRow&& r) {
    ++report.rows;
    // Only the first mismatch is recorded, though later rows are still counted. If a hashed column
    // of row 1 out of three is altered, row 1 itself passes, row 2 is reported as broken, and rows
    // ends at 3.
    if (report.ok() && r.prev_hash != expected) {
      report.firstBrokenRowid = r.rowid;
      report.detail = "row " + r.id + " carries " + r.prev_hash + ", expected " + expected;
    }
    // Computed from the columns as they are now, not from the stored link, so an altered row shows
    // up at the row after it.
    expected = HashAuditEntryFields(r.id, r.server_id, r.tool_name, r.arguments, r.decision, r.created_at);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return report;
}

}  // namespace corvd::audit
