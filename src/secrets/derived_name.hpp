#pragma once
// The names credentials are stored under, and the one write of a server's credential into the
// vault. A name derived from an option or variable alone ("api_key"), or from a server's name
// and a variable ("a_b_API_KEY", which the servers "a.b" and "a_b" share), can meet another
// server's credential or a secret the user keeps: a name that holds another value is never
// overwritten; the credential takes the first free variant "<name>_<server>",
// "<name>_<server>_2", … instead, and a name that already holds the same value is reused.
// Every writer of a server's credential (registration, protection, the gateway's start-up
// scrub, catalogue install and connect, migration) stores it through StoreServerCredential.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "secrets/store.hpp"

namespace corvd::secrets {

inline constexpr int kMaxSecretNameVariants = 100;

struct ClaimedSecretName {
  std::string name;
  bool needsStore = false;  // false: the vault already holds the value under name
};

// The server part of a secret name: every character that is not an ASCII letter, an ASCII
// digit, "-" or "_" becomes one "_" (a character of several bytes and each byte that is not
// valid UTF-8 count as one character). Nothing is trimmed or shortened; "" stays "".
// "dev/box" gives "dev_box", "Café" "Caf_".
std::string sanitizeSecretName(std::string_view text);
// The name a server's variable is first offered: sanitizeSecretName(server) + "_" + variable
// (the variable unchanged). "my.server" and "API_TOKEN" give "my_server_API_TOKEN".
std::string ServerVariableSecretName(std::string_view serverName, std::string_view variable);

// The first variant of derived that is free or already holds value. A name whose secret
// cannot be read counts as taken (it may hold a value). nullopt when every variant is taken.
std::optional<ClaimedSecretName> ClaimSecretName(const base::Context& ctx, SecretStore& store, std::string_view derived,
                                                 std::string_view serverName, std::string_view value);

struct StoredCredential {
  std::string name;       // the name it is stored under
  std::string reference;  // "$CORVD_SECRET:" + name
};

// Stores a server's credential: claims a name (above), writes the value when the name does not
// hold it yet, and returns the reference. Fails, naming the secret, when every variant holds
// another value or the write fails; the caller then stores no reference.
base::Result<StoredCredential> StoreServerCredential(const base::Context& ctx, SecretStore& store,
                                                     std::string_view derived, std::string_view serverName,
                                                     std::string_view value);

}  // namespace corvd::secrets
