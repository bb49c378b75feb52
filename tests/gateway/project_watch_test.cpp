// The project watch as a part of its own: a project's changed MCP file reaches the reload
// callback with the servers whose launch data changed, and nothing is scanned once it stopped.
#include "gateway/project_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "db/queries_servers.hpp"
#include "support/files.hpp"
#include "support/store.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Saves as editors do: a temporary file renamed over the old one.
void Save(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.parent_path() / (".tmp-" + path.filename().string());
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(tmp) << text;
  // Both names lie in one directory, so the rename swaps the file in one step and the watch does
  // not read a half-written one.
  fs::rename(tmp, path);
}

class ProjectWatchTest : public corvd::testing::StoreTest {
 protected:
  std::optional<db::Server> Named(const std::string& name) {
    // Kept in a local because looping directly over a value taken from a temporary result could
    // leave the loop with destroyed rows.
    const std::vector<db::Server> rows = R<db::ServerQueries>().ListServers(ctx_).value();
    for (const auto& s : rows)
      if (s.name == name) return s;
    return std::nullopt;
  }
  // Returns a copy under the lock, as the callback may add to the list from the watch's thread.
  std::vector<std::vector<std::string>> Reloads() {
    std::lock_guard lk(mu_);
    return reloads_;
  }
  gateway::ProjectWatch::ReloadFn Reload() {
    return [this](const base::Context&, const std::vector<std::string>& ids) {
      std::lock_guard lk(mu_);
      reloads_.push_back(ids);
    };
  }

  corvd::testing::TempDir project_{"project"};
  std::mutex mu_;
  std::vector<std::vector<std::string>> reloads_;
};

// Walks one server through three saves: "a" is stored as new, "b" is a change to its launch data
// and is reloaded, and "c" comes after Stop and must leave no trace.
TEST_F(ProjectWatchTest, ChangedLaunchDataIsReloadedAndNothingIsScannedAfterStop) {
  const fs::path file = fs::path(project_.Path()) / ".mcp.json";
  Save(file, R"({"mcpServers":{"tool":{"command":"a"}}})");
  gateway::ProjectWatch watch(*db_, nullptr, {}, {50ms, 50ms}, Reload());
  watch.ScanProjectFolder(project_.Path());
  auto row = Named("tool");
  ASSERT_TRUE(row);  // read at once
  EXPECT_EQ(row->activation_status, "pending");
  // A server that is new to the store waits as pending, so there is nothing to reload yet.
  EXPECT_TRUE(Reloads().empty());

  Save(file, R"({"mcpServers":{"tool":{"command":"b"}}})");
  ASSERT_TRUE(corvd::testing::Eventually([&] { return !Reloads().empty(); }));
  EXPECT_EQ(Reloads()[0], std::vector<std::string>{row->id});
  // Read right after the callback, so the new command must already be stored when the reload is
  // asked for.
  EXPECT_EQ(Named("tool")->command.String, "b");

  watch.Stop();
  Save(file, R"({"mcpServers":{"tool":{"command":"c"}}})");
  std::this_thread::sleep_for(300ms);  // six debounce windows
  EXPECT_EQ(Named("tool")->command.String, "b");
  // Still the one reload, caused by "b".
  EXPECT_EQ(Reloads().size(), 1u);
}

// The watch gets a null store while the fixture's database stays open, which lets the test see
// that none of the three calls wrote to it or failed.
TEST_F(ProjectWatchTest, WithoutAStoreNothingIsDetectedOrStored) {
  Save(fs::path(project_.Path()) / ".mcp.json", R"({"mcpServers":{"tool":{"command":"a"}}})");
  gateway::ProjectWatch watch(nullptr, nullptr, {}, {50ms, 50ms}, Reload());
  watch.Start();
  watch.autoDetectProject(project_.Path(), "claude-code", "srv1");
  watch.ScanProjectFolder(project_.Path());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths"), 0);
  EXPECT_FALSE(Named("tool"));
}

}  // namespace
