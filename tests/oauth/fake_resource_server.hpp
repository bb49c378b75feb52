#pragma once
// A fake MCP server on 127.0.0.1 protected by a FakeAuthServer's tokens: it answers requests
// without a valid token with 401 and a Bearer challenge, publishes its protected-resource
// metadata where a knob says, and asks for more scopes (403 "insufficient_scope") on tool calls
// when told to. Behind the check it is a stateful streamable HTTP server with the fixture tools.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/mcp/fixture_tools.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "mcp/server.hpp"
#include "mcp/streamable_server.hpp"
#include "oauth/fake_auth_server.hpp"

namespace corvd::testing {

class FakeResourceServer {
 public:
  // Where the protected-resource metadata is served.
  enum class PRMAt {
    PathInserted,  // /.well-known/oauth-protected-resource/mcp
    Root,          // /.well-known/oauth-protected-resource
    Custom,        // /custom/metadata.json, reachable only through the challenge
    Nowhere,       // an older server: no resource metadata at all
  };

  struct Knobs {
    PRMAt prm = PRMAt::PathInserted;
    bool challengeNamesMetadata = true;        // "resource_metadata" in the 401 challenge
    std::string challengeScope;                // "scope" in the 401 challenge ("" leaves it out)
    std::vector<std::string> scopesSupported;  // left out of the metadata when empty
    std::optional<std::string> resource;       // replaces the metadata's own URL
    std::optional<std::string> prmBody;        // replaces the whole metadata document
    // What a tools/call needs beyond a valid token ("insufficient_scope" otherwise); empty asks
    // nothing more.
    std::vector<std::string> callScopes;
    // A server that lets initialize and notifications through without a token.
    bool openInitialize = false;
  };

  explicit FakeResourceServer(const FakeAuthServer& auth);
  ~FakeResourceServer();
  FakeResourceServer(const FakeResourceServer&) = delete;
  FakeResourceServer& operator=(const FakeResourceServer&) = delete;

  template <typename F>
  void Configure(F&& f) {
    std::lock_guard lk(mu_);
    f(knobs_);
  }

  std::string BaseURL() const { return base_; }
  std::string URL() const { return base_ + "/mcp"; }
  // Live MCP sessions.
  std::size_t SessionCount() const { return streamable_->SessionCount(); }
  // "METHOD path" of every request, in order.
  std::vector<std::string> Requests() const;
  // How many answers were 403 "insufficient_scope".
  int InsufficientScopeAnswers() const;

 private:
  void Handle(http::ResponseWriter& w, http::Request& r);

  const FakeAuthServer& auth_;
  mutable std::mutex mu_;
  Knobs knobs_;
  std::vector<std::string> requests_;
  int insufficient_ = 0;

  mcp::Server mcp_;
  mcp::fixture::State fixtureState_;
  std::unique_ptr<mcp::StreamableHTTPServer> streamable_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

}  // namespace corvd::testing
