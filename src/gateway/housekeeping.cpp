// Start-up housekeeping on the servers table: plaintext credentials of gateway-routed servers
// move into the vault, stale references leave servers that run directly, and the row of the
// built-in tools server exists.
#include <array>
#include <set>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "gateway/server_configs.hpp"
#include "gateway/upstream_set.hpp"
#include "scanner/scanner.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

namespace {

namespace json = boost::json;

struct NativeTool {
  std::string_view name, description, classification;
};
constexpr std::array<NativeTool, 6> kNativeTools{{
    {"bash", "Execute shell commands in the sandboxed environment", "dangerous"},
    {"read_file", "Read file contents", "known-safe"},
    {"write_file", "Write or create files", "needs_review"},
    {"edit_file", "Edit file contents with exact string replacement", "needs_review"},
    {"glob", "Find files by glob pattern", "known-safe"},
    {"grep", "Search file contents with regex", "known-safe"},
}};

constexpr std::string_view kNativeToolsID = "corvd-tools";

std::string ListJSON(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return base::json::Marshal(a);
}

std::string MapJSON(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return base::json::Marshal(o);
}

bool IsRouted(std::string_view routeStatus) {
  return routeStatus == "shim" || routeStatus == "proxied";
}

}  // namespace

UpstreamSet::Scrubbed UpstreamSet::scrubPlaintextCredentials(const base::Context& ctx) {
  Scrubbed moved;
  if (!database_ || !secrets_) return moved;
  auto rows = db::ServerQueries(database_->Read()).ListServers(ctx);
  if (!rows) {
    log(fmt::format("gateway: scrubPlaintextCredentials: list servers: {}", rows.error().Message()));
    return moved;
  }
  db::ServerQueries write(database_->Write());

  for (const auto& row : *rows) {
    if (!IsRouted(row.route_status)) continue;
    std::vector<std::string> args = DecodeStringList(row.args.String).value_or(std::vector<std::string>{});
    std::map<std::string, std::string> env =
        DecodeStringMap(row.env.String).value_or(std::map<std::string, std::string>{});
    scanner::ConfigScan scan = scanner::ScanConfig(row.name, args, env);
    if (scan.extracted.empty()) continue;

    // Where each extracted credential came from, in the scan's order: arguments, then variables.
    std::vector<std::string*> slots;
    for (std::size_t i = 0; i < args.size() && i < scan.args.size(); ++i)
      if (scan.args[i] != args[i]) slots.push_back(&scan.args[i]);
    for (auto& [k, v] : scan.env)
      if (auto it = env.find(k); it != env.end() && it->second != v) slots.push_back(&v);

    bool allStored = slots.size() == scan.extracted.size();
    for (std::size_t i = 0; allStored && i < slots.size(); ++i) {
      const auto& cred = scan.extracted[i];
      // A derived name that holds another value is never overwritten (secrets/derived_name.hpp).
      auto claimed = secrets::ClaimSecretName(ctx, *secrets_, cred.SecretName, row.name, cred.Value);
      if (!claimed) {
        log(fmt::format("SECURITY: gateway: scrub: failed to vault {} for server {}: {} — server may fail to connect",
                        base::Quote(cred.SecretName), base::Quote(row.name), "every name variant holds another value"));
        allStored = false;
        break;
      }
      const std::string* name = &claimed->name;
      if (claimed->needsStore) {
        if (auto st = secrets_->Set(ctx, *name, cred.Value); !st) {
          log(fmt::format("SECURITY: gateway: scrub: failed to vault {} for server {}: {} — server may fail to connect",
                          base::Quote(*name), base::Quote(row.name), st.error().Message()));
          allStored = false;
          break;
        }
      }
      if (*name != cred.SecretName) {
        // The reference ends the argument or is the whole value.
        std::string& slot = *slots[i];
        std::string oldRef = std::string(secrets::kRefPrefix) + cred.SecretName;
        if (slot.ends_with(oldRef))
          slot = slot.substr(0, slot.size() - oldRef.size()) + std::string(secrets::kRefPrefix) + *name;
      }
    }
    if (!allStored) continue;

    db::UpdateServerArgsEnvParams p{db::NullString::Of(ListJSON(scan.args)), db::NullString::Of(MapJSON(scan.env)),
                                    row.headers, row.id};
    if (auto st = write.UpdateServerArgsEnv(ctx, p); !st) {
      log(fmt::format("SECURITY: gateway: scrub: failed to update server {} in DB: {}", base::Quote(row.name),
                      st.error().Message()));
      continue;
    }
    log(fmt::format("gateway: scrub: migrated {} credential(s) to vault for server {}", scan.extracted.size(),
                    base::Quote(row.name)));
    auto& texts = moved[row.id];
    for (std::size_t i = 0; i < args.size() && i < scan.args.size(); ++i)
      if (scan.args[i] != args[i]) texts[args[i]] = scan.args[i];
    for (const auto& [k, v] : scan.env)
      if (auto it = env.find(k); it != env.end() && it->second != v) texts[it->second] = v;
  }

  for (const auto& row : *rows) {
    if (IsRouted(row.route_status)) continue;
    auto holdsRef = [](const db::NullString& col) {
      return col.Valid &&
             (base::Contains(col.String, secrets::kRefPrefix) || base::Contains(col.String, secrets::kLegacyRefPrefix));
    };
    if (!holdsRef(row.args) && !holdsRef(row.env)) continue;
    // Only launch data saved before the gateway took the server over is put back. Without a
    // saved copy the references came from a migration into the vault, and emptying the column
    // would lose what was never moved there.
    auto saved = [](const db::NullString& orig, const db::NullString& current) {
      return orig.Valid && !orig.String.empty() ? orig : current;
    };
    db::UpdateServerArgsEnvParams p{saved(row.orig_args, row.args), saved(row.orig_env, row.env), row.headers, row.id};
    if (p.args == row.args && p.env == row.env) continue;
    if (auto st = write.UpdateServerArgsEnv(ctx, p); !st) {
      log(fmt::format("gateway: cleanup: failed to restore args/env for direct server {}: {}", base::Quote(row.name),
                      st.error().Message()));
      continue;
    }
    log(fmt::format("gateway: cleanup: restored direct server {} — removed stale vault refs from DB",
                    base::Quote(row.name)));
  }
  return moved;
}

void UpstreamSet::ensureMCPToolsSentinel(const base::Context& ctx) {
  if (!database_) return;
  db::ServerQueries w(database_->Write());
  auto inserted = w.EnsureNativeToolsServer(ctx, kNativeToolsID);
  if (!inserted) {
    log(fmt::format("gateway: ensureMCPToolsSentinel: insert server: {}", inserted.error().Message()));
    return;
  }
  (void)w.RenameNativeToolsServer(ctx, kNativeToolsID, kNativeToolsID);
  for (const auto& tool : kNativeTools) {
    auto r = w.EnsureNativeTool(ctx, kNativeToolsID, tool.name, tool.description, tool.classification);
    if (!r)
      log(fmt::format("gateway: ensureMCPToolsSentinel: seed tool {}: {}", base::Quote(tool.name),
                      r.error().Message()));
  }
}

}  // namespace corvd::gateway
