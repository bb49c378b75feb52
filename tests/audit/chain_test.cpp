/*
 * Pins the hash chain that links audit rows. The first test fixes the exact JSON text of a row and
 * its SHA-256, byte for byte. The store tests then insert rows through InsertChained, which gives
 * each new row the hash of the one before it, and recompute those hashes from the stored columns.
 * VerifyChain is run over an intact chain and over one with a wrong link.
 */
#include "audit/chain.hpp"

#include <gtest/gtest.h>

#include "db/test_store.hpp"

using namespace corvd;

namespace {

// One sample of each escaping case: controls with short escapes, controls without one, a byte that
// is invalid UTF-8, a plain two-byte character, and the separators U+2028 and U+2029.
const std::string kArgs = std::string("\b\f\n\r\t\x01\x1f\xff") + "\xc3\xa9" + "\xe2\x80\xa8" + "\xe2\x80\xa9";

TEST(Chain, CanonicalFormAndGoldenHash) {
  auto text =
      audit::CanonicalChainJSON("id-1", "srv \"q\" \\ back", "t<x>&y", kArgs, "DENY", "2024-05-01T10:20:30.123Z");
  EXPECT_EQ(text,
            "{\"id\":\"id-1\",\"server_id\":\"srv \\\"q\\\" \\\\ back\",\"tool_name\":\"t\\u003cx\\u003e\\u0026y\","
            "\"arguments\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\\ufffd\xc3\xa9\\u2028\\u2029\",\"decision\":\"DENY\","
            "\"created_at\":\"2024-05-01T10:20:30.123Z\"}");
  // Stored rows hold hashes of this form, so a change to member order, escaping or prefix would
  // make existing chains fail to verify.
  EXPECT_EQ(
      audit::HashAuditEntryFields("id-1", "srv \"q\" \\ back", "t<x>&y", kArgs, "DENY", "2024-05-01T10:20:30.123Z"),
      "sha256:a655e22181bab8100e4a5bd35e86bd68ec2990c970a2c60eed569d2e2e010803");
  // A valid U+FFFD is kept as it is; only invalid bytes are replaced by its escape.
  EXPECT_EQ(audit::CanonicalChainJSON("\xef\xbf\xbd", "", "", "", "", ""),
            "{\"id\":\"\xef\xbf\xbd\",\"server_id\":\"\",\"tool_name\":\"\",\"arguments\":\"\",\"decision\":\"\","
            "\"created_at\":\"\"}");
}

class ChainStoreTest : public corvd::testing::StoreTest {
 protected:
  // Leaves prev_hash and created_at unset; InsertChained supplies the link.
  db::InsertAuditEntryParams Row(std::string id, db::NullString args) {
    db::InsertAuditEntryParams p;
    p.id = std::move(id);
    p.server_id = "s";
    p.tool_name = "t";
    p.arguments = std::move(args);
    p.decision = "ALLOW";
    p.access_mode = "full-access";
    return p;
  }
};

TEST_F(ChainStoreTest, FirstRowIsGenesisAndEachLinksToTheLast) {
  EXPECT_EQ(audit::ComputeAuditPrevHash(ctx_, db_->Write()), "sha256:GENESIS");
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), Row("a", db::NullString::Null())));
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), Row("b", db::NullString::Of(""))));
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), Row("c", db::NullString::Of("{\"x\":1}"))));
  EXPECT_EQ(Text("SELECT prev_hash FROM audit_log WHERE id = 'a'"), "sha256:GENESIS");
  // The timestamp is part of the hash, so it is read back from the row instead of being assumed.
  std::string createdA = Text("SELECT created_at FROM audit_log WHERE id = 'a'");
  EXPECT_EQ(Text("SELECT prev_hash FROM audit_log WHERE id = 'b'"),
            audit::HashAuditEntryFields("a", "s", "t", "", "ALLOW", createdA));
  // A NULL arguments and an empty one hash alike.
  std::string createdB = Text("SELECT created_at FROM audit_log WHERE id = 'b'");
  EXPECT_EQ(Text("SELECT prev_hash FROM audit_log WHERE id = 'c'"),
            audit::HashAuditEntryFields("b", "s", "t", "", "ALLOW", createdB));
  auto report = audit::VerifyChain(ctx_, db_->Read());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok()) << report->detail;
  EXPECT_EQ(report->rows, 3);
}

TEST_F(ChainStoreTest, VerifyFindsABrokenLink) {
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), Row("a", {})));
  auto bad = Row("b", {});
  bad.prev_hash = "sha256:forged";
  // Inserting directly, without InsertChained, keeps the forged prev_hash as given.
  ASSERT_TRUE(W<db::AuditQueries>().InsertAuditEntry(ctx_, bad));
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), Row("c", {})));
  auto report = audit::VerifyChain(ctx_, db_->Read());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok());
  // Row c was chained to b as stored, so its own link holds. The break is reported at b, the
  // second row inserted, hence rowid 2.
  EXPECT_EQ(report->firstBrokenRowid, 2);
}

}  // namespace
