// Client files read as their clients read them, and what cannot be read said: Gemini CLI's
// settings with comments are read; a strict client's file corvd cannot read is named on the
// clients page with why, and its card does not say the client is missing; one bad file of a
// client never hides its others.
#include <chrono>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;

namespace {

TEST_F(ServersE2E, FilesAreReadAsTheirClientsReadThemAndWhatIsSkippedIsNamed) {
  const std::string gemini = Home() + "/.gemini/settings.json";
  const std::string cursor = Home() + "/.cursor/mcp.json";
  const std::string claudeBad = Home() + "/.claude.json";
  const std::string claudeGood = Home() + "/.claude/mcp.json";
  const std::string geminiText =
      "{\n  // the servers I use\n  \"mcpServers\": {\n    \"gem\": {\"command\": \"/nonexistent/gem\"}\n  }\n}\n";
  const std::string cursorText = "{\"mcpServers\": {\"cur\": {\"command\": \"/nonexistent/cur\"}}} // mine\n";
  WriteText(gemini, geminiText);
  WriteText(cursor, cursorText);
  WriteText(claudeBad, R"({"mcpServers": "oops", "numStartups": 2})");
  WriteText(claudeGood, R"({"mcpServers": {"cc": {"command": "/nonexistent/cc"}}})");
  Start();

  EXPECT_EQ(Column("gem", "client"), "gemini-cli") << daemon_->Stderr();
  EXPECT_EQ(Column("cc", "client"), "claude-code");
  EXPECT_EQ(IdOf("cur"), "");

  std::vector<std::string> warnings;
  const auto warningsReply = ApiJSON("GET", "/api/clients/warnings");
  for (const auto& w : warningsReply.as_array()) warnings.push_back(Text(w));
  auto has = [&](const std::string& text) {
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
  };
  EXPECT_TRUE(has("Cursor: " + cursor +
                  " was not read, and its servers are not listed: it holds comments or trailing commas, which this "
                  "client's files may not"))
      << base::json::Marshal(boost::json::value_from(warnings));
  EXPECT_TRUE(has("Claude Code: " + claudeBad +
                  " was not read, and its servers are not listed: claude-code: parse servers map in " + claudeBad +
                  ": json: cannot unmarshal string into an object"))
      << base::json::Marshal(boost::json::value_from(warnings));

  const auto cards = ApiJSON("GET", "/api/clients");
  for (const auto& card : cards.as_array()) {
    const std::string id = Text(card.at("client_id"));
    if (id == "cursor") {
      EXPECT_NE(Text(card.at("client_state")), "not_installed") << card;
    }
    if (id == "gemini-cli" || id == "claude-code") {
      EXPECT_EQ(Text(card.at("client_state")), "installed_with_servers") << card;
    }
  }
  // Protected and given back, Gemini's comment stays; the unread files are never touched.
  const std::string gem = IdOf("gem");
  ASSERT_EQ(Api("POST", "/api/servers/" + gem + "/protect").status, 200);
  EXPECT_NE(Slurp(gemini).find("// the servers I use"), std::string::npos) << Slurp(gemini);
  ASSERT_EQ(Api("POST", "/api/servers/" + gem + "/proxy-restore").status, 200);
  EXPECT_EQ(Slurp(gemini), geminiText);
  EXPECT_EQ(Slurp(cursor), cursorText);
  EXPECT_EQ(Slurp(claudeBad), R"({"mcpServers": "oops", "numStartups": 2})");
}

}  // namespace
