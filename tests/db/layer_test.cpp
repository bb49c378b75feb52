// The typed binding layer and the statement registry.
#include <gtest/gtest.h>

#include <set>

#include "db/statements.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

class LayerTest : public corvd::testing::StoreTest {};

TEST_F(LayerTest, EveryStatementCarriesItsHeaderAndPrepares) {
  const auto& all = AllStatements();
  ASSERT_FALSE(all.empty());
  std::set<std::string_view> names;
  auto conn = db_->Write().Lease(ctx_);
  ASSERT_TRUE(conn);
  for (const auto& st : all) {
    EXPECT_TRUE(names.insert(st.name).second) << st.name;
    EXPECT_TRUE(st.kind == ":one" || st.kind == ":many" || st.kind == ":exec") << st.name << " " << st.kind;
    EXPECT_TRUE(st.text.starts_with("-- name: " + std::string(st.name) + " " + std::string(st.kind) + "\n")) << st.text;
    EXPECT_EQ(Sql(st.name), st.text);
    // Each text is one statement that the schema accepts.
    auto prepared = conn->get()->Prepare(st.text);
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
  EXPECT_EQ(sts[0].text, "-- name: A :one\nSELECT 1;");
  EXPECT_EQ(sts[1].text, "-- name: B :exec\nDELETE FROM t\nWHERE x = ?;");
}

TEST_F(LayerTest, OneWithoutRowIsTheNoRowsError) {
  auto r = R().GetSetting(ctx_, "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: no rows in result set");
  EXPECT_TRUE(IsNoRows(r.error()));
  // An ":exec" update of a missing key succeeds.
  EXPECT_TRUE(W().UpdateAccessMode(ctx_, "read-only", "no-such-server"));
}

TEST_F(LayerTest, StatementErrorsPassUnchanged) {
  auto q = W();
  InsertServerParams p{.id = "a",
                       .name = "n",
                       .client = "c",
                       .config_path = "",
                       .transport = "stdio",
                       .conn_status = "unknown",
                       .route_status = "direct"};
  ASSERT_TRUE(q.InsertServer(ctx_, p));
  ASSERT_TRUE(
      q.InsertTool(ctx_, {.id = "t1", .server_id = "a", .name = "x", .classification = "read", .class_source = "h"}));
  auto dup =
      q.InsertTool(ctx_, {.id = "t2", .server_id = "a", .name = "x", .classification = "read", .class_source = "h"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: tools.server_id, tools.name");
  EXPECT_EQ(dup.error().Kind(), base::ErrorKind::AlreadyExists);
  auto fk =
      q.InsertTool(ctx_, {.id = "t3", .server_id = "nope", .name = "x", .classification = "read", .class_source = "h"});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().Message(), "FOREIGN KEY constraint failed");
}

TEST_F(LayerTest, ScanRules) {
  // NULL reads only into nullable types and bytes; a plain text refuses it with the known text.
  std::string s;
  auto st = db_->Read().QueryRowContext(ctx_, "SELECT NULL AS col").Scan(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "sql: Scan error on column index 0, name \"col\": converting NULL to string is unsupported");
  NullString ns = NullString::Of("x");
  NullInt64 ni = NullInt64::Of(3);
  NullFloat64 nf = NullFloat64::Of(1.5);
  Bytes b{1, 2};
  ASSERT_TRUE(db_->Read().QueryRowContext(ctx_, "SELECT NULL, NULL, NULL, NULL").Scan(ns, ni, nf, b));
  EXPECT_EQ(ns, NullString{});
  EXPECT_EQ(ni, NullInt64{});
  EXPECT_EQ(nf, NullFloat64{});
  EXPECT_TRUE(b.empty());
  ASSERT_TRUE(db_->Read().QueryRowContext(ctx_, "SELECT 'a', 7, 2.5, x'00ff'").Scan(ns, ni, nf, b));
  EXPECT_EQ(ns, NullString::Of("a"));
  EXPECT_EQ(ni, NullInt64::Of(7));
  EXPECT_EQ(nf, NullFloat64::Of(2.5));
  EXPECT_EQ(b, (Bytes{0, 255}));
  // Column count must match.
  int64_t one = 0;
  auto cnt = db_->Read().QueryRowContext(ctx_, "SELECT 1, 2").Scan(one);
  ASSERT_FALSE(cnt);
  EXPECT_EQ(cnt.error().Message(), "sql: expected 2 destination arguments in Scan, not 1");
}

TEST_F(LayerTest, ArgumentsBindInOrderAndTheirCountMustMatch) {
  auto r = db_->Write().ExecContext(ctx_, "INSERT INTO settings (key, value) VALUES (?, ?)", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: expected 2 arguments, got 1");
  // Empty bytes are an empty blob, not NULL; an absent optional is NULL.
  int64_t blobNull = -1, optNull = -1;
  ASSERT_TRUE(db_->Read()
                  .QueryRowContext(ctx_, "SELECT ? IS NULL, ? IS NULL", Bytes{}, std::optional<Bytes>())
                  .Scan(blobNull, optNull));
  EXPECT_EQ(blobNull, 0);
  EXPECT_EQ(optNull, 1);
  // Numbered placeholders refer to one argument several times.
  std::string joined;
  ASSERT_TRUE(db_->Read().QueryRowContext(ctx_, "SELECT ?1 || ?2 || ?1", "a", "b").Scan(joined));
  EXPECT_EQ(joined, "aba");
}

TEST_F(LayerTest, RowsCursorAndMultiStatementExec) {
  Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (?); INSERT INTO t VALUES (?)", 1, 2);
  auto rows = db_->Read().QueryContext(ctx_, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  std::vector<int64_t> got;
  while (rows->Next()) {
    int64_t x = 0;
    ASSERT_TRUE(rows->Scan(x));
    got.push_back(x);
  }
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
  auto bad = db_->Read().QueryContext(ctx_, "SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such table: no_such_table");
}

TEST_F(LayerTest, NestedQueriesOnOneTransactionUseSeparateStatements) {
  auto tx = db_->Write().BeginTx(ctx_);
  ASSERT_TRUE(tx);
  auto q = Queries(**tx);
  // While a cursor of a statement is open, the same statement runs again on the same connection.
  auto outer = (*tx)->QueryContext(ctx_, Sql("ListRulesets"));
  ASSERT_TRUE(outer);
  int n = 0;
  while (outer->Next()) {
    auto inner = q.ListRulesets(ctx_);
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_EQ(inner->size(), 2u);
    ++n;
  }
  EXPECT_EQ(n, 2);
  outer->Close();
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
  EXPECT_FALSE(Base64Decode("!!!"));
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z=g="));
}

}  // namespace
}  // namespace corvd::db
