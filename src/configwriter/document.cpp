#include "configwriter/document.hpp"

#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "discovery/reader.hpp"

namespace corvd::configwriter {
namespace {

// A copy with sorted members at every level and every number as a double, which is how the
// document is carried between reading and writing.
boost::json::value Normalize(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      boost::json::object out;
      out.reserve(members.size());
      for (const auto* kv : members) out[kv->key()] = Normalize(kv->value());
      return out;
    }
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(Normalize(e));
      return out;
    }
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    default:
      return v;
  }
}

}  // namespace

std::string EncodeDocument(const boost::json::value& doc) {
  return base::json::MarshalIndent(Normalize(doc), "", "  ");
}

base::Result<boost::json::object> DecodeDocument(std::string_view content) {
  auto v = discovery::ParseClientJSON(content);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return boost::json::object();
  if (!v->is_object()) {
    const char* kind = v->is_array() ? "array" : v->is_string() ? "string" : v->is_bool() ? "bool" : "number";
    return base::Failf("json: cannot unmarshal {} into an object", kind);
  }
  return std::move(v->get_object());
}

}  // namespace corvd::configwriter
