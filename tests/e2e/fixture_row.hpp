#pragma once
// The server row "fx": the fixture MCP server, started over standard input and output, stored in
// a test HOME's store before the daemon starts.
#include <gtest/gtest.h>

#include "db/queries_servers.hpp"
#include "home_store.hpp"
#include "peers.hpp"

namespace corvd::testing {

inline void AddFixtureServer(const TempHome& home) {
  auto store = OpenStore(home);
  ASSERT_TRUE(store);
  auto st =
      db::ServerQueries(store->Write())
          .InsertServer(base::Context::Background(), {.id = "fx",
                                                      .name = "fx",
                                                      .client = "e2e",
                                                      .config_path = "",
                                                      .transport = "stdio",
                                                      .command = db::NullString::Of(mcp::testing::FixtureServer()),
                                                      .args = db::NullString::Of(R"(["stdio"])"),
                                                      .env = db::NullString::Of("{}"),
                                                      .conn_status = "unknown",
                                                      .route_status = "direct"});
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace corvd::testing
