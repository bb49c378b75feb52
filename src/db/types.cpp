/*
 * Converts bytes to padded base64 and back, and gives the row value types their JSON form. Both
 * base64 directions rest on one alphabet: the encoder indexes it, and the decoder reads a reverse
 * table built from it at compile time, so the two cannot drift apart. Boost.JSON picks the
 * tag_invoke overloads by argument type, and the one for Bytes goes through the encoder.
 */
#include "db/types.hpp"

#include <array>

namespace corvd::db {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'B' gives 1 and '/' gives 63, while '=' and other outside bytes keep -1.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char stops a byte such as 0xFF from sign-extending over its
  // neighbours in n.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" packs to 0x4D616E, whose six-bit groups 19, 22, 5 and 46 give "TWFu".
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A character after '=' in the same group, as in "QQ=Q", is refused.
      if (pad > 0) return std::nullopt;
      // -1 in the table marks a byte outside the alphabet.
      v[k] = kDecode[static_cast<unsigned char>(c)];  // NOLINT(bugprone-signed-char-misuse)
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16 & 0xff);
    // One '=' leaves two bytes and two leave one: "QQ==" gives just "A".
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NullString& v) {
  jv = boost::json::object{{"String", v.String}, {"Valid", v.Valid}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NullInt64& v) {
  jv = boost::json::object{{"Int64", v.Int64}, {"Valid", v.Valid}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NullFloat64& v) {
  jv = boost::json::object{{"Float64", v.Float64}, {"Valid", v.Valid}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Bytes& v) {
  jv = Base64Encode(v.View());
}

}  // namespace corvd::db
