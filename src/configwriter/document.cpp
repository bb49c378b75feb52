#include "configwriter/document.hpp"

#include "base/json.hpp"
#include "discovery/reader.hpp"

namespace corvd::configwriter {

std::string EncodeDocument(const boost::json::value& doc) {
  return base::json::MarshalIndent(doc, "", "  ");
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
