// The vault page's health report (token colours, secrets no server uses, secrets servers use
// that the vault lacks), and the download of
// the vault key file for a backup with the time it last happened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/timefmt.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_settings.hpp"
#include "http/reply.hpp"
#include "oauth/manager.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"
#include "server/api/credential_support.hpp"
#include "server/api/groups.hpp"
#include "server/key_export_peer.hpp"
#include "server/server.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

namespace {

struct OAuthTokenHealth {
  std::string server_id;
  std::string server_name;
  std::string status;
  std::string expires_at;
  std::string auth_endpoint;
};
BOOST_DESCRIBE_STRUCT(OAuthTokenHealth, (), (server_id, server_name, status, expires_at, auth_endpoint))

struct SecretHealth {
  std::string id;
  std::string name;
  std::string bound_to;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SecretHealth, (), (id, name, bound_to, created_at))

// One thing the alert count counts: what it concerns, why, and what clears it.
struct VaultAlert {
  std::string kind;       // "unused_secret", "missing_secret" or "oauth_token"
  std::string name;       // the secret's name, or the token's server name
  std::string server_id;  // tokens only
  std::string reason;
  std::vector<std::string> actions;
};
BOOST_DESCRIBE_STRUCT(VaultAlert, (), (kind, name, server_id, reason, actions))

struct HealthReply {
  std::vector<OAuthTokenHealth> oauth_tokens;
  std::vector<SecretHealth> secrets;
  int64_t alert_count = 0;
  std::vector<VaultAlert> alerts;  // one per counted alert, tokens first
};
BOOST_DESCRIBE_STRUCT(HealthReply, (), (oauth_tokens, secrets, alert_count, alerts))

struct KeyStatusReply {
  std::string last_export;
};
BOOST_DESCRIBE_STRUCT(KeyStatusReply, (), (last_export))

Failure Internal(std::string_view prefix, const base::Error& err) {
  return Plain(base::ErrorKind::Internal, std::string(prefix) + err.Message());
}

std::string TokenReason(std::string_view status, std::string_view colour) {
  if (status == "needs_reauth") return "its sign-in must be renewed";
  if (status == "error") return "its token could not be refreshed";
  return colour == "red" ? "its token has expired" : "its token expires within 7 days";
}

void AddBoundRefs(RefTable& refs, db::DB& database, const base::Context& ctx, const std::vector<db::Server>& servers) {
  db::CredentialBindingQueries read(database.Read());
  for (const auto& s : servers) {
    auto rows = read.ListCredentialBindingsByServer(ctx, s.id);
    if (!rows || !*rows) continue;
    NoteBindings(refs, s.name, **rows);
  }
}

Result<Reply> handleVaultHealth(const Ctx& c, NoBody) {
  HealthReply reply;
  auto* manager = c.server.OAuth();
  auto* store = c.server.Secrets();
  if (!manager || !store) return Reply::JSON(reply);

  auto tokens = manager->ListTokens(c.Context());
  if (!tokens) return std::unexpected(Internal("list oauth tokens: ", tokens.error()));
  const auto now = std::chrono::system_clock::now();
  for (const auto& t : *tokens) {
    std::string colour;
    const std::string status = manager->GetStatus(t.ServerID, "").status;
    colour = status == "needs_reauth" || status == "error" ? "red" : ExpiryColour(t.ExpiresAt, now);
    if (colour != "green") {
      ++reply.alert_count;
      reply.alerts.push_back({"oauth_token",
                              t.ServerName.empty() ? t.ServerID : t.ServerName,
                              t.ServerID,
                              TokenReason(status, colour),
                              {"sign in again"}});
    }
    reply.oauth_tokens.push_back({t.ServerID, t.ServerName, colour, t.ExpiresAt, t.AuthEndpoint});
  }

  auto secrets = store->List(c.Context());
  if (!secrets) return std::unexpected(Internal("list secrets: ", secrets.error()));
  // A failed server read leaves every secret unbound; the report still answers.
  RefTable refs;
  if (auto servers = ServersRaw(c)) {
    refs = ServerRefs(*servers);
    // Bound secrets are handed to their server too: binding is how the page clears the alert.
    if (db::DB* database = c.server.Database()) AddBoundRefs(refs, *database, c.Context(), *servers);
  }
  for (const auto& s : *secrets) {
    auto it = refs.find(s.name);
    std::string bound = it == refs.end() ? "" : it->second;
    if (bound.empty()) {
      ++reply.alert_count;
      reply.alerts.push_back({"unused_secret", s.name, "", "no server uses it", {"bind to a server", "remove"}});
    }
    reply.secrets.push_back({s.id, s.name, std::move(bound), s.created_at});
  }
  // References to secrets the vault does not hold: the servers that use them cannot start.
  for (const auto& [name, users] : refs) {
    if (std::any_of(secrets->begin(), secrets->end(), [&](const auto& s) { return s.name == name; })) continue;
    ++reply.alert_count;
    reply.alerts.push_back(
        {"missing_secret",
         name,
         "",
         (users.empty() ? std::string("a server uses it") : users + " uses it") + " but the vault does not hold it",
         {"add it"}});
  }
  return Reply::JSON(reply);
}

// Streams the key file; the time of the download is recorded only once every byte went out.
void handleVaultKeyExport(const Ctx& c, http::ResponseWriter& w) {
  if (!KeyExportPeerAllowed(c.HTTP().peer)) {
    http::WriteJSONError(w, 403, "forbidden: the vault key is handed only to the daemon's own user on this machine");
    return;
  }
  const std::string path = c.server.cfg().DataDir + "/vault.key";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) {
      http::WriteJSONError(w, 404, "vault key not found");
      return;
    }
    return AnswerFailure(
        c, w,
        Plain(base::ErrorKind::Internal, "failed to open vault key").Because(base::ErrnoError("open " + path, errno)));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"vault.key\"");
  // Key material must not linger in a browser or proxy cache.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    if (!w.Write(std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
  if (!w.Flush()) return;
  if (db::DB* database = c.server.Database()) {
    const std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), true);
    (void)db::SettingsQueries(database->Write())
        .SetSetting(base::Context::Background(), secrets::kKeyLastExportSetting, now);
  }
}

Result<Reply> handleVaultKeyStatus(const Ctx& c, NoBody) {
  auto database = Store(c);
  if (!database) return std::unexpected(database.error());
  auto value = db::SettingsQueries((*database)->Read()).GetSetting(c.Context(), secrets::kKeyLastExportSetting);
  if (!value) {
    if (!value.error().Is(base::ErrorKind::NotFound))
      return std::unexpected(Plain(base::ErrorKind::Internal, "failed to read settings").Because(value.error()));
    return Reply::JSON(KeyStatusReply{});
  }
  return Reply::JSON(KeyStatusReply{*value});
}

}  // namespace

std::vector<Row> VaultHealthRows() {
  return {
      {"GET", "/api/vault/health", "handleVaultHealth", Typed(handleVaultHealth)},
      {"GET", "/api/settings/vault-key-export", "handleVaultKeyExport", Raw(handleVaultKeyExport)},
      {"GET", "/api/settings/vault-key-status", "handleVaultKeyStatus", Typed(handleVaultKeyStatus)},
  };
}

}  // namespace corvd::server
