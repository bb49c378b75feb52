// The folder watcher over a temporary folder: what writes, renames and removals report, and
// that closing wakes a waiting reader.
#include "platform/fs_watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The ops seen for path over batches read until want is all seen (or 5 s pass).
uint32_t OpsFor(platform::FsWatcher& w, const std::string& path, uint32_t want) {
  uint32_t seen = 0;
  auto reading = std::async(std::launch::async, [&] {
    while ((seen & want) != want) {
      auto batch = w.Next();
      if (batch.closed) return;
      for (const auto& ev : batch.events)
        if (ev.Path == path) seen |= ev.Op;
    }
  });
  if (reading.wait_for(5s) != std::future_status::ready) w.Close();
  reading.wait();
  return seen;
}

TEST(FsWatcher, WriteInPlaceIsCreatedThenWritten) {
  corvd::testing::TempDir dir;
  auto w = platform::FsWatcher::Create();
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Add(dir.Path()));
  WriteFile(dir / "mcp.json", "{}");
  uint32_t ops = OpsFor(**w, dir / "mcp.json", platform::kFsCreate | platform::kFsWrite);
  EXPECT_TRUE(ops & platform::kFsCreate);
  EXPECT_TRUE(ops & platform::kFsWrite);
}

TEST(FsWatcher, RenameSaveIsCreatedOnTheFinalName) {
  corvd::testing::TempDir dir;
  WriteFile(dir / "mcp.json", "{}");
  auto w = platform::FsWatcher::Create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Path()));
  WriteFile(dir / ".mcp.json.tmp", R"({"a":1})");
  fs::rename(dir / ".mcp.json.tmp", dir / "mcp.json");
  EXPECT_TRUE(OpsFor(**w, dir / "mcp.json", platform::kFsCreate) & platform::kFsCreate);
}

TEST(FsWatcher, RemovalAndMoveOut) {
  corvd::testing::TempDir dir;
  corvd::testing::TempDir other;
  WriteFile(dir / "a", "x");
  WriteFile(dir / "b", "x");
  auto w = platform::FsWatcher::Create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Path()));
  fs::remove(dir / "a");
  EXPECT_TRUE(OpsFor(**w, dir / "a", platform::kFsRemove) & platform::kFsRemove);
  fs::rename(dir / "b", other / "b");
  EXPECT_TRUE(OpsFor(**w, dir / "b", platform::kFsRename) & platform::kFsRename);
}

TEST(FsWatcher, NotRecursive) {
  corvd::testing::TempDir dir;
  fs::create_directories(dir / "sub");
  auto w = platform::FsWatcher::Create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Path()));
  WriteFile(dir / "sub/mcp.json", "{}");
  WriteFile(dir / "marker", "{}");
  // The marker's event comes; the nested file's never does.
  bool nested = false;
  bool marker = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!marker && std::chrono::steady_clock::now() < deadline) {
    auto batch = (*w)->Next();
    for (const auto& ev : batch.events) {
      nested = nested || ev.Path == dir / "sub/mcp.json";
      marker = marker || ev.Path == dir / "marker";
    }
  }
  EXPECT_TRUE(marker);
  EXPECT_FALSE(nested);
}

TEST(FsWatcher, MissingFolderIsAnError) {
  corvd::testing::TempDir dir;
  auto w = platform::FsWatcher::Create();
  ASSERT_TRUE(w);
  auto st = (*w)->Add(dir / "absent");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("No such file"), std::string::npos) << st.error().Message();
}

TEST(FsWatcher, CloseWakesAWaitingReader) {
  corvd::testing::TempDir dir;
  auto w = platform::FsWatcher::Create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir.Path()));
  auto reading = std::async(std::launch::async, [&] { return (*w)->Next(); });
  std::this_thread::sleep_for(50ms);
  (*w)->Close();
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(reading.get().closed);
  EXPECT_TRUE((*w)->Next().closed);
}

}  // namespace
