#pragma once
// Secret: a named secret as callers see it, and Vault: sealing of named items under the
// master key, through which the OAuth token store keeps its tokens.
#include <fmt/format.h>

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secrets/crypto.hpp"

namespace corvd::secrets {

// JSON members "id", "name" and "created_at"; the value never reaches JSON, and the whole
// record prints as "[REDACTED]" in every log line.
struct Secret {
  std::string id;
  std::string name;
  std::string created_at;
  std::string Value;

  // What a logger prints for the record.
  static std::string_view LogValue() { return kRedacted; }
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Secret& s);

class Vault {
 public:
  virtual ~Vault() = default;
  // Seals plain under the key derived from item, exactly as given.
  virtual base::Result<Sealed> EncryptValue(std::string_view item, std::string_view plain) const = 0;
  virtual base::Result<std::string> DecryptValue(std::string_view item, std::string_view ciphertext,
                                                 std::string_view nonce) const = 0;
};

}  // namespace corvd::secrets

template <>
struct fmt::formatter<corvd::secrets::Secret> : fmt::formatter<std::string_view> {
  auto format(const corvd::secrets::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvd::secrets::Secret::LogValue(), ctx);
  }
};
