#pragma once
// Column value types of the store's rows. Nullable columns carry a validity flag; their JSON
// form is the object {"String":…,"Valid":…} (likewise "Int64" and "Float64") that the REST API
// and the control-plane tools hand to their clients unchanged. Byte columns travel as padded
// standard base64.
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvd::db {

struct NullString {
  std::string String;
  bool Valid = false;

  static NullString Of(std::string s) { return {std::move(s), true}; }
  static NullString Null() { return {}; }
  // Valid only when s is not empty: how callers store "no value" for an empty text.
  static NullString FromNonEmpty(std::string s) {
    bool valid = !s.empty();
    return {std::move(s), valid};
  }
  friend bool operator==(const NullString&, const NullString&) = default;
};

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;

  static NullInt64 Of(int64_t v) { return {v, true}; }
  static NullInt64 Null() { return {}; }
  friend bool operator==(const NullInt64&, const NullInt64&) = default;
};

struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;

  static NullFloat64 Of(double v) { return {v, true}; }
  static NullFloat64 Null() { return {}; }
  friend bool operator==(const NullFloat64&, const NullFloat64&) = default;
};

// A byte string (BLOB). A NULL column reads as no bytes.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  Bytes() = default;
  explicit Bytes(std::string_view s) : std::vector<uint8_t>(s.begin(), s.end()) {}
  std::string_view View() const { return {reinterpret_cast<const char*>(data()), size()}; }
};

// Standard base64 with padding, and its inverse (nullopt for text that is not base64).
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NullString& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NullInt64& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const NullFloat64& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Bytes& v);

}  // namespace corvd::db
