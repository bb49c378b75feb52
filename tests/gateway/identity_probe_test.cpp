// The identity probe that precedes a remote connection: it speaks the connection's protocol
// version and leaves no session behind on the upstream.
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "fixtures/mcp/fixture_tools.hpp"
#include "gateway/upstream.hpp"
#include "http/server.hpp"
#include "identity/cgp_keys.hpp"
#include "mcp/streamable_server.hpp"
#include "support/temp_dir.hpp"
#include "team/zaza_identity.hpp"

using namespace corvd;
using namespace std::chrono_literals;

namespace {

// A stateful MCP server that records the method, JSON-RPC method, session and version header of
// every request.
class SessionHost {
 public:
  SessionHost() : server_({"sessions", "1.0"}) {
    mcp::fixture::AddTools(server_, state_);
    streamable_ = std::make_unique<mcp::StreamableHTTPServer>(server_);
    http_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      if (auto st = r.LoadBody(); !st) return;
      {
        // The lock covers the recording and is released before ServeHTTP, so a long response does
        // not block Seen() or Bodies().
        std::lock_guard lk(mu_);
        std::string rpc;
        if (auto v = base::json::Parse(r.Body()); v && v->is_object())
          if (auto* m = v->as_object().if_contains("method"); m && m->is_string()) rpc = std::string(m->as_string());
        // Session ids differ from run to run, so one character is kept, enough to tell a sent id
        // from an absent one. An initialize without either header is recorded as "POST initialize
        // session= version=".
        seen_.push_back(r.method + " " + rpc + " session=" + std::string(r.headers.Get("Mcp-Session-Id")).substr(0, 1) +
                        " version=" + std::string(r.headers.Get("MCP-Protocol-Version")));
        bodies_.push_back(r.Body());
      }
      streamable_->ServeHTTP(w, r);
    });
    // Port 0 lets the system pick a free port. If listening fails, url stays empty.
    if (auto l = http_->ListenTCP("127.0.0.1", 0)) url = "http://127.0.0.1:" + std::to_string(l->port) + "/mcp";
  }
  // Stops the server in the destructor body, while the mutex and the vectors its handler uses
  // still exist: they are declared after http_ and so would be destroyed before it.
  ~SessionHost() { (void)http_->Shutdown(5s); }
  std::size_t Sessions() const { return streamable_->SessionCount(); }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::string url;

 private:
  mcp::Server server_;
  mcp::fixture::State state_;
  std::unique_ptr<mcp::StreamableHTTPServer> streamable_;
  std::unique_ptr<http::Server> http_;
  std::mutex mu_;
  std::vector<std::string> seen_, bodies_;
};

TEST(IdentityProbe, SpeaksTheConnectionsVersionAndEndsTheSessionItOpened) {
  SessionHost host;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto answer = team::rawInitializeProbe(ctx, host.url, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(host.Sessions(), 0u);
  auto seen = host.Seen();
  // Exactly two requests are expected, the initialize and the DELETE that ends its session. More
  // would mean that the probe went on with the handshake.
  ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "POST initialize session= version=");
  // No notifications/initialized: the session is not kept.
  EXPECT_EQ(seen[1].substr(0, 7), "DELETE ");
  // Compares where the id starts with where it ends. In "DELETE  session=a version=..." the text
  // after "session=" begins at index 16 and " version=" at 17; with no id both would be 16.
  EXPECT_NE(seen[1].find("session=") + 8, seen[1].find(" version="));  // a session id was sent
  // The initialize carried no version header, since nothing was agreed yet; the request after it
  // must name the version.
  EXPECT_NE(seen[1].find("version=" + std::string(mcp::kLatestProtocolVersion)), std::string::npos);
  auto init = base::json::Parse(host.Bodies()[0]).value();
  EXPECT_EQ(init.at("params").at("protocolVersion").as_string(), mcp::kLatestProtocolVersion);
}

// Connects in full, with a key store given, and counts the sessions on the upstream. One is left
// while the connection is open, so a session opened by the probe has already ended, and closing
// the connection brings the count to zero.
TEST(IdentityProbe, AConnectionWithTheProbeLeavesOnlyItsOwnSession) {
  SessionHost host;
  corvd::testing::TempDir dir;
  auto keys = identity::NewCGPKeyStore(dir.Path() + "/cgp.pem");
  ASSERT_TRUE(keys) << keys.error().Message();
  gateway::ServerConfig cfg;
  cfg.ID = "s1";
  cfg.Name = "sessions";
  cfg.URL = host.url;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  // The connection gets a raw pointer to the key store, so keys is declared first and outlives it.
  auto conn = gateway::ConnectUpstream(ctx, "9.9.9", nullptr, keys->get(), cfg);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(host.Sessions(), 1u);
  ASSERT_TRUE((*conn)->Close());
  EXPECT_EQ(host.Sessions(), 0u);
}

}  // namespace
