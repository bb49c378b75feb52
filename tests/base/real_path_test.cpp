/*
 * Checks how paths are brought to one spelling and how one path is tested for lying under another.
 * The first test builds a small tree with links in a temporary folder and resolves many spellings
 * of its places; the second compares plain strings and needs no files. The two belong together
 * because a comparison by names is meaningful only once links, dots and repeated slashes are gone.
 */
#include "base/real_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::base {
namespace {

namespace fs = std::filesystem;

TEST(RealPathOf, EverySpellingOfAPlaceIsOne) {
  testing::TempDir dir("realpath");
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from its resolved form.
  const std::string real = fs::canonical(dir.Path()).string();
  const std::string home = real + "/home/user";
  fs::create_directories(home + "/proj");
  fs::create_symlink(home, real + "/link");
  // A relative target counts from the folder that holds the link: rel/x becomes home/user/proj/x
  // below the root of the tree.
  fs::create_symlink("home/user/proj", real + "/rel");
  // Two links that point at each other have no end. Such a path must come back as it was given
  // rather than keep the resolver going.
  fs::create_symlink(real + "/loop-b", real + "/loop-a");
  fs::create_symlink(real + "/loop-a", real + "/loop-b");
  // A dangling link is followed to where a create through it would land.
  fs::create_symlink(home + "/.bash_aliases", home + "/proj/dangling");
  struct Case {
    std::string path, want;
  };
  // The order of steps matters in /link/proj/../.corvd/vault.key: the link is followed first, then
  // ".." leaves proj, which ends in home. A missing name is no obstacle, so home/missing/../proj
  // is still home/proj.
  for (const auto& c : std::vector<Case>{
           {home, home},
           {home + "/", home},
           {"/" + home, home},
           {real + "//home///user//", home},
           {home + "/./proj/../proj/.", home + "/proj"},
           {real + "/link", home},
           {real + "/link/", home},
           {real + "/link/proj/../.corvd/vault.key", home + "/.corvd/vault.key"},
           {real + "/rel/x", home + "/proj/x"},
           {home + "/proj/dangling", home + "/.bash_aliases"},
           {home + "/missing/../proj", home + "/proj"},
           {real + "/loop-a/x", real + "/loop-a/x"},
           {"/", "/"},
           {"//", "/"},
           {"", ""},
       })
    EXPECT_EQ(RealPathOf(c.path), c.want) << c.path;
}

TEST(PathUnder, WholeNamesOnly) {
  EXPECT_TRUE(PathUnder("/a/b", "/a"));
  EXPECT_TRUE(PathUnder("/a", "/a"));
  EXPECT_TRUE(PathUnder("/a", "/"));
  // "/ab" starts with the characters of "/a", but the next one is not a slash, so it names a
  // different folder.
  EXPECT_FALSE(PathUnder("/ab", "/a"));
  EXPECT_FALSE(PathUnder("/a", "/a/b"));
  EXPECT_FALSE(PathUnder("/a", ""));
}

}  // namespace
}  // namespace corvd::base
