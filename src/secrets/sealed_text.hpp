#pragma once
// A secret kept in one text column: sealed through the vault under an item name and written as
// "sealed:v1:<nonce>:<ciphertext>" (both URL-safe base64). Tokens that older stores kept in the
// clear have no such prefix; they are read as they are and sealed at their next write.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secrets/secret.hpp"

namespace corvd::secrets {

inline constexpr std::string_view kSealedTextPrefix = "sealed:v1:";

// True when the stored text is in the sealed form.
bool IsSealedText(std::string_view stored);

// Seals plain under the key derived from item.
base::Result<std::string> SealText(const Vault& vault, std::string_view item, std::string_view plain);

// The plain value of a stored text: a sealed one opened under item, a clear one as it is.
// Without a vault only a clear text can be read.
base::Result<std::string> OpenText(const Vault* vault, std::string_view item, std::string_view stored);

}  // namespace corvd::secrets
