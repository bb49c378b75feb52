#pragma once
// Lenient reading of the daemon's JSON replies: a missing or null member reads as empty,
// the way the replies' own decoders treat them.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::tui {

std::string Str(const boost::json::value& obj, std::string_view key);
bool Bool(const boost::json::value& obj, std::string_view key);
int64_t Int(const boost::json::value& obj, std::string_view key);
const boost::json::value* Member(const boost::json::value& obj, std::string_view key);

// Each element of a JSON array read by fn; a reply that is no array is a failure.
template <typename T, typename Fn>
base::Result<std::vector<T>> DecodeArray(const boost::json::value& v, Fn fn) {
  if (v.is_null()) return std::vector<T>{};
  if (!v.is_array()) return base::Fail("json: cannot decode reply: not an array");
  std::vector<T> out;
  for (const auto& e : v.get_array()) out.push_back(fn(e));
  return out;
}

}  // namespace corvd::tui
