// corvd oauth revoke: deletes a server's stored OAuth tokens (every ruleset) from the store. Only
// the local copy goes; the issuer and a running daemon are not told.
#include <string>

#include "base/context.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/keyfile_path.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "db/queries_servers.hpp"
#include "oauth/store.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"

namespace corvd::cmd {
namespace {

// The server id the argument means: a server's name first, then a server id or the server id of
// stored tokens. nullopt when it names none of them, so nothing would be deleted.
base::Result<std::optional<std::string>> ResolveServerID(const base::Context& ctx, db::DB& database,
                                                         oauth::OAuthStore& tokens, const std::string& arg) {
  db::ServerQueries servers(database.Write());
  if (auto byName = servers.GetServerByName(ctx, arg)) return std::optional<std::string>(byName->id);
  if (servers.GetServer(ctx, arg)) return std::optional<std::string>(arg);
  auto stored = tokens.List(ctx);
  if (!stored) return std::unexpected(stored.error());
  for (const auto& t : *stored)
    if (t.ServerID == arg) return std::optional<std::string>(arg);
  return std::optional<std::string>();
}

}  // namespace

int runOAuthCmd(const Args& args) {
  auto keyPath = VaultKeyPath();
  if (!keyPath) return Fail1("corvd: home dir: " + keyPath.error().Message());
  if (args.empty()) return Fail1("Usage: corvd oauth <revoke> <server-name>");
  if (args[0] != "revoke") return Fail1("Unknown oauth subcommand " + base::Quote(args[0]) + ". Use: revoke");
  if (args.size() < 2) return Fail1("Usage: corvd oauth revoke <server-name>");
  const std::string& arg = args[1];

  auto database = OpenStoreBesideKey(*keyPath, "");
  if (!database) return Fail1(database.error().Message());
  auto key = secrets::LoadOrDeriveKey(*keyPath);
  if (!key) return Fail1("corvd: load vault key: " + key.error().Message());
  const base::Context ctx = base::Context::Background();
  secrets::SecretStore vault((*database)->Write(), *key);
  oauth::OAuthStore tokens((*database)->Write(), vault);

  auto id = ResolveServerID(ctx, **database, tokens, arg);
  if (!id) return Fail1("corvd: revoke oauth token for " + base::Quote(arg) + ": " + id.error().Message());
  if (!*id)
    return Fail1("corvd: revoke oauth token for " + base::Quote(arg) +
                 ": no server and no stored token with that name or id");
  if (auto st = tokens.DeleteByServer(ctx, **id); !st)
    return Fail1("corvd: revoke oauth token for " + base::Quote(arg) + ": " + st.error().Message());
  Out("corvd: OAuth token for " + base::Quote(arg) + " revoked (local delete only)\n");
  (void)(*database)->Close();
  return 0;
}

}  // namespace corvd::cmd
