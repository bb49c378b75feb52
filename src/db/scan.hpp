#pragma once
// Reading result columns into typed values: a described row struct takes the columns in
// member order; any other type takes the single column. NULL is accepted only by the nullable
// types and by Bytes (a NULL blob reads as no bytes), as the store's row types expect.
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "db/conn.hpp"
#include "db/types.hpp"

namespace corvd::db {

namespace scan {

// The column's value as SQLite gives it, with a flag for NULL.
bool IsNull(const Statement& st, int col);
int64_t Int(const Statement& st, int col);
double Real(const Statement& st, int col);
std::string Text(const Statement& st, int col);
Bytes Blob(const Statement& st, int col);

base::Error NullInto(const Statement& st, int col, std::string_view type);

inline base::Status Read(const Statement& st, int col, std::string& out) {
  if (IsNull(st, col)) return std::unexpected(NullInto(st, col, "string"));
  out = Text(st, col);
  return {};
}
inline base::Status Read(const Statement& st, int col, int64_t& out) {
  if (IsNull(st, col)) return std::unexpected(NullInto(st, col, "int64"));
  out = Int(st, col);
  return {};
}
inline base::Status Read(const Statement& st, int col, double& out) {
  if (IsNull(st, col)) return std::unexpected(NullInto(st, col, "float64"));
  out = Real(st, col);
  return {};
}
inline base::Status Read(const Statement& st, int col, bool& out) {
  if (IsNull(st, col)) return std::unexpected(NullInto(st, col, "bool"));
  out = Int(st, col) != 0;
  return {};
}
inline base::Status Read(const Statement& st, int col, NullString& out) {
  out.Valid = !IsNull(st, col);
  out.String = out.Valid ? Text(st, col) : std::string();
  return {};
}
inline base::Status Read(const Statement& st, int col, NullInt64& out) {
  out.Valid = !IsNull(st, col);
  out.Int64 = out.Valid ? Int(st, col) : 0;
  return {};
}
inline base::Status Read(const Statement& st, int col, NullFloat64& out) {
  out.Valid = !IsNull(st, col);
  out.Float64 = out.Valid ? Real(st, col) : 0;
  return {};
}
inline base::Status Read(const Statement& st, int col, Bytes& out) {
  out = Blob(st, col);
  return {};
}

base::Error ColumnCountMismatch(int have, int want);

}  // namespace scan

// Reads the current row's columns, in order, into the outputs; their number must match.
template <typename... T>
base::Status ScanColumns(const Statement& st, T&... out) {
  constexpr int want = static_cast<int>(sizeof...(T));
  if (st.ColumnCount() != want) return std::unexpected(scan::ColumnCountMismatch(st.ColumnCount(), want));
  base::Status status;
  int col = 0;
  ((status = status ? scan::Read(st, col, out) : status, ++col), ...);
  return status;
}

// Every column of a row as nullable text, however many the statement has (for statements whose
// columns are not known in advance, such as "SELECT *" over any table).
using TextColumns = std::vector<NullString>;

template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// Reads the current row into out: every column in order for a described struct or a tuple
// (std::tie of a row's members reads a statement whose column order is its own), every column
// for TextColumns, else column 0.
template <typename Row>
base::Status ScanRow(const Statement& st, Row&& out) {
  using R = std::remove_cvref_t<Row>;
  if constexpr (std::is_same_v<R, TextColumns>) {
    out.resize(static_cast<size_t>(st.ColumnCount()));
    for (int col = 0; col < st.ColumnCount(); ++col) (void)scan::Read(st, col, out[static_cast<size_t>(col)]);
    return {};
  } else if constexpr (IsTuple<R>::value) {
    return std::apply([&](auto&... members) { return ScanColumns(st, members...); }, out);
  } else if constexpr (boost::describe::has_describe_members<R>::value) {
    using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
    constexpr int want = static_cast<int>(boost::mp11::mp_size<Members>::value);
    if (st.ColumnCount() != want) return std::unexpected(scan::ColumnCountMismatch(st.ColumnCount(), want));
    base::Status status;
    int col = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
      if (status) status = scan::Read(st, col, out.*member.pointer);
      ++col;
    });
    return status;
  } else {
    return ScanColumns(st, out);
  }
}

}  // namespace corvd::db
