// Catalogue install: one catalogue entry becomes a protected server in one request: its
// credentials go to the vault and are bound to it, it is recorded in the inventory, routed
// through the shim in the chosen clients' files, handed to the running gateway, probed, and
// its known tools are quarantined.
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "mcpregistry/launch.hpp"
#include "mcpregistry/store.hpp"
#include "registry/registry.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"
#include "server/api/catalogue_common.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct InstallRequest {
  std::string registry_id;
  std::string server_name;
  int64_t package_index = 0;
  std::map<std::string, std::string> credentials;
  bool skip_auth = false;
  // Absent or null: the clients whose files exist. An empty list: no client file at all, the
  // server is served by the gateway only (what the install dialog promises when nothing is ticked).
  std::optional<std::vector<TargetClient>> target_clients;
};
BOOST_DESCRIBE_STRUCT(InstallRequest, (),
                      (registry_id, server_name, package_index, credentials, skip_auth, target_clients))

// The package at index, or the first one for an index out of range.
const mcpregistry::Package* ChosenPackage(const std::optional<mcpregistry::RegistryServer>& detail, int64_t index) {
  if (!detail || !detail->Packages || detail->Packages->empty()) return nullptr;
  const auto& pkgs = *detail->Packages;
  if (index >= 0 && static_cast<uint64_t>(index) < pkgs.size()) return &pkgs[static_cast<std::size_t>(index)];
  return &pkgs.front();
}

// The command line the catalogue shows for the package; an entry without one runs its id as an
// npm package, as it always has.
base::Result<mcpregistry::LaunchLine> LaunchLineFor(const mcpregistry::Package* pkg, const std::string& registryID) {
  if (pkg) return mcpregistry::LaunchLineOf(*pkg);
  mcpregistry::Package byID;
  byID.RegistryType = "npm";
  byID.Identifier = registryID;
  auto line = mcpregistry::LaunchLineOf(byID);
  if (line) line->version.clear();
  return line;
}

std::string ArgsJSON(const std::vector<std::string>& args) {
  boost::json::array a;
  for (const auto& s : args) a.emplace_back(s);
  return base::json::Marshal(a);
}

Result<Reply> handleRegistryInstall(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  if (!store) return std::unexpected(NotInitialized());
  InstallRequest req;
  if (!DecodeBody(c.HTTP().Body(), req)) return std::unexpected(BadBody());
  if (req.registry_id.empty() || req.server_name.empty())
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "registry_id and server_name are required"));
  const auto& ctx = c.Context();

  // The entry: its detail (packages, perhaps from its README), else its bare row.
  std::optional<mcpregistry::RegistryServer> detail;
  if (auto d = store->GetDetail(ctx, req.registry_id); d && *d) {
    detail = std::move(**d);
  } else if (auto row = store->cache().Get(ctx, req.registry_id); !row || !*row) {
    return std::unexpected(Plain(base::ErrorKind::NotFound, "registry entry not found: " + req.registry_id));
  }
  const mcpregistry::Package* pkg = ChosenPackage(detail, req.package_index);
  // What the catalogue shows is what runs; what cannot run safely is not installed at all.
  auto launchLine = LaunchLineFor(pkg, req.registry_id);
  if (!launchLine)
    return std::unexpected(
        Plain(base::ErrorKind::InvalidArgument, "registry entry cannot be installed: " + launchLine.error().Message()));
  const mcpregistry::LaunchLine& launch = *launchLine;

  // Credentials into the vault; only their references are kept from here on. A credential that
  // cannot be stored fails the install before anything else is written.
  auto* secrets = c.server.Secrets();
  auto wipe = [&req] {
    for (auto& [var, value] : req.credentials) std::fill(value.begin(), value.end(), '\0');
    req.credentials.clear();
  };
  std::vector<std::pair<std::string, std::string>> toBind;  // variable -> reference
  if (!req.skip_auth && !req.credentials.empty() && !secrets) {
    wipe();
    return std::unexpected(Plain(base::ErrorKind::Unavailable, "vault not initialized: credentials cannot be stored"));
  }
  if (!req.skip_auth && secrets) {
    for (const auto& [var, value] : req.credentials) {
      auto stored = secrets::StoreServerCredential(
          ctx, *secrets, secrets::ServerVariableSecretName(req.server_name, var), req.server_name, value);
      if (!stored) {
        wipe();
        base::log::Printf("registry install: {}: {}", base::Quote(req.server_name), stored.error().Message());
        return std::unexpected(Plain(base::ErrorKind::Internal, "registry install: " + stored.error().Message()));
      }
      toBind.emplace_back(var, stored->reference);
    }
    // Empty secrets for the package's other variables, for the user to fill in later.
    if (pkg && pkg->EnvironmentVariables) {
      for (const auto& v : *pkg->EnvironmentVariables) {
        if (req.credentials.contains(v.Name)) continue;
        const std::string name = secrets::ServerVariableSecretName(req.server_name, v.Name);
        auto existing = secrets->Get(ctx, name);
        if (existing || existing.error().Kind() != base::ErrorKind::NotFound) continue;
        if (auto st = secrets->Set(ctx, name, ""); !st)
          base::log::Printf("registry install: vault stub {} (non-fatal): {}", name, st.error().Message());
      }
    }
  }
  wipe();

  const std::string argsJSON = ArgsJSON(launch.args);

  // The inventory row (kept when the name has one), and its id.
  registry::RegisterServerRequest r;
  r.name = req.server_name;
  r.transport = "stdio";
  r.command = launch.command;
  r.args = launch.args;
  const Registered reg = RegisterCatalogueServer(c.server, ctx, r, "registry install");
  const std::string& serverID = reg.serverID;
  // Client entries that name no server row would fail at every start: nothing is written.
  if (serverID.empty()) {
    return std::unexpected(RegisterFailure(reg, req.server_name));
  }

  db::DB* database = c.server.Database();
  if (database) {
    if (auto st = ExtractCredsOnProtect(c.server, ctx, serverID, req.server_name, argsJSON, "{}", "{}"); !st)
      return std::unexpected(Plain(base::ErrorKind::Internal, "registry install: " + st.error().Message()));
    // Without its bindings the server would start without the credentials just stored.
    if (req.skip_auth) {
      (void)db::ServerQueries(database->Write()).UpdateServerAuthStatus(ctx, "pending", serverID);
    } else {
      for (const auto& [var, ref] : toBind)
        if (auto st = BindServerWide(ctx, *database, serverID, var, ref); !st)
          return std::unexpected(Plain(base::ErrorKind::Internal, "registry install: " + st.error().Message()));
    }
    db::ServerQueries write(database->Write());
    (void)write.UpdateServerOrigConfig(
        ctx, {db::NullString::Of(launch.command), db::NullString::Of(argsJSON), db::NullString::Of("{}"), serverID});
    (void)write.UpdateRouteStatus(ctx, "shim", serverID);
  }
  const auto entry = CatalogueShimEntry(c.server, serverID, req.server_name, launch.command, launch.args);

  auto targets = req.target_clients ? ToInjectTargets(*req.target_clients) : DefaultTargets(c.server, ctx);
  std::optional<std::vector<configwriter::InjectServerResult>> results;
  if (!targets.empty()) results = WriteClientEntries(c.server, ctx, targets, req.server_name, entry);

  if (database) {
    db::ServerQueries write(database->Write());
    if (results) {
      RecordEntryPlaces(c.server, ctx, serverID, req.server_name, *results, true);
      if (const auto* rec = EntryRecord(*results)) {
        if (auto st = write.UpdateServerConfigPath(ctx, serverID, rec->Client, rec->ConfigPath); !st)
          base::log::Printf("registry install: backfill config path for {} (non-fatal): {}",
                            base::Quote(req.server_name), st.error().Message());
      }
    }
    if (auto st = write.UpdateServerRegistryInfo(ctx, serverID, req.registry_id, launch.version); !st)
      base::log::Printf("registry install: link registry info for {} (non-fatal): {}", base::Quote(req.server_name),
                        st.error().Message());
  }

  // The running gateway serves the new entry at once; its credentials come from the bindings.
  if (auto* gw = c.server.Gateway()) {
    gateway::ServerConfig cfg;
    cfg.ID = serverID;
    cfg.Name = req.server_name;
    cfg.Client = "manual";
    if (database)
      if (auto row = db::ServerQueries(database->Read()).GetServer(ctx, serverID)) cfg.Client = row->client;
    cfg.Transport = "stdio";
    cfg.Command = launch.command;
    cfg.Args = launch.args;
    gw->Upstreams().AddServer(base::Context::Background(), cfg);
  }

  // The probe waits for the set-up just asked for: a first start may be downloading the package,
  // and a second start beside it would download it again into the same cache.
  StartProbe(c.server, serverID);
  quarantineInstalledServer(c.server, ctx, serverID);
  StartProjectSync(c.server);

  boost::json::object out;
  out["results"] = ResultsJSON(results);
  out["server_id"] = serverID;
  return Reply::JSON(std::move(out));
}

}  // namespace

std::vector<Row> CatalogueInstallRows() {
  return {{"POST", "/api/registry/install", "handleRegistryInstall", Typed(handleRegistryInstall)}};
}

}  // namespace corvd::server
