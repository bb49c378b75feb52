#pragma once
// Four callers of one guard, in plain or TLS mode, none of whom brings an upstream session of
// its own: two signed-in people (tokens signed with the guard's own key, as its sign-in server
// makes them), an anonymous caller that keeps the session the guard hands it (as MCP clients
// keep the one an initialize gives them) and a ZAZA gateway the operator trusts. Each must see
// only its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "guard/engine.hpp"
#include "guard/identity_claims.hpp"
#include "guard/zaza_claims.hpp"
#include "guard/zaza_keys.hpp"
#include "guard_session_upstream.hpp"
#include "guard_zaza_fixture.hpp"
#include "identity/cgp_keys.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::testing {

// A token of the guard in home for a person signed in with a provider, as its sign-in server
// makes them; its "exp" (and "nbf", when given) in seconds from now.
inline std::string PersonToken(const TempHome& home, const std::string& publicBase, const std::string& upstream,
                               const std::string& subject, int64_t expiresIn = 3600,
                               std::optional<int64_t> notBeforeIn = std::nullopt) {
  auto keys = guard::ZAZAKeyStore::New(home.DataDir() + "/guard-signing.pem");
  if (!keys) return "";
  const int64_t now = guard::NowUnixSeconds();
  guard::ZAZAClaims c;
  c.Issuer = publicBase;
  c.Subject = subject;
  c.Audience = {publicBase, guard::GuardServerID(upstream)};
  c.AccountabilityTier = 1;
  c.ExpiresAt = now + expiresIn;
  if (notBeforeIn) c.NotBefore = now + *notBeforeIn;
  c.IssuedAt = now - 10;
  c.ID = base::NewUUIDv4();
  c.ZAZAVersion = guard::kZAZAVersion;
  c.Extra["email"] = subject + "@example.com";
  c.Extra[guard::kIdpIssuerClaim] = "https://github.com";
  return (*keys)->Sign(guard::ToJSON(c)).value_or("");
}

// The JSON-RPC message a reply carries: its body, or the last event of an event stream.
inline boost::json::value MessageOf(const Reply& r) {
  if (auto at = r.body.rfind("data: "); at != std::string::npos && r.body.find("event:") != std::string::npos)
    return Parse(r.body.substr(at + 6, r.body.find('\n', at) - at - 6));
  return Parse(r.body);
}

class GuardFourCallers : public GuardZAZA, public ::testing::WithParamInterface<bool> {
 protected:
  struct Caller {
    std::string name;
    http::Headers headers;  // its credential, or the session it was handed
  };

  // The guard in front of upstream, and its four callers.
  void Begin(const std::string& upstream, std::vector<std::string> extra = kUnlimited) {
    Start(upstream, std::move(extra), 0, GetParam());
    const std::string base = (GetParam() ? "https://localhost:" : "http://localhost:") + std::to_string(port_);
    callers_ = {{"alice", Bearer(PersonToken(home_, base, upstream, "alice"))},
                {"bob", Bearer(PersonToken(home_, base, upstream, "bob"))},
                {"anonymous", {}},
                {"gateway", Bearer(GatewayToken())}};
  }
  // Its capability token, once the operator trusted its identity.
  std::string GatewayToken() {
    gateKeys_.emplace("gate");
    auto gate = identity::NewCGPKeyStore(*gateKeys_ / "gate.pem");
    if (!gate) return "";
    const std::string fp = (*gate)->Fingerprint();
    (void)Post(kZAZAInit, {{"X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard")}});
    auto decide =
        Post(R"({"fingerprint":")" + fp + R"(","decision":"trust","claimed_identity":"corvd-gate/)" + fp + "\"}", {},
             "/api/guard/tofu/decide");
    EXPECT_EQ(decide.status, 200) << decide.body;
    return Token({{"X-ZAZA-Identity", *team::buildIdentityJWT(**gate, "guard")}});
  }

  // A request of the caller's; the anonymous caller keeps a session the guard hands it.
  Reply Send(Caller& c, const std::string& body) {
    http::Headers h = c.headers;
    h.Set("Accept", "application/json, text/event-stream");
    auto r = Post(body, h);
    if (auto handed = r.headers.Get("Mcp-Session-Id"); !handed.empty()) {
      EXPECT_EQ(c.name, "anonymous") << "a session handed to " << c.name;
      c.headers.Set("Mcp-Session-Id", std::string(handed));
    }
    return r;
  }
  static std::string Request(const std::string& method, const std::string& params, int id = 1) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
           "}";
  }

  std::vector<Caller> callers_;
  std::optional<TempDir> gateKeys_;
};

}  // namespace corvd::testing
