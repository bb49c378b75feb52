// The catalogue in the real daemon: seeded from the embedded snapshot on a fresh HOME (once),
// and an install whose client entry, started by the official SDK client, reaches the new
// server through the gateway without a restart; a reinstall over the same name holds the tools
// for review, and approving them lifts exactly that hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

std::string Text(const TempHome& home, const std::string& sql) {
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d);
  if (!d) return {};
  auto v = db::typed::One<std::string>((*d)->Read(), base::Context::Background(), sql);
  return v ? *v : std::string("<none>");
}

// One echo call through the shim of a client working with the server: the result line.
boost::json::value EchoThroughShim(const TempHome& home, const std::string& serverId) {
  boost::json::array steps{boost::json::object{{"call", "echo"}, {"args", {{"message", "hi"}}}}};
  auto c = Child::Start(
      {"node", mcp::testing::SdkShimClientScript(), corvd::testing::ShimPath(), base::json::Marshal(steps)},
      {{"HOME", home.Path()}, {"CORVD_SERVER_ID", serverId}, {"XDG_RUNTIME_DIR", ""}});
  EXPECT_TRUE(c);
  if (!c) return {};
  for (;;) {
    auto v = (*c)->NextJson(60s);
    if (!v.is_object() || !v.as_object().contains("event")) return v;
  }
}

TEST(Catalogue, AnApprovalLiftsTheQuarantineAndKeepsTheUsersOwnModes) {
  if (auto missing = mcp::testing::PeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempHome home;
  std::string bin = home / "fakebin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/npx") << "#!/bin/sh\nexec node '" << mcp::testing::EverythingMain() << "' stdio\n";
  ::chmod((bin + "/npx").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}};
  const std::vector<std::string> args = {"serve", "--port", "0", "--no-browser", "--no-tray"};
  const std::string body = R"({"registry_id":"io.github.modelcontextprotocol/everything","server_name":"everything"})";
  const std::string def = "00000000-0000-0000-0000-000000000000";

  auto d = std::make_unique<Daemon>(home.Path(), args, env);
  int port = d->WaitListening();
  ASSERT_GT(port, 0) << d->Stderr();
  auto r = Call(port, "POST", "/api/registry/install", {}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id(base::json::Parse(r.body)->at("server_id").as_string());
  // The probe stores the tools, which a reinstall over the name quarantines.
  const std::string tools = "SELECT COUNT(*) FROM tools WHERE server_id = '" + id + "' AND name IN ('echo', 'get-sum')";
  for (int i = 0; i < 600 && Count(home, tools) < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Count(home, tools), 2) << d->Stderr();
  // The user's own choice for one tool.
  ASSERT_EQ(
      Call(port, "PUT", "/api/rulesets/" + def + "/servers/" + id + "/tools/get-sum/mode", {}, R"({"mode":"approval"})")
          .status,
      200);
  r = Call(port, "POST", "/api/registry/install", {}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto mode = [&](const std::string& tool) {
    return Text(home,
                "SELECT mode || '/' || review_hold || '/' || COALESCE(prior_mode, '-') FROM ruleset_tool_overrides "
                "WHERE ruleset_id = '" +
                    def + "' AND server_id = '" + id + "' AND tool_name = '" + tool + "'");
  };
  EXPECT_EQ(mode("echo"), "disabled/1/-");
  EXPECT_EQ(mode("get-sum"), "disabled/1/approval");

  auto restart = [&] {
    d->Signal(SIGTERM);
    EXPECT_EQ(d->WaitExit(), 0);
    d.reset();
    d = std::make_unique<Daemon>(home.Path(), args, env);
    port = d->WaitListening();
    return port > 0 && d->WaitFor("gateway: mounted /mcp/" + id, 60s);
  };
  // The quarantine governs from the next start.
  ASSERT_TRUE(restart()) << d->Stderr();
  auto refused = EchoThroughShim(home, id);
  ASSERT_TRUE(refused.as_object().contains("error")) << refused;
  EXPECT_NE(std::string(refused.at("error").at("message").as_string()).find("is disabled"), std::string::npos)
      << refused;

  // Approving lifts the holds: back to "enabled" where nothing stood, back to the user's mode.
  for (const std::string tool : {"echo", "get-sum"})
    EXPECT_EQ(Call(port, "POST", "/api/servers/" + id + "/tool-integrity/" + tool + "/approve").status, 204);
  EXPECT_EQ(mode("echo"), "enabled/0/-");
  EXPECT_EQ(mode("get-sum"), "approval/0/-");
  // A second approval changes nothing.
  EXPECT_EQ(Call(port, "POST", "/api/servers/" + id + "/tool-integrity/get-sum/approve").status, 204);
  EXPECT_EQ(mode("get-sum"), "approval/0/-");

  ASSERT_TRUE(restart()) << d->Stderr();
  auto ran = EchoThroughShim(home, id);
  EXPECT_EQ(ran.as_object().contains("text") ? ran.at("text").as_string() : "", "Echo: hi") << ran;
}

}  // namespace
