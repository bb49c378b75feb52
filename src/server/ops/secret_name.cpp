/*
 * Turns any text into a secret name by walking its bytes and replacing whatever falls outside the
 * permitted ASCII set.
 */
#include "server/ops/secret_name.hpp"

#include "base/utf8.hpp"

namespace corvd::server {

std::string sanitizeSecretName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // A whole multi-byte character, or one invalid byte, becomes one "_".
    out.push_back('_');
    // The minimum of 1 keeps the loop moving even if the decoder reports size 0. For "é-1" i goes
    // from 0 to 2, giving "_-1".
    i += std::max<std::size_t>(1, base::utf8::DecodeRune(text, i).size);
  }
  return out;
}

}  // namespace corvd::server
