#pragma once
// Byte encodings and digests. Byte strings are carried in std::string / string_view.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::base {

// Standard alphabet with "=" padding (the form of byte strings in JSON).
std::string Base64Encode(std::string_view data);
// Standard alphabet; padding required; line feeds and carriage returns are skipped.
// Errors read "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_"), no padding (tokens, JOSE).
std::string Base64URLEncode(std::string_view data);
// URL-safe alphabet, with or without padding.
Result<std::string> Base64URLDecode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// Either case; errors "encoding/hex: odd length hex string" or "encoding/hex: invalid byte: ...".
Result<std::string> HexDecode(std::string_view text);

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 Sha256(std::string_view data);
// The SHA-256 of data in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view data);
Digest256 HmacSha256(std::string_view key, std::string_view data);

// The bytes of a digest or key as a string_view, for the encoders above.
template <std::size_t N>
std::string_view BytesView(const std::array<std::uint8_t, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// Equality whose time does not depend on where the inputs differ (MACs, tokens).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvd::base
