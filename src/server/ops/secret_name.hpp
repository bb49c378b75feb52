#pragma once
// Secret names that handlers build: the sanitised form of a server or variable name, and the
// derived name a moved credential is stored under (see secrets/derived_name.hpp).
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "secrets/derived_name.hpp"

namespace corvd::secrets {
class SecretStore;
}

namespace corvd::server {

// Every character that is not an ASCII letter, an ASCII digit, "-" or "_" becomes one "_":
// a character of several bytes and each byte that is not valid UTF-8 count as one character.
// Nothing is trimmed or shortened; "" stays "". "dev/box" gives "dev_box", "Café" "Caf_".
std::string sanitizeSecretName(std::string_view text);

// Stores value in the vault under the first free variant of derived (derived itself,
// "<derived>_<server>", "<derived>_<server>_2", …) and returns the name used: a variant that
// already holds the same value is reused without a write; one holding another value is
// never overwritten. Fails when every variant is taken or the write fails.
base::Result<std::string> storeDerivedSecret(const base::Context& ctx, secrets::SecretStore& store,
                                             std::string_view derived, std::string_view serverName,
                                             std::string_view value);

}  // namespace corvd::server
