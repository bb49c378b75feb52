// The integrity review over a real store without a gateway: the mode an approval writes into
// the default ruleset, the rows it changes, and the answers without a row or a store.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/test_store.hpp"
#include "http/response_writer.hpp"
#include "server/server.hpp"

using namespace corvd;

namespace {

// Reviews of changed tools are sent as HTTP requests through the whole server, and their effect is
// read back from the database. The fixture registers one server, "fx", and its helpers insert pins
// and modes directly, so a test sets the state before a request and checks the rows after it.
// Modes are written and read under this one ruleset id, the one approvals write to. The last test
// builds the server with no database and checks the answers it falls back on.
constexpr const char* kDefault = "00000000-0000-0000-0000-000000000000";

class IntegrityReview : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class has to run first: AddServer and deps.database below both use the store it
    // opens.
    StoreTest::SetUp();
    AddServer("fx", "fx");
    server::Deps deps;
    // Only a raw pointer is handed over; the fixture keeps the store and must outlive the server
    // with it.
    deps.database = db_.get();
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  void TearDown() override {
    // Router and server go before the base teardown, since the server still points at the store.
    router_.reset();
    srv_.reset();
    StoreTest::TearDown();
  }
  std::pair<int, std::string> Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    // A status of 0 means the handler never set one, which HTTP treats as 200.
    return {rec.status == 0 ? 200 : rec.status, rec.body};
  }
  // Puts a tool under review without a gateway; the row id comes from the tool name, so different
  // tools don't collide.
  void Pin(const std::string& tool, const std::string& status) {
    Exec("INSERT INTO tool_integrity (id, server_id, tool_name, hash, status) VALUES (?, 'fx', ?, 'h', ?)", "i-" + tool,
         tool, status);
  }
  void Mode(const std::string& tool, const std::string& mode) {
    Exec("INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES (?, ?, 'fx', ?, ?)",
         "m-" + tool, kDefault, tool, mode);
  }
  // Gives "none" when the tool has no row of its own. The name has to match exactly, so a
  // whole-server row, stored under the empty name, does not show up here.
  std::string ModeOf(const std::string& tool) {
    return Text(
        "SELECT coalesce((SELECT mode FROM ruleset_tool_overrides WHERE ruleset_id = ? AND server_id = 'fx' "
        "AND tool_name = ?), 'none')",
        kDefault, tool);
  }

  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(IntegrityReview, ApprovalEnablesOnlyToolsTheDefaultRulesetHoldsNoModeFor) {
  // Despite its name "unpinned" gets a pin as well; it is left out of the single approvals below
  // and waits for approve-all.
  for (const char* t : {"free", "asked", "off", "unpinned"}) Pin(t, "changed");
  Mode("asked", "approval");
  Mode("off", "disabled");
  for (const char* t : {"free", "asked", "off"})
    EXPECT_EQ(Do("POST", std::string("/api/servers/fx/tool-integrity/") + t + "/approve").first, 204) << t;
  // A tool without a pin still answers 204 and is enabled.
  EXPECT_EQ(Do("POST", "/api/servers/fx/tool-integrity/never-seen/approve").first, 204);
  // Only the tools without a mode were enabled; "approval" and "disabled" outlast the review, so
  // approving a definition never loosens a rule already set.
  EXPECT_EQ(ModeOf("free"), "enabled");
  EXPECT_EQ(ModeOf("asked"), "approval");
  EXPECT_EQ(ModeOf("off"), "disabled");
  EXPECT_EQ(ModeOf("never-seen"), "enabled");
  // The pin is approved even where the mode was left alone: the two are separate results of one
  // request.
  EXPECT_EQ(Text("SELECT status FROM tool_integrity WHERE tool_name = 'asked'"), "approved");

  // A whole-server mode counts as the tool's mode too.
  Exec(
      "INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES ('bulk', ?, 'fx', '', "
      "'approval')",
      kDefault);
  EXPECT_EQ(Do("POST", "/api/servers/fx/tool-integrity/approve-all").first, 204);
  // The whole-server row already covers this tool, so approve-all writes no row for it, yet its
  // pin below turns to approved.
  EXPECT_EQ(ModeOf("unpinned"), "none");
  EXPECT_EQ(Text("SELECT status FROM tool_integrity WHERE tool_name = 'unpinned'"), "approved");

  // The same rule for an approved inbound event.
  Pin("inbound", "changed");
  // Without this the whole-server row would still count, and the tool's own mode would not be what
  // is tested.
  Exec("DELETE FROM ruleset_tool_overrides WHERE id = 'bulk'");
  Mode("inbound", "approval");
  // The approval id carries the server and the tool after its prefix, and this route answers 200
  // with a body where the review routes answer 204.
  EXPECT_EQ(Do("POST", "/api/approvals/inbound:fx:inbound/decision", R"({"kind":"approve"})").first, 200);
  EXPECT_EQ(ModeOf("inbound"), "approval");
}

// The row for b-tool is inserted first and has the lower id, yet a-tool is listed first, so the
// order follows the tool name.
TEST_F(IntegrityReview, ListShowsPreviousDefinitionsAsNullOrText) {
  Exec(
      "INSERT INTO tool_integrity (id, server_id, tool_name, hash, prev_hash, prev_description, prev_schema, "
      "current_description, current_schema, status, updated_at) VALUES ('a', 'fx', 'b-tool', 'h2', 'h1', 'old', '{}', "
      "'new <d>', '{\"type\":\"object\"}', 'changed', '2026-01-02T03:04:05Z'), ('b', 'fx', 'a-tool', 'h', NULL, NULL, "
      "NULL, 'd', '{}', 'approved', '2026-01-02T03:04:05Z')");
  auto [status, body] = Do("GET", "/api/servers/fx/tool-integrity");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body,
            R"([{"id":"b","server_id":"fx","tool_name":"a-tool","hash":"h","prev_hash":null,"prev_description":null,)"
            R"("prev_schema":null,"current_description":"d","current_schema":"{}","status":"approved",)"
            R"("approved_at":null,"updated_at":"2026-01-02T03:04:05Z"},)"
            R"({"id":"a","server_id":"fx","tool_name":"b-tool","hash":"h2","prev_hash":"h1","prev_description":"old",)"
            R"("prev_schema":"{}","current_description":"new \u003cd\u003e","current_schema":"{\"type\":\"object\"}",)"
            R"("status":"changed","approved_at":null,"updated_at":"2026-01-02T03:04:05Z"}])"
            "\n");
  // An unknown server gives an empty array, not a 404.
  EXPECT_EQ(Do("GET", "/api/servers/none/tool-integrity").second, "[]\n");
}

TEST(IntegrityReviewWithoutStore, AnswersEmptyAndNoContent) {
  auto [router, srv] = server::New(server::Deps{});
  // Does what the fixture's Do does, but against a server that has no store.
  auto run = [&](const std::string& method, const std::string& target) {
    auto req = http::NewRequest(method, target, "");
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router->ServeHTTP(rec, *req);
    return std::pair{rec.status == 0 ? 200 : rec.status, rec.body};
  };
  EXPECT_EQ(run("GET", "/api/servers/x/tool-integrity"), (std::pair{200, std::string("[]\n")}));
  // With nothing to update, the review requests still succeed, so a caller can't tell from the 204
  // that a row changed.
  EXPECT_EQ(run("POST", "/api/servers/x/tool-integrity/t/approve").first, 204);
  EXPECT_EQ(run("POST", "/api/servers/x/tool-integrity/t/reject").first, 204);
  EXPECT_EQ(run("POST", "/api/servers/x/tool-integrity/approve-all").first, 204);
  // With no stored settings the defaults show: log-only mode off and a timeout of 300 seconds.
  EXPECT_EQ(run("GET", "/api/settings/log-only-mode").second, "{\"enabled\":false}\n");
  EXPECT_EQ(run("GET", "/api/settings/approval-timeout").second, "{\"timeout_seconds\":300}\n");
  EXPECT_EQ(run("GET", "/api/settings/cgp-fingerprint").second,
            "{\"fingerprint\":\"\",\"pem_path\":\"\",\"present\":false}\n");
  auto jwks = run("GET", "/.well-known/cgp-jwks.json");
  // This body ends without a line feed, unlike the JSON replies above.
  EXPECT_EQ(jwks, (std::pair{404, std::string(R"({"error":"CGP key not initialized"})")}));
}

}  // namespace
