#pragma once
// ServerCredentials: the launch data of an upstream connection a client session opens: the
// credential bindings of its ruleset over the server's own entries, plaintext credentials
// refused, vault references resolved in the environment, arguments and headers, the OAuth
// token of the server; and the check that a server's environment names no secret the vault
// lacks. It reads the store and the vault; it opens no connection.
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

  // The configuration a client session of the ruleset (of /mcp or /sse) starts the server
  // with: its environment and arguments resolved as below, and the ruleset's OAuth token.
  ServerConfig ForClientSession(const base::Context& ctx, ServerConfig published, std::string_view rulesetId);
  // The configuration a shim's session starts the server with: vault references resolved in
  // the environment and the headers (an unset secret becomes empty, with a warning), and the
  // server's OAuth token.
  ServerConfig ForShimSession(const base::Context& ctx, ServerConfig published);

  // A client session's launch environment: credential bindings (a ruleset's over the server's),
  // plaintext credentials refused, vault references resolved.
  std::map<std::string, std::string> resolveCredentials(const base::Context& ctx, std::string_view serverId,
                                                        std::string_view rulesetId,
                                                        const std::map<std::string, std::string>& env);
  std::vector<std::string> resolveArgs(const base::Context& ctx, const std::vector<std::string>& args);
  // The message when the configuration's environment names a secret the vault lacks.
  std::optional<std::string> MissingSecret(const base::Context& ctx, const ServerConfig& cfg);
  // The credential bindings a session of the ruleset starts the server with, as one text (empty
  // when none; one no stored result has when they cannot be read).
  std::string CredentialScope(const base::Context& ctx, std::string_view serverId, std::string_view rulesetId);

 private:
  void log(std::string_view line) const;

  const base::OptionalRef<db::DB> database_;
  const base::OptionalRef<secrets::SecretStore> secrets_;
  const base::OptionalRef<oauth::OAuthManager> oauth_;
  const LineLogger logger_;
};

}  // namespace corvd::gateway
