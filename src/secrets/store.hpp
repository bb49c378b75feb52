#pragma once
// SecretStore: named secrets sealed in the secrets table, each under a key derived from its
// row id, and the resolution of vault references ("$CORVD_SECRET:<name>") in a server's
// environment, arguments and headers.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"
#include "secrets/crypto.hpp"
#include "secrets/secret.hpp"

namespace corvd::secrets {

inline constexpr std::string_view kRefPrefix = "$CORVD_SECRET:";
// The older prefix, still read in environment and header values.
inline constexpr std::string_view kLegacyRefPrefix = "$QUILLMERE_SECRET:";

using EnvMap = std::map<std::string, std::string>;

// What EnrichEnv gives: the resolved map and the names it could not resolve, in the order met.
struct Enriched {
  EnvMap env;
  std::vector<std::string> unresolved;
};

class SecretStore : public Vault {
 public:
  // Every statement runs on db (the write pool); the master key is kept for the store's life.
  SecretStore(db::DBTX& db, const Key& masterKey) : db_(&db), masterKey_(masterKey) {}
  ~SecretStore() override { Wipe(masterKey_); }
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  db::DBTX& Pool() const { return *db_; }

  // Stores value under name: a new row, or a new sealed value for the existing row (its id
  // and vault stay).
  base::Status Set(const base::Context& ctx, std::string_view name, std::string_view value);
  // The secret with its value; "secrets: get %q: ..." for a name that is not stored.
  base::Result<Secret> Get(const base::Context& ctx, std::string_view name);
  // Deleting a name that is not stored succeeds.
  base::Status Delete(const base::Context& ctx, std::string_view name);
  // Every secret by name, without values; an empty list when there are none.
  base::Result<std::vector<Secret>> List(const base::Context& ctx);
  // Gives a stored secret a new name; its row id, and so its key, stay. Fails with kind
  // NotFound when oldName is not stored and with the unique-key error when newName is taken.
  base::Status Rename(const base::Context& ctx, std::string_view oldName, std::string_view newName);

  // A copy of env in which every reference is replaced by its secret's value; a reference
  // that cannot be resolved becomes "" and its name is reported. Never fails.
  Enriched EnrichEnv(const base::Context& ctx, const EnvMap& env);
  // One warning per referenced name (across all maps) that is not stored.
  base::Result<std::vector<std::string>> ValidateEnvMaps(const base::Context& ctx, const std::vector<EnvMap>& maps);

  base::Result<Sealed> EncryptValue(std::string_view item, std::string_view plain) const override;
  base::Result<std::string> DecryptValue(std::string_view item, std::string_view ciphertext,
                                         std::string_view nonce) const override;

 private:
  base::Result<Sealed> SealFor(std::string_view item, std::string_view plain) const;

  db::DBTX* db_;
  Key masterKey_;
};

// The one test for "is this a vault reference": the value begins with "$CORVD_SECRET:" or the
// older "$QUILLMERE_SECRET:". A value that holds a prefix later in its text is no reference
// (it is a plain value that may be a credential).
bool IsValueRef(std::string_view value);

// The secret name of an environment or header value that is a reference (either prefix);
// legacy is set for the older prefix. nullopt for any other value.
struct RefName {
  std::string name;
  bool legacy = false;
};
std::optional<RefName> ParseValueRef(std::string_view value);

// The secret name referenced by a launch argument: the whole argument, or the part after the
// first "=" of a "--flag=<ref>" argument; only the current prefix counts here.
std::optional<std::string> ParseArgRef(std::string_view arg);
// The argument with its reference replaced by the secret's value (Get); the argument
// unchanged when it holds none.
base::Result<std::string> ResolveArg(const base::Context& ctx, SecretStore& store, std::string_view arg);

// The environments and headers of the stored servers as the gateway launches them (the
// orig_ columns when a server was rewired to the shim), for the start-up's reference check:
// each kept server's environment, then its headers when it has any. Servers without a
// command or URL are left out, as the gateway leaves them out.
std::vector<EnvMap> ServerReferenceMaps(const std::vector<db::Server>& servers);

}  // namespace corvd::secrets
