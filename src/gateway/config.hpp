#pragma once
// ServerConfig: one upstream MCP server as the gateway runs it, and the small interfaces the
// gateway is handed for OAuth tokens and the activity feed.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::gateway {

// The part of an OAuth token the gateway sends.
struct OAuthToken {
  std::string accessToken;
};

// A source of access tokens for one (server, ruleset); it refreshes and caches by itself and
// fails when no valid token can be had.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual base::Result<OAuthToken> Token() = 0;
};

// What the gateway asks of the OAuth manager: the refresher kept for (server, ruleset), else
// the server-wide one; null when neither exists.
class OAuthRefreshers {
 public:
  virtual ~OAuthRefreshers() = default;
  virtual std::shared_ptr<TokenProvider> GetRefresher(std::string_view serverId, std::string_view rulesetId) const = 0;
};

// Offers one encoded message to the activity hub without waiting; false when it was dropped.
using HubSink = std::function<bool(std::string)>;

// Lines of the gateway's plain log (set-up, sessions, credentials).
using LineLogger = std::function<void(std::string_view)>;

struct ServerConfig {
  std::string ID;
  std::string Name;
  std::string Client;     // the AI client whose configuration declares the server
  std::string Transport;  // "stdio", "http", "sse" or empty (chosen from Command and URL)
  std::string Command;
  std::vector<std::string> Args;            // may hold vault references
  std::map<std::string, std::string> Env;   // may hold vault references
  std::map<std::string, std::string> Headers;
  std::string URL;
  std::shared_ptr<TokenProvider> OAuthTokenProvider;
  std::string OrgSubdomain;  // the team organisation whose hosted gateway this is; empty otherwise
};

}  // namespace corvd::gateway
