/*
 * Runs the client side of the OAuth code flow: it builds the authorization URL, then trades a code
 * or a refresh token for a new token at the token endpoint. Exchange and Refresh only assemble the
 * grant's form and hand it to RetrieveToken, which chooses how the client identifies itself.
 * DoTokenRequest adds those credentials and posts the form, and ParseTokenReply turns the answer
 * into a Token or an error. The one shared state is a process-wide, mutex-guarded memory of which
 * credential style worked for each token URL and client id.
 */
#include "oauth/token.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "http/client.hpp"
#include "http/url.hpp"

namespace corvd::oauth {
namespace {

// Token replies are small; a larger one is not a token reply.
constexpr std::size_t kMaxTokenReply = 1 << 20;

// InHeader sends id and secret as HTTP Basic, InParams puts them in the form, and IDOnly sends the
// client id without any secret.
enum class AuthStyle { InHeader, InParams, IDOnly };

// Keyed by token URL and client id. Hold mu for every access to styles; only a style that produced
// a token is entered.
struct AuthStyleCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, AuthStyle> styles;
};
// A function-local static is built on first use, and the language makes that first call
// thread-safe.
AuthStyleCache& Styles() {
  static AuthStyleCache cache;
  return cache;
}

// "a=1&b=2" in key order, as form bodies and queries are written.
std::string Encode(Params params) {
  // The stable sort keeps repeated keys in their given order: b=2, a=1, a=0 becomes "a=1&a=0&b=2".
  // params is a copy, so the caller's list is not reordered.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k);
    out += '=';
    out += http::QueryEscape(v);
  }
  return out;
}

// Returns the first match, or an empty string when the key is absent.
std::string Get(const Params& p, std::string_view key) {
  for (const auto& [k, v] : p)
    if (k == key) return v;
  return {};
}

// A code without a known text is shown as the bare number.
std::string StatusLine(int status) {
  auto text = http::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

// A JSON member that is a number, or a text holding one, as whole seconds.
std::optional<int64_t> ExpiresIn(const boost::json::value* v) {
  if (!v || v->is_null()) return std::nullopt;
  double d = 0;
  if (v->is_int64())
    d = static_cast<double>(v->as_int64());
  else if (v->is_uint64())
    d = static_cast<double>(v->as_uint64());
  else if (v->is_double())
    d = v->as_double();
  else if (v->is_string()) {
    try {
      // stod reads a leading number and ignores what follows, so "3600s" gives 3600, while "soon"
      // throws and counts as no expiry.
      d = std::stod(std::string(v->as_string()));
    } catch (...) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Capping at 2147483647 seconds, about 68 years, keeps a huge value from overflowing the cast or
  // the later addition to the clock. Fractions are cut: 3599.9 becomes 3599.
  return static_cast<int64_t>(std::min(d, static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// A member of another type reads as missing, so a numeric access_token ends in the "missing
// access_token" error.
std::string Str(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// form is taken by value, so the credentials added here don't leak into a second attempt made with
// another style.
base::Result<Token> DoTokenRequest(const base::Context& ctx, const ClientConfig& cfg, Params form, AuthStyle style) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = cfg.TokenURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!cfg.Resource.empty()) form.emplace_back("resource", cfg.Resource);
  if (style == AuthStyle::IDOnly) {
    form.emplace_back("client_id", cfg.ClientID);
  } else if (style == AuthStyle::InParams) {
    form.emplace_back("client_id", cfg.ClientID);
    if (!cfg.ClientSecret.empty()) form.emplace_back("client_secret", cfg.ClientSecret);
  } else {
    // Id and secret are escaped separately before joining, so a colon inside the id can't pass for
    // the separator: "a:b" with "c" gives "a%3Ab:c".
    std::string user = http::QueryEscape(cfg.ClientID) + ":" + http::QueryEscape(cfg.ClientSecret);
    req.headers.Set("Authorization", "Basic " + base::Base64Encode(user));
  }
  req.body = Encode(std::move(form));
  http::ClientOptions opts;
  opts.maxBodyBytes = kMaxTokenReply;
  http::Client client(opts);
  auto resp = client.Do(ctx, req);
  if (!resp) return base::WrapFail("oauth2: cannot fetch token", resp.error());
  // The clock is read once the reply is in, so expires_in counts from its arrival.
  return detail::ParseTokenReply(resp->status, resp->headers.Get("Content-Type"), resp->body,
                                 std::chrono::system_clock::now());
}

}  // namespace

std::string Token::Type() const {
  return TokenType.empty() ? "Bearer" : TokenType;
}

bool Token::Valid() const {
  if (AccessToken.empty()) return false;
  // A token is treated as expired kExpiryDelta early, to leave time to use it. One without an
  // expiry stays valid as long as it has an access token.
  return !Expiry || *Expiry - kExpiryDelta >= std::chrono::system_clock::now();
}

std::string AuthCodeURL(const ClientConfig& cfg, std::string_view state, const Params& extra) {
  Params v = {{"response_type", "code"}, {"client_id", cfg.ClientID}};
  if (!cfg.RedirectURL.empty()) v.emplace_back("redirect_uri", cfg.RedirectURL);
  if (!cfg.Scopes.empty()) v.emplace_back("scope", base::Join(cfg.Scopes, " "));
  if (!state.empty()) v.emplace_back("state", std::string(state));
  if (!cfg.Resource.empty()) v.emplace_back("resource", cfg.Resource);
  // Extra parameters are added, not merged: a key already set above would appear twice in the URL.
  for (const auto& p : extra) v.push_back(p);
  std::string url = cfg.AuthURL;
  // An AuthURL that already has a query is extended with '&' instead of getting a second '?'.
  url += base::Contains(cfg.AuthURL, "?") ? '&' : '?';
  url += Encode(std::move(v));
  return url;
}

base::Result<Token> Exchange(const base::Context& ctx, const ClientConfig& cfg, std::string_view code,
                             const Params& extra) {
  Params form = {{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  // The server compares this with the redirect_uri of the authorization request, so both calls
  // need the same cfg.RedirectURL.
  if (!cfg.RedirectURL.empty()) form.emplace_back("redirect_uri", cfg.RedirectURL);
  for (const auto& p : extra) form.push_back(p);
  return detail::RetrieveToken(ctx, cfg, form);
}

base::Result<Token> Refresh(const base::Context& ctx, const ClientConfig& cfg, std::string_view refreshToken) {
  // Fails before any request is made.
  if (refreshToken.empty()) return base::Fail("oauth2: token expired and refresh token is not set");
  return detail::RetrieveToken(ctx, cfg,
                               {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refreshToken)}});
}

namespace detail {

// After this, each key without a named method is probed again from the header style.
void ResetAuthStyleCache() {
  std::lock_guard lk(Styles().mu);
  Styles().styles.clear();
}

base::Result<Token> RetrieveToken(const base::Context& ctx, const ClientConfig& cfg, const Params& form) {
  // A method the server named is used as it is, with nothing to fall back on.
  if (!cfg.AuthMethod.empty()) {
    // Any name other than these two, "none" included, sends the client id alone.
    AuthStyle named = cfg.AuthMethod == "client_secret_basic"  ? AuthStyle::InHeader
                      : cfg.AuthMethod == "client_secret_post" ? AuthStyle::InParams
                                                               : AuthStyle::IDOnly;
    auto token = DoTokenRequest(ctx, cfg, form, named);
    // An Exchange form has no refresh_token, so there the field simply stays empty.
    if (token && token->RefreshToken.empty()) token->RefreshToken = Get(form, "refresh_token");
    return token;
  }
  auto key = std::make_pair(cfg.TokenURL, cfg.ClientID);
  std::optional<AuthStyle> known;
  {
    // The lock covers just the lookup, not the request. Two threads may therefore probe the same
    // key at once, and the later success is what stays recorded.
    std::lock_guard lk(Styles().mu);
    if (auto it = Styles().styles.find(key); it != Styles().styles.end()) known = it->second;
  }
  AuthStyle style = known.value_or(AuthStyle::InHeader);
  auto token = DoTokenRequest(ctx, cfg, form, style);
  if (!known) {
    // An unknown endpoint gets a second try with form credentials after any failure of the first,
    // unless the context has ended. If both fail, the second error is returned. A remembered style
    // gets one try, and its failure leaves the entry in place.
    if (!token && !ctx.Done()) {
      style = AuthStyle::InParams;
      token = DoTokenRequest(ctx, cfg, form, style);
    }
    if (token) {
      std::lock_guard lk(Styles().mu);
      Styles().styles[key] = style;
    }
  }
  // A refresh reply without a refresh token leaves the one that was sent in force.
  if (token && token->RefreshToken.empty()) token->RefreshToken = Get(form, "refresh_token");
  return token;
}

base::Result<Token> ParseTokenReply(int status, std::string_view contentType, std::string_view body,
                                    base::TimePoint now) {
  Token t;
  std::string errorCode, errorDescription, errorURI;
  std::optional<int64_t> expiresIn;
  // Drops parameters and case: "Application/JSON; charset=utf-8" becomes "application/json".
  // Without a ';' the whole value is used.
  std::string mediaType = base::ToLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
  bool parsed = false;
  // Form-encoded and plain-text replies are read as key=value pairs; any other type is tried as
  // JSON.
  if (mediaType == "application/x-www-form-urlencoded" || mediaType == "text/plain") {
    auto q = http::QueryValues::Parse(body);
    t.AccessToken = q.Get("access_token");
    t.TokenType = q.Get("token_type");
    t.RefreshToken = q.Get("refresh_token");
    errorCode = q.Get("error");
    errorDescription = q.Get("error_description");
    errorURI = q.Get("error_uri");
    if (q.Has("expires_in")) {
      try {
        expiresIn = std::stoll(q.Get("expires_in"));
      } catch (...) {
      }
    }
    parsed = true;
  } else if (auto v = base::json::Parse(body); v && v->is_object()) {
    const auto& o = v->as_object();
    t.AccessToken = Str(o, "access_token");
    t.TokenType = Str(o, "token_type");
    t.RefreshToken = Str(o, "refresh_token");
    errorCode = Str(o, "error");
    errorDescription = Str(o, "error_description");
    errorURI = Str(o, "error_uri");
    expiresIn = ExpiresIn(o.if_contains("expires_in"));
    parsed = true;
  }
  bool failed = status < 200 || status > 299;
  // An error code wins over the status, so a 200 reply that carries one still fails.
  if (!errorCode.empty() && (failed || parsed)) {
    std::string msg = "oauth2: " + base::Quote(errorCode);
    if (!errorDescription.empty()) msg += " " + base::Quote(errorDescription);
    if (!errorURI.empty()) msg += " " + base::Quote(errorURI);
    return base::Fail(std::move(msg));
  }
  if (failed) return base::Failf("oauth2: cannot fetch token: {}\nResponse: {}", StatusLine(status), body);
  if (!parsed) return base::Fail("oauth2: cannot parse json: the reply is not a JSON object");
  if (t.AccessToken.empty()) return base::Fail("oauth2: server response missing access_token");
  // Zero counts as no expiry, while a negative number gives a time already past. With 3600 at
  // 12:00:00 the token expires at 13:00:00.
  if (expiresIn && *expiresIn != 0) t.Expiry = now + std::chrono::seconds(*expiresIn);
  return t;
}

}  // namespace detail

}  // namespace corvd::oauth
