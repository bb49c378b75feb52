#pragma once
// SecretStore: named secrets sealed in the secrets table, each under a key derived from its
// row id, and where vault references ("$CORVD_SECRET:<name>") stand in a server's environment,
// arguments and headers.
#include <map>
#include <optional>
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
// (it is a plain value that may be a credential). A whole value only: FindRef says where a
// reference stands in an argument or a header.
bool IsValueRef(std::string_view value);

// The secret name of an environment or header value that is a reference (either prefix);
// legacy is set for the older prefix. nullopt for any other value.
struct RefName {
  std::string name;
  bool legacy = false;
};
std::optional<RefName> ParseValueRef(std::string_view value);

// Where a vault reference may stand, and so how much of the text it takes:
// - Value (an environment value): the whole value;
// - Argument: the whole argument, or what follows an "=" ("--key=<ref>", "-k=<ref>": the first
//   "=" that a prefix follows);
// - Header: the whole value, or what follows its scheme ("Bearer <ref>": the first blank).
// Both prefixes count in every place. A reference always runs to the end of the text.
enum class RefPlace { Value, Argument, Header };
struct RefSpot {
  std::size_t at = 0;  // where the reference begins; the text before it is kept as it is
  std::string name;
  bool legacy = false;
};
std::optional<RefSpot> FindRef(RefPlace place, std::string_view text);
// The text with its reference replaced by value.
std::string WithValue(std::string_view text, const RefSpot& spot, std::string_view value);

// Every reference of one server's launch data, in a fixed order (environment by name,
// arguments by position, headers by name); where says which: "env:K", "args:N", "header:K".
struct LaunchRef {
  RefPlace place;
  std::string where;
  RefSpot spot;
};
std::vector<LaunchRef> LaunchRefs(const EnvMap& env, const std::vector<std::string>& args, const EnvMap& headers);

// What every start of a server and the diagnostics say of a reference to a secret the vault
// lacks, with the ways there are to store it.
std::string MissingSecretMessage(std::string_view serverName, std::string_view secretName);

// The references of the stored servers as the gateway launches them (the orig_ columns when a
// server was rewired to the shim), for the start-up's reference check: one map per kept server
// of its environment's, arguments' and headers' references, each as a whole value. Servers
// without a command or URL are left out, as the gateway leaves them out.
std::vector<EnvMap> ServerReferenceMaps(const std::vector<db::Server>& servers);

}  // namespace corvd::secrets
