#include "secrets/derived_name.hpp"

#include "base/strings.hpp"

namespace corvd::secrets {

std::string SecretNameServerPart(std::string_view serverName) {
  std::string out;
  for (char c : base::ToLower(serverName)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? std::string("server") : out;
}

std::optional<ClaimedSecretName> ClaimSecretName(const base::Context& ctx, SecretStore& store, std::string_view derived,
                                                 std::string_view serverName, std::string_view value) {
  const std::string server = SecretNameServerPart(serverName);
  for (int i = 0; i < kMaxSecretNameVariants; ++i) {
    std::string name(derived);
    if (i > 0) name += "_" + server;
    if (i > 1) name += "_" + std::to_string(i);
    auto existing = store.Get(ctx, name);
    if (existing) {
      if (existing->Value == value) return ClaimedSecretName{name, false};
      continue;
    }
    if (existing.error().Is(base::ErrorKind::NotFound)) return ClaimedSecretName{name, true};
  }
  return std::nullopt;
}

}  // namespace corvd::secrets
