/*
 * Turns JSON text into an object and reads single members from it, reporting a mismatch through
 * the bool result. Root supplies the object the other readers take apart. Object and Array hand
 * out borrowed pointers, so the parsed object must outlive what they return.
 */
#include "llmproxy/shape.hpp"

#include "base/json.hpp"

namespace corvd::llmproxy::shape {

namespace {
// Shared targets for absent members, so a caller can use the pointer after any true result without
// a null check.
const boost::json::object kEmptyObject;
const boost::json::array kEmptyArray;
}  // namespace

bool Object(const boost::json::object& o, std::string_view key, const boost::json::object*& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) {
    out = &kEmptyObject;
    return true;
  }
  out = v->if_object();
  return out != nullptr;
}

bool Array(const boost::json::object& o, std::string_view key, const boost::json::array*& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) {
    out = &kEmptyArray;
    return true;
  }
  out = v->if_array();
  return out != nullptr;
}

bool Text(const boost::json::object& o, std::string_view key, std::string& out) {
  out.clear();
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool Int(const boost::json::object& o, std::string_view key, int64_t& out) {
  out = 0;
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // Unsigned values pass only up to INT64_MAX: 9223372036854775808 would not fit the signed result
  // and fails. So does 1.0, which the parser holds as a double.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

bool Root(std::string_view payload, boost::json::object& out) {
  // The byte limit follows the payload's own size, which leaves the nesting depth as the limit
  // that counts.
  auto v = base::json::Parse(payload, {.maxBytes = payload.size() + 1, .maxDepth = 256});
  if (!v) return false;
  if (v->is_null()) {
    out = {};
    return true;
  }
  if (!v->is_object()) return false;
  out = std::move(v->get_object());
  return true;
}

}  // namespace corvd::llmproxy::shape
