#pragma once
// A fake OAuth 2.0 authorization server on 127.0.0.1 for tests: metadata (RFC 8414), dynamic
// registration (RFC 7591), an authorization endpoint that stands in for the user's consent and
// redirects at once, and a token endpoint that checks PKCE S256, the redirect URI and the
// client's authentication, and serves the refresh grant. Every knob can be changed while it
// runs; every request it saw can be read back. Reusable by any package that talks OAuth.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace corvd::testing {

class FakeAuthServer {
 public:
  // How the token endpoint lets clients authenticate.
  enum class ClientAuth {
    Either,    // HTTP Basic or the form
    FormOnly,  // HTTP Basic is refused with 401 "invalid_client"
  };

  struct TokenRequest {
    std::map<std::string, std::string> form;
    bool basicAuth = false;
    std::string basicUser, basicPassword;  // decoded from the header
    int status = 0;                        // what the fake answered
  };

  struct Knobs {
    // Where the metadata document is served, and the path of the issuer under which the
    // endpoints sit ("/tenant1" puts them at /tenant1/authorize ...).
    std::string metadataPath = "/.well-known/oauth-authorization-server";
    std::string issuerPath;
    // "token_endpoint_auth_methods_supported" of the document (left out when empty), and the
    // one method the token endpoint accepts ("" accepts any: see clientAuth).
    std::vector<std::string> authMethodsSupported;
    std::string requiredAuthMethod;
    // The scopes the user may grant; a token carries those asked for that are in it. Empty
    // grants whatever is asked.
    std::vector<std::string> grantableScopes;
    // Metadata: 0 serves the document below, any other status is answered as it is.
    int metadataStatus = 0;
    std::optional<std::string> metadataBody;  // replaces the document built from the address
    bool advertiseRegistration = true;
    // When set, the well-known address redirects (302) to this path, which serves the document.
    std::string metadataRedirectTo;
    // Registration.
    int registrationStatus = 201;
    std::optional<std::string> registrationBody;  // replaces {"client_id":..., "client_secret":...}
    std::string registeredClientID = "registered-client";
    std::string registeredClientSecret;
    std::string registeredAuthMethod;  // "token_endpoint_auth_method" of the reply, when set
    // Token endpoint.
    ClientAuth clientAuth = ClientAuth::Either;
    int expiresIn = 3600;  // 0: no "expires_in"
    bool rotateRefreshTokens = true;
    bool issueRefreshTokens = true;
    bool refreshInvalidGrant = false;  // the refresh grant answers 400 "invalid_grant"
    std::chrono::milliseconds refreshDelay{0};
  };

  FakeAuthServer();
  ~FakeAuthServer();
  FakeAuthServer(const FakeAuthServer&) = delete;
  FakeAuthServer& operator=(const FakeAuthServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const { return base_; }
  int Port() const { return port_; }

  // Changes the knobs under the fake's lock.
  template <typename F>
  void Configure(F&& f) {
    std::lock_guard lk(mu_);
    f(knobs_);
  }

  // The scopes an access token was issued for; nullopt for a token the fake never issued.
  std::optional<std::vector<std::string>> TokenScopes(const std::string& accessToken) const;
  // The issuer: the base URL and the issuer path.
  std::string Issuer() const;
  // Every path a request asked for, in order.
  std::vector<std::string> Paths() const;

  // Accepts a refresh token as if the fake had issued it.
  void AddRefreshToken(const std::string& token, const std::string& clientID = "");

  // What the fake saw.
  std::vector<TokenRequest> TokenRequests() const;
  std::vector<std::string> RegistrationBodies() const;
  std::vector<std::string> AuthorizeQueries() const;
  int RefreshGrants() const;
  int MetadataRequests() const;

  // Stands in for the user's browser: opens the authorization URL, takes the redirect the fake
  // answers with, optionally changes it, and opens it. Returns the callback's status and body.
  struct BrowserVisit {
    int status = 0;
    std::string body;
    std::string callbackURL;  // the redirect that was opened
  };
  enum class Tamper { None, WrongState, NoCode, ErrorRedirect };
  BrowserVisit Authorize(const std::string& authorizeURL, Tamper tamper = Tamper::None) const;

 private:
  void Handle(http::ResponseWriter& w, http::Request& r);
  void HandleAuthorize(http::ResponseWriter& w, http::Request& r);
  void HandleToken(http::ResponseWriter& w, http::Request& r);

  struct Grant {
    std::string clientID, redirectURI, challenge, scope;
  };

  mutable std::mutex mu_;
  Knobs knobs_;
  std::map<std::string, Grant> codes_;
  std::map<std::string, std::string> refreshTokens_;  // token -> client id
  std::map<std::string, std::string> refreshScopes_;  // refresh token -> scope
  std::map<std::string, std::string> accessScopes_;   // access token -> scope
  std::vector<std::string> paths_;
  std::vector<TokenRequest> tokenRequests_;
  std::vector<std::string> registrationBodies_;
  std::vector<std::string> authorizeQueries_;
  int refreshGrants_ = 0;
  int metadataRequests_ = 0;
  int serial_ = 0;

  std::unique_ptr<http::Server> server_;
  std::string base_;
  int port_ = 0;
};

}  // namespace corvd::testing
