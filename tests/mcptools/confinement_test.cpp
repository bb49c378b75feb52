// The confinement matrix: paths resolved as the kernel opens them against the allow-list, and
// the opens that touch exactly the checked path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcptools/open_checked.hpp"
#include "mcptools/paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::mcptools {
namespace {

using corvd::testing::WriteText;

namespace fs = std::filesystem;

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.Path()).string();
    WriteText(root_ + "/proj/in.txt", "inside");
    WriteText(root_ + "/proj/sub/deep.txt", "deep");
    WriteText(root_ + "/proj2/sibling.txt", "sibling");
    WriteText(root_ + "/out/secret.txt", "secret");
    fs::create_symlink(root_ + "/out/secret.txt", root_ + "/proj/lfile");
    fs::create_symlink(root_ + "/out", root_ + "/proj/ldir");
    fs::create_symlink(root_ + "/out/missing.txt", root_ + "/proj/dangling");
    fs::create_symlink("sub", root_ + "/proj/lsub");  // stays inside
    fs::create_symlink(root_ + "/real", root_ + "/linked");
    WriteText(root_ + "/real/proj/file.txt", "below a linked folder");
    fs::create_symlink("loop", root_ + "/proj/loop");
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir dir_{"confine"};
  std::string root_;
};

TEST_F(Confinement, ResolveFollowsLinksBeforeDotDot) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"proj/in.txt", "proj/in.txt"},
      {"proj/lfile", "out/secret.txt"},
      {"proj/ldir/new.txt", "out/new.txt"},         // a link to a folder plus a new name
      {"proj/ldir/../x", "x"},                      // ".." after the link, not in the text
      {"proj/dangling", "out/missing.txt"},         // a dangling link still points outside
      {"proj/lsub/deep.txt", "proj/sub/deep.txt"},  // a relative link that stays inside
      {"proj/new/dir/../f", "proj/new/f"},          // the missing rest taken as written
      {"proj/./sub//deep.txt", "proj/sub/deep.txt"},
      {"linked/proj/file.txt", "real/proj/file.txt"},
  };
  for (const auto& c : cases) {
    auto r = ResolvePath(P(c.path));
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(*r, P(c.want)) << c.path;
  }
  auto loop = ResolvePath(P("proj/loop/x"));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("too many levels of symbolic links"), std::string::npos);
}

TEST_F(Confinement, AllowListMatrix) {
  struct Case {
    std::string entry;
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"proj/**", "proj", true},
      {"proj/**", "proj/in.txt", true},
      {"proj/**", "proj/new/file.txt", true},
      {"proj", "proj/sub/deep.txt", true},
      {"proj**", "proj/in.txt", true},
      {"proj/**", "proj2/sibling.txt", false},  // a sibling sharing the prefix
      {"proj/**", "proj2", false},
      {"proj/**", "proj/lfile", false},               // a link to a file outside
      {"proj/**", "proj/ldir", false},                // a link to a folder outside
      {"proj/**", "proj/ldir/new.txt", false},        // ... plus a new name
      {"proj/**", "proj/dangling", false},            // a dangling link outside
      {"proj/**", "proj/ldir/../x", false},           // "link/../x": the link's parent, outside
      {"proj/**", "proj/ldir/../proj/in.txt", true},  // ... which the kernel opens as proj/in.txt
      {"proj/**", "proj/sub/../../out/secret.txt", false},
      {"proj/**", "proj/lsub/deep.txt", true},
      {"linked/proj/**", "real/proj/file.txt", true},  // an entry below a linked folder
      {"real/proj/**", "linked/proj/file.txt", true},
      {"linked/proj/**", "real/other.txt", false},
  };
  for (const auto& c : cases) {
    PathAllowList list({P(c.entry)});
    auto r = list.Check(P(c.path));
    EXPECT_EQ(r.has_value(), c.allowed) << c.entry << " / " << c.path
                                        << (r ? " -> " + *r : " : " + r.error().Message());
    if (!r) {
      EXPECT_EQ(r.error().Message(), "corvd: path '" + P(c.path) +
                                         "' is outside the allowed paths list. Configure allowed paths in the "
                                         "Corvendal ruleset settings.");
    }
  }
  PathAllowList list({P("proj/**")});
  // An empty list lets everything pass; a loop cannot be resolved.
  EXPECT_TRUE(PathAllowList({}).Check(P("out/secret.txt")));
  auto loop = list.Check(P("proj/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Message().starts_with("corvd: cannot resolve path: ")) << loop.error().Message();
}

TEST_F(Confinement, RelativePathsAgainstTheWorkingFolder) {
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(P("proj").c_str()), 0);
  PathAllowList list({"."});
  auto in = list.Check("sub/deep.txt");
  auto out = list.Check("../proj2/sibling.txt");
  auto link = list.Check("ldir/x");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, P("proj/sub/deep.txt"));
  EXPECT_FALSE(out);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "corvd: path 'ldir/x' is outside the allowed paths list. Configure allowed paths in the Corvendal ruleset "
            "settings.");
}

TEST_F(Confinement, LinksSwappedInAfterTheCheckAreNotFollowed) {
  PathAllowList list({P("proj/**")});
  auto file = list.Check(P("proj/in.txt"));
  auto deep = list.Check(P("proj/sub/deep.txt"));
  ASSERT_TRUE(file && deep);
  // The last element, then a folder on the way, becomes a link to outside after the check.
  fs::remove(P("proj/in.txt"));
  fs::create_symlink(P("out/secret.txt"), P("proj/in.txt"));
  fs::rename(P("proj/sub"), P("proj/sub-moved"));
  fs::create_symlink(P("out"), P("proj/sub"));
  WriteText(P("out/deep.txt"), "outside");

  for (const auto& target : {*file, *deep}) {
    auto read = ReadRegular(Below::Absolute(target));
    ASSERT_FALSE(read) << target << " read " << *read;
    EXPECT_NE(read.error().Message().find("too many levels of symbolic links"), std::string::npos)
        << read.error().Message();
    auto write = WriteRegular(Below::Absolute(target), "x");
    EXPECT_FALSE(write) << target;
  }
  EXPECT_EQ(*ReadRegular(Below::Absolute(P("out/secret.txt"))), "secret");
  EXPECT_EQ(*ReadRegular(Below::Absolute(P("out/deep.txt"))), "outside");
}

TEST_F(Confinement, OnlyRegularFilesUpToTheLimitAreRead) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  {
    // Sparse: 11 MiB long, no data written.
    int fd = ::open(P("big").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 11 << 20), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {P("fifo"), P("fifo") + " is not a regular file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {P("big"), P("big") + " is 11534336 bytes, over the limit of 10485760 bytes"},
      {P("proj"), P("proj") + " is not a regular file"},
      {P("nope"), "open " + P("nope") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = ReadRegular(Below::Absolute(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.path;
  }
  // A FIFO is not written either (no reader: it would block).
  auto w = WriteRegular(Below::Absolute(P("fifo")), "x");
  EXPECT_FALSE(w);
}

TEST_F(Confinement, WritesBelowARootStayInside) {
  const std::string shadow = P("shadow");
  fs::create_directories(shadow);
  fs::create_symlink(P("out"), shadow + "/escape");
  Below staged{shadow, "a/b/c.txt"};
  ASSERT_TRUE(MkdirParents(staged));
  ASSERT_TRUE(WriteRegular(staged, "staged"));
  EXPECT_EQ(*ReadRegular(staged), "staged");
  struct stat st {};
  ASSERT_EQ(::stat((shadow + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((shadow + "/a/b/c.txt").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  // A link inside the root is not followed out of it.
  Below out{shadow, "escape/x.txt"};
  EXPECT_FALSE(MkdirParents(Below{shadow, "escape/y/x.txt"}));
  EXPECT_FALSE(WriteRegular(out, "x"));
  EXPECT_FALSE(fs::exists(P("out/x.txt")));
  EXPECT_FALSE(RegularExists(Below{shadow, "escape/secret.txt"}));
}

}  // namespace
}  // namespace corvd::mcptools
