#pragma once
// Reading members of the daemon's and outside services' JSON replies in the commands.
#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvd::cmd {

// The member key of an object; null when v is no object or has no such member.
inline const boost::json::value* JsonMember(const boost::json::value& v, std::string_view key) {
  return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

// The text member key; "" when absent or not a text.
inline std::string JsonText(const boost::json::value& v, std::string_view key) {
  const boost::json::value* m = JsonMember(v, key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The kind of a value as a decoding message names it ("object", "array", "string", ...).
inline std::string JsonKindName(const boost::json::value& v) {
  return std::string(base::json::KindName(v));
}

}  // namespace corvd::cmd

namespace corvd::cmd {

// What the daemon said in a refusing reply: the text of its {"error": "..."} body, else the body
// itself with surrounding white space trimmed.
inline std::string DaemonErrorText(std::string_view body) {
  if (auto v = base::json::Parse(body)) {
    std::string text = JsonText(*v, "error");
    if (!text.empty()) return text;
  }
  std::size_t from = body.find_first_not_of(" \t\r\n");
  if (from == std::string_view::npos) return {};
  std::size_t to = body.find_last_not_of(" \t\r\n");
  return std::string(body.substr(from, to - from + 1));
}

}  // namespace corvd::cmd
