/*
 * Formats, parses and generates UUIDs, with the 16 raw bytes as the common form. Both generators
 * fill those bytes, from random data or from a SHA-1 digest, then stamp version and variant over
 * them and format last. IsUUID is simply a parse whose bytes are dropped.
 */
#include "base/uuid.hpp"

#include <openssl/evp.h>

#include "base/random.hpp"

namespace corvd::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr bool IsDashPosition(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SetVersionAndVariant(UUIDBytes& b, std::uint8_t version) {
  // The version replaces the high four bits and the low four stay: for version 4, 0xAB becomes
  // 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

}  // namespace

std::string FormatUUID(const UUIDBytes& bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<UUIDBytes> ParseUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUIDBytes out{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    // i + 1 stays in range and never lands on a dash position, because the length is 36 and each
    // group has an even number of digits; the last pair is 34 and 35.
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

bool IsUUID(std::string_view text) {
  return ParseUUID(text).has_value();
}

std::string NewUUIDv4() {
  UUIDBytes b{};
  FillRandom(b);
  SetVersionAndVariant(b, 4);
  return FormatUUID(b);
}

std::string UUIDv5(const UUIDBytes& nameSpace, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The name space must be hashed before the name, or the identifiers change.
  EVP_DigestUpdate(ctx, nameSpace.data(), nameSpace.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUIDBytes b{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
  SetVersionAndVariant(b, 5);
  return FormatUUID(b);
}

}  // namespace corvd::base
