#pragma once
// An OAuth 2.0 token and the client settings of one authorization server, with the requests an
// OAuth client sends: the authorization URL, the code exchange and the refresh grant.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timefmt.hpp"

namespace corvd::oauth {

// A token counts as expired this long before its expiry, so it is renewed before a request
// could carry it past that moment.
inline constexpr std::chrono::seconds kExpiryDelta{10};

struct Token {
  std::string AccessToken;
  std::string TokenType;  // "" reads as "Bearer"
  std::string RefreshToken;
  std::optional<base::TimePoint> Expiry;  // none: never expires

  // "Bearer" unless the server named another type.
  std::string Type() const;
  // Has an access token and is not within kExpiryDelta of its expiry.
  bool Valid() const;
};

struct ClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;   // the authorization endpoint
  std::string TokenURL;  // the token endpoint
  std::vector<std::string> Scopes;
  std::string RedirectURL;
  // The resource indicator (RFC 8707) sent with the authorization and token requests; "" for none.
  std::string Resource;
  // How the client authenticates at the token endpoint: "client_secret_basic",
  // "client_secret_post" or "none"; "" tries HTTP Basic, then the form.
  std::string AuthMethod;
  // The methods the server's metadata lists, for choosing one after a registration.
  std::vector<std::string> AuthMethodsSupported;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// The authorization endpoint with "response_type", "client_id", "redirect_uri", "scope" (the
// scopes joined by blanks, only when there are any), "state", "resource" (when set) and the
// extra members, form encoded in key order, after "?" (or "&" when the endpoint already has a
// query).
std::string AuthCodeURL(const ClientConfig& cfg, std::string_view state, const Params& extra);

// The code exchange: grant "authorization_code" with the code, the redirect URL and the extra
// form members.
base::Result<Token> Exchange(const base::Context& ctx, const ClientConfig& cfg, std::string_view code,
                             const Params& extra);

// The refresh grant. A reply without a refresh token keeps the one sent.
base::Result<Token> Refresh(const base::Context& ctx, const ClientConfig& cfg, std::string_view refreshToken);

namespace detail {
// One token request, with "resource" when the configuration has one. The client authenticates
// as its AuthMethod says; without one, with HTTP Basic first and, when the endpoint answers that
// with an error, once more with its id (and secret) in the form. The style that worked is
// remembered per token endpoint and client id while the process runs.
base::Result<Token> RetrieveToken(const base::Context& ctx, const ClientConfig& cfg, const Params& form);
// Forgets the remembered styles (tests).
void ResetAuthStyleCache();
// The reply of a token endpoint read as RFC 6749 describes; errors in the OAuth client's words.
base::Result<Token> ParseTokenReply(int status, std::string_view contentType, std::string_view body,
                                    base::TimePoint now);
}  // namespace detail

}  // namespace corvd::oauth
