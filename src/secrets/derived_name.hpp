#pragma once
// The name a credential moved into the vault is stored under. A name derived from an option or
// variable alone ("API_KEY") can meet another server's credential or a secret the user keeps:
// a name that holds another value is never overwritten; the credential takes the first free
// variant "<name>_<server>", "<name>_<server>_2", … instead. Registration, the gateway's
// start-up scrub and protection all choose names this way.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "secrets/store.hpp"

namespace corvd::secrets {

inline constexpr int kMaxSecretNameVariants = 100;

struct ClaimedSecretName {
  std::string name;
  bool needsStore = false;  // false: the vault already holds the value under name
};

// The server's name as a part of a secret name: lower-case ASCII letters and digits, every
// other run as one "_", no "_" at either end; "server" when nothing is left.
std::string SecretNameServerPart(std::string_view serverName);

// The first variant of derived that is free or already holds value. A name whose secret
// cannot be read counts as taken (it may hold a value). nullopt when every variant is taken.
std::optional<ClaimedSecretName> ClaimSecretName(const base::Context& ctx, SecretStore& store, std::string_view derived,
                                                 std::string_view serverName, std::string_view value);

}  // namespace corvd::secrets
