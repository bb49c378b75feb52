/*
 * Plays an OAuth authorization server on a loopback port and, in Authorize, the browser of a user
 * who visits it. Handle picks the metadata, registration, authorization or token answer by path.
 * The authorization step stores a one-time code with its client, redirect, challenge and scope,
 * and the token step checks a request against that record before it issues tokens. knobs_ alters
 * the answers, while lists and counters keep what arrived for the tests to read. Handlers and test
 * code share this state, so it is used under mu_.
 */
#include "oauth/fake_auth_server.hpp"

#include <algorithm>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "http/url.hpp"

namespace corvd::testing {
namespace {

void Json(http::ResponseWriter& w, int status, const boost::json::value& v) {
  http::WriteJSON(w, status, v);
}

void OAuthError(http::ResponseWriter& w, int status, std::string_view code, std::string_view description = {}) {
  boost::json::object o;
  o["error"] = code;
  if (!description.empty()) o["error_description"] = description;
  Json(w, status, o);
}

// Extends a URL that may already have a query: "/cb" gets "?code=1", while "/cb?x=1" gets
// "&code=1".
std::string WithQuery(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

// Port 0 lets the system pick a free port, so several fakes can run side by side. The handler
// captures this, so the object must stay at its address while the server runs. If listening fails,
// port_ and base_ keep their initial values.
FakeAuthServer::FakeAuthServer() {
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
  auto l = server_->ListenTCP("127.0.0.1", 0);
  if (l) {
    port_ = l->port;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
}

// Handlers use this object's members, so the server is stopped first, with up to two seconds for
// requests still running.
FakeAuthServer::~FakeAuthServer() {
  (void)server_->Shutdown(std::chrono::seconds(2));
}

// Gives a test a refresh token without going through the code exchange. No scope is stored with
// it, so an access token obtained from it has an empty scope.
void FakeAuthServer::AddRefreshToken(const std::string& token, const std::string& clientID) {
  std::lock_guard lk(mu_);
  refreshTokens_[token] = clientID;
}

// Returns a copy made under the lock, because a handler may append while the test reads.
std::vector<FakeAuthServer::TokenRequest> FakeAuthServer::TokenRequests() const {
  std::lock_guard lk(mu_);
  return tokenRequests_;
}
std::vector<std::string> FakeAuthServer::RegistrationBodies() const {
  std::lock_guard lk(mu_);
  return registrationBodies_;
}
std::vector<std::string> FakeAuthServer::AuthorizeQueries() const {
  std::lock_guard lk(mu_);
  return authorizeQueries_;
}
int FakeAuthServer::RefreshGrants() const {
  std::lock_guard lk(mu_);
  return refreshGrants_;
}
// nullopt means the token was not issued here; an empty list means it was issued without scopes.
std::optional<std::vector<std::string>> FakeAuthServer::TokenScopes(const std::string& accessToken) const {
  std::lock_guard lk(mu_);
  auto it = accessScopes_.find(accessToken);
  if (it == accessScopes_.end()) return std::nullopt;
  return base::Fields(it->second);
}
std::string FakeAuthServer::Issuer() const {
  std::lock_guard lk(mu_);
  return base_ + knobs_.issuerPath;
}
std::vector<std::string> FakeAuthServer::Paths() const {
  std::lock_guard lk(mu_);
  return paths_;
}
int FakeAuthServer::MetadataRequests() const {
  std::lock_guard lk(mu_);
  return metadataRequests_;
}

// Takes mu_ separately in each branch and holds it no longer than that, because HandleAuthorize
// and HandleToken lock it themselves.
void FakeAuthServer::Handle(http::ResponseWriter& w, http::Request& r) {
  // Served without a router, so the body is read here.
  if (auto st = r.LoadBody(); !st) return http::WriteError(w, 400, st.error().Message());
  bool wellKnown = false;
  bool redirected = false;
  std::string prefix;
  {
    std::lock_guard lk(mu_);
    // Recorded before routing, so paths that end in a 404 are listed too.
    paths_.push_back(r.path);
    wellKnown = r.path == knobs_.metadataPath;
    prefix = knobs_.issuerPath;
    redirected = !knobs_.metadataRedirectTo.empty() && r.path == knobs_.metadataRedirectTo;
    // The redirect answer counts as a metadata request, and the request for its target is counted
    // again below.
    if (wellKnown && !knobs_.metadataRedirectTo.empty()) {
      ++metadataRequests_;
      w.Header().Set("Location", base_ + knobs_.metadataRedirectTo);
      w.WriteHeader(302);
      return;
    }
  }
  if (wellKnown || redirected) {
    std::lock_guard lk(mu_);
    ++metadataRequests_;
    // A forced status wins over everything else and sends metadataBody, if set, along with it.
    // With status 0, a set body replaces the generated document and goes out unchanged, so it can
    // be malformed on purpose.
    if (knobs_.metadataStatus != 0) {
      w.WriteHeader(knobs_.metadataStatus);
      (void)w.Write(knobs_.metadataBody.value_or(""));
      return;
    }
    if (knobs_.metadataBody) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(*knobs_.metadataBody);
      return;
    }
    // The endpoints sit below the issuer path: with issuerPath "/t1", the token endpoint is base_
    // + "/t1/token", which matches the prefix tests further down.
    const std::string issuer = base_ + prefix;
    boost::json::object m;
    m["issuer"] = issuer;
    m["authorization_endpoint"] = issuer + "/authorize";
    m["token_endpoint"] = issuer + "/token";
    if (knobs_.advertiseRegistration) m["registration_endpoint"] = issuer + "/register";
    m["scopes_supported"] = boost::json::array{"read", "write"};
    m["code_challenge_methods_supported"] = boost::json::array{"S256"};
    m["grant_types_supported"] = boost::json::array{"authorization_code", "refresh_token"};
    // With no methods set the member is left out entirely, which a client may treat differently
    // from an empty list.
    if (!knobs_.authMethodsSupported.empty()) {
      boost::json::array a;
      for (const auto& x : knobs_.authMethodsSupported) a.emplace_back(x);
      m["token_endpoint_auth_methods_supported"] = std::move(a);
    }
    Json(w, 200, m);
    return;
  }
  if (r.path == prefix + "/register" && r.method == "POST") {
    std::lock_guard lk(mu_);
    // Stored before the answer is chosen, so refused registrations are recorded as well.
    registrationBodies_.push_back(r.Body());
    if (knobs_.registrationBody) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(knobs_.registrationStatus);
      (void)w.Write(*knobs_.registrationBody);
      return;
    }
    // Without a body set by the test, any status other than 200 or 201 turns into an OAuth error
    // object.
    if (knobs_.registrationStatus != 200 && knobs_.registrationStatus != 201) {
      OAuthError(w, knobs_.registrationStatus, "invalid_client_metadata");
      return;
    }
    boost::json::object o;
    o["client_id"] = knobs_.registeredClientID;
    if (!knobs_.registeredClientSecret.empty()) o["client_secret"] = knobs_.registeredClientSecret;
    if (!knobs_.registeredAuthMethod.empty()) o["token_endpoint_auth_method"] = knobs_.registeredAuthMethod;
    o["client_name"] = "echo";
    Json(w, knobs_.registrationStatus, o);
    return;
  }
  if (r.path == prefix + "/authorize") return HandleAuthorize(w, r);
  if (r.path == prefix + "/token" && r.method == "POST") return HandleToken(w, r);
  http::NotFoundHandler(w, r);
}

// Approves at once, without login or consent, and redirects back with a fresh code.
void FakeAuthServer::HandleAuthorize(http::ResponseWriter& w, http::Request& r) {
  const auto& q = r.Query();
  std::lock_guard lk(mu_);
  authorizeQueries_.push_back(r.rawQuery);
  std::string redirect = q.Get("redirect_uri");
  // Only the code flow with an S256 challenge is accepted. A bad request gets a plain 400 and no
  // redirect, but its query has already been recorded.
  if (q.Get("response_type") != "code" || q.Get("code_challenge_method") != "S256" || q.Get("code_challenge").empty() ||
      redirect.empty()) {
    http::WriteError(w, 400, "bad authorization request");
    return;
  }
  std::string code = "code-" + std::to_string(++serial_);
  std::string scope = q.Get("scope");
  // Keeps the requested scopes that are grantable, in the order requested: "read write" with only
  // write grantable becomes "write". An empty grantable list leaves the request as it is, and no
  // overlap gives an empty scope.
  if (!knobs_.grantableScopes.empty()) {
    std::vector<std::string> granted;
    for (const auto& s : base::Fields(scope))
      if (std::find(knobs_.grantableScopes.begin(), knobs_.grantableScopes.end(), s) != knobs_.grantableScopes.end())
        granted.push_back(s);
    scope = base::Join(granted, " ");
  }
  codes_[code] = Grant{q.Get("client_id"), redirect, q.Get("code_challenge"), scope};
  std::string query = "code=" + http::QueryEscape(code);
  // Tested by presence, not by content, so an empty state is echoed and a missing one is not
  // added.
  if (q.Has("state")) query += "&state=" + http::QueryEscape(q.Get("state"));
  w.Header().Set("Location", WithQuery(redirect, query));
  w.WriteHeader(302);
}

// Collects the request in rec, judges how the client identified itself, then handles the grant.
// Each way out stores rec with the status sent, so TokenRequests shows refused attempts as well.
void FakeAuthServer::HandleToken(http::ResponseWriter& w, http::Request& r) {
  TokenRequest rec;
  const auto form = http::QueryValues::Parse(r.Body());
  for (const auto& [k, v] : form.Pairs()) rec.form[k] = v;
  std::string auth(r.headers.Get("Authorization"));
  if (base::HasPrefix(auth, "Basic ")) {
    rec.basicAuth = true;
    auto decoded = base::Base64Decode(auth.substr(6)).value_or("");
    // The split comes before percent decoding, so an encoded colon (%3A) in the user name does not
    // end it. Without a colon the whole text is the user name and the password is left unset.
    auto colon = decoded.find(':');
    rec.basicUser = http::PercentDecode(decoded.substr(0, colon), true).value_or("");
    if (colon != std::string::npos)
      rec.basicPassword = http::PercentDecode(decoded.substr(colon + 1), true).value_or("");
  }
  std::chrono::milliseconds delay{0};
  // Must be called with mu_ held, as it appends to tokenRequests_.
  auto answer = [&](int status, const boost::json::value& body) {
    rec.status = status;
    tokenRequests_.push_back(rec);
    Json(w, status, body);
  };
  // A unique_lock, because the lock has to be released before some answers and during the refresh
  // delay.
  std::unique_lock lk(mu_);
  if (!knobs_.requiredAuthMethod.empty()) {
    // The method the request used, judged as a server that supports only one would.
    std::string used = rec.basicAuth                        ? "client_secret_basic"
                       : rec.form.contains("client_secret") ? "client_secret_post"
                                                            : "none";
    if (used != knobs_.requiredAuthMethod) {
      rec.status = 401;
      tokenRequests_.push_back(rec);
      lk.unlock();
      OAuthError(w, 401, "invalid_client", "this server takes " + knobs_.requiredAuthMethod + ", not " + used);
      return;
    }
  }
  if (rec.basicAuth && knobs_.clientAuth == ClientAuth::FormOnly) {
    rec.status = 401;
    tokenRequests_.push_back(rec);
    lk.unlock();
    OAuthError(w, 401, "invalid_client", "use client_secret_post");
    return;
  }
  // Reading with [] adds an empty entry for a missing field, so a recorded form can show empty
  // client_id or grant_type fields that were not sent.
  std::string clientID = rec.basicAuth ? rec.basicUser : rec.form["client_id"];
  const std::string grant = rec.form["grant_type"];
  // Codes, access tokens and refresh tokens share one counter: a first sign-in may give code-1,
  // access-2 and refresh-3. A refused grant uses up a number as well, so tests should not count on
  // consecutive ones.
  std::string access = "access-" + std::to_string(++serial_);
  boost::json::object reply{{"access_token", access}, {"token_type", "Bearer"}};
  if (knobs_.expiresIn) reply["expires_in"] = knobs_.expiresIn;

  if (grant == "authorization_code") {
    auto it = codes_.find(rec.form["code"]);
    if (it == codes_.end()) return answer(400, {{"error", "invalid_grant"}, {"error_description", "unknown code"}});
    // Copied because erasing the entry invalidates the iterator. The code is gone even if a check
    // below fails, so a second try gets "unknown code".
    Grant g = it->second;
    codes_.erase(it);  // a code is good for one exchange
    // PKCE: the unpadded base64url SHA-256 of the verifier must equal the challenge stored at
    // authorization.
    std::string challenge = base::Base64URLEncode(base::BytesView(base::Sha256(rec.form["code_verifier"])));
    if (challenge != g.challenge)
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
    if (rec.form["redirect_uri"] != g.redirectURI)
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "redirect_uri mismatch"}});
    if (clientID != g.clientID)
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "client mismatch"}});
    if (knobs_.issueRefreshTokens) {
      std::string refresh = "refresh-" + std::to_string(++serial_);
      refreshTokens_[refresh] = clientID;
      refreshScopes_[refresh] = g.scope;
      reply["refresh_token"] = refresh;
    }
    // The scope is recorded only once the checks have passed, so TokenScopes does not know access
    // names made up for refused requests.
    accessScopes_[access] = g.scope;
    return answer(200, reply);
  }
  if (grant == "refresh_token") {
    // Counted before anything can refuse the request, and before the delay.
    ++refreshGrants_;
    delay = knobs_.refreshDelay;
    if (knobs_.refreshInvalidGrant)
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "refresh token revoked"}});
    auto it = refreshTokens_.find(rec.form["refresh_token"]);
    if (it == refreshTokens_.end())
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "unknown refresh token"}});
    accessScopes_[access] = refreshScopes_[it->first];
    // The old token is replaced before the delay begins, so another refresh that presents it in
    // the meantime is refused as unknown.
    if (knobs_.rotateRefreshTokens) {
      std::string refresh = "refresh-" + std::to_string(++serial_);
      refreshTokens_[refresh] = it->second;
      refreshScopes_[refresh] = refreshScopes_[it->first];
      refreshTokens_.erase(it);
      reply["refresh_token"] = refresh;
    }
    // Sleeping without the lock lets other requests and the getters go on. It is taken again
    // because answer() needs it; the request therefore appears in TokenRequests only after the
    // delay.
    lk.unlock();
    std::this_thread::sleep_for(delay);
    lk.lock();
    return answer(200, reply);
  }
  answer(400, {{"error", "unsupported_grant_type"}});
}

// Acts as the browser: fetches the authorization URL, takes the redirect from its Location header,
// changes the parameters as tamper asks and then calls the client's callback. It touches the
// server only over HTTP and so takes no lock.
FakeAuthServer::BrowserVisit FakeAuthServer::Authorize(const std::string& authorizeURL, Tamper tamper) const {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  http::Client client(opts);
  BrowserVisit visit;
  http::ClientRequest req;
  req.url = authorizeURL;
  auto consent = client.Do(base::Context::Background(), req);
  // Without a redirect the visit ends here and callbackURL stays unset. A status of -1 means that
  // no HTTP answer came, and body then holds the error message.
  if (!consent || consent->status != 302) {
    visit.status = consent ? consent->status : -1;
    visit.body = consent ? consent->body : consent.error().Message();
    return visit;
  }
  std::string location(consent->headers.Get("Location"));
  auto q = location.find('?');
  std::string target = location.substr(0, q);
  auto params = http::QueryValues::Parse(q == std::string::npos ? "" : location.substr(q + 1));
  http::QueryValues out;
  for (const auto& [k, v] : params.Pairs()) {
    // Appending a character ensures that the state differs from the one sent: "abc" becomes
    // "abcx".
    if (k == "state" && tamper == Tamper::WrongState) {
      out.Add(k, v + "x");
    } else if (k == "code" && (tamper == Tamper::NoCode || tamper == Tamper::ErrorRedirect)) {
      continue;
    } else {
      out.Add(k, v);
    }
  }
  // The code was dropped in the loop, but state is kept, so the callback can still match this
  // refusal to its request.
  if (tamper == Tamper::ErrorRedirect) out.Add("error", "access_denied");
  visit.callbackURL = target + "?" + out.Encode();
  req.url = visit.callbackURL;
  auto cb = client.Do(base::Context::Background(), req);
  visit.status = cb ? cb->status : -1;
  visit.body = cb ? cb->body : cb.error().Message();
  return visit;
}

}  // namespace corvd::testing
