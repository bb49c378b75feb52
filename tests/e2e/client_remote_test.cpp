// A remote entry is read by the member its client names it with: Gemini CLI's "httpUrl" is a
// streamable-HTTP server, protected and then called through the gateway, and given back as the
// user wrote it; an entry the gateway could neither launch nor reach is never rewired.
#include "echo_served.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

class ClientRemote : public EchoServedE2E {};

TEST_F(ClientRemote, GeminisHttpUrlIsProtectedAndCalledThroughTheGateway) {
  auto upstream = mcp::testing::Child::Start({CORVD_MCP_FIXTURE_SERVER, "streamable"});
  ASSERT_TRUE(upstream);
  auto port = (*upstream)->WaitStderr("PORT=");
  ASSERT_TRUE(port);
  const std::string url = "http://127.0.0.1:" + *port + "/mcp";
  const std::string gemini = Home() + "/.gemini/settings.json";
  const std::string text = "{\n  \"mcpServers\": {\n    \"remote\": {\"httpUrl\": \"" + url +
                           "\", \"timeout\": 5000},\n    \"bare\": {\"args\": [\"x\"]}\n  }\n}\n";
  WriteText(gemini, text);
  Start();
  const std::string id = IdOf("remote");
  ASSERT_FALSE(id.empty()) << daemon_->Stderr();
  EXPECT_EQ(Column("remote", "transport"), "http");
  EXPECT_EQ(Column("remote", "url"), url);

  auto r = Api("POST", "/api/servers/" + id + "/protect");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto entry = Entries(gemini);
  ASSERT_TRUE(entry.contains("remote")) << Slurp(gemini);
  const auto& shim = entry.at("remote").as_object();
  EXPECT_EQ(Text(shim.at("command")), ShimLink()) << Slurp(gemini);
  EXPECT_FALSE(shim.contains("httpUrl")) << Slurp(gemini);  // else the client would still call it directly
  EXPECT_EQ(shim.at("timeout"), 5000) << Slurp(gemini);
  EXPECT_EQ(NotServed(id), "");

  // Neither a command nor an address: nothing the gateway could serve, so nothing is rewired.
  const std::string bare = IdOf("bare");
  ASSERT_FALSE(bare.empty());
  const std::string before = Slurp(gemini);
  auto refused = Api("POST", "/api/servers/" + bare + "/protect");
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("neither a command nor an address"), std::string::npos) << refused.body;
  EXPECT_EQ(Slurp(gemini), before);

  auto back = ApiJSON("POST", "/api/clients/gemini-cli/eject");
  EXPECT_EQ(back.at("ejected"), 1) << back;
  EXPECT_EQ(Slurp(gemini), text);
}

}  // namespace
