#pragma once
// The typed binding layer under Queries: arguments bind to the placeholders in order, and each
// result row fills a row struct's members in column order (or a single value).
//   One<Row>   — the first row, or the store's no-rows error
//   Many<Row>  — every row; an empty result is a present, empty list ("[]" in JSON)
//   MaybeMany<Row> — every row; an empty result is an absent list (nullopt, "null" in JSON)
//   Exec       — runs the statement; the number of affected rows is not reported
// An error while reading any row abandons the whole list.
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/args.hpp"
#include "db/dbtx.hpp"
#include "db/scan.hpp"

namespace corvd::db {

// A list that the statement reports as absent when it has no rows.
template <typename Row>
using OptionalList = std::optional<std::vector<Row>>;

namespace typed {

template <typename Row>
base::Result<Row> OneArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(args); !b) return std::unexpected(b.error());
  switch (st->Next(ctx)) {
    case Statement::Step::Row: {
      Row row{};
      if (auto s = ScanRow(*st, row); !s) return std::unexpected(s.error());
      return row;
    }
    case Statement::Step::Done:
      return std::unexpected(NoRowsError());
    case Statement::Step::Error:
      break;
  }
  return std::unexpected(st->LastError());
}

template <typename Row>
base::Result<std::vector<Row>> ManyArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args) {
  auto conn = db.Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(args); !b) return std::unexpected(b.error());
  std::vector<Row> rows;
  for (;;) {
    switch (st->Next(ctx)) {
      case Statement::Step::Row: {
        Row& row = rows.emplace_back();
        if (auto s = ScanRow(*st, row); !s) return std::unexpected(s.error());
        continue;
      }
      case Statement::Step::Done:
        return rows;
      case Statement::Step::Error:
        return std::unexpected(st->LastError());
    }
  }
}

base::Status ExecArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args);

template <typename Row, typename... A>
base::Result<Row> One(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  return OneArgs<Row>(db, ctx, sql, Args(argv, sizeof...(A)));
}

template <typename Row, typename... A>
base::Result<std::vector<Row>> Many(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  return ManyArgs<Row>(db, ctx, sql, Args(argv, sizeof...(A)));
}

template <typename Row, typename... A>
base::Result<OptionalList<Row>> MaybeMany(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  auto rows = Many<Row>(db, ctx, sql, args...);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return OptionalList<Row>();
  return OptionalList<Row>(std::move(*rows));
}

template <typename... A>
base::Status Exec(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  return ExecArgs(db, ctx, sql, Args(argv, sizeof...(A)));
}

}  // namespace typed
}  // namespace corvd::db
