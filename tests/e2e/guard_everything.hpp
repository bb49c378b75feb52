#pragma once
// The reference server (server-everything, pinned in tests/package.json) as the guard's
// upstream, over stateful streamable HTTP on a loopback port of its own.
#include <memory>
#include <optional>
#include <string>

#include "peers.hpp"

namespace corvd::testing {

// The reference server over stateful streamable HTTP; its URL ends in "/mcp".
struct Everything {
  std::unique_ptr<mcp::testing::Child> child;
  std::string url;
};
inline std::optional<Everything> StartEverything() {
  auto c = mcp::testing::Child::Start(
      {"node", "-r", mcp::testing::LoopbackPreload(), mcp::testing::EverythingMain(), "streamableHttp"},
      {{"PORT", "0"}});
  if (!c) return std::nullopt;
  auto p = (*c)->WaitStderr("CORVD_TEST_PORT=");
  if (!p) return std::nullopt;
  return Everything{std::move(*c), "http://127.0.0.1:" + *p + "/mcp"};
}

}  // namespace corvd::testing
