#pragma once
// Reading a hand-built query's rows with a scan function of the caller's, for statements whose
// columns do not map one-to-one onto a row struct (a column left out, a different order).
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

// Every row of the query, each read by scan(rows, row); the first error abandons the list.
template <typename Row, typename ScanFn, typename... A>
base::Result<std::vector<Row>> CollectRows(DBTX& db, const base::Context& ctx, std::string_view sql, ScanFn&& scan,
                                           const A&... args) {
  auto rows = db.QueryContext(ctx, sql, args...);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Row> out;
  while (rows->Next()) {
    Row row{};
    if (auto st = scan(*rows, row); !st) return std::unexpected(st.error());
    out.push_back(std::move(row));
  }
  if (auto st = rows->Err(); !st) return std::unexpected(st.error());
  return out;
}

// An empty list as the absent list of the statements that report "no rows" that way.
template <typename Row>
std::optional<std::vector<Row>> AbsentWhenEmpty(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return std::optional<std::vector<Row>>(std::move(rows));
}

}  // namespace corvd::db
