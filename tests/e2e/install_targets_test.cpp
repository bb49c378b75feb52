// A catalogue install in the real daemon writes only the client files it is asked to: with no
// client chosen every client file on the machine stays byte for byte as it was, while the server
// is served by the gateway all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.hpp"
#include "daemon.hpp"
#include "peers.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::StopOnExit;
using corvd::testing::TempHome;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every client's usual file, written by hand with content of its own.
std::map<std::string, std::string> WriteEveryClientFile(int port) {
  auto r = Call(port, "GET", "/api/clients");
  EXPECT_EQ(r.status, 200) << r.body;
  auto list = base::json::Parse(r.body);
  std::map<std::string, std::string> files;  // path -> client id
  if (!list || !list->is_array()) return files;
  for (const auto& c : list->as_array()) {
    const std::string path(c.at("usual_path").as_string());
    const std::string id(c.at("client_id").as_string());
    if (path.empty() || files.contains(path)) continue;
    // Odd spacing and member order that a rewrite would not keep.
    if (path.ends_with(".json"))
      WriteFile(path, "{\n   \"zeta\": \"" + id + "\",\n   \"mcpServers\": {}\n}\n");
    else
      WriteFile(path, "# written by hand for " + id + "\n");
    files[path] = id;
  }
  return files;
}

TEST(InstallTargets, NoClientChosenLeavesEveryClientFileByteIdentical) {
  if (auto missing = mcp::testing::PeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempHome home;
  const std::string bin = home / "fakebin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/npx") << "#!/bin/sh\nexec node '" << mcp::testing::EverythingMain() << "' stdio\n";
  ::chmod((bin + "/npx").c_str(), 0755);
  const char* path = std::getenv("PATH");
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"},
           {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
  const int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  StopOnExit stop{d};

  const auto files = WriteEveryClientFile(port);
  ASSERT_GE(files.size(), 3u) << "the daemon lists the supported clients' files";
  std::map<std::string, std::string> before;
  for (const auto& [p, id] : files) before[p] = ReadFile(p);

  auto r = Call(port, "POST", "/api/registry/install", {},
                R"({"registry_id":"npm/@modelcontextprotocol/server-everything","server_name":"everything",)"
                R"("target_clients":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = base::json::Parse(r.body);
  ASSERT_TRUE(reply) << r.body;
  EXPECT_TRUE(reply->at("results").is_null()) << r.body;
  const std::string id(reply->at("server_id").as_string());
  // The gateway serves it: the install is complete, and still no file changed.
  EXPECT_TRUE(d.WaitFor("gateway: mounted /mcp/" + id, 60s)) << d.Stderr();
  for (const auto& [p, text] : before) EXPECT_EQ(ReadFile(p), text) << p << " (" << files.at(p) << ") was written";
  auto servers = Call(port, "GET", "/api/servers");
  EXPECT_NE(servers.body.find("\"route_status\":\"shim\""), std::string::npos) << servers.body;

  // One client chosen: that file alone gets the entry.
  const std::string cursor = home / ".cursor/mcp.json";
  ASSERT_TRUE(files.contains(cursor));
  r = Call(port, "POST", "/api/registry/install", {},
           R"({"registry_id":"npm/@modelcontextprotocol/server-everything","server_name":"chosen",)"
           R"("target_clients":[{"client":"cursor","config_path":")" +
               cursor + R"("}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto written = base::json::Parse(ReadFile(cursor));
  ASSERT_TRUE(written) << ReadFile(cursor);
  EXPECT_TRUE(written->at("mcpServers").as_object().contains("chosen")) << ReadFile(cursor);
  for (const auto& [p, text] : before) {
    if (p == cursor) continue;
    EXPECT_EQ(ReadFile(p), text) << p << " (" << files.at(p) << ") was written";
  }
}

}  // namespace
