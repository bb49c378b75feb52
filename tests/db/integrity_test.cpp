// Tool integrity pins: the upsert's review rules, status updates and the counts.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"

namespace corvd::db {
namespace {

// Checks how a stored tool definition moves between review states. Def builds a definition, Store
// upserts it and Row reads it back, so a test can follow one row through several stores. The
// upsert compares the new hash with the stored one and decides from the current status whether the
// old definition is kept as the previous one.
class IntegrityTest : public corvd::testing::StoreTest {
 protected:
  // The base class sets up first, since Exec works on its store. The servers are needed because a
  // pin's server_id is a foreign key.
  void SetUp() override {
    StoreTest::SetUp();
    for (std::string_view id : {"s1", "s2"})
      Exec("INSERT INTO servers (id, name, client, config_path, transport) VALUES (?, ?, 'c', '', 'stdio')", id, id);
  }
  // Description, schema and id are derived from the hash, so a test can tell which store a value
  // came from. Def("s1", "read", "h1", ...) gives the id "s1-read-h1" and the description "desc
  // h1". The arguments are moved only after those strings are built.
  static UpsertToolIntegrityParams Def(std::string server, std::string tool, std::string hash, std::string status) {
    UpsertToolIntegrityParams p;
    p.id = server + "-" + tool + "-" + hash;
    p.server_id = std::move(server);
    p.tool_name = std::move(tool);
    p.current_description = "desc " + hash;
    p.current_schema = R"({"h":")" + hash + R"("})";
    p.hash = std::move(hash);
    p.status = std::move(status);
    return p;
  }
  // ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs on.
  void Store(const UpsertToolIntegrityParams& p) {
    auto st = W<db::IntegrityQueries>().UpsertToolIntegrity(ctx_, p);
    ASSERT_TRUE(st) << st.error().Message();
  }
  ToolIntegrity Row(std::string_view server, std::string_view tool) {
    auto rows = R<db::IntegrityQueries>().ListToolIntegrityByServer(ctx_, server);
    EXPECT_TRUE(rows);
    for (auto& r : *rows)
      if (r.tool_name == tool) return r;
    // ASSERT macros can't be used in a function that returns a value, so a missing tool records a
    // failure and yields an empty row.
    ADD_FAILURE() << "no row for " << tool;
    return {};
  }
};

TEST_F(IntegrityTest, ReviewStateChangesAcrossDefinitions) {
  // Each case stores the first definition with a status, then the listed hashes in turn.
  struct Case {
    std::string name;
    std::string firstStatus;
    std::vector<std::string> laterHashes;
    std::string wantStatus;
    NullString wantPrevHash;
  };
  // Only a reviewed definition, approved or rejected, is saved as the previous one. With two new
  // hashes, h2 turns the row to "changed" and saves h1; at h3 the row is already "changed", so h1
  // stays and the unreviewed h2 is lost. A row that starts as pending or changed has nothing
  // reviewed to save.
  const Case cases[] = {
      {"approved, same hash", "approved", {"h1"}, "approved", NullString()},
      {"approved, new hash", "approved", {"h2"}, "changed", NullString::Of("h1")},
      {"approved, two new hashes", "approved", {"h2", "h3"}, "changed", NullString::Of("h1")},
      {"rejected, new hash", "rejected", {"h2"}, "changed", NullString::Of("h1")},
      {"pending, new hash", "pending", {"h2"}, "pending", NullString()},
      {"changed, new hash", "changed", {"h2"}, "changed", NullString()},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string tool = "tool" + std::to_string(n++);
    auto first = Def("s1", tool, "h1", c.firstStatus);
    // Set for each starting status, even pending, and absent from the later stores, to show that
    // an upsert leaves it alone.
    first.approved_at = NullString::Of("2025-01-01T00:00:00Z");
    Store(first);
    Exec("UPDATE tool_integrity SET updated_at = '2000-01-01T00:00:00Z' WHERE tool_name = ?", tool);
    // The later stores ask for "approved", yet no row gains that status by it: for an existing
    // tool the passed status is ignored.
    for (const auto& h : c.laterHashes) Store(Def("s1", tool, h, "approved"));

    ToolIntegrity r = Row("s1", tool);
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    EXPECT_EQ(r.prev_hash, c.wantPrevHash) << c.name;
    // Hash, description and schema are saved together or not at all, so the expected hash decides
    // all three.
    EXPECT_EQ(r.prev_description, c.wantPrevHash.Valid ? NullString::Of("desc h1") : NullString()) << c.name;
    EXPECT_EQ(r.prev_schema, c.wantPrevHash.Valid ? NullString::Of(R"({"h":"h1"})") : NullString()) << c.name;
    // The current definition and updated_at follow every store; id and approved_at stay.
    EXPECT_EQ(r.hash, c.laterHashes.back()) << c.name;
    EXPECT_EQ(r.current_description, "desc " + c.laterHashes.back()) << c.name;
    EXPECT_NE(r.updated_at, "2000-01-01T00:00:00Z") << c.name;
    EXPECT_EQ(r.updated_at.size(), 20u) << c.name;
    // The later stores carry ids of their own, such as "s1-tool1-h2", which must not replace the
    // first.
    EXPECT_EQ(r.id, first.id) << c.name;
    EXPECT_EQ(r.approved_at, NullString::Of("2025-01-01T00:00:00Z")) << c.name;
  }
}

TEST_F(IntegrityTest, ApprovalKeepsThePreviousDefinitionAndUpdatedAt) {
  Store(Def("s1", "read", "h1", "approved"));
  Store(Def("s1", "read", "h2", "approved"));
  Exec("UPDATE tool_integrity SET updated_at = '2000-01-01T00:00:00Z'");
  // At this point the row is "changed" with h1 as its previous definition. Approving sets just the
  // status and approved_at; updated_at dates the definition, not the review.
  ASSERT_TRUE(W<db::IntegrityQueries>().UpdateToolIntegrityStatus(
      ctx_, "approved", NullString::Of("2025-06-01T10:00:00Z"), "s1", "read"));
  ToolIntegrity r = Row("s1", "read");
  EXPECT_EQ(r.status, "approved");
  EXPECT_EQ(r.approved_at, NullString::Of("2025-06-01T10:00:00Z"));
  EXPECT_EQ(r.prev_hash, NullString::Of("h1"));
  EXPECT_EQ(r.updated_at, "2000-01-01T00:00:00Z");
  // The next change now keeps h2 as the reviewed definition.
  Store(Def("s1", "read", "h3", "pending"));
  r = Row("s1", "read");
  EXPECT_EQ(r.status, "changed");
  // Approval made h2 the reviewed definition, so it now takes the place of h1.
  EXPECT_EQ(r.prev_hash, NullString::Of("h2"));

  // A status outside the four words fails; a tool without a row is no error.
  auto bad = W<db::IntegrityQueries>().UpdateToolIntegrityStatus(ctx_, "maybe", NullString(), "s1", "read");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("CHECK constraint failed"), std::string::npos);
  EXPECT_TRUE(W<db::IntegrityQueries>().UpdateToolIntegrityStatus(ctx_, "approved", NullString(), "s1", "missing"));
  // A row for a server that does not exist fails on the foreign key.
  auto orphan = W<db::IntegrityQueries>().UpsertToolIntegrity(ctx_, Def("nope", "x", "h", "pending"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "FOREIGN KEY constraint failed");
}

TEST_F(IntegrityTest, CountsListsAndCascade) {
  auto empty = R<db::IntegrityQueries>().LoadAllIntegrityStatuses(ctx_);
  ASSERT_TRUE(empty);
  // An empty table gives an empty list, not null.
  EXPECT_EQ(base::json::MarshalValue(*empty), "[]");

  Store(Def("s1", "b", "h", "pending"));
  Store(Def("s1", "a", "h", "changed"));
  Store(Def("s1", "c", "h", "rejected"));
  Store(Def("s1", "d", "h", "approved"));
  Store(Def("s2", "a", "h", "approved"));
  Store(Def("s2", "b", "h", "pending"));

  // The call takes a server but no status. s1 has one row in each of the four statuses, and two of
  // them count here.
  EXPECT_EQ(R<db::IntegrityQueries>().GetToolIntegrityCountByStatus(ctx_, "s1").value(), 2);
  EXPECT_EQ(R<db::IntegrityQueries>().CountToolIntegrityRows(ctx_, "s1").value(), 4);
  // This count spans servers: d of s1 and a of s2.
  EXPECT_EQ(R<db::IntegrityQueries>().CountToolIntegrityByStatus(ctx_, "approved").value(), 2);
  EXPECT_EQ(R<db::IntegrityQueries>().CountToolIntegrityByStatus(ctx_, "rejected").value(), 1);

  auto rows = R<db::IntegrityQueries>().ListToolIntegrityByServer(ctx_, "s1");
  ASSERT_TRUE(rows);
  std::string order;
  for (const auto& r : *rows) order += r.tool_name;
  // The rows went in as b, a, c, d, so the order comes from the query, not from insertion.
  EXPECT_EQ(order, "abcd");
  auto json = base::json::MarshalValue(rows->front());
  // Only the start is compared, because updated_at varies from run to run.
  EXPECT_TRUE(json.starts_with(
      R"({"id":"s1-a-h","server_id":"s1","tool_name":"a","hash":"h","prev_hash":{"String":"","Valid":false},)"))
      << json;

  auto all = R<db::IntegrityQueries>().LoadAllIntegrityStatuses(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);

  // Deleting a server deletes its pins.
  ASSERT_TRUE(W<db::ServerQueries>().DeleteServer(ctx_, "s1"));
  EXPECT_EQ(R<db::IntegrityQueries>().CountToolIntegrityRows(ctx_, "s1").value(), 0);
  // The two pins of s2 must survive the cascade.
  EXPECT_EQ(R<db::IntegrityQueries>().CountToolIntegrityRows(ctx_, "s2").value(), 2);
}

}  // namespace
}  // namespace corvd::db
