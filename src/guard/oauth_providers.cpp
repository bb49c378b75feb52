// The sign-in providers: the callbacks that finish a sign-in at GitHub, Google or the custom
// OpenID Connect provider, the identity each one vouches for, and the custom provider's
// discovery.
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "guard/oauth_server.hpp"
#include "guard/oauth_util.hpp"
#include "http/client.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// Used both as the HTTP client's body cap and as the JSON parser's limit, so a reply the client
// lets through is not refused by the parser for its size.
constexpr std::size_t kReplyLimit = 65536;

// Calls to a provider run while a browser or an operator waits, so each is cut off after 10
// seconds.
http::Client ProviderClient() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.maxBodyBytes = kReplyLimit;
  return http::Client(o);
}

// Fetches a document with the user's access token. The text in what only labels the error, as in
// "github user fetch: status 401". The result may be any JSON value, because the e-mail list is an
// array; callers check the shape themselves.
base::Result<json::value> GetJSON(const base::Context& ctx, const std::string& url, std::string_view token,
                                  std::string_view what) {
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("Accept", "application/json");
  auto resp = ProviderClient().Do(ctx, req);
  if (!resp) return base::WrapFail(std::string(what) + " fetch", resp.error());
  // An error reply is no identity, whatever its body says.
  if (resp->status != 200) return base::Fail(std::string(what) + " fetch: status " + std::to_string(resp->status));
  auto v = base::json::Parse(resp->body, {.maxBytes = kReplyLimit, .maxDepth = 32});
  if (!v) return base::WrapFail(std::string(what) + " decode", v.error());
  return std::move(*v);
}

// Absent and wrongly typed members both read as empty, so callers have one case to test. A numeric
// "sub", for example, gives an empty subject and the identity is refused.
std::string Text(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Some providers send flags such as email_verified as the string "true", so both forms count.
// Anything else, including 1 or "True", is false.
bool True(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && ((v->is_bool() && v->as_bool()) || (v->is_string() && v->as_string() == "true"));
}

// Keeps a configured issuer that ends in "/" from producing a double slash before the well-known
// path.
std::string TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string Title(std::string_view provider) {
  return provider == "github" ? "GitHub" : provider == "google" ? "Google" : "OIDC";
}

}  // namespace

// Trades the provider's code for its access token. This is the provider's code, not the one
// issueAuthCode later makes for the client.
base::Result<std::string> OAuthAS::exchangeCode(const base::Context& ctx, const ProviderConf& conf,
                                                std::string_view code) {
  http::QueryValues form;
  form.Add("grant_type", "authorization_code");
  form.Add("code", std::string(code));
  // OAuth requires the same redirect URI here as in the authorization request; startSignIn takes
  // it from the same ProviderConf field.
  form.Add("redirect_uri", conf.redirectURL);
  form.Add("client_id", conf.clientID);
  form.Add("client_secret", conf.clientSecret);
  http::ClientRequest req;
  req.method = "POST";
  req.url = conf.tokenURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = form.Encode();
  auto resp = ProviderClient().Do(ctx, req);
  if (!resp) return base::WrapFail("token exchange", resp.error());
  if (resp->status != 200) return base::Fail("token exchange: status " + std::to_string(resp->status));
  std::string token;
  // A reply that is not a JSON object is read as a form: "access_token=abc&scope=x" gives "abc". A
  // JSON object without the member does not fall through to the form reading but ends at the empty
  // check.
  if (auto v = base::json::Parse(resp->body, {.maxBytes = kReplyLimit, .maxDepth = 16}); v && v->is_object())
    token = Text(v->as_object(), "access_token");
  else
    token = http::QueryValues::Parse(resp->body).Get("access_token");
  // GitHub reports a bad code with status 200 and an error body, so the status alone does not show
  // success.
  if (token.empty()) return base::Fail("token exchange: no access_token in the reply");
  return token;
}

// Turns an access token into subject, e-mail and issuer. The subject is required; the e-mail may
// stay empty. For the custom provider the issuer is left empty here, and callback fills it in.
base::Result<ProviderIdentity> OAuthAS::fetchIdentity(const base::Context& ctx, std::string_view provider,
                                                      std::string_view accessToken, const std::string& userinfoURL) {
  ProviderIdentity id;
  if (provider == "github") {
    auto user = GetJSON(ctx, opts_.origins.githubAPIURL + "/user", accessToken, "github user");
    if (!user) return std::unexpected(user.error());
    if (!user->is_object()) return base::Fail("github user decode: not an object");
    const auto& o = user->as_object();
    // The numeric id is the account; a login can be renamed and then taken by someone else.
    if (const auto* v = o.if_contains("id"); v && (v->is_int64() || v->is_uint64()))
      id.subject = v->is_int64() ? std::to_string(v->as_int64()) : std::to_string(v->as_uint64());
    if (auto login = Text(o, "login"); !login.empty()) id.extra["login"] = login;
    id.email = Text(o, "email");
    id.issuer = kGitHubIssuer;
    // The profile shows an e-mail only if the user made it public. Otherwise the address list is
    // asked for the entry that is both primary and verified. A failure of this second request is
    // no error; the identity just has no e-mail.
    if (id.email.empty()) {
      if (auto emails = GetJSON(ctx, opts_.origins.githubAPIURL + "/user/emails", accessToken, "github emails");
          emails && emails->is_array()) {
        for (const auto& e : emails->as_array()) {
          if (!e.is_object()) continue;
          if (True(e.as_object(), "primary") && True(e.as_object(), "verified")) {
            id.email = Text(e.as_object(), "email");
            break;
          }
        }
      }
    }
  } else {
    std::string url = provider == "google" ? opts_.origins.googleOpenIDURL + "/v1/userinfo" : userinfoURL;
    auto info = GetJSON(ctx, url, accessToken, provider == "google" ? "google userinfo" : "oidc userinfo");
    if (!info) return std::unexpected(info.error());
    if (!info->is_object()) return base::Fail("userinfo decode: not an object");
    const auto& o = info->as_object();
    id.subject = Text(o, "sub");
    // An address the provider has not verified may belong to someone else.
    if (True(o, "email_verified")) id.email = Text(o, "email");
    if (provider == "google") {
      id.issuer = kGoogleIssuer;
      // Google sends hd, the hosted domain, for organisation accounts; a personal account has none
      // and gets no entry.
      if (auto hd = Text(o, "hd"); !hd.empty()) id.extra["hd"] = hd;
    }
  }
  if (id.subject.empty()) return base::Fail("identity has no subject");
  return id;
}

void OAuthAS::GitHubCallback(http::ResponseWriter& w, http::Request& r) {
  callback(w, r, "github");
}
void OAuthAS::GoogleCallback(http::ResponseWriter& w, http::Request& r) {
  callback(w, r, "google");
}
void OAuthAS::OIDCCallback(http::ResponseWriter& w, http::Request& r) {
  callback(w, r, "oidc");
}

// Finishes a sign-in in steps: claim the pending entry for this state, exchange the provider's
// code, fetch the identity, provision it, then redirect to the client with a code of our own. Each
// step needs the one before, and only provisioning may fail without ending the sign-in.
void OAuthAS::callback(http::ResponseWriter& w, http::Request& r, std::string_view provider) {
  const std::string state = r.QueryValue("state"), code = r.QueryValue("code");
  std::optional<Pending> pending;
  std::optional<ProviderConf> conf;
  std::string userinfo, oidcIssuer;
  // Only the browser that passed the consent page may finish the sign-in: a provider link
  // forwarded to someone else would otherwise give the other person's identity to this client.
  // A callback from another browser leaves the sign-in waiting for the one that started it.
  const std::string browser = SignInCookie(r, state);
  bool otherBrowser = false;
  {
    std::lock_guard lk(statesMu_);
    // Lookup, checks and removal happen under one lock, so of two callbacks with the same state
    // just one gets the entry. An expired entry is dropped on sight.
    if (auto it = pendingStates_.find(state); it != pendingStates_.end()) {
      if (it->second.expiresAt < std::chrono::steady_clock::now()) {
        pendingStates_.erase(it);
      } else if (browser.empty() || !base::ConstantTimeEqual(browser, it->second.browser)) {
        otherBrowser = true;
      } else {
        pending = std::move(it->second);
        pendingStates_.erase(it);
      }
    }
    // These three are replaced together under this lock by ConfigureCustomOIDC. Copying them
    // together keeps one provider's token endpoint from being paired with another's userinfo URL
    // or issuer during the requests below, which run unlocked.
    if (provider == "oidc") {
      conf = oidc_;
      userinfo = oidcUserinfoURL_;
      oidcIssuer = oidcIssuer_;
    }
  }
  if (otherBrowser) return writeOAuthError(w, 400, "invalid_request", "sign-in was not started in this browser");
  if (!pending || pending->expiresAt < std::chrono::steady_clock::now())
    return writeOAuthError(w, 400, "invalid_request", "invalid or expired state");
  // A browser drops a cookie only if name and path match those it was set with in startSignIn.
  // Clearing it before the exchange removes it on the failure paths too, where the state is
  // already spent.
  w.Header().Add("Set-Cookie", SignInCookieName(state) + "=; Path=/oauth/; Max-Age=0; HttpOnly; SameSite=Lax" +
                                   std::string(SecureCookies() ? "; Secure" : ""));
  // These two are filled in the constructor, so they are read without the lock, as in
  // providerConf.
  if (provider == "github") conf = github_;
  if (provider == "google") conf = google_;
  const std::string title = Title(provider);
  const std::string logName = "oauth " + std::string(provider) + " callback: ";
  if (!conf) return writeOAuthError(w, 500, "server_error", title + " provider not configured");
  const auto& log = engine_.Logger();
  auto token = exchangeCode(r.Context(), *conf, code);
  if (!token) {
    // The detailed error goes to the log; the browser gets a fixed text.
    log(audit::Level::Error, logName + "exchange", {{"err", token.error().Message()}});
    return writeOAuthError(w, 400, "invalid_grant", title + " token exchange failed");
  }
  auto id = fetchIdentity(r.Context(), provider, *token, userinfo);
  if (!id) {
    log(audit::Level::Error, logName + "fetch identity", {{"err", id.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "failed to fetch " + title + " identity");
  }
  if (provider == "oidc") id->issuer = oidcIssuer;
  std::string ruleset;
  // If provisioning fails the ruleset stays empty, and issueAccessToken then leaves the ruleset
  // claim out.
  if (auto rs = jitProvision(r.Context(), *id)) {
    ruleset = *rs;
  } else {
    log(audit::Level::Warn, logName + "jit provision (non-fatal)", {{"err", rs.error().Message()}});
  }
  auto authCode = issueAuthCode(r.Context(), *id, ruleset, *pending);
  if (!authCode) {
    log(audit::Level::Error, logName + "issue auth code", {{"err", authCode.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "failed to issue auth code");
  }
  http::QueryValues q;
  q.Add("code", *authCode);
  // This is the state the client sent to Authorize, handed back so the client can match the reply.
  // The state in the callback's own query was made by startSignIn and means nothing to the client.
  if (!pending->clientState.empty()) q.Add("state", pending->clientState);
  w.Header().Set("Location", WithQuery(pending->redirectURI, q));
  // The Location header carries a live code, so the redirect must not be cached.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(302);
}

// Reads the provider's endpoints from its well-known document. A member that is missing or not a
// string comes back as an empty string.
base::Result<OIDCDiscovery> discoverOIDCEndpoints(const base::Context& ctx, std::string_view issuerURL) {
  std::string url = TrimSlashes(issuerURL) + "/.well-known/openid-configuration";
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  auto resp = ProviderClient().Do(ctx, req);
  if (!resp) return base::WrapFail("oidc discovery fetch", resp.error());
  if (resp->status != 200)
    return base::Fail("oidc discovery: unexpected status " + std::to_string(resp->status) + " from " + url);
  auto v = base::json::Parse(resp->body, {.maxBytes = kReplyLimit, .maxDepth = 32});
  if (!v || !v->is_object())
    return base::Fail("oidc discovery decode: " + (v ? std::string("not an object") : v.error().Message()));
  const auto& o = v->as_object();
  return OIDCDiscovery{Text(o, "authorization_endpoint"), Text(o, "token_endpoint"), Text(o, "userinfo_endpoint"),
                       Text(o, "jwks_uri"), Text(o, "issuer")};
}

// Discovery may take up to the client's 10 seconds, so it runs before the lock is taken and
// sign-ins are not held up. If it fails, the previous configuration stays in force.
base::Status OAuthAS::ConfigureCustomOIDC(const base::Context& ctx, std::string_view issuerURL,
                                          std::string_view clientID, std::string_view clientSecret,
                                          std::vector<std::string> scopes) {
  auto d = discoverOIDCEndpoints(ctx, issuerURL);
  if (!d) return base::WrapFail("oidc: discover " + std::string(issuerURL), d.error());
  if (scopes.empty()) scopes = {"openid", "email", "profile"};
  ProviderConf conf{std::string(clientID), std::string(clientSecret), d->authorizationEndpoint,
                    d->tokenEndpoint,      std::move(scopes),         opts_.publicBaseURL + "/oauth/oidc/callback"};
  std::lock_guard lk(statesMu_);
  oidc_ = std::move(conf);
  oidcUserinfoURL_ = d->userinfoEndpoint;
  // callback puts this into each identity from the custom provider, so it must not be empty just
  // because the document names no issuer; the configured URL, without trailing slashes, takes its
  // place.
  oidcIssuer_ = d->issuer.empty() ? TrimSlashes(issuerURL) : d->issuer;
  return base::Ok();
}

// The fields go together under the lock, matching how callback copies them. A sign-in already at
// the provider then comes back to "provider not configured".
void OAuthAS::ClearOIDCConfig() {
  std::lock_guard lk(statesMu_);
  oidc_.reset();
  oidcUserinfoURL_.clear();
  oidcIssuer_.clear();
}

}  // namespace corvd::guard
