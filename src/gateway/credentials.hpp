#pragma once
// ServerCredentials: the launch data of every start of an upstream (the gateway's set-up, a
// client session's connection, a shim session's): the credential bindings of its ruleset over
// the server's own entries, plaintext credentials refused, vault references resolved in the
// environment, arguments and headers, the OAuth token; and the check that a server's
// environment names no secret the vault lacks. It reads the store and the vault; it opens no
// connection.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/optional_ref.hpp"
#include "gateway/config.hpp"

namespace corvd::db {
class DB;
}
namespace corvd::oauth {
class OAuthManager;
}
namespace corvd::secrets {
class SecretStore;
}

namespace corvd::gateway {

class ServerCredentials {
 public:
  // Each may be absent: without the store no binding applies, without the vault no reference
  // is resolved, without the OAuth manager no token is attached.
  struct Uses {
    base::OptionalRef<db::DB> database;
    base::OptionalRef<secrets::SecretStore> secrets;
    base::OptionalRef<oauth::OAuthManager> oauth;
    LineLogger logger;
  };
  explicit ServerCredentials(Uses uses);
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  // The one configuration a start of the server in the ruleset ("" for the server as a whole)
  // runs with, whoever starts it: the bindings of the ruleset and the server-wide ones over the
  // server's own environment, plaintext credentials in it blanked (with a "SECURITY:" line),
  // every vault reference resolved wherever secrets::FindRef finds one (environment values,
  // arguments, headers), and the ruleset's OAuth token, else the server's. A reference to a
  // secret the vault lacks fails with secrets::MissingSecretMessage: nothing is started with a
  // reference's text. Without a vault the references stay.
  base::Result<ServerConfig> Resolve(const base::Context& ctx, ServerConfig published, std::string_view rulesetId);
  // A client session of the ruleset (of /mcp or /sse) and a shim's session: as Resolve.
  base::Result<ServerConfig> ForClientSession(const base::Context& ctx, ServerConfig published,
                                              std::string_view rulesetId);
  base::Result<ServerConfig> ForShimSession(const base::Context& ctx, ServerConfig published,
                                            std::string_view rulesetId);

  // The message when the configuration's environment, arguments or headers name a secret the
  // vault lacks (as Resolve would fail).
  std::optional<std::string> MissingSecret(const base::Context& ctx, const ServerConfig& cfg);
  // The credential bindings a session of the ruleset starts the server with, as one text (empty
  // when none; one no stored result has when they cannot be read).
  std::string CredentialScope(const base::Context& ctx, std::string_view serverId, std::string_view rulesetId);

 private:
  void log(std::string_view line) const;
  // The environment with the bindings put in and plaintext credentials blanked; nullopt when
  // the bindings cannot be read (the environment is then used as it is).
  std::optional<std::map<std::string, std::string>> boundEnv(const base::Context& ctx, std::string_view serverId,
                                                             std::string_view rulesetId,
                                                             const std::map<std::string, std::string>& env);
  // The secret's value; a missing one fails with the message above.
  base::Result<std::string> secretValue(const base::Context& ctx, const ServerConfig& cfg, const std::string& name);

  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<secrets::SecretStore> secrets_;
  const base::OptionalRef<oauth::OAuthManager> oauth_;
  const LineLogger logger_;
};

}  // namespace corvd::gateway
