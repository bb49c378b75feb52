/*
 * Runs an HTTP endpoint on a loopback port that guards an MCP server with the bearer tokens of a
 * given authorization server. Requests enter through Handle, which logs them, answers the metadata
 * path itself, refuses paths other than /mcp, and checks token and scopes before passing the
 * request to the streamable server. The knobs may change while requests run, so they share one
 * mutex with the log and the counter. The authorization server is held by reference and must
 * outlive this object.
 */
#include "oauth/fake_resource_server.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "http/reply.hpp"

namespace corvd::testing {
namespace {

constexpr std::string_view kPRMRoot = "/.well-known/oauth-protected-resource";

std::string Join(const std::vector<std::string>& v) {
  return base::Join(v, " ");
}

void Challenge(http::ResponseWriter& w, int status, const std::string& header, std::string_view error) {
  w.Header().Set("WWW-Authenticate", header);
  boost::json::object o{{"error", error}};
  http::WriteJSON(w, status, o);
}

}  // namespace

FakeResourceServer::FakeResourceServer(const FakeAuthServer& auth)
    : auth_(auth), mcp_(mcp::Implementation{"protected", "1.0"}) {
  mcp::fixture::AddTools(mcp_, fixtureState_);
  streamable_ = std::make_unique<mcp::StreamableHTTPServer>(mcp_);
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
  // Port 0 lets the system pick a free port; if listening fails, base_ stays empty and URL() is
  // just "/mcp".
  if (auto l = server_->ListenTCP("127.0.0.1", 0)) base_ = "http://127.0.0.1:" + std::to_string(l->port);
}

// The handler captures this, so the server is shut down before the members it uses are destroyed.
FakeResourceServer::~FakeResourceServer() {
  (void)server_->Shutdown(std::chrono::seconds(2));
}

std::vector<std::string> FakeResourceServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int FakeResourceServer::InsufficientScopeAnswers() const {
  std::lock_guard lk(mu_);
  return insufficient_;
}

void FakeResourceServer::Handle(http::ResponseWriter& w, http::Request& r) {
  Knobs k;
  {
    // Copying the knobs gives the request one consistent set and frees the lock before any reply
    // is written.
    std::lock_guard lk(mu_);
    requests_.push_back(r.method + " " + r.path);
    k = knobs_;
  }
  // An empty path, as for Nowhere, turns off both the metadata route and "resource_metadata" in
  // the challenges.
  std::string prmPath = k.prm == PRMAt::PathInserted ? std::string(kPRMRoot) + "/mcp"
                        : k.prm == PRMAt::Root       ? std::string(kPRMRoot)
                        : k.prm == PRMAt::Custom     ? "/custom/metadata.json"
                                                     : "";
  if (!prmPath.empty() && r.path == prmPath && r.method == "GET") {
    if (k.prmBody) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(*k.prmBody);
      return;
    }
    boost::json::object m;
    m["resource"] = k.resource.value_or(URL());
    m["authorization_servers"] = boost::json::array{boost::json::string(auth_.Issuer())};
    if (!k.scopesSupported.empty()) {
      boost::json::array a;
      for (const auto& s : k.scopesSupported) a.emplace_back(s);
      m["scopes_supported"] = std::move(a);
    }
    http::WriteJSON(w, 200, m);
    return;
  }
  if (r.path != "/mcp") return http::NotFoundHandler(w, r);

  if (auto st = r.LoadBody(); !st) return http::WriteError(w, 400, st.error().Message());
  std::string method;
  // A body that is not a JSON object leaves method empty, so it still needs a token but skips the
  // scope check.
  if (auto v = base::json::Parse(r.Body()); v && v->is_object())
    if (auto* m = v->as_object().if_contains("method"); m && m->is_string()) method = std::string(m->as_string());
  const bool open =
      k.openInitialize && (method == "initialize" || base::HasPrefix(method, "notifications/") || r.method == "DELETE");

  std::string challenge = "Bearer realm=\"mcp\"";
  if (!k.challengeScope.empty()) challenge += ", scope=\"" + k.challengeScope + "\"";
  if (k.challengeNamesMetadata && !prmPath.empty()) challenge += ", resource_metadata=\"" + base_ + prmPath + "\"";
  if (!open) {
    std::string auth(r.headers.Get("Authorization"));
    std::optional<std::vector<std::string>> scopes;
    // A missing header, another scheme and an unknown token all leave scopes unset and end in the
    // same 401.
    if (base::HasPrefix(auth, "Bearer ")) scopes = auth_.TokenScopes(auth.substr(7));
    if (!scopes) return Challenge(w, 401, challenge, "invalid_token");
    if (method == "tools/call") {
      for (const auto& need : k.callScopes) {
        if (std::find(scopes->begin(), scopes->end(), need) != scopes->end()) continue;
        {
          std::lock_guard lk(mu_);
          ++insufficient_;
        }
        // Names the whole required set, not just the missing scope: a token with "read" against
        // {"read", "write"} is told "read write".
        std::string more = "Bearer error=\"insufficient_scope\", scope=\"" + Join(k.callScopes) + "\"";
        if (!prmPath.empty()) more += ", resource_metadata=\"" + base_ + prmPath + "\"";
        return Challenge(w, 403, more, "insufficient_scope");
      }
    }
  }
  streamable_->ServeHTTP(w, r);
}

}  // namespace corvd::testing
