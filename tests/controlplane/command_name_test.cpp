/*
 * Feeds CommandBaseName a table of command lines and compares each answer with the expected bare
 * name, covering surrounding blanks, both slash styles, trailing separators and input that holds
 * no word at all.
 */
#include "controlplane/command_name.hpp"

#include <gtest/gtest.h>

namespace corvd::controlplane {
namespace {

TEST(CommandBaseName, Table) {
  struct Case {
    std::string_view line, want;
  } cases[] = {
      {"git", "git"},
      {"  git log --oneline  ", "git"},
      {"/usr/bin/git log", "git"},
      {"C:\\Program Files\\Git\\bin\\git.exe status", "Program"},  // cut at the blank first
      {"C:\\tools\\rg.exe -n x", "rg.exe"},
      {"bin/tool/", "tool"},
      {"tools\\\\", "tools"},
      {"\t\n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandBaseName(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace corvd::controlplane
