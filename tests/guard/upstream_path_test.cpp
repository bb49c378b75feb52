#include "guard/upstream_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvd::guard {
namespace {

TEST(CanonicalPath, OneWrittenFormOrNone) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/../..", "/"},
      {"/a//b", "/a/b"},
      {"//a", "/a"},
      {"/a//../b", "/b"},  // "//" is one "/" before ".." is read
      {"/%2e%2e/a", "/a"},
      {"/%2E./a/%2e", "/a/"},
      {"/%7Euser/%41b", "/~user/Ab"},
      {"/a%3ab", "/a%3Ab"},  // reserved escapes stay, in upper case
      {"/a#b", "/a%23b"},    // what would end the path for the next reader is escaped
      {"/a b", "/a%20b"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a;p=1/b", "/a;p=1/b"},
      // Refused: no "/" first, escapes that are none, escaped separators, "%", controls.
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"/a%2fb", std::nullopt},
      {"/a%2Fb", std::nullopt},
      {"/..%2f..", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a%252e", std::nullopt},
      {"/a%00", std::nullopt},
      {"/a%0a", std::nullopt},
      {"/a\tb", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%", std::nullopt},
      // Dot segments with parameters, which some servers cut before resolving.
      {"/..;x/a", std::nullopt},
      {"/a/.;/b", std::nullopt},
      {"/a/%2e%2e%3b/b", std::nullopt},
      {"/a/..%3Bx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPath(c.raw), c.want) << c.raw;
}

// The caller's path lies below the upstream URL's path once resolved, or it goes nowhere.
TEST(UpstreamTargetPath, BelowTheUpstreamsPathOrNowhere) {
  struct Case {
    std::string base, raw;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // The root is the upstream URL itself, as configured.
      {"/mcp/abc", "/", "/mcp/abc"},
      {"/mcp/abc", "", "/mcp/abc"},
      {"", "/", "/"},
      {"/mcp/abc", "/x", "/mcp/abc/x"},
      {"/mcp/abc/", "/x", "/mcp/abc/x"},
      {"/mcp/abc", "/x/../y", "/mcp/abc/y"},
      {"/mcp/abc", "/x/..", "/mcp/abc/"},
      {"/mcp/abc", "/./x", "/mcp/abc/x"},
      {"/mcp/abc", "//x", "/mcp/abc/x"},
      {"/mcp/abc", "/../abc/x", "/mcp/abc/x"},  // climbs out and back: still the upstream's
      {"/mcp/abc", "/..", std::nullopt},
      {"/mcp/abc", "/../", std::nullopt},
      {"/mcp/abc", "/../../api/settings/vault-key-export", std::nullopt},
      {"/mcp/abc", "/./../x", std::nullopt},
      {"/mcp/abc", "/x/../../y", std::nullopt},
      {"/mcp/abc", "/%2e%2e/%2E%2e/api/health", std::nullopt},
      {"/mcp/abc", "/.%2e/x", std::nullopt},
      {"/mcp/abc", "/..%2f..%2fapi", std::nullopt},
      {"/mcp/abc", "//../x", std::nullopt},
      {"/mcp/abc", "/../abcd", std::nullopt},  // a sibling whose name starts alike
      {"/mcp/abc", "/..;/x", std::nullopt},
      {"/mcp/abc", "/x%5c..%5c..%5capi", std::nullopt},
      {"/mcp/abc", "/x/%2e%2e/%2e%2e/%2e%2e/api", std::nullopt},
      // An upstream at the root: every path is its own, and ".." cannot climb above it.
      {"", "/../api/health", "/api/health"},
      {"/", "/x/../y", "/y"},
      // The upstream's own path is read the same way.
      {"/mcp/./abc", "/../abc/x", "/mcp/abc/x"},
      {"/mcp/%61bc", "/x", "/mcp/abc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpstreamTargetPath(c.base, c.raw), c.want) << c.base << " + " << c.raw;
}

}  // namespace
}  // namespace corvd::guard
