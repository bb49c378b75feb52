// Remote catalogue connect: the endpoint choice, the setup reply, the API key's secret,
// headers and shim entry, and the failure texts.
#include "db/queries_servers.hpp"
#include "fixture.hpp"

using namespace corvd;
using corvd::testing::CatalogueRoutes;
using corvd::testing::ReadFile;

namespace {

// Adds one request helper to the shared fixture. googletest builds a new fixture object for each
// test, so rows, secrets and client files from one test never reach the next.
class Connect : public CatalogueRoutes {
 protected:
  // Returns one member without outer braces, so callers put it last in the body and close the
  // object themselves. The path is pasted in unescaped and must not hold quotes or backslashes.
  std::string Target(const std::string& path) {
    return R"("target_clients":[{"client":"cursor","config_path":")" + path + R"("}])";
  }
};

// The sse remote is listed first on purpose: a route that simply took the first entry would write
// sse.example and fail here.
TEST_F(Connect, PrefersStreamableHTTPAndWritesTheURLEntry) {
  AddEntry(
      "io.remote/two", "Two", 10, "",
      R"([{"url_direct":"https://sse.example/sse","transport":"sse"},)"
      R"({"url_direct":"https://mcp.example/mcp","transport":"streamable_http","authentication_method":"oauth"}])");
  // The test does not create this file, so finding an entry in it later shows that connect wrote
  // the file itself.
  std::string path = home_ / "c/mcp.json";
  auto r = Do("POST", "/api/registry/connect",
              R"({"registry_id":"io.remote/two","server_name":"two",)" + Target(path) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.Json();
  EXPECT_TRUE(v.at("needs_oauth").as_bool());
  EXPECT_FALSE(v.at("setup_required").as_bool());
  EXPECT_FALSE(v.as_object().contains("setup_url"));
  std::string id(v.at("server_id").as_string());
  ASSERT_FALSE(id.empty());
  auto file = base::json::Parse(ReadFile(path));
  ASSERT_TRUE(file);
  // Comparing the whole marshalled entry also catches extra keys, such as a command or env that
  // would belong to a shim entry.
  EXPECT_EQ(base::json::Marshal(file->at("mcpServers").at("two")), R"({"url":"https://mcp.example/mcp"})");
  auto row = R<db::ServerQueries>().GetServer(ctx_, id);
  EXPECT_EQ(row->transport, "http");
  EXPECT_EQ(row->url.String, "https://mcp.example/mcp");
  EXPECT_EQ(row->route_status, "proxied");
  EXPECT_EQ(row->registry_id.String, "io.remote/two");
  EXPECT_EQ(row->config_path, path);
  // An OAuth remote has no credential yet at connect time, so the row must not hold an
  // Authorization header.
  EXPECT_EQ(row->headers.find("Authorization"), std::string::npos);
}

TEST_F(Connect, SetupOnlyEndpointsSendTheUserThere) {
  // Neither remote has a url_direct, so nothing can be wired up. Both offer a setup page and the
  // first one listed, /a, is answered.
  AddEntry("io.remote/setup", "Setup", 10, "",
           R"([{"url_setup":"https://setup.example/a","transport":"sse"},{"url_setup":"https://setup.example/b"}])");
  std::string path = home_ / "c/mcp.json";
  auto r = Do("POST", "/api/registry/connect",
              R"({"registry_id":"io.remote/setup","server_name":"s",)" + Target(path) + "}");
  ASSERT_EQ(r.status, 200);
  // The exact body pins the null results, the empty server_id, the field order and the closing
  // newline.
  EXPECT_EQ(
      r.body,
      R"({"results":null,"server_id":"","needs_oauth":false,"setup_required":true,"setup_url":"https://setup.example/a"})"
      "\n");
  // A setup reply must leave no trace, although the request named a client file to write.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 's'"), 0);
}

TEST_F(Connect, AnAPIKeyGoesToTheVaultAndTheClientsGoThroughTheShim) {
  AddEntry(
      "io.remote/key", "Key", 10, "",
      R"([{"url_direct":"https://key.example/mcp","transport":"streamable_http","authentication_method":"api_key"}])");
  std::string path = home_ / "c/mcp.json";
  // The name has a space to show both forms: the vault name turns it into key_srv and adds
  // _API_KEY, while the client file keeps "key srv".
  auto r = Do("POST", "/api/registry/connect",
              R"({"registry_id":"io.remote/key","server_name":"key srv","api_key":"sk-live-1",)" + Target(path) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id(r.Json().at("server_id").as_string());
  EXPECT_FALSE(r.Json().at("needs_oauth").as_bool());
  EXPECT_EQ(Secret("key_srv_API_KEY"), "sk-live-1");
  auto row = R<db::ServerQueries>().GetServer(ctx_, id);
  // The row stores a reference in place of the key. "Bearer " stays outside the reference as plain
  // text.
  EXPECT_EQ(row->headers, R"({"Authorization":"Bearer $CORVD_SECRET:key_srv_API_KEY"})");
  std::string text = ReadFile(path);
  // Searches the raw text, so a leak anywhere in the file is caught and not just one in the
  // entry's env.
  EXPECT_EQ(text.find("sk-live-1"), std::string::npos);
  auto file = base::json::Parse(text);
  const auto& env = file->at("mcpServers").at("key srv").at("env");
  EXPECT_EQ(env.at("CORVD_SERVER_ID").as_string(), id);
  EXPECT_EQ(env.at("CORVD_CLIENT").as_string(), "cursor");
  EXPECT_EQ(Int("SELECT restart_required FROM client_state WHERE client = 'cursor'"), 1);
  EXPECT_EQ(row->config_path, path);
}

TEST_F(Connect, NoTargetsRegistersWithoutWritingAndAnswersNullResults) {
  AddEntry("io.remote/plain", "Plain", 10, "", R"([{"url_direct":"https://p.example/mcp"}])");
  // A client file exists at the default place but the request names no targets, and connect must
  // still leave it alone.
  std::string cursor = MakeCursorFile();
  auto r = Do("POST", "/api/registry/connect", R"({"registry_id":"io.remote/plain","server_name":"plain"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Json().at("results").is_null());
  EXPECT_FALSE(std::string(r.Json().at("server_id").as_string()).empty());
  EXPECT_EQ(ReadFile(cursor), R"({"mcpServers":{}})");
  // The same name again keeps the row's address and answers its id.
  AddEntry("io.remote/other", "Other", 10, "", R"([{"url_direct":"https://other.example/mcp"}])");
  // The server name decides which row is meant: a different registry id under the name "plain"
  // neither adds a row nor moves the old one.
  auto again = Do("POST", "/api/registry/connect", R"({"registry_id":"io.remote/other","server_name":"plain"})");
  EXPECT_EQ(again.Json().at("server_id"), r.Json().at("server_id"));
  EXPECT_EQ(Text("SELECT url FROM servers WHERE name = 'plain'"), "https://p.example/mcp");
}

TEST_F(Connect, FailureTexts) {
  // Three kinds of unusable remotes: an empty text, a text that does not parse, and a valid list
  // whose only remote has no URL.
  AddEntry("io.remote/none", "None", 10, "", "");
  AddEntry("io.remote/bad", "Bad", 10, "", "{not json");
  AddEntry("io.remote/useless", "Useless", 10, "", R"([{"transport":"sse"}])");
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"[", 400, "invalid request body\n"},
      {R"({"registry_id":"x"})", 400, "registry_id and server_name are required\n"},
      {R"({"registry_id":"io.remote/missing","server_name":"x"})", 404,
       "registry entry not found: io.remote/missing\n"},
      {R"({"registry_id":"io.remote/none","server_name":"x"})", 422, "no remote connection info for this server\n"},
      {R"({"registry_id":"io.remote/useless","server_name":"x"})", 422, "no usable remote found for this server\n"},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/api/registry/connect", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // Checked apart from the table because the parser's own words follow the prefix, so only the
  // start of the body is fixed.
  auto bad = Do("POST", "/api/registry/connect", R"({"registry_id":"io.remote/bad","server_name":"x"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("failed to parse remotes: ")) << bad.body;
  // Each request that got as far as a server name used "x", so one count covers them all.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE name = 'x'"), 0);
}

}  // namespace
