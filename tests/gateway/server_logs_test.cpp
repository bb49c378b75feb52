// Each upstream server's own event log: tool decisions, scanner findings and given-up event
// streams, one private file per server, opened once.
#include "gateway/server_logs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "serverlog/serverlog.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;

namespace {

// Reads what has reached the disk by now, while the logger may still hold the file open. A path
// that can't be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ServerLogs, WithoutAFolderNothingIsWrittenAndNothingFails) {
  // An empty folder name turns logging off: the event is dropped and the logger is null, so a
  // caller has to check the pointer before using it.
  gateway::ServerLogs logs("", [](std::string_view) {});
  logs.logToolEvent("srv", "t", "ALLOW");
  EXPECT_EQ(logs.getServerLogger("srv"), nullptr);
}

TEST(ServerLogs, ToolAndScannerEventsGoToTheServersOwnLog) {
  corvd::testing::TempDir dir("serverlogs");
  const auto folder = std::filesystem::path(dir.Path()) / "logs";
  gateway::ServerLogs logs(folder.string(), [](std::string_view) {});
  logs.logToolEvent("srv", "read_file", "DENY");
  logs.logScannerEvent("srv", "read_file", "redact", {"CREDIT_CARD", "AWS_ACCESS_KEY"});
  EXPECT_EQ(logs.getServerLogger("srv"), logs.getServerLogger("srv"));  // opened once
  EXPECT_NE(logs.getServerLogger("srv"), logs.getServerLogger("other"));
  // The path is asked of the logger, so the test doesn't depend on how log files are named.
  const std::string all = ReadAll(logs.getServerLogger("srv")->Path());
  EXPECT_NE(all.find("] TOOL "), std::string::npos) << all;
  EXPECT_NE(all.find("decision=DENY"), std::string::npos) << all;
  EXPECT_NE(all.find("tool=read_file"), std::string::npos) << all;
  EXPECT_NE(all.find("] SCANNER "), std::string::npos) << all;
  EXPECT_NE(all.find("patterns=CREDIT_CARD,AWS_ACCESS_KEY"), std::string::npos) << all;
  // The mask keeps the nine read, write and execute bits, so the folder must be exactly 0700;
  // set-id and sticky bits don't count.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(ServerLogs, AnUnopenableLogIsRetriedNextTime) {
  corvd::testing::TempDir dir("serverlogs");
  // A regular file stands where a parent folder is needed, so creating "file/logs" fails whatever
  // rights the test runs with.
  const auto blocker = std::filesystem::path(dir.Path()) / "file";
  std::ofstream(blocker) << "x";
  std::vector<std::string> lines;
  gateway::ServerLogs logs((blocker / "logs").string(), [&](std::string_view l) { lines.emplace_back(l); });
  logs.logToolEvent("srv", "t", "ALLOW");
  logs.logToolEvent("srv", "t", "ALLOW");
  ASSERT_EQ(lines.size(), 2u);  // not kept as failed: each use tries again
  EXPECT_TRUE(lines[0].starts_with("gateway: serverlog open \"srv\": ")) << lines[0];
}

TEST(ServerLogs, ARemoteUpstreamLogsItsGivenUpStreamAndALocalOneItsStandardError) {
  corvd::testing::TempDir dir("serverlogs");
  gateway::ServerLogs logs(dir.Path(), [](std::string_view) {});
  // A command and no URL make this upstream local: it gets the standard error callback and no
  // stream callback.
  gateway::ServerConfig local{.ID = "local", .Name = "Local", .Command = "node"};
  auto localNotices = logs.upstreamNotices(local);
  EXPECT_FALSE(localNotices.streamGivenUp);
  ASSERT_TRUE(localNotices.stderrLine);
  localNotices.stderrLine("npm warn exec The following package was not found and will be installed");
  // Setup results are filed by server ID, "local" and not the name "Local", so they land in the
  // same file as the standard error line above.
  logs.logSetup("local", "failed: connect upstream: boom");
  const std::string localLog = ReadAll(logs.getServerLogger("local")->Path());
  EXPECT_NE(localLog.find("] STDERR npm warn exec The following package"), std::string::npos) << localLog;
  EXPECT_NE(localLog.find("] SETUP failed: connect upstream: boom\n"), std::string::npos) << localLog;

  gateway::ServerConfig remote{.ID = "remote", .Name = "Remote", .URL = "http://127.0.0.1:9/mcp"};
  auto notices = logs.upstreamNotices(remote);
  EXPECT_FALSE(notices.stderrLine);
  ASSERT_TRUE(notices.streamGivenUp);
  // The test calls the callback itself in place of a failing stream; the text passed in becomes
  // the reason= field.
  notices.streamGivenUp("too many failures");
  const std::string all = ReadAll(logs.getServerLogger("remote")->Path());
  EXPECT_NE(all.find("] STREAM "), std::string::npos) << all;
  EXPECT_NE(all.find("reason=too many failures"), std::string::npos) << all;

  gateway::ServerLogs none("", [](std::string_view) {});
  // Without a folder even a local upstream gets an empty callback, so it has to be tested before
  // it is called.
  EXPECT_FALSE(none.upstreamNotices(local).stderrLine);
}

}  // namespace
