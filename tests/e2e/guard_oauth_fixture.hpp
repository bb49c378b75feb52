/*
 * Drives a guard process through a whole browser sign-in. SetUp fills the fake provider and the
 * upstream, StartOAuth launches the guard with its provider addresses pointed at the fake, and
 * then Register, Authorize, Decide, ThroughProvider and Redeem follow in that order, each fed from
 * what came before. SignIn and Tokens chain the steps for tests that need just the outcome. Decide
 * collects the sign-in cookies in a jar under a mutex, and ThroughProvider sends them back with
 * the callback. The redirect address and the PKCE verifier must agree between the authorize and
 * the token request, so both take them from the same constants.
 */
#pragma once
// The guard's sign-in server under test: an upstream with three tools, the fake identity
// providers, and the helpers of a browser that signs in (PKCE, the redirect, the token claims).
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "guard/engine.hpp"
#include "guard_fixture.hpp"
#include "guard_oauth_fake.hpp"
#include "http/url.hpp"
#include "peers.hpp"

namespace corvd::testing::oauth_e2e {

namespace json = boost::json;
using mcp::testing::Child;

// Nothing has to listen on this port for the helpers below: they read the code out of the Location
// header and do not follow the redirect.
inline constexpr const char* kRedirect = "http://127.0.0.1:47123/callback";
// 48 characters, above the 43 that PKCE asks of a verifier as a minimum.
inline constexpr const char* kVerifier = "verifier-0123456789-0123456789-0123456789-abcdef";

// The S256 challenge encodes the 32 raw digest bytes, not their hex text. The server can later
// compute the same value from the code_verifier and compare.
inline std::string Challenge(const std::string& verifier) {
  return base::Base64URLEncode(base::BytesView(base::Sha256(verifier)));
}

// Takes what lies between the first and the last dot, the payload of a three-part token, and
// leaves the signature alone. For "h.p.s", a is 1 and b is 3, so substr(2, 1) yields "p". A
// payload that does not decode becomes JSON null, on which a later at() throws.
inline json::value Claims(const std::string& token) {
  auto a = token.find('.'), b = token.rfind('.');
  return Parse(base::Base64URLDecode(token.substr(a + 1, b - a - 1)).value_or("null"));
}

// The value comes back decoded, so state=st%26ate reads as "st&ate". A location without a query
// gives an empty string, which lets a test check for a code with empty().
inline std::string QueryOf(const std::string& location, const std::string& key) {
  auto q = location.find('?');
  return q == std::string::npos ? "" : http::QueryValues::Parse(location.substr(q + 1)).Get(key);
}

// An MCP upstream with three tools; tools/call echoes its arguments.
inline void ServeTools(Recorder& up) {
  up.Set([](http::ResponseWriter& w, http::Request& r) {
    auto v = Parse(r.Body());
    // A message without an id is a JSON-RPC notification: it gets 202 and no result object.
    if (!v.is_object() || !v.as_object().contains("id")) {
      w.WriteHeader(202);
      return;
    }
    json::object o{{"jsonrpc", "2.0"}, {"id", v.at("id")}};
    // A message with an id but no method leaves this empty and falls through to the last branch,
    // which answers an empty result.
    std::string method = v.as_object().contains("method") ? std::string(v.at("method").as_string()) : "";
    if (method == "initialize") {
      // Repeats the version the client asked for, so the upstream agrees to whichever one is
      // named.
      o["result"] = json::object{{"protocolVersion", v.at("params").at("protocolVersion")},
                                 {"capabilities", json::object{{"tools", json::object{}}}},
                                 {"serverInfo", json::object{{"name", "up"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      json::array tools;
      // The upstream treats the three names alike; "danger" and "off" differ only through the
      // modes that tests set in the guard. Their order here is the order ToolNames returns.
      for (const char* n : {"echo", "danger", "off"})
        tools.push_back(json::object{{"name", n}, {"inputSchema", json::object{{"type", "object"}}}});
      o["result"] = json::object{{"tools", tools}};
    } else if (method == "tools/call") {
      o["result"] = json::object{
          {"content",
           json::array{json::object{{"type", "text"}, {"text", base::json::Marshal(v.at("params").at("arguments"))}}}}};
    } else {
      o["result"] = json::object{};
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Marshal(o));
  });
}

// Tests call StartOAuth themselves, because some must restart the guard or seed its database
// first. The upstream and the fake provider are members of the fixture, so they keep their
// addresses while the guard goes down and comes back.
class GuardOAuth : public Guard {
 protected:
  void SetUp() override {
    ServeTools(up_);
    // GitHub: a user with a public address, one whose address comes from /user/emails.
    idp_.SetProfile("/user", "octo", json::object{{"id", 4242}, {"login", "octo"}, {"email", "octo@example.com"}});
    idp_.SetProfile("/user", "quiet", json::object{{"id", 77}, {"login", "quiet"}, {"email", ""}});
    idp_.SetProfile("/user/emails", "quiet",
                    json::array{json::object{{"email", "old@example.com"}, {"primary", false}, {"verified", true}},
                                json::object{{"email", "quiet@example.com"}, {"primary", true}, {"verified", true}}});
    // The hd claim is there for the identity rules, which can match gail by it.
    idp_.SetProfile(
        "/v1/userinfo", "gail",
        json::object{{"sub", "g-1"}, {"email", "gail@corp.example"}, {"email_verified", true}, {"hd", "corp.example"}});
    // The sole address is primary but unverified: the sign-in still succeeds, and the email claim
    // stays empty.
    idp_.SetProfile("/user", "unv", json::object{{"id", 78}, {"login", "unv"}, {"email", nullptr}});
    idp_.SetProfile("/user/emails", "unv",
                    json::array{json::object{{"email", "unv@example.com"}, {"primary", true}, {"verified", false}}});
    idp_.SetProfile("/v1/userinfo", "unverified",
                    json::object{{"sub", "g-2"}, {"email", "boss@corp.example"}, {"email_verified", false}});
    // Lies under /oidc, the issuer path that ConfigureOIDC registers by default.
    idp_.SetProfile("/oidc/userinfo", "olga",
                    json::object{{"sub", "o-1"}, {"email", "olga@oidc.example"}, {"email_verified", true}});
  }

  // Returns once the guard answers HTTP. A restart picks its port afresh, so Base() can change,
  // and access tokens issued at the earlier address are then refused. The function must return
  // void, since ASSERT_ macros and FAIL leave it without a value.
  void StartOAuth(std::vector<std::string> extra = {}) {
    // Three launches at most (attempts 0, 1 and 2). Another launch follows only when listening
    // itself failed; a guard that is silent for another reason ends the loop at once.
    for (int attempt = 0;; ++attempt) {
      port_ = FreeLoopbackPort();
      std::vector<std::string> args = {"guard",
                                       "--upstream",
                                       up_.URL(),
                                       "--port",
                                       std::to_string(port_),
                                       "--min-accountability-tier",
                                       "1",
                                       "--github-client-id",
                                       "gh-client",
                                       "--google-client-id",
                                       "g-client"};
      args.insert(args.end(), extra.begin(), extra.end());
      const std::string o = idp_.Origin();
      // The client ids go by flag, the secrets by environment. The five address variables name the
      // one fake, which tells the providers apart by path.
      guard_ = Launch(
          args, std::vector<std::pair<std::string, std::string>>{{"CORVD_GUARD_GITHUB_CLIENT_SECRET", "gh-secret"},
                                                                 {"CORVD_GUARD_GOOGLE_CLIENT_SECRET", "g-secret"},
                                                                 {"CORVD_GUARD_GITHUB_URL", o},
                                                                 {"CORVD_GUARD_GITHUB_API_URL", o},
                                                                 {"CORVD_GUARD_GOOGLE_ACCOUNTS_URL", o},
                                                                 {"CORVD_GUARD_GOOGLE_OAUTH2_URL", o},
                                                                 {"CORVD_GUARD_GOOGLE_OPENID_URL", o}});
      // In the certificate-file mode (a test that made its certificate with CertificateFlags).
      if (!ca_.empty()) {
        // The awaited text contains the port, so this checks the port as well, as the comparison
        // with WaitListening does in plain mode.
        ASSERT_TRUE(guard_->WaitFor("listening on https://localhost:" + std::to_string(port_) + " (BYO cert)\n"))
            << guard_->Stderr();
      } else {
        ASSERT_EQ(guard_->WaitListening(), port_) << guard_->Stderr();
      }
      // A line in the log does not yet prove an answer, so a request is tried too. The status code
      // itself does not matter as long as there is one.
      if (WaitAnswering(*guard_, [&] { return Call(port_, "GET", "/zaza/").status > 0; })) return;
      // Its port taken meanwhile by another test's connection: another port.
      if (attempt == 2 || !ListenFailed(*guard_)) break;
    }
    FAIL() << "the guard does not answer on port " << port_ << ":\n" << guard_->Stderr();
  }
  std::string Base() const { return "http://localhost:" + std::to_string(port_); }

  Reply Get(const std::string& path, http::Headers h = {}) { return Call(port_, "GET", path, std::move(h)); }
  // The headers come by value, here and in JSON, so adding the content type leaves the caller's
  // set unchanged for its next request.
  Reply Form(const std::string& path, const http::QueryValues& form, http::Headers h = {}) {
    h.Set("Content-Type", "application/x-www-form-urlencoded");
    return Call(port_, "POST", path, std::move(h), form.Encode());
  }
  Reply JSON(const std::string& method, const std::string& path, const json::value& body, http::Headers h = {}) {
    h.Set("Content-Type", "application/json");
    return Call(port_, method, path, std::move(h), base::json::Marshal(body));
  }
  // Compares the description word for word, so a reworded message fails the tests. The ASSERT on
  // the object ends this helper before at() could throw on another kind of body; the calling test
  // continues.
  static void ExpectOAuthError(const Reply& r, int status, const std::string& code, const std::string& description) {
    EXPECT_EQ(r.status, status) << r.body;
    auto v = Parse(r.body);
    ASSERT_TRUE(v.is_object()) << r.body;
    EXPECT_EQ(v.at("error").as_string(), code) << r.body;
    EXPECT_EQ(v.at("error_description").as_string(), description) << r.body;
  }

  // Each call registers a new client, so a test can hold two and check that a code or a refresh
  // token is bound to one of them.
  std::string Register(const std::string& redirect = kRedirect) {
    auto r = JSON("POST", "/register", json::object{{"client_name", "test"}, {"redirect_uris", json::array{redirect}}});
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(Parse(r.body).at("client_id").as_string());
  }
  http::QueryValues AuthorizeQuery(const std::string& client, const std::string& provider,
                                   const std::string& state = "s1") {
    http::QueryValues q;
    q.Add("client_id", client);
    q.Add("redirect_uri", kRedirect);
    q.Add("code_challenge", Challenge(kVerifier));
    q.Add("code_challenge_method", "S256");
    q.Add("state", state);
    // Without the parameter the guard chooses GitHub, which one test relies on.
    if (!provider.empty()) q.Add("provider", provider);
    return q;
  }
  // The token comes from the page's form and the cookie from its header. The guard wants both back
  // together: an allow without the cookie is refused.
  struct ConsentPage {
    Reply page;
    std::string token, cookie;
  };
  ConsentPage Authorize(const http::QueryValues& q) {
    ConsentPage c;
    c.page = Get("/authorize?" + q.Encode());
    std::smatch m;
    // Relies on the value attribute following the name directly. An error page does not match and
    // leaves the token empty.
    if (std::regex_search(c.page.body, m, std::regex("name=\"consent_token\" value=\"([^\"]+)\""))) c.token = m[1];
    // Keeps the name and value without the attributes: in "n=v; HttpOnly" the semicolon is at 3,
    // so substr(0, 3) leaves "n=v".
    auto set = std::string(c.page.headers.Get("Set-Cookie"));
    c.cookie = set.substr(0, set.find(';'));
    return c;
  }
  // Returns the redirect itself. After an allow its Location leads to the provider, after a deny
  // back to the client.
  Reply Decide(const ConsentPage& c, const std::string& decision, bool withCookie = true) {
    http::QueryValues f;
    f.Add("consent_token", c.token);
    f.Add("decision", decision);
    http::Headers h;
    if (withCookie) h.Set("Cookie", c.cookie);
    auto r = Form("/authorize/consent", f, h);
    // The browser keeps the sign-in cookie that comes with the way to the provider.
    for (const auto& set : r.headers.Values("Set-Cookie")) {
      if (!set.starts_with("corvd_guard_signin_")) continue;
      std::string c(set.substr(0, set.find(';')));
      // Sign-ins may run in several threads on one fixture, and they share this jar.
      std::lock_guard lk(jarMu_);
      browserCookie_ = c;
      // The jar grows to "a=1; b=2", so parallel sign-ins find their own cookie in it whichever
      // came last. browserCookie_ holds just the latest.
      jar_ += (jar_.empty() ? "" : "; ") + c;
    }
    return r;
  }
  // The browser's way through the provider: its page, then the guard's callback (with the
  // browser's cookie unless another is given).
  Reply ThroughProvider(const std::string& providerLocation, const std::string& user,
                        std::optional<std::string> cookie = std::nullopt) {
    http::Client client;
    // The provider link already has a query, so the user is joined with an ampersand; it names the
    // profile the fake signs in.
    auto page = client.Do(base::Context::Background(), http::ClientRequest{.url = providerLocation + "&user=" + user});
    std::string callback = page ? std::string(page->headers.Get("Location")) : "";
    auto path = callback.substr(callback.find('/', 8));
    http::Headers h;
    std::string c;
    {
      // The lock covers the copy alone and is released before the request, so parallel callbacks
      // really overlap.
      std::lock_guard lk(jarMu_);
      c = cookie.value_or(jar_);
    }
    if (!c.empty()) h.Set("Cookie", c);
    return Get(path, h);
  }
  // The sign-in cookies this browser holds, and the last one it got.
  std::mutex jarMu_;
  std::string jar_, browserCookie_;
  // A whole sign-in; the final redirect to the client.
  Reply SignIn(const std::string& client, const std::string& provider, const std::string& user,
               const std::string& state = "s1") {
    auto c = Authorize(AuthorizeQuery(client, provider, state));
    auto allowed = Decide(c, "allow");
    // An EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(allowed.status, 302) << allowed.body;
    return ThroughProvider(std::string(allowed.headers.Get("Location")), user);
  }
  // Expects success. Tests of refused codes post to /token themselves. The redirect_uri repeats
  // the one sent to /authorize.
  json::value Redeem(const std::string& code, const std::string& client, const std::string& verifier = kVerifier) {
    http::QueryValues f;
    f.Add("grant_type", "authorization_code");
    f.Add("code", code);
    f.Add("client_id", client);
    f.Add("redirect_uri", kRedirect);
    f.Add("code_verifier", verifier);
    auto r = Form("/token", f);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // Signed in and redeemed: the token reply.
  json::value Tokens(const std::string& client, const std::string& provider, const std::string& user) {
    auto back = SignIn(client, provider, user);
    EXPECT_EQ(back.status, 302) << back.body;
    return Redeem(QueryOf(std::string(back.headers.Get("Location")), "code"), client);
  }
  // Returns the raw reply, because tests check refusals with it too. A successful call spends the
  // token given and brings a new one.
  Reply Refresh(const std::string& token, const std::string& client) {
    http::QueryValues f;
    f.Add("grant_type", "refresh_token");
    f.Add("refresh_token", token);
    f.Add("client_id", client);
    return Form("/token", f);
  }
  Reply AsBearer(const std::string& token, const std::string& body) {
    http::Headers h;
    h.Set("Authorization", "Bearer " + token);
    return Post(body, h);
  }
  // An error reply, such as the 401 for a token of another guard, gives an empty list and no
  // failure, so a test can check a refusal with empty().
  std::vector<std::string> ToolNames(const std::string& token) {
    auto r = AsBearer(token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    std::vector<std::string> names;
    auto v = Parse(r.body);
    if (v.is_object() && v.as_object().contains("result"))
      for (const auto& t : v.at("result").at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    return names;
  }
  // Registering makes the guard fetch the issuer's discovery document at once, so the fake must be
  // answering by then.
  void ConfigureOIDC(const std::string& issuer = "") {
    auto r = JSON("POST", "/api/guard/oidc-providers",
                  json::object{{"issuer_url", issuer.empty() ? idp_.Origin() + "/oidc" : issuer},
                               {"client_id", "oidc-client"},
                               {"client_secret", "oidc-secret-value"}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Rulesets "strict" (danger and off disabled) and "open" (off disabled); the default
  // ruleset disables nothing. Tool modes are read at start, so the guard restarts.
  void PrepareRulesets() {
    // This first run leaves a database with its tables to insert into. The guard is down on
    // return, and the caller starts it again.
    StartOAuth();
    Stop();
    // Overrides are keyed by an id derived from the upstream's address, which stays the same over
    // the restart.
    std::string server = guard::GuardServerID(up_.URL());
    Query(
        "INSERT INTO rulesets (id, name) VALUES ('strict', 'strict'), ('open', 'open');"
        "INSERT INTO ruleset_tool_overrides (id, ruleset_id, server_id, tool_name, mode) VALUES "
        "('s1', 'strict', '" +
        server + "', 'danger', 'disabled'), ('s2', 'strict', '" + server + "', 'off', 'disabled'), ('o1', 'open', '" +
        server + "', 'off', 'disabled');");
  }
  // A lower number takes precedence: a rule at 5 beats one at 10. The ruleset must exist already,
  // or the guard answers 500 and the assertion fails.
  void AddRule(const std::string& claim, const std::string& op, const std::string& value, const std::string& ruleset,
               int priority = 100, int enabled = 1) {
    auto r = JSON("POST", "/api/guard/identity-rules",
                  json::object{{"claim_key", claim},
                               {"operator", op},
                               {"value", value},
                               {"ruleset_id", ruleset},
                               {"priority", priority},
                               {"enabled", enabled}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  Recorder up_;
  FakeIdP idp_;
};

}  // namespace corvd::testing::oauth_e2e
