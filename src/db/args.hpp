#pragma once
// Statement arguments: non-owning views of the values a statement binds, in placeholder order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/types.hpp"

namespace corvd::db {

struct Arg {
  enum class Kind { Null, Int, Real, Text, Blob };
  Kind kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;  // text or blob bytes

  static Arg Null() { return {}; }
  static Arg Int(int64_t v) { return {Kind::Int, v, 0, {}}; }
  static Arg Real(double v) { return {Kind::Real, 0, v, {}}; }
  static Arg Text(std::string_view v) { return {Kind::Text, 0, 0, v}; }
  static Arg Blob(std::string_view v) { return {Kind::Blob, 0, 0, v}; }
};

inline Arg ToArg(const Arg& a) {
  return a;
}
inline Arg ToArg(std::nullptr_t) {
  return Arg::Null();
}
inline Arg ToArg(const std::string& v) {
  return Arg::Text(v);
}
inline Arg ToArg(std::string_view v) {
  return Arg::Text(v);
}
inline Arg ToArg(const char* v) {
  return v ? Arg::Text(v) : Arg::Null();
}
inline Arg ToArg(double v) {
  return Arg::Real(v);
}
inline Arg ToArg(bool v) {
  return Arg::Int(v ? 1 : 0);
}
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) inline Arg ToArg(T v) {
  return Arg::Int(static_cast<int64_t>(v));
}
inline Arg ToArg(const NullString& v) {
  return v.Valid ? Arg::Text(v.String) : Arg::Null();
}
inline Arg ToArg(const NullInt64& v) {
  return v.Valid ? Arg::Int(v.Int64) : Arg::Null();
}
inline Arg ToArg(const NullFloat64& v) {
  return v.Valid ? Arg::Real(v.Float64) : Arg::Null();
}
// An empty byte string binds as a zero-length BLOB, not NULL, so NOT NULL blob columns accept it.
inline Arg ToArg(const Bytes& v) {
  return Arg::Blob(v.View());
}
// An absent optional binds NULL (a nullable BLOB column given no bytes).
template <typename T>
inline Arg ToArg(const std::optional<T>& v) {
  return v ? ToArg(*v) : Arg::Null();
}

using Args = std::span<const Arg>;

}  // namespace corvd::db
