/*
 * Reads members of a JSON value without throwing on a wrong shape. The typed readers go through
 * Member, so a value that is not an object behaves like one that lacks the key.
 */
#include "cmd/corvd/tui/decode.hpp"

namespace corvd::tui {

const boost::json::value* Member(const boost::json::value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  return obj.get_object().if_contains(key);
}

std::string Str(const boost::json::value& obj, std::string_view key) {
  const auto* m = Member(obj, key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

bool Bool(const boost::json::value& obj, std::string_view key) {
  const auto* m = Member(obj, key);
  return m && m->is_bool() && m->get_bool();
}

// Boost.JSON keeps a number as signed, unsigned or double, so each is tried in turn; a double
// loses its fraction, 2.9 becoming 2.
int64_t Int(const boost::json::value& obj, std::string_view key) {
  const auto* m = Member(obj, key);
  if (!m) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64()) return static_cast<int64_t>(m->get_uint64());
  if (m->is_double()) return static_cast<int64_t>(m->get_double());
  return 0;
}

}  // namespace corvd::tui
