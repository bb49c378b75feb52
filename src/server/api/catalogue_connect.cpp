// Remote catalogue connect: a hosted MCP server of the catalogue is added as an HTTP server.
// One of its remote endpoints is chosen; an endpoint that only offers a setup page sends the
// user there instead.
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "mcpregistry/store.hpp"
#include "registry/registry.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"
#include "server/api/catalogue_common.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

struct ConnectRequest {
  std::string registry_id;
  std::string server_name;
  std::string api_key;
  std::vector<TargetClient> target_clients;
};
BOOST_DESCRIBE_STRUCT(ConnectRequest, (), (registry_id, server_name, api_key, target_clients))

// The endpoint to connect: streamable HTTP with a direct address first, then any direct
// address, then a setup page.
const mcpregistry::PulseMCPRemote* ChooseEndpoint(const std::vector<mcpregistry::PulseMCPRemote>& remotes) {
  for (const auto& r : remotes)
    if (r.Transport == "streamable_http" && r.URLDirect) return &r;
  for (const auto& r : remotes)
    if (r.URLDirect) return &r;
  for (const auto& r : remotes)
    if (r.URLSetup) return &r;
  return nullptr;
}

Result<Reply> handleRegistryConnect(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  if (!store) return std::unexpected(NotInitialized());
  ConnectRequest req;
  if (!DecodeBody(c.HTTP().Body(), req)) return std::unexpected(BadBody());
  if (req.registry_id.empty() || req.server_name.empty())
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "registry_id and server_name are required"));
  const auto& ctx = c.Context();

  auto row = CatalogueEntry(*store, ctx, req.registry_id, true);
  if (!row) return std::unexpected(row.error());
  if (row->remotes_json.empty())
    return std::unexpected(
        Failure(Plain(base::ErrorKind::InvalidArgument, "no remote connection info for this server")).WithStatus(422));
  auto remotes = mcpregistry::DecodeRemotes(row->remotes_json);
  if (!remotes)
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to parse remotes: " + remotes.error().Message()));
  const auto* endpoint = ChooseEndpoint(*remotes);
  if (!endpoint)
    return std::unexpected(
        Failure(Plain(base::ErrorKind::InvalidArgument, "no usable remote found for this server")).WithStatus(422));

  if (!endpoint->URLDirect) {
    boost::json::object out;
    out["results"] = nullptr;
    out["server_id"] = "";
    out["needs_oauth"] = false;
    out["setup_required"] = true;
    if (!endpoint->URLSetup->empty()) out["setup_url"] = *endpoint->URLSetup;
    return Reply::JSON(std::move(out));
  }
  const std::string url = *endpoint->URLDirect;
  const std::string method = endpoint->AuthenticationMethod.value_or("");
  const bool apiKey = method == "api_key";

  // The key goes to the vault; the server row names it by reference. A key that cannot be
  // stored (no vault, a failed write) fails the connect before anything is written.
  std::string authorization;
  if (apiKey) {
    auto* secrets = c.server.Secrets();
    if (secrets == nullptr) {
      std::fill(req.api_key.begin(), req.api_key.end(), '\0');
      return std::unexpected(
          Plain(base::ErrorKind::Unavailable, "vault not initialized: the API key cannot be stored"));
    }
    auto stored = secrets::StoreServerCredential(
        ctx, *secrets, secrets::ServerVariableSecretName(req.server_name, "API_KEY"), req.server_name, req.api_key);
    std::fill(req.api_key.begin(), req.api_key.end(), '\0');
    if (!stored) {
      base::log::Printf("registry connect: {}: {}", base::Quote(req.server_name), stored.error().Message());
      return std::unexpected(Plain(base::ErrorKind::Internal, "registry connect: " + stored.error().Message()));
    }
    authorization = "Bearer " + stored->reference;
  }
  std::fill(req.api_key.begin(), req.api_key.end(), '\0');

  auto targets = ToInjectTargets(req.target_clients);
  std::optional<std::vector<configwriter::InjectServerResult>> results;
  // Without a key the clients reach the endpoint themselves: the entry is its address.
  if (!apiKey && !targets.empty())
    results = WriteClientEntries(c.server, ctx, targets, req.server_name, boost::json::object{{"url", url}});

  registry::RegisterServerRequest r;
  r.name = req.server_name;
  r.transport = "http";
  r.url = url;
  const Registered reg = RegisterCatalogueServer(c.server, ctx, r, "registry connect");
  const std::string& serverID = reg.serverID;

  db::DB* database = c.server.Database();
  if (apiKey) {
    // No client resolves a vault reference itself: with a key the clients reach the server
    // through the shim, and the gateway sends the key from the vault. Without a row there is
    // no entry to write.
    if (serverID.empty()) {
      return std::unexpected(RegisterFailure(reg, req.server_name));
    }
    if (database) {
      boost::json::object headers{{"Authorization", authorization}};
      if (auto st =
              db::ServerQueries(database->Write()).UpdateServerHeaders(ctx, base::json::Marshal(headers), serverID);
          !st) {
        base::log::Printf("registry connect: update headers for {}: {}", base::Quote(req.server_name),
                          st.error().Message());
        return std::unexpected(
            Plain(base::ErrorKind::Internal, "registry connect: update headers: " + st.error().Message()));
      }
    }
    if (!targets.empty()) {
      const auto entry = CatalogueShimEntry(c.server, serverID, req.server_name, "", {});
      results = WriteClientEntries(c.server, ctx, targets, req.server_name, entry);
    }
  }

  if (!serverID.empty()) {
    if (database) {
      db::ServerQueries write(database->Write());
      if (results) {
        RecordEntryPlaces(c.server, ctx, serverID, req.server_name, *results, apiKey);
        if (const auto* rec = EntryRecord(*results)) {
          if (auto st = write.UpdateServerConfigPath(ctx, serverID, rec->Client, rec->ConfigPath); !st)
            base::log::Printf("registry connect: backfill config path for {} (non-fatal): {}",
                              base::Quote(req.server_name), st.error().Message());
        }
      }
      if (auto st = write.UpdateServerRegistryInfo(ctx, serverID, req.registry_id, ""); !st)
        base::log::Printf("registry connect: link registry info for {} (non-fatal): {}", base::Quote(req.server_name),
                          st.error().Message());
    }
    if (apiKey && results) {
      if (auto* gw = c.server.Gateway()) {
        gateway::ServerConfig cfg;
        cfg.ID = serverID;
        cfg.Name = req.server_name;
        cfg.Transport = "http";
        cfg.URL = url;
        cfg.Headers = {{"Authorization", authorization}};
        if (database)
          if (auto r = db::ServerQueries(database->Read()).GetServer(ctx, serverID)) {
            cfg.Client = r->client;
            cfg.Transport = r->transport;
            if (r->url.Valid) cfg.URL = r->url.String;
          }
        gw->Upstreams().AddServer(base::Context::Background(), cfg);
      }
    }
    StartProbe(c.server, serverID);
  }

  boost::json::object out;
  out["results"] = ResultsJSON(results);
  out["server_id"] = serverID;
  out["needs_oauth"] = method == "oauth";
  out["setup_required"] = false;
  return Reply::JSON(std::move(out));
}

}  // namespace

std::vector<Row> CatalogueConnectRows() {
  return {{"POST", "/api/registry/connect", "handleRegistryConnect", Typed(handleRegistryConnect)}};
}

}  // namespace corvd::server
