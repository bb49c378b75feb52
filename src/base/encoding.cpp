/*
 * Converts byte strings to and from base64 and hexadecimal, and computes SHA-256 digests and MACs
 * through OpenSSL. Both base64 forms share Encode64 and Decode64, which take the alphabet and the
 * padding rule as arguments; the public functions just fix those. The decoders stop at the first
 * bad input and return an Error without partial output.
 */
#include "base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace corvd::base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789abcdef";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart.
  for (auto& v : t) v = -1;
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = static_cast<std::int8_t>(k);
  return t;
}
constexpr DecodeTable kStdTable = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeDecodeTable(kURLAlphabet);

std::string Encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over its
  // neighbours in v.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and missing ones count as zero bits: the byte 0xFF gives indexes 63
    // and 48, which is "/w" in the standard alphabet, then "==" when padded.
    std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::unexpected<Error> Corrupt(std::size_t at) {
  return FailKind(ErrorKind::InvalidArgument, "illegal base64 data at input byte {}", at);
}

bool IsNewline(char c) {
  return c == '\r' || c == '\n';
}

// padding: 0 = must be absent, 1 = optional, 2 = required.
Result<std::string> Decode64(std::string_view text, const char* alphabet, int padding) {
  // Compares the pointer, not the text, so callers must pass kStdAlphabet itself; any other
  // pointer selects the URL table.
  const auto& table = alphabet == kStdAlphabet ? kStdTable : kURLTable;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int n = 0;  // characters in the current group of four
  // Writes the bytes of an unfinished group. Two characters hold 12 bits, of which the low 4 are
  // dropped: "/w" is 63 and 48, acc is 4080, and 4080 >> 4 is 255. Three hold 18 bits and give two
  // bytes.
  auto flush = [&] {
    if (n == 2) out += static_cast<char>(acc >> 4 & 0xFF);
    if (n == 3) {
      out += static_cast<char>(acc >> 10 & 0xFF);
      out += static_cast<char>(acc >> 2 & 0xFF);
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsNewline(c)) continue;
    if (c == '=') {
      // Padding must follow two or three characters of a group, since one carries just 6 bits.
      if (padding == 0 || n < 2) return Corrupt(i);
      std::size_t j = i + 1;
      if (n == 2) {  // one character missing: two '=' needed
        while (j < text.size() && IsNewline(text[j])) ++j;
        // For "/w=" the error points at 3, the end of the text; otherwise at the character found
        // in place of the second '='.
        if (j >= text.size() || text[j] != '=') return Corrupt(j >= text.size() ? text.size() : j);
        ++j;
      }
      while (j < text.size() && IsNewline(text[j])) ++j;
      if (j < text.size()) return Corrupt(j);
      flush();
      return out;
    }
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Corrupt(i);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  // A group of two or three may end the text unless padding is required; empty text decodes to an
  // empty string.
  if (n == 1 || (n > 1 && padding == 2)) return Corrupt(text.size());
  flush();
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  return Encode64(data, kStdAlphabet, true);
}
Result<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, kStdAlphabet, 2);
}
std::string Base64URLEncode(std::string_view data) {
  return Encode64(data, kURLAlphabet, false);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURLAlphabet, 1);
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // A bad digit in a full pair is reported before an odd length: "zzz" names 'z', while "abz"
  // fails for its length.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      auto bad = static_cast<unsigned char>(hi < 0 ? text[i] : text[i + 1]);
      if (bad >= 0x20 && bad < 0x7F) {
        return FailKind(ErrorKind::InvalidArgument, "encoding/hex: invalid byte: U+{:04X} '{}'", bad,
                        static_cast<char>(bad));
      }
      return FailKind(ErrorKind::InvalidArgument, "encoding/hex: invalid byte: U+{:04X}", bad);
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) return FailKind(ErrorKind::InvalidArgument, "encoding/hex: odd length hex string");
  return out;
}

Digest256 Sha256(std::string_view data) {
  Digest256 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  // The temporary digest lives until the end of this statement, so the view into it is valid while
  // HexEncode reads.
  return HexEncode(BytesView(Sha256(data)));
}

Digest256 HmacSha256(std::string_view key, std::string_view data) {
  Digest256 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both inputs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvd::base
