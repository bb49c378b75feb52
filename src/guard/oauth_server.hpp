#pragma once
// OAuthAS: the guard's own OAuth 2.1 authorization server for remote MCP clients. Clients
// register themselves (public clients, PKCE S256 only), the person behind the browser approves
// the client on a consent page and signs in at an outside provider (GitHub, Google or one
// custom OpenID Connect provider), and the client trades the guard's code for an access token
// signed with the guard's key. Refresh tokens rotate at every use.
//
// The guard's tokens carry two claims of its own besides the identity: "corvd_ruleset", the
// ruleset provisioning chose for the identity (it governs that caller's tools), and
// "corvd_idp_iss", the provider's issuer (the token's own issuer is the guard).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/tx.hpp"
#include "guard/engine.hpp"
#include "guard/identity_claims.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::secrets {
class SecretStore;
}

namespace corvd::guard {

// One provider as the guard's OAuth client sees it.
struct ProviderConf {
  std::string clientID;
  std::string clientSecret;
  std::string authURL;
  std::string tokenURL;
  std::vector<std::string> scopes;
  std::string redirectURL;
};

// Where the providers live. The defaults are the real services; tests point them elsewhere
// (CORVD_GUARD_* settings of the guard command). The recorded issuers stay the real ones.
struct ProviderOrigins {
  std::string githubURL = "https://github.com";
  std::string githubAPIURL = "https://api.github.com";
  std::string googleAccountsURL = "https://accounts.google.com";
  std::string googleOAuth2URL = "https://oauth2.googleapis.com";
  std::string googleOpenIDURL = "https://openidconnect.googleapis.com";
};

inline constexpr std::string_view kGitHubIssuer = "https://github.com";
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

struct OAuthOptions {
  std::string publicBaseURL;  // no trailing slash
  ProviderOrigins origins;
  std::string githubClientID, githubClientSecret;
  std::string googleClientID, googleClientSecret;
  bool secureCookies = false;  // the TLS modes
  // How long a consent page and a sign-in at the provider stay good, and how many of each are
  // kept at most (beyond: 503 "temporarily_unavailable").
  std::chrono::seconds pendingLifetime{300};
  std::size_t maxPending = 10000;
};

// An identity a provider vouched for.
struct ProviderIdentity {
  std::string subject;
  std::string email;
  std::string issuer;
  std::map<std::string, std::string> extra;  // "login" (GitHub), "hd" (Google)
};

// A rule as evaluation uses it.
struct IdentityRule {
  std::string ID, ClaimKey, Operator, Value, RulesetID;
  int64_t Priority = 100;
};

bool matchOperator(std::string_view op, std::string_view actual, std::string_view expected);
// The ruleset of the first matching rule by priority, else defaultRuleset.
std::string EvaluateRules(std::vector<IdentityRule> rules, const std::map<std::string, std::string>& claims,
                          std::string_view defaultRuleset);

struct OIDCDiscovery {
  std::string authorizationEndpoint, tokenEndpoint, userinfoEndpoint, jwksURI, issuer;
};

// The provider's discovery document at <issuer without trailing "/">/.well-known/openid-configuration.
base::Result<OIDCDiscovery> discoverOIDCEndpoints(const base::Context& ctx, std::string_view issuerURL);

class OAuthAS {
 public:
  OAuthAS(GuardEngine& engine, secrets::SecretStore* secrets, OAuthOptions opts);

  // The routes.
  void Metadata(http::ResponseWriter& w, http::Request& r);
  void ProtectedResourceMetadata(http::ResponseWriter& w, http::Request& r);
  void Register(http::ResponseWriter& w, http::Request& r);
  void Authorize(http::ResponseWriter& w, http::Request& r);
  void Consent(http::ResponseWriter& w, http::Request& r);
  void Token(http::ResponseWriter& w, http::Request& r);
  void Capabilities(http::ResponseWriter& w, http::Request& r);
  void GitHubCallback(http::ResponseWriter& w, http::Request& r);
  void GoogleCallback(http::ResponseWriter& w, http::Request& r);
  void OIDCCallback(http::ResponseWriter& w, http::Request& r);

  void ListIdentityRules(http::ResponseWriter& w, http::Request& r);
  void CreateIdentityRule(http::ResponseWriter& w, http::Request& r);
  void UpdateIdentityRule(http::ResponseWriter& w, http::Request& r);
  void DeleteIdentityRule(http::ResponseWriter& w, http::Request& r);
  void ListOIDCProviders(http::ResponseWriter& w, http::Request& r);
  void CreateOIDCProvider(http::ResponseWriter& w, http::Request& r);
  void UpdateOIDCProvider(http::ResponseWriter& w, http::Request& r);
  void DeleteOIDCProvider(http::ResponseWriter& w, http::Request& r);

  base::Status ConfigureCustomOIDC(const base::Context& ctx, std::string_view issuerURL, std::string_view clientID,
                                   std::string_view clientSecret, std::vector<std::string> scopes);
  void ClearOIDCConfig();

  // Records the identity with the ruleset the enabled rules choose (an existing identity keeps
  // its own) and returns the identity's ruleset.
  base::Result<std::string> jitProvision(const base::Context& ctx, const ProviderIdentity& id);

  // Expired codes and refresh tokens go; expired sign-ins and consents in memory too.
  void Sweep();

 private:
  struct Pending {
    std::string clientID, redirectURI, challenge, authDetails, clientState, provider;
    // The cookie the browser that passed the consent page got with the state: the callback
    // counts only from that browser.
    std::string browser;
    std::chrono::steady_clock::time_point expiresAt;
  };
  struct PendingConsent {
    Pending request;
    std::string cookie;
    std::string clientName;
  };

  void callback(http::ResponseWriter& w, http::Request& r, std::string_view provider);
  // The sign-in cookie startSignIn set with this state, and its name; "" without one.
  static std::string SignInCookie(const http::Request& r, std::string_view state);
  static std::string SignInCookieName(std::string_view state);
  bool SecureCookies() const;
  base::Result<ProviderIdentity> fetchIdentity(const base::Context& ctx, std::string_view provider,
                                               std::string_view accessToken, const std::string& userinfoURL);
  base::Result<std::string> exchangeCode(const base::Context& ctx, const ProviderConf& conf, std::string_view code);
  base::Result<std::string> issueAuthCode(const base::Context& ctx, const ProviderIdentity& id,
                                          std::string_view rulesetID, const Pending& p);
  base::Result<std::string> issueAccessToken(std::string_view subject, std::string_view email,
                                             std::string_view authDetails, std::string_view idpIss,
                                             std::string_view rulesetID);
  base::Result<std::string> issueRefreshToken(const base::Context& ctx, db::DBTX& store, std::string_view clientID,
                                              std::string_view subject, std::string_view email, std::string_view idpIss,
                                              std::string_view rulesetID);
  // The token reply of both grants: a new access token and a new refresh token for one identity.
  struct Grant {
    std::string clientID, subject, email, authDetails, idpIss, rulesetID;
  };
  // Within tx (a refresh's), the new refresh token is stored and the transaction committed
  // before anything is answered.
  void replyTokens(http::ResponseWriter& w, const base::Context& ctx, std::string_view what, const Grant& g,
                   db::Tx* tx = nullptr);
  void codeGrant(http::ResponseWriter& w, http::Request& r, const http::QueryValues& form);
  void refreshGrant(http::ResponseWriter& w, http::Request& r, const http::QueryValues& form);
  void startSignIn(http::ResponseWriter& w, const Pending& p);
  std::optional<ProviderConf> providerConf(std::string_view provider);
  void sweepLocked(std::chrono::steady_clock::time_point now);
  // The identity's ruleset as its row has it now (an approval may have changed it), else the
  // one recorded with the code or refresh token.
  // Read on store, or on the write pool when none is given.
  std::string currentRuleset(const base::Context& ctx, std::string_view sub, std::string_view idpIss,
                             std::string_view recorded, db::DBTX* store = nullptr);

  GuardEngine& engine_;
  secrets::SecretStore* secrets_;
  OAuthOptions opts_;
  std::optional<ProviderConf> github_, google_;

  std::mutex statesMu_;
  std::map<std::string, Pending, std::less<>> pendingStates_;
  std::map<std::string, PendingConsent, std::less<>> consents_;
  std::optional<ProviderConf> oidc_;
  std::string oidcUserinfoURL_;
  std::string oidcIssuer_;
};

// The JSON reply of an OAuth error: {"error","error_description"} and a line feed.
void writeOAuthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description);

}  // namespace corvd::guard
