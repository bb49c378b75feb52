/*
 * Reduces a tool call's arguments to a hash that does not depend on member order or on whether a
 * number was held as an integer or a double. Correlate takes the correlation member out of a copy,
 * Canonical rebuilds what is left, and the marshalled text is hashed. Changing the canonical form
 * changes the hash, which would no longer equal digests made from the earlier form.
 */
#include "mcptools/correlation.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace corvd::mcptools {

namespace {

namespace json = boost::json;

// Members sorted by name at every level, numbers as doubles: the form a peer that decodes
// into generic maps and floats writes back.
json::value Canonical(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      std::vector<std::string_view> keys;
      keys.reserve(o.size());
      for (const auto& m : o) keys.push_back(m.key());
      // Sorted by bytes, so "B" comes before "a". A JSON object in Boost keeps insertion order, so
      // filling it in this order fixes the order of the text.
      std::sort(keys.begin(), keys.end());
      json::object out;
      for (auto k : keys) out[k] = Canonical(o.at(k));
      return out;
    }
    case json::kind::array: {
      json::array out;
      for (const auto& e : v.get_array()) out.push_back(Canonical(e));
      return out;
    }
    case json::kind::int64:
      // Above 2^53 the nearest double is taken: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    default:
      return v;
  }
}

}  // namespace

std::string CleanArgumentsText(const json::value& args) {
  return base::json::Marshal(Canonical(args));
}

std::string ArgsHash(std::string_view text) {
  return "sha256:" + base::Sha256Hex(text);
}

Correlation Correlate(const json::value* args) {
  Correlation out;
  if (!args || args->is_null()) {
    out.argsHash = ArgsHash("");
    return out;
  }
  if (!args->is_object()) {
    out.argsHash = ArgsHash(base::json::Marshal(*args));
    return out;
  }
  // A copy, so the caller's arguments keep the member.
  json::object clean = args->get_object();
  if (auto it = clean.find(kCorrelationMember); it != clean.end()) {
    if (it->value().is_string()) out.toolUseId = std::string(it->value().get_string());
    // Removed even when it is not a string. Erasing may reorder the remaining members, which
    // Canonical's sorting undoes.
    clean.erase(it);
  }
  out.argsHash = ArgsHash(CleanArgumentsText(clean));
  return out;
}

}  // namespace corvd::mcptools
