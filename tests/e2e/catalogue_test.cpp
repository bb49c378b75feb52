// The catalogue in the real daemon: seeded from the embedded snapshot on a fresh HOME (once),
// and an install whose client entry, started by the official SDK client, reaches the new
// server through the gateway without a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "peers.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::TempHome;
using mcp::testing::Child;

namespace {

int64_t Count(const TempHome& home, std::string_view sql) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d);
  if (!d) return -1;
  auto v = db::typed::One<int64_t>((*d)->Read(), base::Context::Background(), sql);
  EXPECT_TRUE(v) << sql;
  return v ? *v : -1;
}

void Exec(const TempHome& home, std::string_view sql) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  ASSERT_TRUE(d);
  ASSERT_TRUE(db::typed::Exec((*d)->Write(), base::Context::Background(), sql));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Catalogue, AFreshHomeIsSeededOnce) {
  TempHome home;
  int64_t seeded = 0;
  {
    Daemon d(home.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    std::string err = d.Stderr();
    auto at = err.find(R"("msg":"mcpregistry: seeded from embedded snapshot","entries":)");
    ASSERT_NE(at, std::string::npos) << err;
    seeded = std::atoll(err.c_str() + err.find("\"entries\":", at) + 10);
    EXPECT_GT(seeded, 0);
    auto list = Call(d.Port(), "GET", "/api/registry/servers");
    ASSERT_EQ(list.status, 200);
    auto v = base::json::Parse(list.body);
    ASSERT_TRUE(v && v->is_array());
    EXPECT_EQ(static_cast<int64_t>(v->as_array().size()), seeded);
    // Without a content server the updater says once that it is off.
    EXPECT_TRUE(d.WaitFor("cdn: catalogue updates off", 10s)) << d.Stderr();
  }
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache"), seeded);
  Exec(home, "DELETE FROM registry_cache WHERE id = 'io.github.modelcontextprotocol/time'");
  {
    Daemon d(home.Path());
    ASSERT_GT(d.WaitListening(), 0) << d.Stderr();
    EXPECT_EQ(d.Stderr().find("seeded from embedded snapshot"), std::string::npos);
  }
  EXPECT_EQ(Count(home, "SELECT COUNT(*) FROM registry_cache"), seeded - 1);
}

TEST(Catalogue, AnInstalledServerAnswersThroughTheWrittenEntryWithoutARestart) {
  if (auto missing = mcp::testing::PeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempHome home;
  // The package launcher starts the reference "everything" server.
  std::string bin = home / "fakebin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/npx") << "#!/bin/sh\nexec node '" << mcp::testing::EverythingMain() << "' stdio\n";
  ::chmod((bin + "/npx").c_str(), 0755);
  std::string cursor = home / ".cursor/mcp.json";
  std::filesystem::create_directories(home / ".cursor");
  std::ofstream(cursor) << R"({"mcpServers":{}})";

  // The program with its shim beside it, where the entries it writes look for the shim.
  std::string programs = home / "programs";
  std::filesystem::create_directories(programs);
  std::filesystem::copy_file(corvd::testing::CorvdPath(), programs + "/corvd");
  std::filesystem::copy_file(corvd::testing::BinaryDir() + "/bin/corvd-shim", programs + "/corvd-shim");
  const char* path = std::getenv("PATH");
  Daemon d(home.Path(), {"serve", "--port", "0", "--no-browser", "--no-tray"},
           {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}}, programs + "/corvd");
  int port = d.WaitListening();
  ASSERT_GT(port, 0) << d.Stderr();
  auto r = Call(port, "POST", "/api/registry/install", {},
                R"({"registry_id":"io.github.modelcontextprotocol/everything","server_name":"everything"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = base::json::Parse(r.body);
  ASSERT_TRUE(reply);
  std::string id(reply->at("server_id").as_string());
  EXPECT_EQ(reply->at("results").as_array()[0].at("client").as_string(), "cursor");

  auto file = base::json::Parse(ReadFile(cursor));
  ASSERT_TRUE(file);
  const auto& entry = file->at("mcpServers").at("everything");
  std::vector<std::string> argv = {
      "node", mcp::testing::SdkClientScript(), "stdio", std::string(entry.at("command").as_string()), "basic", "--"};
  for (const auto& a : entry.at("args").as_array()) argv.emplace_back(a.as_string());
  auto child = Child::Start(argv, {{"SDK_CHILD_ENV", base::json::Marshal(entry.at("env"))}});
  ASSERT_TRUE(child);
  auto got = (*child)->NextJson(90s);
  ASSERT_TRUE(got.is_object()) << (*child)->Stderr() << "\n" << d.Stderr();
  EXPECT_FALSE(got.as_object().contains("error")) << base::json::Marshal(got) << "\n" << (*child)->Stderr();
  EXPECT_EQ(got.at("echo").as_string(), "Echo: hello from the SDK") << base::json::Marshal(got);
  EXPECT_EQ(d.Stderr().find("corvd: shutting down"), std::string::npos);
  EXPECT_EQ(Count(home, ("SELECT COUNT(*) FROM servers WHERE id = '" + id + "' AND route_status = 'shim'").c_str()), 1);
}

}  // namespace
