// The attention lists: expiring OAuth tokens, servers with plain-text credentials, servers not
// seen for a month, clients waiting for a restart, protected entries whose server is lost and
// servers found again without their environment. A source that cannot be read adds no items;
// the routes never fail.
#include "db/queries_clients.hpp"
#include "db/queries_oversight.hpp"
#include "oauth/manager.hpp"
#include "registry/registry.hpp"
#include "server/api/attention_helpers.hpp"
#include "server/api/groups.hpp"
#include "server/config_env.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

namespace {

struct NeedsAttentionItem {
  std::string type;
  std::string server_id;
  std::string server_name;
  std::string description;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(NeedsAttentionItem, (), (type, server_id, server_name, description, action))

struct AttentionReply {
  std::vector<NeedsAttentionItem> items;
};
BOOST_DESCRIBE_STRUCT(AttentionReply, (), (items))

using Items = std::vector<NeedsAttentionItem>;

void AddTokens(const Ctx& c, Items& items) {
  oauth::OAuthManager* manager = c.server.OAuth();
  if (!manager) return;
  auto tokens = manager->ListTokens(c.Context());
  if (!tokens) return;
  for (const auto& t : *tokens) {
    const std::string colour = oauthTokenColor(manager, t.ServerID, t.ExpiresAt);
    if (colour == "green") continue;
    const char* what = colour == "red" ? " OAuth token has expired" : " OAuth token expires soon";
    items.push_back({"expiring_token", t.ServerID, t.ServerName, t.ServerName + what, "reauthorize"});
  }
}

// withFileTest: a server with a configuration path is listed only while its client's file
// still holds a plain value for it.
void AddPlaintext(const Ctx& c, Items& items, bool withFileTest) {
  registry::Registry* inventory = c.server.Inventory();
  if (!inventory) return;
  auto servers = inventory->ListServersRaw(c.Context());
  if (!servers) return;
  for (const auto& s : *servers) {
    auto env = EnvOf(s.env);
    if (!env || env->empty()) continue;
    if (withFileTest && !s.config_path.empty() && !configEnvBlockExists(s.config_path, s.name, s.client)) continue;
    if (!hasPlaintextEnv(*env)) continue;
    items.push_back({"plaintext_secret", s.id, s.name, s.name + " has plaintext credentials in its config", "migrate"});
  }
}

void AddStale(const Ctx& c, Items& items) {
  db::DB* database = c.server.Database();
  if (!database) return;
  auto rows = db::OversightQueries(database->Read()).ListStaleServers(c.Context());
  if (!rows) return;
  for (const auto& r : *rows)
    items.push_back({"stale_server", r.id, r.name, r.name + " has not connected in 30+ days", "disable"});
}

// Protected entries whose server went with the store and cannot be found again from the entry.
void AddUnknownShims(const Ctx& c, Items& items) {
  registry::Registry* inventory = c.server.Inventory();
  if (!inventory) return;
  for (const auto& e : inventory->UnknownShimEntries(c.Context()))
    items.push_back({"unknown_shim_entry", e.server_id, e.name,
                     e.name + " in " + e.client + "'s configuration (" + e.config_path +
                         ") starts a protected server the gateway no longer knows: put the server's own entry back "
                         "or remove it",
                     "dismiss"});
}

// Servers found again from their shim entry after the store was lost: the entry never held
// their environment, so a variable they need (a token, a setting) is not given to them.
void AddFoundWithoutEnvironment(const Ctx& c, Items& items) {
  registry::Registry* inventory = c.server.Inventory();
  if (!inventory) return;
  for (const auto& s : inventory->FoundWithoutEnvironment(c.Context()))
    items.push_back({"missing_environment", s.id, s.name,
                     s.name + " was found again from its shim entry in " + s.config_path +
                         " after the store was lost, without its environment: a variable it needs (a token, a "
                         "setting) is no longer given to it. Bind each one again under Credential bindings on MCP "
                         "servers, or remove the server and add it again with its environment.",
                     "bind_credentials"});
}

void AddRestarts(const Ctx& c, Items& items) {
  db::DB* database = c.server.Database();
  if (!database) return;
  auto states = db::ClientQueries(database->Read()).ListClientStates(c.Context());
  if (!states || !*states) return;
  for (const auto& s : **states)
    if (s.restart_required != 0)
      items.push_back(
          {"restart_required", s.client, s.client, s.client + " needs a restart to apply config changes", "dismiss"});
}

Result<Reply> handleGetVaultAttention(const Ctx& c, NoBody) {
  AttentionReply reply;
  AddTokens(c, reply.items);
  AddPlaintext(c, reply.items, false);
  return Reply::JSON(reply);
}

Result<Reply> handleGetIntegrationsAttention(const Ctx& c, NoBody) {
  AttentionReply reply;
  AddStale(c, reply.items);
  AddRestarts(c, reply.items);
  return Reply::JSON(reply);
}

Result<Reply> handleGetNeedsAttention(const Ctx& c, NoBody) {
  AttentionReply reply;
  AddPlaintext(c, reply.items, true);
  AddTokens(c, reply.items);
  AddStale(c, reply.items);
  AddUnknownShims(c, reply.items);
  AddFoundWithoutEnvironment(c, reply.items);
  return Reply::JSON(reply);
}

}  // namespace

std::vector<Row> AttentionRows() {
  return {
      {"GET", "/api/vault/attention", "handleGetVaultAttention", Typed(handleGetVaultAttention)},
      {"GET", "/api/integrations/attention", "handleGetIntegrationsAttention", Typed(handleGetIntegrationsAttention)},
      {"GET", "/api/needs-attention", "handleGetNeedsAttention", Typed(handleGetNeedsAttention)},
  };
}

}  // namespace corvd::server
