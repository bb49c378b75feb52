// Upstream OAuth sign-in of remote servers: start the flow (the browser does the rest), follow
// its status, revoke a stored token.
#include "base/strings.hpp"
#include "oauth/discovery.hpp"
#include "oauth/manager.hpp"
#include "oauth/resource_discovery.hpp"
#include "platform/open_url.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/oauth_probe.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// Empty members are allowed: without client_id the server must advertise a registration endpoint,
// without scopes the discovered ones apply, and ruleset_id goes to the manager as given.
struct AuthorizeBody {
  std::string client_id;
  std::string client_secret;
  std::string scopes;
  std::string ruleset_id;
};
BOOST_DESCRIBE_STRUCT(AuthorizeBody, (), (client_id, client_secret, scopes, ruleset_id))

struct PendingReply {
  std::string status = "pending";
};
BOOST_DESCRIBE_STRUCT(PendingReply, (), (status))

struct StatusReply {
  std::string status;
  bool is_override = false;
  std::optional<std::string> error;  // left out when there is none
};
BOOST_DESCRIBE_STRUCT(StatusReply, (), (status, is_override, error))

Failure NoManager() {
  // The three handlers check for the manager first, so without one they answer this whatever the
  // rest of the request holds.
  return Plain(base::ErrorKind::Unavailable, "OAuth not available (vault not initialized)");
}

// The server row of that exact name; nothing when there is none or the read fails. The router
// has already decoded the path segment.
std::optional<db::Server> findServerByName(const Ctx& c, std::string_view name) {
  // A failed read looks the same as an unknown name here, so both callers answer "server not
  // found" for either.
  auto rows = ServersRaw(c);
  if (!rows) return std::nullopt;
  for (auto& row : *rows)
    if (row.name == name) return std::move(row);
  return std::nullopt;
}

// Takes NoBody and decodes the body itself further down, so a missing manager is reported before a
// malformed body. The body and the server row are checked before discovery.
Result<Reply> handleOAuthAuthorize(const Ctx& c, NoBody) {
  auto* manager = c.server.OAuth();
  if (!manager) return std::unexpected(NoManager());
  const std::string name(c.Param("serverName"));
  AuthorizeBody body;
  if (!DecodeInto(c, body)) return std::unexpected(BadBody());
  auto server = findServerByName(c, name);
  if (!server) return std::unexpected(Plain(base::ErrorKind::NotFound, "server not found"));
  // The column can be null as well as empty; both mean there is no address to run discovery
  // against.
  if (!server->url.Valid || server->url.String.empty())
    return std::unexpected(
        Plain(base::ErrorKind::InvalidArgument, "server has no URL — OAuth requires an HTTP-transport server"));
  // Discovery starts from the server's own URL and yields the endpoints, the resource and the
  // default scopes used below.
  auto found = oauth::DiscoverServer(c.Context(), server->url.String, nullptr);
  if (!found)
    return std::unexpected(
        Plain(base::ErrorKind::Internal, "OAuth discovery failed: " + found.error().Message()).WithStatus(502));
  // Points into found, which must stay alive and unmoved until the flow has been started.
  const oauth::AuthServerMetadata* meta = &found->metadata;
  // A client id has to come from somewhere: the user, or automatic registration. An empty
  // client_id with a registration endpoint therefore passes, and with neither the request ends
  // here.
  if (body.client_id.empty() && meta->RegistrationEndpoint.empty())
    return std::unexpected(
        Plain(base::ErrorKind::InvalidArgument,
              "client_id is required: server does not advertise a registration endpoint for automatic registration"));

  oauth::ClientConfig cfg;
  cfg.ClientID = body.client_id;
  cfg.ClientSecret = body.client_secret;
  // The scopes the user named, else those the server asks for.
  cfg.Scopes = base::Fields(body.scopes);
  // Replaces the list only when the user named no scope; the two lists are never merged.
  if (cfg.Scopes.empty()) cfg.Scopes = found->scopes;
  cfg.AuthURL = meta->AuthorizationEndpoint;
  cfg.TokenURL = meta->TokenEndpoint;
  cfg.Resource = found->resource;
  cfg.AuthMethodsSupported = meta->TokenEndpointAuthMethodsSupported;
  // The flow outlives this request; its end starts a probe when it succeeded.
  (void)manager->StartAuthorize(c.Context(), name, server->id, body.ruleset_id, meta->Issuer, std::move(cfg),
                                platform::OpenURL, meta->RegistrationEndpoint, ProbeOnAuthorized(c.server, server->id));
  // Answers 202 because the flow has only been started; its outcome is read through the status
  // route.
  return Reply::JSON(PendingReply{}, 202);
}

// The route carries a name but the manager keeps its state by server id, hence the look-up first.
Result<Reply> handleOAuthStatus(const Ctx& c, NoBody) {
  auto* manager = c.server.OAuth();
  if (!manager) return std::unexpected(NoManager());
  auto server = findServerByName(c, c.Param("serverName"));
  if (!server) return std::unexpected(Plain(base::ErrorKind::NotFound, "server not found"));
  oauth::OAuthStatus st = manager->GetStatus(server->id, c.Query("ruleset_id"));
  StatusReply reply{st.status, st.override, std::nullopt};
  // An error without a message is treated as none, so the reply omits the member instead of
  // carrying an empty text.
  if (st.err && !st.err->Message().empty()) reply.error = st.err->Message();
  return Reply::JSON(reply);
}

// Unlike the other two routes this one takes the server's id, and it does not look for the row in
// the servers table.
Result<Reply> handleOAuthRevoke(const Ctx& c, NoBody) {
  auto* manager = c.server.OAuth();
  if (!manager) return std::unexpected(NoManager());
  const std::string id(c.Param("serverID"));
  if (id.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "missing server id"));
  if (auto st = manager->Revoke(c.Context(), id, c.Query("ruleset_id")); !st)
    return std::unexpected(Plain(base::ErrorKind::Internal, "revoke: " + st.error().Message()));
  return Reply::Status(204);
}

}  // namespace

// The names in braces must match those the handlers pass to Param: serverName for the first two,
// serverID for the last.
std::vector<Row> OAuthRows() {
  return {
      {"POST", "/api/oauth/authorize/{serverName}", "handleOAuthAuthorize", Typed(handleOAuthAuthorize)},
      {"GET", "/api/oauth/status/{serverName}", "handleOAuthStatus", Typed(handleOAuthStatus)},
      {"POST", "/api/oauth/revoke/{serverID}", "handleOAuthRevoke", Typed(handleOAuthRevoke)},
  };
}

}  // namespace corvd::server
