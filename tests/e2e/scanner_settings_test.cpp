// The scanner settings reach the running scanner: an AI client (the official SDK client
// starting corvd-shim, the reference "everything" server upstream) whose result carried an
// AWS key was refused; after a PUT of the settings the same call comes back redacted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "home_store.hpp"
#include "migrate/migrate.hpp"
#include "peers.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using corvd::testing::Call;
using corvd::testing::Daemon;
using corvd::testing::TempHome;
using mcp::testing::Child;
namespace json = boost::json;

namespace {

constexpr std::string_view kKey = "AKIAIOSFODNN7EXAMPLE";

class ScannerSettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(home_.DataDir());
    ::chmod(home_.DataDir().c_str(), 0700);
    {
      auto store = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
      ASSERT_TRUE(store) << store.error().Message();
      ASSERT_TRUE(migrate::RunMigrations((*store)->Write()));
      corvd::testing::InsertNodeServer(**store, "ev", {mcp::testing::EverythingMain(), "stdio"}, "proxied");
    }
    daemon_ = std::make_unique<Daemon>(home_.Path());
    port_ = daemon_->WaitListening();
    ASSERT_GT(port_, 0) << daemon_->Stderr();
    ASSERT_TRUE(daemon_->WaitFor("gateway: mounted /mcp/ev ", 60s)) << daemon_->Stderr();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0) << daemon_->Stderr();
  }
  // One echo call of the key by a fresh client: its result line.
  json::value EchoKey() {
    json::array steps{json::object{{"call", "echo"}, {"args", {{"message", std::string("key ") + std::string(kKey)}}}}};
    std::vector<std::string> argv = {"node", mcp::testing::SdkShimClientScript(),
                                     corvd::testing::BinaryDir() + "/bin/corvd-shim", base::json::Marshal(steps)};
    auto c = Child::Start(argv, {{"HOME", home_.Path()}, {"CORVD_SERVER_ID", "ev"}, {"XDG_RUNTIME_DIR", ""}});
    EXPECT_TRUE(c);
    if (!c) return {};
    for (;;) {
      auto v = (*c)->NextJson(60s);
      if (!v.is_object() || !v.as_object().contains("event")) {
        EXPECT_TRUE(v.is_object()) << (*c)->Stderr();
        return v;
      }
    }
  }

  TempHome home_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

TEST_F(ScannerSettingsE2E, APutRebuildsTheRunningScanner) {
  auto blocked = base::json::Marshal(EchoKey());
  EXPECT_NE(blocked.find("Tool response blocked: AWS_ACCESS_KEY detected"), std::string::npos) << blocked;
  EXPECT_EQ(blocked.find(kKey), std::string::npos) << blocked;

  // A refused PUT leaves the scanner as it was.
  auto refused = Call(port_, "PUT", "/api/settings/sensitive-data", {},
                      R"({"enabled":true,"pattern_actions":{"AWS_ACCESS_KEY":"redact","GITHUB_TOKEN":"hide"}})");
  EXPECT_EQ(refused.status, 400);
  blocked = base::json::Marshal(EchoKey());
  EXPECT_NE(blocked.find("Tool response blocked: AWS_ACCESS_KEY detected"), std::string::npos) << blocked;

  auto put = Call(port_, "PUT", "/api/settings/sensitive-data", {},
                  R"({"enabled":true,"pattern_actions":{"AWS_ACCESS_KEY":"redact"}})");
  ASSERT_EQ(put.status, 204) << put.body;
  auto redacted = EchoKey();
  ASSERT_TRUE(redacted.is_object() && redacted.as_object().contains("text")) << redacted;
  EXPECT_EQ(redacted.at("text"), "Echo: key [REDACTED:AWS_ACCESS_KEY]");

  // The detections list shows the blocks and the redaction, newest first (audit rows are
  // written in batches, so they may take a moment).
  json::value list;
  for (int i = 0; i < 100; ++i) {
    auto v = base::json::Parse(Call(port_, "GET", "/api/scanner/detections").body);
    if (v && v->is_array()) list = *v;
    if (list.is_array() && list.as_array().size() == 3) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(list.is_array() && list.as_array().size() == 3u) << list;
  EXPECT_EQ(list.at(0).at("scanner_action"), "redact");
  EXPECT_EQ(list.at(2).at("scanner_action"), "block");
  EXPECT_EQ(list.at(0).at("server_name"), "ev");
}

}  // namespace
