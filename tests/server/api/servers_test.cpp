// Server routes in process over a real store, for the cases an end-to-end run cannot set up
// easily: a proxy activation whose every file fails, and a direct entry rebuilt from a row
// whose own launch data is a shim entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "db/test_store.hpp"
#include "http/response_writer.hpp"
#include "server/server.hpp"

using namespace corvd;

namespace {

struct Reply {
  int status = 0;
  std::string body;
};

class ServerRoutes : public corvd::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    server::Deps deps;
    deps.database = db_.get();
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  void TearDown() override {
    srv_->WaitBackground(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    router_.reset();
    srv_.reset();
    StoreTest::TearDown();
  }
  Reply Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    return {rec.status == 0 ? 200 : rec.status, rec.body};
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

TEST_F(ServerRoutes, ProxyActivationThatWritesNoFileFailsAndKeepsTheState) {
  // A folder where the file should be: every write fails.
  AddServer("vs", "vs", "direct", dir_.string(), "stdio", "vscode");
  auto r = Do("POST", "/api/servers/vs/proxy-activate");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("vscode: ")) << r.body;
  EXPECT_EQ(Text("SELECT route_status FROM servers WHERE id='vs'"), "direct");
}

TEST_F(ServerRoutes, RestoreDirectOfAShimRowUsesWhatTheShimStoodFor) {
  const std::string file = (dir_ / "client.json").string();
  std::ofstream(file) << R"({"mcpServers":{"s":{"command":"corvd-shim"},"other":{"command":"o"}}})";
  AddServer("s1", "s", "shim", file, "stdio", "cursor");
  AddPlace("s1", "cursor", file, "s", true);
  Exec(R"(UPDATE servers SET command = 'corvd-shim', env = ? WHERE id = 's1')",
       std::string(R"({"CORVD_ORIG_COMMAND":"node","CORVD_ORIG_ARGS":"[\"srv.js\"]","CORVD_SERVER_ID":"s1"})"));
  auto r = Do("DELETE", "/api/servers/s1?action=restore_direct");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = base::json::Parse(Slurp(file));
  ASSERT_TRUE(doc);
  const auto& servers = doc->at("mcpServers").as_object();
  EXPECT_EQ(base::json::Marshal(servers.at("s")), R"({"command":"node","args":["srv.js"]})");
  EXPECT_TRUE(servers.contains("other"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM servers WHERE id='s1'"), 0);
}

TEST_F(ServerRoutes, MissingIdsAndTheSystemServer) {
  EXPECT_EQ(Do("DELETE", "/api/servers/corvendal").body, "{\"error\":\"system server cannot be removed\"}\n");
  EXPECT_EQ(Do("POST", "/api/servers/nope/proxy-activate").status, 404);
  EXPECT_EQ(Do("POST", "/api/servers/nope/proxy-restore").body, "{\"error\":\"server not found\"}\n");
  // A config-path change for an id that names no server changes nothing and succeeds.
  auto r = Do("PUT", "/api/servers/nope/config-path", R"({"config_path":")" + dir_.string() + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
