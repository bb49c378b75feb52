#pragma once
// The typed binding layer, the one way the store reads rows: arguments bind to the placeholders
// in order, and each result row fills a row struct's members in column order, a tuple, or a
// single value (see ScanRow).
//   One<Row>       — the first row, or the store's no-rows error
//   Many<Row>      — every row; an empty result is a present, empty list ("[]" in JSON)
//   MaybeMany<Row> — every row; an empty result is an absent list (nullopt, "null" in JSON)
//   OneAs / ManyAs — the same for a statement whose columns fill the row's members in an order
//                    of its own: columns(row) gives std::tie of those members in column order
//   ReadableRows<Row> — every row that reads, and the errors of those that do not
//   Each<Row>      — each row handed to a function as it is read, for long results
//   Exec           — runs the statement; the number of affected rows is not reported
// An error while stepping (or, but for ReadableRows, reading) any row abandons the whole list.
#include <optional>
#include <string_view>
#include <utility>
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

// Steps a statement that writes to its end: a write that returns rows (RETURNING) commits only
// when its last row is read, and that commit can fail.
base::Status FinishWrite(Statement& st);

// Runs the statement and hands each row to onRow(const Statement&), which returns true to go
// on; a step error ends the run with that error. A statement that writes is always run to its
// end, so its result is the write's, commit included.
template <typename OnRow>
base::Status EachArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args, OnRow&& onRow) {
  auto conn = db.Acquire(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (!st->Raw()) return base::Fail("sql: empty statement");
  if (auto b = st->Bind(args); !b) return std::unexpected(b.error());
  for (;;) {
    switch (st->Next(ctx)) {
      case Statement::Step::Row:
        if (!onRow(*st)) return FinishWrite(*st);
        continue;
      case Statement::Step::Done:
        return {};
      case Statement::Step::Error:
        return std::unexpected(st->LastError());
    }
  }
}

template <typename Row, typename Columns>
base::Result<Row> OneAsArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Columns&& columns, Args args) {
  Row row{};
  bool found = false;
  base::Status read;
  auto st = EachArgs(db, ctx, sql, args, [&](const Statement& s) {
    found = true;
    read = ScanRow(s, columns(row));
    return false;
  });
  if (!st) return std::unexpected(st.error());
  if (!found) return std::unexpected(NoRowsError());
  if (!read) return std::unexpected(read.error());
  return row;
}

template <typename Row, typename Columns>
base::Result<std::vector<Row>> ManyAsArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Columns&& columns,
                                          Args args) {
  std::vector<Row> rows;
  base::Status read;
  auto st = EachArgs(db, ctx, sql, args, [&](const Statement& s) {
    read = ScanRow(s, columns(rows.emplace_back()));
    return read.has_value();
  });
  if (!st) return std::unexpected(st.error());
  if (!read) return std::unexpected(read.error());
  return rows;
}

// The whole row: a described struct's members in order, a tuple, or a single value.
inline constexpr auto kWholeRow = [](auto& row) -> auto& {
  return row;
};

template <typename Row>
base::Result<Row> OneArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args) {
  return OneAsArgs<Row>(db, ctx, sql, kWholeRow, args);
}

template <typename Row>
base::Result<std::vector<Row>> ManyArgs(DBTX& db, const base::Context& ctx, std::string_view sql, Args args) {
  return ManyAsArgs<Row>(db, ctx, sql, kWholeRow, args);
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

template <typename Row>
OptionalList<Row> AbsentWhenEmpty(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return OptionalList<Row>(std::move(rows));
}

template <typename Row, typename... A>
base::Result<OptionalList<Row>> MaybeMany(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  auto rows = Many<Row>(db, ctx, sql, args...);
  if (!rows) return std::unexpected(rows.error());
  return AbsentWhenEmpty(std::move(*rows));
}

template <typename Row, typename Columns, typename... A>
base::Result<Row> OneAs(DBTX& db, const base::Context& ctx, std::string_view sql, Columns&& columns, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  return OneAsArgs<Row>(db, ctx, sql, columns, Args(argv, sizeof...(A)));
}

template <typename Row, typename Columns, typename... A>
base::Result<std::vector<Row>> ManyAs(DBTX& db, const base::Context& ctx, std::string_view sql, Columns&& columns,
                                      const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  return ManyAsArgs<Row>(db, ctx, sql, columns, Args(argv, sizeof...(A)));
}

// The rows that read, and the errors of those that did not.
template <typename Row>
struct Readable {
  std::vector<Row> rows;
  std::vector<base::Error> unreadable;
};

template <typename Row, typename... A>
base::Result<Readable<Row>> ReadableRows(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  Readable<Row> out;
  auto st = EachArgs(db, ctx, sql, Args(argv, sizeof...(A)), [&](const Statement& s) {
    Row row{};
    if (auto r = ScanRow(s, row); r)
      out.rows.push_back(std::move(row));
    else
      out.unreadable.push_back(r.error());
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Hands each row, read into Row, to onRow(Row&&), which returns true to go on, without holding
// the rows; a row that does not read ends the run with its error.
template <typename Row, typename OnRow, typename... A>
base::Status Each(DBTX& db, const base::Context& ctx, std::string_view sql, OnRow&& onRow, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  base::Status read;
  auto st = EachArgs(db, ctx, sql, Args(argv, sizeof...(A)), [&](const Statement& s) {
    Row row{};
    read = ScanRow(s, row);
    return read && onRow(std::move(row));
  });
  if (!st) return st;
  return read;
}

template <typename... A>
base::Status Exec(DBTX& db, const base::Context& ctx, std::string_view sql, const A&... args) {
  const Arg argv[] = {ToArg(args)..., Arg{}};
  return ExecArgs(db, ctx, sql, Args(argv, sizeof...(A)));
}

}  // namespace typed
}  // namespace corvd::db
