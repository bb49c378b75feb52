#pragma once
// What a value holding a vault reference stands for: the value with its reference replaced by the
// secret's, for callers that compare a row's launch data with a client file's.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "secrets/store.hpp"

namespace corvd::secrets {

// The text as it stands for its value: its reference (at place) replaced by the secret's value;
// nullopt when it holds no reference or the vault lacks the secret.
std::optional<std::string> ResolvedText(const base::Context& ctx, SecretStore& store, RefPlace place,
                                        std::string_view text);
// ResolvedText over an environment value (header false) or a header value. Empty without a store.
using ValueResolver = std::function<std::optional<std::string>(bool header, const std::string& value)>;
ValueResolver ResolverOf(const base::Context& ctx, SecretStore* store);

}  // namespace corvd::secrets
