/*
 * Checks how a tool definition is fingerprinted and how the outcome of its review is remembered. A
 * tool's input schema is first brought to one fixed JSON form, and a hash over name, description
 * and schema then identifies the definition. The store maps a server and tool name to a status,
 * and that status decides whether the tool is blocked. The tests need no database or gateway, as
 * the hash functions and the store work in memory.
 */
#include "gateway/integrity.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json.hpp"

using namespace corvd;
using gateway::IntegrityStore;

namespace {

mcp::Tool ToolFrom(std::string_view json) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v) << json;
  auto t = mcp::Tool::FromJson(*v);
  EXPECT_TRUE(t);
  return *t;
}

TEST(ToolHash, IsSha256OfNameDescriptionAndSchemaBackToBack) {
  EXPECT_EQ(gateway::computeToolHash("echo", "Echoes", R"({"type":"object"})"),
            base::Sha256Hex(R"(echoEchoes{"type":"object"})"));
  // Known answer: SHA-256 of "abc".
  EXPECT_EQ(gateway::computeToolHash("a", "b", "c"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Joined, the inputs are "abc" and "abcx", so the digests differ.
  EXPECT_NE(gateway::computeToolHash("ab", "", "c"), gateway::computeToolHash("a", "bc", "x"));
}

TEST(InputSchemaJSON, BuildsTheStoredForm) {
  struct Case {
    const char* tool;
    const char* want;
  } cases[] = {
      // No schema: the empty defaults.
      {R"({"name":"t"})", R"({"properties":{},"required":[],"type":""})"},
      // Members sorted at every level; unknown top-level members left out.
      {R"({"name":"t","inputSchema":{"type":"object","title":"x","required":["b","a"],
          "properties":{"b":{"type":"string","description":"<b> & more"},"a":{"type":"number","minimum":1.0}}}})",
       R"({"properties":{"a":{"minimum":1,"type":"number"},"b":{"description":"\u003cb\u003e \u0026 more","type":"string"}},"required":["b","a"],"type":"object"})"},
      // $defs and additionalProperties only when present.
      {R"({"name":"t","inputSchema":{"type":"object","additionalProperties":false,"$defs":{"z":{"type":"string"}}}})",
       R"({"$defs":{"z":{"type":"string"}},"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
      {R"({"name":"t","inputSchema":{"type":"object","additionalProperties":null,"$defs":{}}})",
       R"({"properties":{},"required":[],"type":"object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::InputSchemaJSON(ToolFrom(c.tool)), c.want) << c.tool;
}

TEST(IntegrityStore, StatusesAndBlocking) {
  IntegrityStore s;
  // A tool without an entry has an empty status and is not blocked, so blocking depends on a
  // status having been set.
  EXPECT_EQ(s.GetStatus("srv", "t"), "");
  EXPECT_FALSE(s.IsBlocked("srv", "t"));
  struct Case {
    const char* status;
    bool blocked;
  } cases[] = {{"approved", false}, {"pending", true}, {"changed", true}, {"rejected", true}};
  for (const auto& c : cases) {
    // Each pass overwrites the status of the same tool, so the rows also show that blocking
    // follows the latest one.
    s.SetStatus("srv", "t", c.status);
    EXPECT_EQ(s.GetStatus("srv", "t"), c.status);
    EXPECT_EQ(s.IsBlocked("srv", "t"), c.blocked) << c.status;
  }
  // The last row left srv/t rejected; the same tool name under another server is unaffected.
  EXPECT_FALSE(s.IsBlocked("other", "t"));
}

TEST(IntegrityStore, LoadAllReplacesTheWholeMap) {
  IntegrityStore s;
  s.SetStatus("old", "t", "pending");
  // Entries are server, tool and status. The earlier "old" entry must vanish, since loading does
  // not merge.
  s.LoadAll({{"a", "x", "approved"}, {"a", "y", "changed"}, {"b", "x", "rejected"}});
  EXPECT_EQ(s.GetStatus("old", "t"), "");
  EXPECT_EQ(s.GetStatus("a", "x"), "approved");
  EXPECT_TRUE(s.IsBlocked("a", "y"));
  EXPECT_TRUE(s.IsBlocked("b", "x"));
}

}  // namespace
