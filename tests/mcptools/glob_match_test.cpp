// Shell file-name patterns: matching as a table, and expansion against a folder tree.
#include "mcptools/glob_match.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace corvd::mcptools {
namespace {

// Checks the matcher on single names through a table, then Glob on a small temporary tree. Both
// report a malformed pattern with the same error text, while a well-formed pattern that matches
// nothing gives an empty list.
TEST(MatchPattern, Table) {
  struct Case {
    std::string pattern, name;
    bool match;
    // True when the pattern itself is malformed; `match` is then not looked at.
    bool bad = false;
  };
  const std::vector<Case> cases = {
      {"*.go", "main.go", true},  {"*.go", "dir/main.go", false},  // "*" stays within one element
      {"*", ".hidden", true},     {"a?c", "abc", true},           {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},     {"[^a-c]x", "bx", false},       {"[^a-c]x", "dx", true},
      {"\\*", "*", true},         {"**.txt", "a.txt", true},  // "**" is two stars
      {"a*b*c", "axxbyyc", true}, {"a*b", "ab/b", false},         {"ü?", "üx", true},
      {"[", "a", false, true},    {"[a-", "a", false, true},      {"a\\", "a", false, true},
      {"x[", "a", false, true},  // malformed after a mismatch still reported
  };
  for (const auto& c : cases) {
    auto r = MatchPattern(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error().Message(), "syntax error in pattern");
      continue;
    }
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(*r, c.match) << c.pattern << " ~ " << c.name;
  }
}

TEST(Glob, ExpandsElementByElementInLexicalOrder) {
  testing::TempDir dir("glob");
  for (const char* f : {"src/b.txt", "src/a.txt", "src/c.go", "src/sub/d.txt", "lib/e.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(dir / f).parent_path());
    std::ofstream(dir / f) << "x";
  }
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  auto a = Glob("src/*.txt");
  auto b = Glob("*/*.txt");
  auto c = Glob("src/nothing*");
  auto d = Glob("src/a.txt");
  auto e = Glob("src/[");
  // Restored before the expectations, because the working folder belongs to the whole process and
  // a failing ASSERT would return with it still changed.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(*a, (std::vector<std::string>{"src/a.txt", "src/b.txt"}));
  // Whole paths are in order, so lib/ comes before src/. src/sub/d.txt is absent because the
  // pattern spans exactly two elements, and src/c.go because of its suffix.
  EXPECT_EQ(*b, (std::vector<std::string>{"lib/e.txt", "src/a.txt", "src/b.txt"}));
  EXPECT_TRUE(c->empty());
  EXPECT_EQ(*d, (std::vector<std::string>{"src/a.txt"}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "syntax error in pattern");
}

}  // namespace
}  // namespace corvd::mcptools
