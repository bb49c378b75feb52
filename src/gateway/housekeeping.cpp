/*
 * Goes through the servers table once in two passes over the same list, then separately seeds the
 * built-in tools server. The first pass takes protected rows: decoded arguments and environment go
 * to the vault step, and the text it hands back is written to the row. The second takes the other
 * rows and puts saved launch columns back over vault references. A failure is logged and skips
 * that row or tool, so callers get no error from either function.
 */
#include "gateway/housekeeping.hpp"

#include <array>
#include <set>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "gateway/server_configs.hpp"
#include "gateway/sinks.hpp"
#include "scanner/vault_move.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

namespace {

namespace json = boost::json;

struct NativeTool {
  std::string_view name, description, classification;
};
// The size is part of the type: a further entry needs a larger number, and removing one without
// lowering it leaves an element with an empty name, which EnsureNativeToolsRow would try to seed.
constexpr std::array<NativeTool, 6> kNativeTools{{
    {"bash", "Execute shell commands in the sandboxed environment", "dangerous"},
    {"read_file", "Read file contents", "known-safe"},
    {"write_file", "Write or create files", "needs_review"},
    {"edit_file", "Edit file contents with exact string replacement", "needs_review"},
    {"glob", "Find files by glob pattern", "known-safe"},
    {"grep", "Search file contents with regex", "known-safe"},
}};

constexpr std::string_view kNativeToolsID = "corvd-tools";

}  // namespace

Scrubbed ScrubPlaintextCredentials(const base::Context& ctx, db::DB& database, secrets::SecretStore& secrets,
                                   const LineLogger& logger) {
  auto log = [&logger](const std::string& line) { WriteLine(logger, line); };
  Scrubbed scrubbed;
  auto rows = db::ServerQueries(database.Read()).ListServers(ctx);
  if (!rows) {
    log(fmt::format("gateway: scrub: list servers: {}", rows.error().Message()));
    // The empty map also stands for "nothing replaced", so a caller learns of a failed listing
    // from the log alone.
    return scrubbed;
  }
  db::ServerQueries write(database.Write());

  for (const auto& row : *rows) {
    if (!row.IsProtected()) continue;
    std::vector<std::string> args = row.ArgList();
    std::map<std::string, std::string> env = row.EnvMap();
    auto moved = scanner::MoveCredentialsToVault(ctx, secrets, row.name, args, env);
    if (!moved) {
      log(fmt::format("SECURITY: gateway: scrub: failed to vault {} for server {}: {} — server may fail to connect",
                      base::Quote(moved.error().secretName), base::Quote(row.name), moved.error().cause.Message()));
      // The row keeps its old text and gets no entry in the result; the next server is still
      // tried.
      continue;
    }
    // With nothing moved the row already holds what it should, so no write is made.
    if (moved->moved.empty()) continue;
    // The update carries the headers too, so the row's own are passed through unchanged.
    db::UpdateServerArgsEnvParams p{db::NullString::Of(db::EncodeTextList(moved->args)),
                                    db::NullString::Of(db::EncodeTextMap(moved->env)), row.headers, row.id};
    if (auto st = write.UpdateServerArgsEnv(ctx, p); !st) {
      log(fmt::format("SECURITY: gateway: scrub: failed to update server {} in DB: {}", base::Quote(row.name),
                      st.error().Message()));
      continue;
    }
    log(fmt::format("gateway: scrub: migrated {} credential(s) to vault for server {}", moved->moved.size(),
                    base::Quote(row.name)));
    // Recorded only after the row was written, so the map lists no replacement that the table
    // lacks.
    scrubbed[row.id] = std::move(moved->replaced);
  }

  // Reading the list fetched before the first pass does no harm: rows that pass may have rewritten
  // are protected and are skipped here.
  for (const auto& row : *rows) {
    if (row.IsProtected()) continue;
    auto holdsRef = [](const db::NullString& col) {
      return col.Valid &&
             (base::Contains(col.String, secrets::kRefPrefix) || base::Contains(col.String, secrets::kLegacyRefPrefix));
    };
    if (!holdsRef(row.args) && !holdsRef(row.env)) continue;
    // Only launch data saved before the gateway took the server over is put back. Without a
    // saved copy the references came from a migration into the vault, and emptying the column
    // would lose what was never moved there.
    auto saved = [](const db::NullString& orig, const db::NullString& current) {
      // Each column is chosen by itself: with saved arguments but a null or empty saved
      // environment, the arguments are put back and the environment stays as it is.
      return orig.Valid && !orig.String.empty() ? orig : current;
    };
    db::UpdateServerArgsEnvParams p{saved(row.orig_args, row.args), saved(row.orig_env, row.env), row.headers, row.id};
    // Reached with equal columns when there is no saved copy, for example; such a row keeps its
    // references and is not written.
    if (p.args == row.args && p.env == row.env) continue;
    if (auto st = write.UpdateServerArgsEnv(ctx, p); !st) {
      log(fmt::format("gateway: cleanup: failed to restore args/env for direct server {}: {}", base::Quote(row.name),
                      st.error().Message()));
      continue;
    }
    log(fmt::format("gateway: cleanup: restored direct server {} — removed stale vault refs from DB",
                    base::Quote(row.name)));
  }
  return scrubbed;
}

void EnsureNativeToolsRow(const base::Context& ctx, db::DB& database, const LineLogger& logger) {
  auto log = [&logger](const std::string& line) { WriteLine(logger, line); };
  db::ServerQueries w(database.Write());
  auto inserted = w.EnsureNativeToolsServer(ctx, kNativeToolsID);
  if (!inserted) {
    log(fmt::format("gateway: native tools row: insert server: {}", inserted.error().Message()));
    // The tools are seeded under this server's id, so without its row they are not tried.
    return;
  }
  (void)w.RenameNativeToolsServer(ctx, kNativeToolsID, kNativeToolsID);
  for (const auto& tool : kNativeTools) {
    auto r = w.EnsureNativeTool(ctx, kNativeToolsID, tool.name, tool.description, tool.classification);
    if (!r)
      log(fmt::format("gateway: native tools row: seed tool {}: {}", base::Quote(tool.name), r.error().Message()));
  }
}

}  // namespace corvd::gateway
