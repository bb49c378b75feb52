#pragma once
// The lenient decoder of REST request bodies into described request structs. It follows the
// rules the dashboard and the commands were written against: only the first JSON value of the
// body is read (what follows it is ignored); member names match field names without regard
// to letter case, an exact match first; of several members that match one field the last
// wins, whatever its case; members the struct lacks are ignored; absent members and null
// keep the field's empty value (null empties a list or a table). An empty body, malformed
// JSON, a body nested deeper than the limit, or a member of the wrong JSON type fails.
// The body's size is bounded before it gets here: the router reads at most the route's limit.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvd::server {

inline constexpr std::size_t kMaxBodyDepth = 64;

// The first JSON value of body. Of members repeated under exactly the same name the last
// is kept, at the place of its last occurrence, so walking an object's members in order
// meets them as they were sent. Invalid UTF-8 in texts becomes U+FFFD.
base::Result<boost::json::value> ParseFirstValue(std::string_view body);

// A member name matches a field name: equal apart from ASCII letter case; "ſ" (U+017F)
// also matches "s" and the Kelvin sign (U+212A) "k", as in the clients' JSON library.
bool FieldNameMatches(std::string_view memberName, std::string_view fieldName);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

base::Error TypeError(const boost::json::value& v, std::string_view into);

}  // namespace detail

// Decodes v into out by the rules above. Supported members: std::string, bool, integers,
// floating point, std::vector, std::map with text keys, std::optional (null or absent:
// nullopt), boost::json::value (any JSON) and nested described structs.
template <class T>
base::Status DecodeValue(const boost::json::value& v, T& out) {
  namespace json = boost::json;
  if constexpr (std::is_same_v<T, json::value>) {
    out = v;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      out.emplace();
      return DecodeValue(v, *out);
    }
  } else if (v.is_null()) {
    // null leaves texts, numbers, switches and structs as they are, and empties containers.
    if constexpr (detail::IsVector<T>::value || detail::IsTextMap<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(detail::TypeError(v, "text"));
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return std::unexpected(detail::TypeError(v, "bool"));
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_int64() && std::in_range<T>(v.get_int64())) {
      out = static_cast<T>(v.get_int64());
    } else if (v.is_uint64() && std::in_range<T>(v.get_uint64())) {
      out = static_cast<T>(v.get_uint64());
    } else {
      return std::unexpected(detail::TypeError(v, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_double()) {
      out = static_cast<T>(v.get_double());
    } else if (v.is_int64()) {
      out = static_cast<T>(v.get_int64());
    } else if (v.is_uint64()) {
      out = static_cast<T>(v.get_uint64());
    } else {
      return std::unexpected(detail::TypeError(v, "number"));
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::TypeError(v, "list"));
    out.clear();
    for (const auto& e : v.get_array()) {
      typename T::value_type item{};
      if (auto st = DecodeValue(e, item); !st) return st;
      out.push_back(std::move(item));
    }
  } else if constexpr (detail::IsTextMap<T>::value) {
    if (!v.is_object()) return std::unexpected(detail::TypeError(v, "table"));
    for (const auto& m : v.get_object()) {
      typename T::mapped_type item{};
      if (auto st = DecodeValue(m.value(), item); !st) return st;
      out[std::string(m.key())] = std::move(item);
    }
  } else {
    static_assert(boost::describe::has_describe_members<T>::value, "a request member of an unsupported type");
    if (!v.is_object()) return std::unexpected(detail::TypeError(v, "object"));
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    for (const auto& m : v.get_object()) {
      std::string_view name(m.key().data(), m.key().size());
      // An exact match first, then one without regard to case.
      bool exact = false;
      boost::mp11::mp_for_each<Members>([&](auto d) { exact = exact || name == d.name; });
      base::Status st;
      bool applied = false;
      boost::mp11::mp_for_each<Members>([&](auto d) {
        if (applied) return;
        if (exact ? name == d.name : FieldNameMatches(name, d.name)) {
          applied = true;
          st = DecodeValue(m.value(), out.*d.pointer);
        }
      });
      if (!st) return st;
    }
  }
  return {};
}

// ParseFirstValue, then DecodeValue.
template <class T>
base::Status DecodeBody(std::string_view body, T& out) {
  auto v = ParseFirstValue(body);
  if (!v) return std::unexpected(v.error());
  return DecodeValue(*v, out);
}

}  // namespace corvd::server
