// The authorization server's own endpoints: metadata, registration, the authorization request
// with its consent page, the token endpoint and the capability exchange.
#include "guard/oauth_server.hpp"

#include <set>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/queries_guard_oauth.hpp"
#include "guard/oauth_util.hpp"
#include "http/url.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// Lifetimes in seconds: a code lasts 5 minutes, an access token 8 hours, a refresh token 30 days,
// which is 2592000.
constexpr int64_t kCodeLifetime = 300;
constexpr int64_t kAccessLifetime = 28800;
constexpr int64_t kRefreshLifetime = int64_t{30} * 24 * 3600;
constexpr std::string_view kConsentCookie = "corvd_guard_consent";
// Only the front part of the cookie's name; SignInCookieName adds a suffix for each sign-in.
constexpr std::string_view kSignInCookie = "corvd_guard_signin";
constexpr std::size_t kCapabilitiesBodyLimit = 64 << 10;
constexpr std::size_t kMaxCapabilityTools = 1000;

std::string HintMessage() {
  return "Social login is not configured: start the guard with --github-client-id and set "
         "CORVD_GUARD_GITHUB_CLIENT_SECRET to enable it.";
}

// Each redirect URI is https, or plain http on this machine's loopback, and has no fragment.
bool AllowedRedirectURI(std::string_view u) {
  if (u.find('#') != std::string_view::npos) return false;
  std::string_view rest;
  bool tls = false;
  if (u.starts_with("https://")) {
    rest = u.substr(8);
    tls = true;
  } else if (u.starts_with("http://")) {
    rest = u.substr(7);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // With user information allowed, "localhost:x@other" would be cut at the colon below and pass as
  // localhost, while a browser would go to the host "other".
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (tls) return true;
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so the port is sought after the bracket: "[::1]:8080"
  // gives "[::1]" with ":8080" behind it. Cutting at the first colon would leave just "[".
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // The whole host must match, so a longer name that merely begins with "localhost" is refused.
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// Cuts out the part shown on the consent page as the host. A port stays in it.
std::string HostOfURL(std::string_view u) {
  auto p = u.find("://");
  std::string_view rest = p == std::string_view::npos ? u : u.substr(p + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// Returns the first cookie of that name from the Cookie headers, or an empty string, which the
// callers treat as no cookie.
std::string CookieValue(const http::Request& r, std::string_view name) {
  for (const auto& header : r.headers.Values("Cookie")) {
    std::string_view h = header;
    while (!h.empty()) {
      auto semi = h.find(';');
      std::string_view part = h.substr(0, semi);
      while (part.starts_with(' ')) part.remove_prefix(1);
      // The "=" must follow the name directly. Without that test a lookup of "corvd_guard_signin"
      // would also hit the longer names that begin with it.
      if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=')
        return std::string(part.substr(name.size() + 1));
      if (semi == std::string_view::npos) break;
      h.remove_prefix(semi + 1);
    }
  }
  return {};
}

std::string ProviderTitle(std::string_view p) {
  return p == "github" ? "GitHub" : p == "google" ? "Google" : "your organisation's sign-in";
}

}  // namespace

// Expiry times are stored in this form, and the current time is passed to the queries as
// UTCAfter(0), so both sides of a comparison look alike. Fractions of a second are cut off.
std::string UTCAfter(int64_t seconds) {
  auto t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
           std::chrono::seconds(seconds);
  return base::FormatRFC3339(t, true);
}

// A registered URI may already have a query: "cb?x=1" becomes "cb?x=1&code=...", while "cb"
// becomes "cb?code=...". It relies on the URI having no fragment, which AllowedRedirectURI ensures
// at registration; a query put after "#" would not reach the client's server.
std::string WithQuery(std::string_view uri, const http::QueryValues& add) {
  std::string out(uri);
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += add.Encode();
  return out;
}

void writeOAuthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::json::MarshalLine(json::object{{"error", code}, {"error_description", description}}));
}

// GitHub and Google exist as providers only if a client ID was given; otherwise their
// configuration stays empty, which the other methods read as not configured. The custom provider
// comes later through ConfigureCustomOIDC.
OAuthAS::OAuthAS(GuardEngine& engine, secrets::SecretStore* secrets, OAuthOptions opts)
    : engine_(engine), secrets_(secrets), opts_(std::move(opts)) {
  const auto& o = opts_.origins;
  if (!opts_.githubClientID.empty())
    github_ = ProviderConf{opts_.githubClientID,
                           opts_.githubClientSecret,
                           o.githubURL + "/login/oauth/authorize",
                           o.githubURL + "/login/oauth/access_token",
                           {"user:email"},
                           opts_.publicBaseURL + "/oauth/github/callback"};
  if (!opts_.googleClientID.empty())
    google_ = ProviderConf{
        opts_.googleClientID,         opts_.googleClientSecret, o.googleAccountsURL + "/o/oauth2/auth",
        o.googleOAuth2URL + "/token", {"openid", "email"},      opts_.publicBaseURL + "/oauth/google/callback"};
}

// Tells clients what this server offers, so it has to follow the handlers: Authorize accepts S256
// alone, Token knows these two grants, and issueAccessToken reads this one type of authorization
// details.
void OAuthAS::Metadata(http::ResponseWriter& w, http::Request&) {
  const auto& b = opts_.publicBaseURL;
  json::object o;
  o["issuer"] = b;
  o["authorization_endpoint"] = b + "/authorize";
  o["token_endpoint"] = b + "/token";
  o["registration_endpoint"] = b + "/register";
  o["jwks_uri"] = b + "/.well-known/jwks.json";
  o["response_types_supported"] = json::array{"code"};
  o["grant_types_supported"] = json::array{"authorization_code", "refresh_token"};
  o["code_challenge_methods_supported"] = json::array{"S256"};
  o["authorization_details_types_supported"] = json::array{"zaza_capabilities"};
  WriteJSONReply(w, 200, o);
}

// The guard is both the resource and its own authorization server, so both members carry the same
// base URL.
void OAuthAS::ProtectedResourceMetadata(http::ResponseWriter& w, http::Request&) {
  const auto& b = opts_.publicBaseURL;
  WriteJSONReply(w, 200, json::object{{"resource", b}, {"authorization_servers", json::array{b}}});
}

// Registers a client and gives it a new id. No client secret is issued; codeGrant relies on the
// PKCE verifier instead.
void OAuthAS::Register(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadJSONBody(r);
  const json::object* o = body ? body->if_object() : nullptr;
  const json::value* uris = o ? o->if_contains("redirect_uris") : nullptr;
  if (!uris || !uris->is_array() || uris->as_array().empty())
    return writeOAuthError(w, 400, "invalid_request", "redirect_uris required");
  // The types are checked in a pass of their own because as_string() in the next loop throws on a
  // value that is not a string. One bad entry refuses the whole registration.
  for (const auto& u : uris->as_array())
    if (!u.is_string()) return writeOAuthError(w, 400, "invalid_request", "redirect_uris required");
  for (const auto& u : uris->as_array())
    if (!AllowedRedirectURI(u.as_string()))
      return writeOAuthError(w, 400, "invalid_redirect_uri",
                             "redirect URIs must be https, or http on 127.0.0.1, [::1] or localhost, without fragment");
  std::string name;
  if (const auto* n = o->if_contains("client_name"); n && n->is_string()) name = n->as_string();
  std::string id = base::NewUUIDv4();
  // The list is stored as JSON text, which Authorize parses again to compare the redirect URI.
  if (auto st = db::GuardOAuthQueries(engine_.DB()).InsertClient(r.Context(), id, name, base::json::Marshal(*uris));
      !st) {
    engine_.Logger()(audit::Level::Error, "oauth register: db insert", {{"err", st.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "registration failed");
  }
  WriteJSONReply(w, 201, json::object{{"client_id", id}, {"client_name", name}, {"redirect_uris", *uris}});
}

// Returns a copy, so the caller can go on using it while an operator replaces or clears the custom
// provider. It takes statesMu_ itself, so callers must have released that lock first.
std::optional<ProviderConf> OAuthAS::providerConf(std::string_view provider) {
  if (provider == "github") return github_;
  if (provider == "google") return google_;
  if (provider == "oidc") {
    std::lock_guard lk(statesMu_);
    return oidc_;
  }
  return std::nullopt;
}

// The caller must hold statesMu_. It runs before the size checks so that abandoned sign-ins do not
// use up the places of live ones.
void OAuthAS::sweepLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(pendingStates_, [&](const auto& e) { return e.second.expiresAt < now; });
  std::erase_if(consents_, [&](const auto& e) { return e.second.request.expiresAt < now; });
}

// Checks the client's request, then parks it in consents_ and shows the consent page. No provider
// is contacted yet; that waits for Consent. Errors are answered directly and not sent to the
// redirect URI, which is unproven until it is found in the registration.
void OAuthAS::Authorize(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.Query();
  if (q.Get("code_challenge_method") != "S256")
    return writeOAuthError(w, 400, "invalid_request", "code_challenge_method must be S256");
  Pending p;
  p.challenge = q.Get("code_challenge");
  if (p.challenge.empty()) return writeOAuthError(w, 400, "invalid_request", "code_challenge required");
  p.clientID = q.Get("client_id");
  p.redirectURI = q.Get("redirect_uri");
  p.authDetails = q.Get("authorization_details");
  p.clientState = q.Get("state");
  auto stored = db::GuardOAuthQueries(engine_.DB()).GetClientRedirectURIs(r.Context(), p.clientID);
  if (!stored) return writeOAuthError(w, 400, "invalid_client", "unknown client_id");
  auto uris = base::json::Parse(*stored, {.maxBytes = 1 << 20, .maxDepth = 8});
  // The stored list was written by Register, so a malformed one is the server's trouble and
  // answered with 500, not 400.
  if (!uris || !uris->is_array()) return writeOAuthError(w, 500, "server_error", "invalid client registration");
  bool registered = false;
  for (const auto& u : uris->as_array()) {
    if (!u.is_string()) return writeOAuthError(w, 500, "server_error", "invalid client registration");
    // The comparison is exact: a different port, path or trailing slash is another URI.
    registered = registered || u.as_string() == p.redirectURI;
  }
  if (!registered) return writeOAuthError(w, 400, "invalid_request", "redirect_uri not registered");

  p.provider = q.Get("provider");
  // Without a named provider the first configured one is taken, in the order GitHub, Google,
  // custom. If there is none the name stays empty, providerConf finds nothing and the reply is
  // 501.
  if (p.provider.empty()) {
    std::lock_guard lk(statesMu_);
    p.provider = github_ ? "github" : google_ ? "google" : oidc_ ? "oidc" : "";
  }
  if (!providerConf(p.provider)) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(501);
    (void)w.Write(
        base::json::MarshalLine(json::object{{"error", "provider_not_configured"}, {"message", HintMessage()}}));
    return;
  }

  // The person at the browser approves this client before the provider is asked: the provider
  // may remember an earlier sign-in and return at once, and the client may be anyone's.
  std::string clientName;
  // The name is only for display. A failed lookup does not stop the request; the page then speaks
  // of an unnamed application.
  if (auto name = db::GuardOAuthQueries(engine_.DB()).GetClientName(r.Context(), p.clientID)) clientName = *name;
  // Two separate random values: the token goes into the form and the cookie to the browser.
  // Consent wants both, so knowing the page's token is not enough to answer from another browser.
  std::string token = base::Base64URLEncode(base::RandomBytes(32));
  std::string cookie = base::Base64URLEncode(base::RandomBytes(32));
  p.expiresAt = std::chrono::steady_clock::now() + opts_.pendingLifetime;
  {
    std::lock_guard lk(statesMu_);
    sweepLocked(std::chrono::steady_clock::now());
    // A request gets this far without anyone having signed in, so the number of waiting entries is
    // capped to bound the memory they take.
    if (consents_.size() >= opts_.maxPending)
      return writeOAuthError(w, 503, "temporarily_unavailable", "too many sign-ins in progress");
    consents_[token] = PendingConsent{p, cookie, clientName};
  }
  // The path /authorize also covers /authorize/consent, where the form is posted.
  std::string cookieText = std::string(kConsentCookie) + "=" + cookie +
                           "; Path=/authorize; Max-Age=300; HttpOnly; SameSite=Lax" +
                           (opts_.secureCookies ? "; Secure" : "");
  w.Header().Add("Set-Cookie", cookieText);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Pragma", "no-cache");
  // This header and frame-ancestors below keep the page out of other sites' frames, where a click
  // on Allow could be drawn from someone who does not see what they approve.
  w.Header().Set("X-Frame-Options", "DENY");
  // No form-action limit: the allowed consent is answered with a redirect to the provider.
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // The name and the redirect URI were chosen by whoever registered the client, so they are
  // escaped before they enter the page. The token needs no escaping, as base64url has no
  // characters special to HTML.
  std::string shown = clientName.empty() ? "An unnamed application" : base::HTMLEscape(clientName);
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Allow access to Corvendal Guard?</title></head>"
      "<body>\n<h1>Allow access?</h1>\n<p><strong class=\"client\">" +
      shown +
      "</strong> asks to use the MCP server behind this guard in your name.</p>\n<p>It will receive the "
      "sign-in at <code class=\"redirect\">" +
      base::HTMLEscape(p.redirectURI) + "</code> (host <strong class=\"host\">" +
      base::HTMLEscape(HostOfURL(p.redirectURI)) + "</strong>).</p>\n<p>You will sign in with " +
      base::HTMLEscape(ProviderTitle(p.provider)) +
      ".</p>\n<form method=\"post\" action=\"/authorize/consent\">\n<input type=\"hidden\" name=\"consent_token\" "
      "value=\"" +
      token +
      "\">\n<button type=\"submit\" name=\"decision\" value=\"allow\">Allow</button>\n<button type=\"submit\" "
      "name=\"decision\" value=\"deny\">Deny</button>\n</form>\n</body></html>\n";
  (void)w.Write(page);
}

// Takes the answer from the consent page. Allow goes on to startSignIn; deny returns the browser
// to the client with an error.
void OAuthAS::Consent(http::ResponseWriter& w, http::Request& r) {
  auto form = ReadForm(r);
  if (!form) return writeOAuthError(w, 400, "invalid_request", "cannot parse form");
  std::string token = form->Get("consent_token");
  std::string decision = form->Get("decision");
  std::string cookie = CookieValue(r, kConsentCookie);
  std::optional<PendingConsent> consent;
  {
    // The entry is moved out and erased under the lock, so a form sent twice finds it once. With a
    // wrong or missing cookie the entry stays for the browser it belongs to.
    std::lock_guard lk(statesMu_);
    auto it = consents_.find(token);
    // Only the browser that was shown the page may answer it, and only once.
    if (it != consents_.end() && !cookie.empty() && base::ConstantTimeEqual(it->second.cookie, cookie)) {
      consent = std::move(it->second);
      consents_.erase(it);
    }
  }
  // Expired entries stay in the map until the next sweep, so the time is checked here as well. An
  // unknown token, a foreign cookie and an expired entry all give the same answer.
  if (!consent || consent->request.expiresAt < std::chrono::steady_clock::now())
    return writeOAuthError(w, 400, "invalid_request", "invalid or expired consent");
  w.Header().Add("Set-Cookie", std::string(kConsentCookie) + "=; Path=/authorize; Max-Age=0; HttpOnly; SameSite=Lax" +
                                   (opts_.secureCookies ? "; Secure" : ""));
  w.Header().Set("Cache-Control", "no-store");
  const Pending& p = consent->request;
  // A refusal is a regular OAuth outcome, so the client learns of it at its redirect URI, with its
  // own state. That URI was matched against the registration in Authorize.
  if (decision == "deny") {
    http::QueryValues q;
    q.Add("error", "access_denied");
    if (!p.clientState.empty()) q.Add("state", p.clientState);
    w.Header().Set("Location", WithQuery(p.redirectURI, q));
    w.WriteHeader(302);
    return;
  }
  // The consent has been used up by now, so after any other value the client has to start again at
  // Authorize.
  if (decision != "allow") return writeOAuthError(w, 400, "invalid_request", "decision must be allow or deny");
  startSignIn(w, p);
}

// Turns an approved request into a pending sign-in and sends the browser to the provider. The
// configuration is looked up again because the custom provider may have been cleared while the
// page was open.
void OAuthAS::startSignIn(http::ResponseWriter& w, const Pending& consented) {
  auto conf = providerConf(consented.provider);
  if (!conf) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(501);
    (void)w.Write(
        base::json::MarshalLine(json::object{{"error", "provider_not_configured"}, {"message", HintMessage()}}));
    return;
  }
  // A fresh random state is the key under which callback finds this sign-in. The client's own
  // state travels inside the entry and is not shown to the provider.
  std::string state = base::Base64URLEncode(base::RandomBytes(32));
  Pending p = consented;
  // The clock starts anew, so time spent reading the consent page is not taken from the time to
  // sign in.
  p.expiresAt = std::chrono::steady_clock::now() + opts_.pendingLifetime;
  p.browser = base::Base64URLEncode(base::RandomBytes(32));
  // Copied out because p is moved into the map below, while the cookie still needs the value.
  const std::string browser = p.browser;
  {
    std::lock_guard lk(statesMu_);
    sweepLocked(std::chrono::steady_clock::now());
    // These entries have their own limit, counted apart from the waiting consents. Returning here
    // leaves the consent spent.
    if (pendingStates_.size() >= opts_.maxPending)
      return writeOAuthError(w, 503, "temporarily_unavailable", "too many sign-ins in progress");
    pendingStates_[state] = std::move(p);
  }
  std::string scope;
  // Scopes are joined with single spaces: openid and email give "openid email".
  for (const auto& s : conf->scopes) scope += (scope.empty() ? "" : " ") + s;
  http::QueryValues q;
  q.Add("client_id", conf->clientID);
  q.Add("redirect_uri", conf->redirectURL);
  q.Add("response_type", "code");
  q.Add("scope", scope);
  q.Add("state", state);
  // The provider sends the browser back with a top-level GET, which carries a Lax cookie; a
  // provider link handed to someone else comes back without it.
  w.Header().Add("Set-Cookie", SignInCookieName(state) + "=" + browser +
                                   "; Path=/oauth/; Max-Age=" + std::to_string(opts_.pendingLifetime.count()) +
                                   "; HttpOnly; SameSite=Lax" + (opts_.secureCookies ? "; Secure" : ""));
  w.Header().Set("Location", WithQuery(conf->authURL, q));
  w.WriteHeader(302);
}

// The name is the fixed prefix, "_" and the first 16 hex digits of the state's SHA-256.
// startSignIn and callback both start from the state, so they arrive at the same name without
// storing it, and hex digits are valid in a cookie name whatever the state holds.
std::string OAuthAS::SignInCookieName(std::string_view state) {
  // One cookie per sign-in, so two sign-ins in one browser (two tabs) do not undo each other.
  std::string name(kSignInCookie);
  name += '_';
  name.append(base::Sha256Hex(state), 0, 16);
  return name;
}

// Gives an empty string if this browser has no cookie for the state, which callback treats as
// another browser.
std::string OAuthAS::SignInCookie(const http::Request& r, std::string_view state) {
  return CookieValue(r, SignInCookieName(state));
}

bool OAuthAS::SecureCookies() const {
  return opts_.secureCookies;
}

// Stores a one-time code of 16 random bytes, 32 hex digits, together with what codeGrant will
// compare (client, redirect URI, challenge) and what the tokens will say about the person. Empty
// authorization details are stored as NULL.
base::Result<std::string> OAuthAS::issueAuthCode(const base::Context& ctx, const ProviderIdentity& id,
                                                 std::string_view rulesetID, const Pending& p) {
  std::string code = base::RandomHex(16);
  auto st =
      db::GuardOAuthQueries(engine_.DB())
          .InsertAuthCode(ctx, code, p.clientID, p.redirectURI, p.challenge, id.subject, id.email,
                          db::NullString::FromNonEmpty(p.authDetails), UTCAfter(kCodeLifetime), id.issuer, rulesetID);
  if (!st) return base::WrapFail("insert auth code", st.error());
  return code;
}

// Builds the claims and signs them with the engine's key. Nothing is written to the database, so
// replyTokens can call it before the refresh token is stored. Without a key store it fails.
base::Result<std::string> OAuthAS::issueAccessToken(std::string_view subject, std::string_view email,
                                                    std::string_view authDetails, std::string_view idpIss,
                                                    std::string_view rulesetID) {
  auto* keys = engine_.KeyStore();
  if (!keys) return base::Fail("key store not configured");
  // Token times are whole seconds since the Unix epoch, so the expiry is simply this number plus
  // 28800.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ZAZAClaims c;
  c.Issuer = opts_.publicBaseURL;
  c.Subject = subject;
  c.Audience = engine_.Audience();
  // A provider vouched for this person.
  c.AccountabilityTier = 1;
  c.ExpiresAt = now + kAccessLifetime;
  c.IssuedAt = now;
  c.ID = base::NewUUIDv4();
  c.ZAZAVersion = kZAZAVersion;
  // The e-mail claim is set even when empty, whereas the issuer and ruleset claims are left out
  // when there is nothing to say.
  c.Extra["email"] = email;
  if (!idpIss.empty()) c.Extra[kIdpIssuerClaim] = idpIss;
  if (!rulesetID.empty()) c.Extra[kRulesetClaim] = rulesetID;
  if (!authDetails.empty()) {
    // Authorization details that do not parse as an array are passed over: the token is still
    // issued, just without capabilities.
    auto v = base::json::Parse(authDetails, {.maxBytes = 1 << 20, .maxDepth = 16});
    if (v && v->is_array()) {
      for (const auto& d : v->as_array()) {
        const auto* o = d.if_object();
        if (!o) continue;
        auto text = [&](std::string_view k) {
          const auto* m = o->if_contains(k);
          return m && m->is_string() ? std::string(m->as_string()) : std::string();
        };
        const auto* tools = o->if_contains("tools");
        // The first entry of this type with a non-empty tools array is used and ends the loop;
        // entries that do not fit are skipped.
        if (text("type") != "zaza_capabilities" || !tools || !tools->is_array() || tools->as_array().empty()) continue;
        std::string ruleset = text("ruleset_id");
        if (ruleset.empty()) ruleset = rulesetID.empty() ? engine_.RulesetID() : std::string(rulesetID);
        std::map<std::string, std::string> modes;
        // The request names tools, and the mode of each comes from ToolMode. Being a map, a tool
        // listed twice appears once, and entries that are not strings are dropped.
        for (const auto& t : tools->as_array())
          if (t.is_string()) modes[std::string(t.as_string())] = engine_.ToolMode(ruleset, t.as_string());
        c.MCPCapabilities = std::move(modes);
        break;
      }
    }
  }
  return keys->Sign(ToJSON(c));
}

// Stores only the SHA-256 of the token, so the token itself exists just in the reply. The store is
// a parameter because a rotation must insert within its open transaction, while the first issue
// writes straight to the database.
base::Result<std::string> OAuthAS::issueRefreshToken(const base::Context& ctx, db::DBTX& store,
                                                     std::string_view clientID, std::string_view subject,
                                                     std::string_view email, std::string_view idpIss,
                                                     std::string_view rulesetID) {
  std::string token = base::RandomHex(32);
  auto st = db::GuardOAuthQueries(store).InsertRefreshToken(ctx, base::Sha256Hex(token), clientID, subject, email,
                                                            UTCAfter(kRefreshLifetime), idpIss, rulesetID);
  if (!st) return base::WrapFail("insert refresh token", st.error());
  return token;
}

// One endpoint for two grants; the form is parsed here once and passed on.
void OAuthAS::Token(http::ResponseWriter& w, http::Request& r) {
  auto form = ReadForm(r);
  if (!form) return writeOAuthError(w, 400, "invalid_request", "cannot parse form");
  std::string grant = form->Get("grant_type");
  if (grant == "authorization_code") return codeGrant(w, r, *form);
  if (grant == "refresh_token") return refreshGrant(w, r, *form);
  writeOAuthError(w, 400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
}

// Redeems a code for tokens. The code is looked up and spent first, and only then compared with
// the form, so a request that fails a later check cannot be repeated with the same code.
void OAuthAS::codeGrant(http::ResponseWriter& w, http::Request& r, const http::QueryValues& form) {
  std::string code = form.Get("code"), verifier = form.Get("code_verifier"), clientID = form.Get("client_id");
  if (code.empty() || verifier.empty() || clientID.empty())
    return writeOAuthError(w, 400, "invalid_request", "code, code_verifier, and client_id required");
  db::GuardOAuthQueries q(engine_.DB());
  auto row = q.RedeemAuthCode(r.Context(), code, UTCAfter(0));
  if (!row && !db::IsNoRows(row.error())) {
    // The code was not spent: the store failed, not the client.
    engine_.Logger()(audit::Level::Error, "oauth token: redeem code", {{"err", row.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "code redemption failed");
  }
  if (!row) return writeOAuthError(w, 400, "invalid_grant", "invalid or expired code");
  if (row->client_id != clientID) return writeOAuthError(w, 400, "invalid_grant", "client_id mismatch");
  // A form without redirect_uri reads as empty and is refused, since the stored one was a
  // registered URI.
  if (form.Get("redirect_uri") != row->redirect_uri)
    return writeOAuthError(w, 400, "invalid_grant", "redirect_uri mismatch");
  // PKCE: the client sent the hash to Authorize and now shows the verifier behind it. Hashing the
  // verifier and encoding it as base64url must give the stored challenge, which proves that the
  // same client began the request.
  if (!base::ConstantTimeEqual(base::Base64URLEncode(base::BytesView(base::Sha256(verifier))), row->code_challenge))
    return writeOAuthError(w, 400, "invalid_grant", "PKCE verification failed");
  // The ruleset stored with the code is an input here; what currentRuleset returns is what goes
  // into both tokens.
  std::string ruleset = currentRuleset(r.Context(), row->subject, row->idp_iss, row->ruleset_id);
  replyTokens(w, r.Context(), "oauth token",
              {clientID, row->subject, row->email, row->authorization_details.String, row->idp_iss, ruleset});
}

// Shared by both grants. A refresh passes its open transaction, the code grant passes none. The
// success reply is written last, after everything that can fail.
void OAuthAS::replyTokens(http::ResponseWriter& w, const base::Context& ctx, std::string_view what, const Grant& g,
                          db::Tx* tx) {
  auto access = issueAccessToken(g.subject, g.email, g.authDetails, g.idpIss, g.rulesetID);
  if (!access) {
    engine_.Logger()(audit::Level::Error, std::string(what) + ": issue access token",
                     {{"err", access.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "token issuance failed");
  }
  // With a transaction the new refresh token becomes visible only together with the retiring of
  // the old one.
  auto refresh = issueRefreshToken(ctx, tx ? static_cast<db::DBTX&>(*tx) : engine_.DB(), g.clientID, g.subject, g.email,
                                   g.idpIss, g.rulesetID);
  if (!refresh) {
    engine_.Logger()(audit::Level::Error, std::string(what) + ": issue refresh token",
                     {{"err", refresh.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "refresh token issuance failed");
  }
  // The commit comes before the reply. Otherwise a failed commit would leave the client holding a
  // successor that was not stored, having thrown away the token that is still good.
  if (tx) {
    if (auto st = tx->Commit(); !st) {
      engine_.Logger()(audit::Level::Error, std::string(what) + ": commit", {{"err", st.error().Message()}});
      return writeOAuthError(w, 500, "server_error", "refresh token rotation failed");
    }
  }
  // The body holds both tokens, so no cache may keep it.
  w.Header().Set("Cache-Control", "no-store");
  WriteJSONReply(w, 200,
                 json::object{{"access_token", *access},
                              {"token_type", "Bearer"},
                              {"expires_in", kAccessLifetime},
                              {"refresh_token", *refresh}});
}

// Exchanges a refresh token for a new pair. Each refresh token works once; the client must keep
// the one in the reply for next time.
void OAuthAS::refreshGrant(http::ResponseWriter& w, http::Request& r, const http::QueryValues& form) {
  std::string token = form.Get("refresh_token"), clientID = form.Get("client_id");
  if (token.empty() || clientID.empty())
    return writeOAuthError(w, 400, "invalid_request", "refresh_token and client_id required");
  // The presented token is retired by the statement that reads it (a replay finds nothing), in
  // one transaction with the storing of its successor: a failure on the way leaves it good.
  auto tx = engine_.DB().BeginTx(r.Context());
  if (!tx) {
    engine_.Logger()(audit::Level::Error, "oauth refresh: begin", {{"err", tx.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "refresh token rotation failed");
  }
  // The queries run on the transaction, not on the database handle; otherwise retiring the token
  // would take effect even if a later step failed.
  db::GuardOAuthQueries q(**tx);
  const std::string hash = base::Sha256Hex(token), now = UTCAfter(0);
  auto row = q.RetireRefreshToken(r.Context(), hash, clientID, now);
  if (!row && !db::IsNoRows(row.error())) {
    // The token was not retired: the store failed, not the client.
    engine_.Logger()(audit::Level::Error, "oauth refresh: retire token", {{"err", row.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "refresh token rotation failed");
  }
  if (!row) {
    // The retiring statement is given the client id, so another client's token gives no row and
    // stays unretired. This second lookup only picks the message: a live token under this hash
    // means the client did not match.
    if (db::IsNoRows(row.error()) && q.GetRefreshTokenClient(r.Context(), hash, now))
      return writeOAuthError(w, 400, "invalid_grant", "client_id mismatch");
    return writeOAuthError(w, 400, "invalid_grant", "token expired or not found");
  }
  std::string ruleset = currentRuleset(r.Context(), row->subject, row->idp_iss, row->ruleset_id, tx->get());
  // The authorization details are empty here, so a refreshed access token carries no tool
  // capabilities from the original request.
  replyTokens(w, r.Context(), "oauth refresh", {clientID, row->subject, row->email, "", row->idp_iss, ruleset},
              tx->get());
}

// Trades an access token for a capability token that lists tools with their modes. The body may
// name a wished mode for each tool, and the engine's policy for the caller's ruleset is weighed
// against it.
void OAuthAS::Capabilities(http::ResponseWriter& w, http::Request& r) {
  // The exchange, unlike the MCP routes, takes the scheme word only as written ("Bearer ",
  // "bearer" refused), as its clients have always sent it; the token after it is read as
  // everywhere else (BearerToken).
  const auto auth = r.headers.Get("Authorization");
  auto bearer = BearerToken(auth);
  if (!auth.starts_with("Bearer ") || !bearer) return writeOAuthError(w, 401, "invalid_token", "Bearer token required");
  auto claims = engine_.AcceptedToken(*bearer);
  if (!claims) return writeOAuthError(w, 401, "invalid_token", "invalid or expired token");
  // The token grows with the list: both are bounded, and only the upstream's tools are named.
  if (auto st = r.LoadBody(kCapabilitiesBodyLimit); !st) {
    // Too large a body gets its own status, 413, so a client can tell it from a malformed one.
    if (http::IsBodyTooLarge(st.error())) return writeOAuthError(w, 413, "invalid_request", "request body too large");
    return writeOAuthError(w, 400, "invalid_request", "invalid request body");
  }
  auto body = base::json::Parse(r.Body(), {.maxBytes = kCapabilitiesBodyLimit, .maxDepth = 64});
  const json::object* o = body ? body->if_object() : nullptr;
  const json::value* tools = o ? o->if_contains("tools") : nullptr;
  // A missing or null tools member is accepted and gives a token with an empty list. Anything else
  // that is not an object is refused.
  if (!o || (tools && !tools->is_object() && !tools->is_null()))
    return writeOAuthError(w, 400, "invalid_request", "invalid request body");
  // Checked before the upstream's names are fetched, so an oversized list costs no such lookup.
  if (tools && tools->is_object() && tools->as_object().size() > kMaxCapabilityTools)
    return writeOAuthError(w, 400, "invalid_request", "too many tools");
  // The upstream's names are needed only if there is a tool to check. One unknown name refuses the
  // whole request, and the reply says which.
  if (tools && tools->is_object() && !tools->as_object().empty()) {
    auto names = engine_.UpstreamToolNamesFor(r);
    // The transparent comparator lets the lookup below use a string_view without building a string
    // for each key.
    std::set<std::string, std::less<>> known(names.begin(), names.end());
    for (const auto& kv : tools->as_object())
      if (!known.contains(std::string_view(kv.key())))
        return writeOAuthError(w, 400, "invalid_request", "unknown tool: " + std::string(kv.key()));
  }
  // Two values that may differ: ruleset is the one the engine applies to this caller and decides
  // the modes, while own is just what the presented token claims, perhaps empty, and is passed on
  // to the new token.
  const std::string ruleset = engine_.RulesetFor(&*claims);
  const std::string own = ExtraText(*claims, kRulesetClaim);
  // Orders the modes by strictness; -1 marks a word that is none of them.
  auto rank = [](std::string_view m) { return m == "enabled" ? 0 : m == "approval" ? 1 : m == "disabled" ? 2 : -1; };
  std::map<std::string, std::string> modes;
  if (tools && tools->is_object()) {
    for (const auto& [name, requested] : tools->as_object()) {
      std::string policy = engine_.ToolMode(ruleset, name);
      std::string asked = requested.is_string() ? std::string(requested.as_string()) : std::string();
      // A request may tighten the policy but not loosen it. With policy "approval" (1), asking for
      // "disabled" (2) is granted, while "enabled" (0) leaves "approval". An unknown word or a
      // value that is not a string has rank -1, so the policy stands.
      bool takeAsked = rank(asked) >= 0 && (rank(asked) >= rank(policy) || rank(policy) < 0);
      modes[std::string(name)] = takeAsked ? asked : policy;
    }
  }
  // The tier and the identity come from the presented token's claims, so the exchange does not
  // raise the caller's tier.
  auto token = engine_.IssueCapabilityTokenWithModes(modes, own, claims->AccountabilityTier, IdentityClaims(*claims));
  if (!token) {
    engine_.Logger()(audit::Level::Error, "oauth capabilities: issue cap token", {{"err", token.error().Message()}});
    return writeOAuthError(w, 500, "server_error", "capability token issuance failed");
  }
  // One tool that needs approval shortens the reported lifetime of the whole token: a list of
  // "enabled" and "approval" gives 900 seconds, one without "approval" gives 3600.
  bool approval = false;
  for (const auto& [t, m] : modes) approval = approval || m == "approval";
  WriteJSONReply(w, 200, json::object{{"capability_token", *token}, {"expires_in", approval ? 900 : 3600}});
}

// Clears out what has expired, in memory and in the database. The lock is released before the
// database work so that a slow store does not hold up sign-ins. It belongs to no request, hence
// the background context.
void OAuthAS::Sweep() {
  {
    std::lock_guard lk(statesMu_);
    sweepLocked(std::chrono::steady_clock::now());
  }
  // A failure is logged and the next step still runs; the rows left behind are there for the next
  // sweep.
  if (auto st = db::GuardOAuthQueries(engine_.DB()).DeleteExpired(base::Context::Background(), UTCAfter(0)); !st)
    engine_.Logger()(audit::Level::Warn, "oauth sweep: delete expired rows", {{"err", st.error().Message()}});
  if (auto st = db::GuardOAuthQueries(engine_.DB()).DeleteStale(base::Context::Background()); !st)
    engine_.Logger()(audit::Level::Warn, "oauth sweep: delete stale rows", {{"err", st.error().Message()}});
}

}  // namespace corvd::guard
