#pragma once
// OAuthManager: the OAuth tokens of upstream MCP servers while the daemon runs. It keeps one
// refresher per stored token, runs the authorization flows the user starts (one task each,
// a newer flow for the same key replacing the running one), answers status queries and
// revokes tokens. Keys are the server id, "|" and the ruleset id; the empty ruleset id stands
// for the whole server, and a ruleset's own token overrides the server-wide one.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "oauth/flow.hpp"
#include "oauth/refresher.hpp"
#include "oauth/store.hpp"

namespace corvd::oauth {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusUnauthorized = "unauthorized";

struct ServerOAuthConfig {
  std::string ServerID;
  std::string RulesetID;
  std::string ServerName;
  std::string Issuer;
  std::vector<std::string> Scopes;
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
};

struct OAuthStatus {
  std::string status;     // "authorized", "needs_reauth", "error", "pending" or "unauthorized"
  bool override = false;  // the ruleset's own token answered
  std::optional<base::Error> err;
};

// Called on the flow's task when a flow ends in success (nullopt) or a failure of its own; a
// flow that was replaced or shut down calls nothing.
using CompletionFunc = std::function<void(const std::optional<base::Error>&)>;

class OAuthManager {
 public:
  explicit OAuthManager(OAuthStore& store);
  // Cancels running flows and waits for their tasks to end.
  ~OAuthManager();
  OAuthManager(const OAuthManager&) = delete;
  OAuthManager& operator=(const OAuthManager&) = delete;

  // A refresher for each given configuration, or for every stored token when none is given.
  // Nothing is renewed here: an expired token is renewed on its first use.
  void StartRefreshers(const base::Context& ctx, const std::optional<std::vector<ServerOAuthConfig>>& configs);
  // The ruleset's own refresher, else the server-wide one, else null.
  std::shared_ptr<TokenRefresher> GetRefresher(std::string_view serverID, std::string_view rulesetID) const;
  // Starts a flow on a task of its own and returns at once; the outcome shows in GetStatus and
  // reaches done. ctx is not used: the flow outlives the request that starts it.
  base::Status StartAuthorize(const base::Context& ctx, std::string_view serverName, std::string_view serverID,
                              std::string_view rulesetID, std::string_view issuer, ClientConfig cfg,
                              OpenBrowserFunc openBrowser, std::string_view registrationEndpoint, CompletionFunc done);
  OAuthStatus GetStatus(std::string_view serverID, std::string_view rulesetID) const;
  // Deletes the stored token of the exact key and forgets its refresher; the authorization
  // server is not contacted.
  base::Status Revoke(const base::Context& ctx, std::string_view serverID, std::string_view rulesetID);
  base::Result<std::vector<TokenMeta>> ListTokens(const base::Context& ctx);
  // Cancels every running flow without waiting for it.
  void Shutdown();
  // Opens the browser for step-up sign-ins of tokens loaded at start-up (whose own sign-in
  // gave no opener).
  void SetBrowserOpener(OpenBrowserFunc openBrowser);
  // The resource indicator of a server id (its canonical MCP URL; "" for none), for the
  // renewals of tokens loaded at start-up, whose rows do not keep it. Set before StartRefreshers.
  using ResourceLookup = std::function<std::string(std::string_view serverID)>;
  void SetResourceLookup(ResourceLookup lookup);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "serverID|rulesetID".
std::string Key(std::string_view serverID, std::string_view rulesetID);

}  // namespace corvd::oauth
