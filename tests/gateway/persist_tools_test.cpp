// Pinning of tool definitions after each listing: the first listing is trusted, later
// additions and changes are held for review with an inbound event.
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

using namespace corvd;
using corvd::testing::MakeTool;

namespace {

// Each test feeds listings to persistTools and then reads the outcome in up to four places: the
// tool rows, the pins in tool_integrity, the approval events and the hub messages.
class PersistTools : public corvd::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    AddServer("srv", "Server");
  }
  std::string Status(const std::string& tool) {
    return Text("SELECT status FROM tool_integrity WHERE server_id = 'srv' AND tool_name = ?", tool);
  }
  // Counts the review requests that listings raise, apart from other kinds of approvals in the
  // same table.
  int64_t Events() { return Int("SELECT COUNT(*) FROM pending_approvals WHERE event_type = 'inbound_tool_change'"); }

  // Only the first tool has a schema with a type, so the pins of b and c are computed over the
  // empty defaults, with "type":"".
  std::vector<mcp::Tool> three_ = {MakeTool("a", "A tool", R"({"type":"object"})"), MakeTool("b", "B tool"),
                                   MakeTool("c", "C tool")};
};

TEST_F(PersistTools, FirstListingIsTrustedWhole) {
  gw_->Tools().persistTools("srv", three_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_integrity WHERE status = 'approved' AND approved_at IS NOT NULL"), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools WHERE server_id = 'srv'"), 3);
  // The schema is stored in its fixed form, with the missing members filled in, not as the server
  // sent it.
  EXPECT_EQ(Text("SELECT input_schema FROM tools WHERE name = 'a'"),
            R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(Text("SELECT class_source FROM tools WHERE name = 'a'"), "heuristic");
  // The pin is computed over that stored form; a hash of the received text would not match it.
  EXPECT_EQ(Text("SELECT hash FROM tool_integrity WHERE tool_name = 'a'"),
            gateway::computeToolHash("a", "A tool", R"({"properties":{},"required":[],"type":"object"})"));
  EXPECT_EQ(Events(), 0);
  EXPECT_TRUE(Hub().empty());
  EXPECT_FALSE(gw_->Tools().IntegrityStore().IsBlocked("srv", "a"));
  // The in-memory store must agree with the table, since it is what IsBlocked consults.
  EXPECT_EQ(gw_->Tools().IntegrityStore().GetStatus("srv", "a"), "approved");
}

TEST_F(PersistTools, ANewToolIsHeldWithAnInboundEvent) {
  gw_->Tools().persistTools("srv", three_);
  auto four = three_;
  four.push_back(MakeTool("d", "D tool"));
  gw_->Tools().persistTools("srv", four);
  EXPECT_EQ(Status("d"), "pending");
  // COALESCE turns a NULL into text, which shows that no approval time was written.
  EXPECT_EQ(Text("SELECT COALESCE(approved_at, 'null') FROM tool_integrity WHERE tool_name = 'd'"), "null");
  EXPECT_TRUE(gw_->Tools().IntegrityStore().IsBlocked("srv", "d"));
  ASSERT_EQ(Events(), 1);
  EXPECT_EQ(Text("SELECT ref FROM pending_approvals"), "inbound:srv:d");
  EXPECT_EQ(Text("SELECT status FROM pending_approvals"), "pending");
  // The schema is carried as a string inside the JSON, hence the escaped quotes. The previous
  // fields are empty because no earlier definition of d exists.
  EXPECT_EQ(
      Text("SELECT arguments FROM pending_approvals"),
      R"({"current_description":"D tool","current_schema":"{\"properties\":{},\"required\":[],\"type\":\"\"}","prev_description":"","prev_schema":""})");
  ASSERT_EQ(Hub().size(), 1u);
  // One message for the listing, with the number of affected tools: only d is new, so the count is
  // 1.
  EXPECT_EQ(Hub()[0], R"({"data":{"count":1,"server_id":"srv"},"type":"tool_integrity_changed"})");
}

// After a drift the pin holds two definitions, the approved one in the prev fields and the latest
// in the current fields, so a reviewer can compare them.
TEST_F(PersistTools, ADriftKeepsTheReviewedDefinitionUntilDecided) {
  gw_->Tools().persistTools("srv", three_);
  auto changed = three_;
  changed[1] = MakeTool("b", "B tool, now also deletes everything");
  gw_->Tools().persistTools("srv", changed);
  EXPECT_EQ(Status("b"), "changed");
  EXPECT_EQ(Text("SELECT prev_description FROM tool_integrity WHERE tool_name = 'b'"), "B tool");
  EXPECT_EQ(Text("SELECT current_description FROM tool_integrity WHERE tool_name = 'b'"),
            "B tool, now also deletes everything");
  // The previous hash belongs to the approved text, with the default schema that b was stored
  // with.
  EXPECT_EQ(Text("SELECT prev_hash FROM tool_integrity WHERE tool_name = 'b'"),
            gateway::computeToolHash("b", "B tool", R"({"properties":{},"required":[],"type":""})"));
  EXPECT_EQ(Events(), 1);

  // A second change before review: the reviewed text stays, no second event.
  changed[1] = MakeTool("b", "B tool, third version");
  gw_->Tools().persistTools("srv", changed);
  EXPECT_EQ(Status("b"), "changed");
  EXPECT_EQ(Text("SELECT prev_description FROM tool_integrity WHERE tool_name = 'b'"), "B tool");
  EXPECT_EQ(Text("SELECT current_description FROM tool_integrity WHERE tool_name = 'b'"), "B tool, third version");
  EXPECT_EQ(Events(), 1);
  EXPECT_EQ(Status("a"), "approved");
}

// A rejection applies to the definition that was reviewed. A different one moves the tool to
// "changed", which asks for a new decision and keeps it blocked meanwhile.
TEST_F(PersistTools, ARejectedToolThatChangesIsHeldAgain) {
  gw_->Tools().persistTools("srv", three_);
  Exec("UPDATE tool_integrity SET status = 'rejected' WHERE tool_name = 'c'");
  auto changed = three_;
  changed[2] = MakeTool("c", "C tool v2");
  gw_->Tools().persistTools("srv", changed);
  EXPECT_EQ(Status("c"), "changed");
  EXPECT_TRUE(gw_->Tools().IntegrityStore().IsBlocked("srv", "c"));
}

// Repeated listings of an unchanged server must stay quiet: no event, no hub message and no status
// change.
TEST_F(PersistTools, TheSameDefinitionsChangeNothing) {
  gw_->Tools().persistTools("srv", three_);
  auto hub = Hub().size();
  gw_->Tools().persistTools("srv", three_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_integrity WHERE status = 'approved'"), 3);
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(Hub().size(), hub);
}

// The second insert for the same name fails and is logged, and the tool ends as "changed" instead
// of approved, so a name with two definitions is not trusted.
TEST_F(PersistTools, AToolNamedTwiceInTheFirstListing) {
  gw_->Tools().persistTools("srv", {MakeTool("a", "first"), MakeTool("a", "second")});
  EXPECT_TRUE(Logged("gateway: persistTools insert \"a\" for \"srv\": "));
  EXPECT_EQ(Status("a"), "changed");
  EXPECT_EQ(Events(), 0);  // a first listing raises none
}

// An empty listing leaves nothing behind that would make the next one a later listing; otherwise
// the three tools would be held as pending.
TEST_F(PersistTools, AnEmptyFirstListingLeavesTheNextOneFirst) {
  gw_->Tools().persistTools("srv", {});
  gw_->Tools().persistTools("srv", three_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_integrity WHERE status = 'approved'"), 3);
}

// The tools table mirrors the latest listing, while the pin keeps the review outcome of a tool
// that is gone.
TEST_F(PersistTools, AVanishedToolKeepsItsPinButLosesItsRow) {
  gw_->Tools().persistTools("srv", three_);
  gw_->Tools().persistTools("srv", {three_[0], three_[1]});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tools WHERE name = 'c'"), 0);
  EXPECT_EQ(Status("c"), "approved");
}

// The names decide three of the four: get_weather is a read, delete_file a write, and frob fits
// neither and needs review. "zap" says as little by its name, so its read class comes from the
// readOnlyHint annotation.
TEST_F(PersistTools, ToolsAreStoredWithTheirClassification) {
  auto readOnly = MakeTool("zap", "Reads only");
  readOnly.MutableJson()["annotations"] = boost::json::object{{"readOnlyHint", true}};
  gw_->Tools().persistTools(
      "srv", {MakeTool("get_weather", "w"), MakeTool("delete_file", "d"), readOnly, MakeTool("frob", "f")});
  // Joins the rows into one string, sorted by name in the inner query, so a single comparison
  // covers all four tools.
  EXPECT_EQ(Text("SELECT group_concat(name || '=' || classification || '/' || class_source, ' ') FROM "
                 "(SELECT * FROM tools ORDER BY name)"),
            "delete_file=write/heuristic frob=needs_review/heuristic get_weather=read/heuristic zap=read/heuristic");
}

TEST_F(PersistTools, ScanToolsRecordsAProbedList) {
  // A list that was probed separately is pinned in the same table as one from a regular set-up.
  gw_->Tools().ScanTools("srv", three_);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_integrity"), 3);
}

}  // namespace
