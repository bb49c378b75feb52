// The typed binding layer and the statement registry.
#include <gtest/gtest.h>

#include <set>

#include "db/statements.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Runs the statement registry and the typed query helpers against the fixture's store, through its
// read and write pools. Named statements come from the registry as text; typed helpers bind
// arguments to such text, run it on a pool or a transaction, and turn each row into C++ values.
// The tests pin what the layer promises at its edges: exact error texts, NULL handling, column and
// argument counts, and what becomes of a list when one row cannot be read. Two plain tests cover
// the query file parser and Base64 without a store.
class LayerTest : public corvd::testing::StoreTest {};

TEST_F(LayerTest, EveryStatementCarriesItsHeaderAndPrepares) {
  const auto& all = AllStatements();
  ASSERT_FALSE(all.empty());
  std::set<std::string_view> names;
  auto conn = db_->Write().Lease(ctx_);
  ASSERT_TRUE(conn);
  for (const auto& st : all) {
    EXPECT_TRUE(names.insert(st.name).second) << st.name;
    EXPECT_TRUE(st.kind == ":one" || st.kind == ":many" || st.kind == ":exec" || st.kind == ":execrows")
        << st.name << " " << st.kind;
    // The header stays part of the text and must be its first line, with the newline straight
    // after the kind.
    EXPECT_TRUE(st.text.starts_with("-- name: " + std::string(st.name) + " " + std::string(st.kind) + "\n")) << st.text;
    EXPECT_EQ(Sql(st.name), st.text);
    // Each text is one statement that the schema accepts.
    auto prepared = conn->get()->Prepare(st.text);
    // Must stop the test on failure, because the next check dereferences the prepared statement.
    ASSERT_TRUE(prepared) << st.name << ": " << prepared.error().Message();
    EXPECT_NE(prepared->Raw(), nullptr) << st.name;
  }
}

TEST(ParseQueryFile, SplitsAtHeadersAndDropsTheFilesPreamble) {
  auto sts = ParseQueryFile(
      "x.sql", "-- a file comment\n\n-- name: A :one\nSELECT 1;\n\n-- name: B :exec\nDELETE FROM t\nWHERE x = ?;\n");
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[0].name, "A");
  EXPECT_EQ(sts[0].kind, ":one");
  // The text ends at its semicolon: the blank line before the next header is trimmed, while line
  // breaks inside a statement stay, as B shows.
  EXPECT_EQ(sts[0].text, "-- name: A :one\nSELECT 1;");
  EXPECT_EQ(sts[1].text, "-- name: B :exec\nDELETE FROM t\nWHERE x = ?;");
}

TEST_F(LayerTest, OneWithoutRowIsTheNoRowsError) {
  auto r = R<db::SettingsQueries>().GetSetting(ctx_, "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: no rows in result set");
  EXPECT_TRUE(IsNoRows(r.error()));
  // An ":exec" update of a missing key succeeds.
  EXPECT_TRUE(W<db::ServerQueries>().UpdateAccessMode(ctx_, "read-only", "no-such-server"));
}

TEST_F(LayerTest, StatementErrorsPassUnchanged) {
  auto q = W<db::ServerQueries>();
  InsertServerParams p{.id = "a",
                       .name = "n",
                       .client = "c",
                       .config_path = "",
                       .transport = "stdio",
                       .conn_status = "unknown",
                       .route_status = "direct"};
  // The server goes in first because the tool rows refer to it by server_id.
  ASSERT_TRUE(q.InsertServer(ctx_, p));
  ASSERT_TRUE(
      q.InsertTool(ctx_, {.id = "t1", .server_id = "a", .name = "x", .classification = "read", .class_source = "h"}));
  // The id is new and only the pair (a, x) repeats, so the failure can come from no constraint but
  // the one on server_id and name.
  auto dup =
      q.InsertTool(ctx_, {.id = "t2", .server_id = "a", .name = "x", .classification = "read", .class_source = "h"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: tools.server_id, tools.name");
  EXPECT_EQ(dup.error().Kind(), base::ErrorKind::AlreadyExists);
  // The pair (nope, x) is unused, so uniqueness holds and only the missing server can fail. SQLite
  // checks this only on connections that have foreign keys switched on.
  auto fk =
      q.InsertTool(ctx_, {.id = "t3", .server_id = "nope", .name = "x", .classification = "read", .class_source = "h"});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");
}

TEST_F(LayerTest, ScanRules) {
  // NULL reads only into nullable types and bytes; a plain text refuses it with the known text.
  auto s = typed::One<std::string>(db_->Read(), ctx_, "SELECT NULL AS col");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "sql: Scan error on column index 0, name \"col\": converting NULL to string is unsupported");
  using Nullables = std::tuple<NullString, NullInt64, NullFloat64, Bytes>;
  auto nulls = typed::One<Nullables>(db_->Read(), ctx_, "SELECT NULL, NULL, NULL, NULL");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(std::get<0>(*nulls), NullString{});
  EXPECT_EQ(std::get<1>(*nulls), NullInt64{});
  EXPECT_EQ(std::get<2>(*nulls), NullFloat64{});
  // Read back as bytes, NULL looks the same as an empty blob; a caller that must tell them apart
  // needs another type.
  EXPECT_TRUE(std::get<3>(*nulls).empty());
  auto values = typed::One<Nullables>(db_->Read(), ctx_, "SELECT 'a', 7, 2.5, x'00ff'");
  ASSERT_TRUE(values);
  EXPECT_EQ(std::get<0>(*values), NullString::Of("a"));
  EXPECT_EQ(std::get<1>(*values), NullInt64::Of(7));
  EXPECT_EQ(std::get<2>(*values), NullFloat64::Of(2.5));
  // The blob's leading zero byte must survive, so its length cannot come from a string terminator.
  EXPECT_EQ(std::get<3>(*values), (Bytes{0, 255}));
  // Column count must match.
  auto cnt = typed::One<int64_t>(db_->Read(), ctx_, "SELECT 1, 2");
  ASSERT_FALSE(cnt);
  EXPECT_EQ(cnt.error().Message(), "sql: expected 2 destination arguments in Scan, not 1");
  // Every column as nullable text, however many there are.
  auto text = typed::One<TextColumns>(db_->Read(), ctx_, "SELECT 'a', NULL, 3");
  ASSERT_TRUE(text);
  // The integer 3 arrives as the text "3", and NULL stays distinct from an empty string.
  EXPECT_EQ(*text, (TextColumns{NullString::Of("a"), NullString{}, NullString::Of("3")}));
}

TEST_F(LayerTest, ColumnsInAnOrderOfTheStatementsOwn) {
  struct Pair {
    std::string first;
    int64_t second = 0;
  };
  // Returns references, so scanning writes straight into the struct. Column 0 goes to second and
  // column 1 to first, the reverse of the declaration.
  auto columns = [](Pair& p) { return std::tie(p.second, p.first); };
  auto one = typed::OneAs<Pair>(db_->Read(), ctx_, "SELECT 7, 'x'", columns);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, "x");
  EXPECT_EQ(one->second, 7);
  auto none = typed::OneAs<Pair>(db_->Read(), ctx_, "SELECT 7, 'x' WHERE 0", columns);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));
  // Row one reads as (2nd: 1, 1st: 'a'); row two has NULL for a plain string. The column's name in
  // the error is 'a', quotes included, because a UNION takes its names from the first SELECT.
  auto many = typed::ManyAs<Pair>(db_->Read(), ctx_, "SELECT 1, 'a' UNION ALL SELECT 2, NULL", columns);
  ASSERT_FALSE(many);  // the second row does not read: the whole list is abandoned
  EXPECT_EQ(many.error().Message(),
            "sql: Scan error on column index 1, name \"'a'\": converting NULL to string is unsupported");
}

TEST_F(LayerTest, ReadableRowsKeepsWhatReadsAndReportsTheRest) {
  // SQLite sorts NULL first, so the unreadable row comes before both good ones and the result
  // shows that reading goes on past it.
  auto rows = typed::ReadableRows<std::string>(db_->Read(), ctx_,
                                               "SELECT 'a' UNION ALL SELECT NULL UNION ALL SELECT 'b' ORDER BY 1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(rows->unreadable.size(), 1u);
  EXPECT_NE(rows->unreadable[0].Message().find("converting NULL to string"), std::string::npos);
  // A statement that cannot run fails the whole call; only failures of single rows are collected.
  auto bad = typed::ReadableRows<std::string>(db_->Read(), ctx_, "SELECT x FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such table: no_such_table");
}

TEST_F(LayerTest, ArgumentsBindInOrderAndTheirCountMustMatch) {
  auto r = db_->Write().ExecContext(ctx_, "INSERT INTO settings (key, value) VALUES (?, ?)", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: expected 2 arguments, got 1");
  // Empty bytes are an empty blob, not NULL; an absent optional is NULL.
  auto nulls = typed::One<std::tuple<int64_t, int64_t>>(db_->Read(), ctx_, "SELECT ? IS NULL, ? IS NULL", Bytes{},
                                                        std::optional<Bytes>());
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, std::make_tuple(int64_t{0}, int64_t{1}));
  // Numbered placeholders refer to one argument several times.
  auto joined = typed::One<std::string>(db_->Read(), ctx_, "SELECT ?1 || ?2 || ?1", "a", "b");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "aba");
}

TEST_F(LayerTest, EachRowAndMultiStatementExec) {
  // Arguments are handed out across the statements in order: CREATE takes none, then each INSERT
  // takes the next one, storing 1, 2 and 3.
  Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (?); INSERT INTO t VALUES (?); INSERT INTO t VALUES (?)", 1, 2,
       3);
  std::vector<int64_t> got;
  // The value is stored before the test, so 2 is kept although 2 < 2 is false and ends the loop.
  // Stopping early counts as success.
  auto st = typed::Each<int64_t>(db_->Read(), ctx_, "SELECT x FROM t ORDER BY x", [&](int64_t&& x) {
    got.push_back(x);
    return x < 2;  // stops after the second row
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
  auto bad = typed::Each<int64_t>(db_->Read(), ctx_, "SELECT * FROM no_such_table", [](int64_t&&) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such table: no_such_table");
  auto unreadable = typed::Each<int64_t>(db_->Read(), ctx_, "SELECT NULL", [](int64_t&&) { return true; });
  ASSERT_FALSE(unreadable);
}

TEST_F(LayerTest, NestedQueriesOnOneTransactionUseSeparateStatements) {
  auto tx = db_->Write().BeginTx(ctx_);
  ASSERT_TRUE(tx);
  // Bound to the transaction, so the inner query uses the connection the transaction already
  // holds.
  RulesetQueries q(**tx);
  // While a row of a statement is being handled, the same statement runs again on the same
  // connection.
  int n = 0;
  // If both runs shared one statement handle, the inner run would reset the outer cursor and the
  // count of outer rows would go wrong.
  auto outer = typed::Each<Ruleset>(**tx, ctx_, Sql("ListRulesets"), [&](Ruleset&&) {
    auto inner = q.ListRulesets(ctx_);
    EXPECT_TRUE(inner) << inner.error().Message();
    // A plain if, since a fatal assertion returns void and this callback must return bool.
    if (inner) {
      EXPECT_EQ(inner->size(), 2u);
    }
    ++n;
    return true;
  });
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ(n, 2);
  ASSERT_TRUE((*tx)->Commit());
}

TEST(Base64, StandardPadded) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c :
       std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(Base64Encode(c.in), c.out);
    EXPECT_EQ(Base64Decode(c.out), c.in);
  }
  // Refused in turn: characters outside the alphabet, a missing second pad, and a pad in the
  // middle.
  EXPECT_FALSE(Base64Decode("!!!"));
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z=g="));
}

}  // namespace
}  // namespace corvd::db
