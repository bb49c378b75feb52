#pragma once
// Daemon tests that call a server's tools over /mcp/{id} with the official peers' fixture server.
#include "mcp/client.hpp"
#include "mcp/streamable_client.hpp"
#include "peers.hpp"
#include "servers_harness.hpp"

namespace corvd::testing::servers {

class EchoServedE2E : public ServersE2E {
 protected:
  void SetUp() override {
    ServersE2E::SetUp();
    if (auto why = mcp::testing::PeersMissing(); !why.empty()) GTEST_SKIP() << why;
  }
  // "" when a client of /mcp/{id} is answered by the server's echo; else what went wrong.
  std::string NotServed(const std::string& id) {
    auto t =
        mcp::StreamableHTTPClientTransport::Create({.url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp/" + id});
    if (!t) return t.error().Message();
    mcp::Client c(std::move(*t));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    if (auto init = c.Initialize(ctx, {"e2e", "1"}); !init) return "initialize: " + init.error().Message();
    auto r = c.CallTool(ctx, mcp::CallToolRequest::Make("echo", {{"message", "hi"}}));
    (void)c.Close();
    if (!r) return "call: " + r.error().Message();
    if (r->Texts().empty() || r->Texts().front() != "hi") return "the call was not echoed";
    return "";
  }
};

}  // namespace corvd::testing::servers
