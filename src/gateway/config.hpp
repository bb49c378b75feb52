#pragma once
// ServerConfig: one upstream MCP server as the gateway runs it, and the small interfaces the
// gateway is handed for its logs and the activity feed.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "oauth/refresher.hpp"

namespace corvd::gateway {

// Offers one encoded message to the activity hub without waiting; false when it was dropped.
using HubSink = std::function<bool(std::string)>;

// Lines of the gateway's plain log (set-up, sessions, credentials).
using LineLogger = std::function<void(std::string_view)>;

// What an upstream connection reports about itself, for the server's own log: a remote event
// stream given up, a line the local program wrote on standard error. Either may be empty.
struct UpstreamNotices {
  std::function<void(const std::string&)> streamGivenUp;
  std::function<void(std::string_view)> stderrLine;
};

struct ServerConfig {
  std::string ID;
  std::string Name;
  std::string Client;     // the AI client whose configuration declares the server
  std::string Transport;  // "stdio", "http", "sse" or empty (chosen from Command and URL)
  std::string Command;
  std::vector<std::string> Args;           // may hold vault references
  std::map<std::string, std::string> Env;  // may hold vault references
  std::map<std::string, std::string> Headers;
  std::string URL;
  std::shared_ptr<oauth::TokenProvider> OAuthTokenProvider;  // source of bearer tokens; null for none
  std::string OrgSubdomain;  // the team organisation whose hosted gateway this is; empty otherwise
};

}  // namespace corvd::gateway
