// What keeps the agent's writes from reaching places outside the project: the other mounts that
// show the data folder, the files linked to a store elsewhere, and the links left in the agents'
// data folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "sandbox/linked_files.hpp"
#include "sandbox/mount_aliases.hpp"
#include "sandbox/state_links.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

TEST(MountAliases, EveryMountWhoseRootHoldsTheFolderShowsIt) {
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "41 22 8:2 / /mnt/all\\040homes rw - ext4 /dev/sda2 rw\n"             // the same file system again
      "42 22 8:2 /u /srv/u rw - ext4 /dev/sda2 rw\n"                        // a bind of the user's home
      "43 22 8:2 /u/.corvd/exec-doors /opt/doors rw - ext4 /dev/sda2 rw\n"  // a part of the folder
      "44 22 8:2 /other /srv/other rw - ext4 /dev/sda2 rw\n"                // does not hold it
      "45 22 8:3 / /data rw - ext4 /dev/sda3 rw\n"                          // another device
      "garbage\n";
  const auto mounts = ParseMountInfo(table);
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[2].mountPoint, "/mnt/all homes");
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, bool>> want;
  };
  const std::vector<Case> cases = {
      {"/home/u/.corvd", {{"/mnt/all homes/u/.corvd", true}, {"/srv/u/.corvd", true}, {"/opt/doors", false}}},
      // Reached through the bind itself: the others are the aliases.
      {"/srv/u/.corvd", {{"/home/u/.corvd", true}, {"/mnt/all homes/u/.corvd", true}, {"/opt/doors", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& a : MountAliasCandidates(c.path, "8:2", mounts)) got.emplace_back(a.path, a.whole);
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(MountAliasCandidates("/nowhere/x", "9:9", mounts).empty());
}

TEST(MountAliases, TheRealTableFindsNoAliasOfAFreshFolder) {
  testing::TempDir d("aliases");
  // Whatever the machine mounts, a folder just made is shown nowhere else but by mounts of the
  // whole of its file system.
  for (const auto& alias : OtherPathsOf(d.Path())) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(alias.c_str(), &a), 0) << alias;
    ASSERT_EQ(::stat(d.Path().c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << alias;
  }
}

TEST(LinkedFiles, StoreLinksSealTheirPackageFolderAndProjectPairsStayWritable) {
  testing::TempDir d("linked");
  const std::string store = d.Path() + "/store", p = d.Path() + "/proj";
  WriteText(store + "/is-number.js", "module.exports = 1;\n");
  WriteText(store + "/site.py", "x = 1\n");
  WriteText(store + "/a.txt", "a\n");
  WriteText(p + "/src/main.js", "main\n");
  fs::create_directories(p + "/node_modules/.pnpm/is-number@7/node_modules/is-number");
  fs::create_hard_link(store + "/is-number.js", p + "/node_modules/.pnpm/is-number@7/node_modules/is-number/index.js");
  fs::create_directories(p + "/.venv/lib/python3.11/site-packages/pkg");
  fs::create_hard_link(store + "/site.py", p + "/.venv/lib/python3.11/site-packages/pkg/__init__.py");
  // One name in the project, one outside; two names both in the project.
  fs::create_hard_link(store + "/a.txt", p + "/notes.txt");
  WriteText(p + "/docs/one.md", "1\n");
  fs::create_hard_link(p + "/docs/one.md", p + "/docs/same.md");
  // Many linked files in one folder (a tree copied as links) go as the folder.
  for (int i = 0; i < 10; ++i) {
    WriteText(store + "/many/f" + std::to_string(i), "x");
    fs::create_directories(p + "/vendor");
    fs::create_hard_link(store + "/many/f" + std::to_string(i), p + "/vendor/f" + std::to_string(i));
  }
  // A git folder is not looked into.
  fs::create_directories(p + "/.git/objects");
  fs::create_hard_link(store + "/a.txt", p + "/.git/objects/pack");
  const auto found = FindLinkedFiles({p}, {p + "/.git"}, 1'000'000);
  EXPECT_FALSE(found.cut);
  EXPECT_EQ(found.folders, (std::vector<std::string>{p + "/.venv/lib/python3.11/site-packages",
                                                     p + "/node_modules/.pnpm", p + "/vendor"}));
  EXPECT_EQ(found.files, (std::vector<std::string>{p + "/notes.txt"}));
  // Both names below the roots walked: nothing to seal.
  const auto both = FindLinkedFiles({p + "/docs"}, {}, 1'000'000);
  EXPECT_TRUE(both.files.empty() && both.folders.empty());
  // A walk cut short says so, and what it did not see is not counted as the project's.
  const auto cut = FindLinkedFiles({p}, {}, 3);
  EXPECT_TRUE(cut.cut);
}

TEST(StateLinks, OnlyLinksMadeSinceTheStartGoAndNoneIsFollowed) {
  testing::TempDir d("state-links");
  const std::string f = d.Path() + "/history";
  fs::create_directories(f + "/abc/.git");
  fs::create_symlink("/etc/hostname", f + "/users-link");
  WriteText(f + "/abc/notes", "x\n");
  struct stat old {};
  ASSERT_EQ(::lstat((f + "/users-link").c_str(), &old), 0);
  const std::time_t since = old.st_ctime + 1;
  while (std::time(nullptr) < since + 1) ::usleep(50'000);
  fs::create_symlink(d.Path() + "/bashrc", f + "/abc/.gitignore");
  fs::create_symlink(d.Path() + "/gitconfig", f + "/abc/.git/config");
  fs::create_directories(d.Path() + "/elsewhere");
  fs::create_symlink("/etc/hostname", d.Path() + "/elsewhere/keep");
  fs::create_symlink(d.Path() + "/elsewhere", f + "/dirlink");
  auto removed = RemoveLinksMadeSince({f}, since);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{f + "/abc/.git/config", f + "/abc/.gitignore", f + "/dirlink"}));
  EXPECT_TRUE(fs::is_symlink(f + "/users-link"));
  EXPECT_TRUE(fs::exists(f + "/abc/notes"));
  EXPECT_TRUE(fs::is_symlink(d.Path() + "/elsewhere/keep"));
}

}  // namespace
}  // namespace corvd::sandbox
