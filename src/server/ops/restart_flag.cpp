/*
 * Records that a client needs a restart and works out which client files a server can be wired
 * into. Without a store the mark is skipped, while the target list still goes on with discovered
 * paths alone.
 */
#include "server/ops/restart_flag.hpp"

#include <filesystem>
#include <map>
#include <string>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_clients.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"
#include "server/server.hpp"

namespace corvd::server {

void setClientRestartFlag(Server& s, const base::Context& ctx, std::string_view client) {
  if (client.empty()) return;
  db::DB* database = s.Database();
  if (database == nullptr) return;
  if (auto st = db::ClientQueries(database->Write()).UpsertClientState(ctx, client, 1); !st)
    base::log::Printf("setClientRestartFlag({}): {} (non-fatal)", base::Quote(client), st.error().Message());
}

std::vector<configwriter::InjectTarget> connectedClientTargets(Server& s, const base::Context& ctx) {
  std::map<std::string, std::string> overrides;
  if (db::DB* database = s.Database()) {
    auto rows = db::ClientQueries(database->Read()).ListClientConfigOverrides(ctx);
    if (rows && *rows)
      for (const auto& row : **rows) overrides[row.client] = row.config_path;
  }
  std::vector<configwriter::InjectTarget> out;
  auto reg = discovery::SharedRegistry();
  for (const auto& d : reg->ordered) {
    if (d.id == "claude-code") continue;
    std::string path;
    // An override with an empty path counts as none and the discovered path is used. A non-empty
    // override whose file is missing drops the client instead: the discovered path is not tried
    // then.
    if (auto it = overrides.find(d.id); it != overrides.end() && !it->second.empty()) {
      path = it->second;
    } else {
      path = discovery::ClientConfigPath(d.id, discovery::Logger());
    }
    // With the error_code overload a path that cannot be checked does not throw; the client is
    // skipped.
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) continue;
    out.push_back({d.id, path});
  }
  return out;
}

}  // namespace corvd::server
