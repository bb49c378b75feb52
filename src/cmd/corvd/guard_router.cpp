#include <unistd.h>

#include <exception>

#include "base/log.hpp"
#include "cmd/corvd/guard_cmd.hpp"
#include "guard/ip_filter.hpp"
#include "guard/operator_secret.hpp"
#include "guard/routes.hpp"
#include "server/crosssite.hpp"

namespace corvd::cmd {

namespace {

bool IsLoopback(const std::string& ip) {
  auto a = guard::ParseIP(ip);
  if (!a) return false;
  if (a->v4) return a->bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a->bytes == kV6Loopback;
}

// The operator API answers the guard's own user on this host only, never through a proxy (a
// forwarded request may come from anywhere), and only with the operator secret: a forwarder
// that runs as the guard's user passes the other checks.
http::Middleware LocalOperatorOnly(const std::string& clientIPHeader, std::string secret) {
  return [clientIPHeader, secret = std::move(secret)](http::Handler next) -> http::Handler {
    return [clientIPHeader, secret, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      bool ok = guard::CarriesOperatorSecret(req, secret);
      ok = ok && req.peer.transport == http::PeerInfo::Transport::Tcp && IsLoopback(req.peer.remoteIP);
      for (auto h : guard::kForwardingHeaders) ok = ok && !req.headers.Has(h);
      ok = ok && !req.headers.Has(clientIPHeader);
      if (ok) {
        auto owner =
            server::TCPSocketOwner(req.peer.localIP, req.peer.localPort, req.peer.remoteIP, req.peer.remotePort);
        ok = owner && *owner == ::getuid();
      }
      if (!ok) {
        w.WriteHeader(403);
        return;
      }
      next(w, req);
    };
  };
}

// A handler that fails unexpectedly is logged and answered 500, except on an upgrade, whose
// connection no longer speaks plain HTTP.
http::Middleware Recover() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      try {
        next(w, req);
      } catch (const std::exception& e) {
        base::log::Printf("corvd guard: panic serving {} {}: {}", req.method, req.target, e.what());
        if (!req.headers.HasToken("Connection", "upgrade") && w.StatusCode() == 0) w.WriteHeader(500);
      }
    };
  };
}

// A group answers each of its paths with and without a trailing "/".
http::Handler SlashFree(std::shared_ptr<http::Router> group) {
  return [group = std::move(group)](http::ResponseWriter& w, http::Request& r) {
    std::string_view p = r.RoutePath();
    if (p.size() > 1 && p.ends_with('/')) r.SetRoutePath(std::string(p.substr(0, p.size() - 1)));
    group->ServeHTTP(w, r);
  };
}

}  // namespace

void notImplementedHandler(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(501);
  (void)w.Write(
      R"({"error":"not implemented","message":"This ZAZA endpoint will be available in plan 34-02 through 34-04"})");
}

std::unique_ptr<http::Router> BuildGuardRouter(guard::GuardEngine& engine, const guard::ClientAddress& clientAddress,
                                               guard::OAuthAS* oauth, std::string operatorSecret,
                                               const guard::ForwardedClientCap& clientCap) {
  auto root = std::make_unique<http::Router>();
  root->Use(clientAddress.Middleware());
  root->Use(clientCap.Middleware());
  root->Use(Recover());
  // Every route, the sign-in and ZAZA ones included, answers only under the guard's own names.
  root->Use([&engine](http::Handler next) -> http::Handler {
    return [&engine, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (engine.AdmitHostAndOrigin(w, r)) next(w, r);
    };
  });
  const http::RouteOptions own{.readsOwnBody = true};

  // The handlers share the engine; they live as long as the root (captured below).
  auto zr = std::make_shared<guard::GuardRoutes>(engine);
  auto bind = [zr](void (guard::GuardRoutes::*fn)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [zr, fn](http::ResponseWriter& w, http::Request& r) { ((*zr).*fn)(w, r); };
  };
  // The key routes need the signing key; without one they answer 501.
  const bool keys = engine.KeyStore() != nullptr;
  auto withKey = [&](http::Handler h) -> http::Handler {
    if (!keys) return notImplementedHandler;
    return h;
  };
  using R = guard::GuardRoutes;

  root->Get("/.well-known/jwks.json", withKey(bind(&R::JWKS)), own);
  auto as = [oauth](void (guard::OAuthAS::*fn)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    if (!oauth) return notImplementedHandler;
    return [oauth, fn](http::ResponseWriter& w, http::Request& r) { (oauth->*fn)(w, r); };
  };
  using A = guard::OAuthAS;
  // Routes that write a row or sign a token pass the IP filter and a limiter first.
  auto admitted = [&engine](http::Handler h) -> http::Handler {
    return [&engine, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (engine.AdmitRoute(w, r)) h(w, r);
    };
  };
  root->Get("/.well-known/oauth-authorization-server", as(&A::Metadata), own);
  root->Get("/.well-known/openid-configuration", as(&A::Metadata), own);
  root->Get("/.well-known/oauth-protected-resource", as(&A::ProtectedResourceMetadata), own);
  root->Post("/register", admitted(as(&A::Register)), own);
  root->Get("/authorize", admitted(as(&A::Authorize)), own);
  root->Post("/authorize", admitted(as(&A::Authorize)), own);
  root->Post("/authorize/consent", as(&A::Consent), own);
  root->Post("/token", admitted(as(&A::Token)), own);
  root->Get("/oauth/github/callback", as(&A::GitHubCallback), own);
  root->Get("/oauth/google/callback", as(&A::GoogleCallback), own);
  root->Get("/oauth/oidc/callback", as(&A::OIDCCallback), own);

  // Groups answer their own 404 and 405; both live as long as the root (they are captured).
  auto zaza = std::make_shared<http::Router>();
  zaza->Post("/capabilities", admitted(as(&A::Capabilities)), own);
  zaza->Get("/approvals/stream", bind(&R::ApprovalStream), own);
  zaza->Post("/approvals/{request_id}/decide", bind(&R::ApprovalDecide), own);
  zaza->Get("/receipts/{id}", withKey(bind(&R::Receipt)), own);
  zaza->Get("/receipts", withKey(bind(&R::Receipts)), own);
  zaza->Post("/access-request", admitted(bind(&R::CreateAccessRequest)), own);
  root->Mount("/zaza", SlashFree(zaza), own);

  auto ops = std::make_shared<http::Router>();
  ops->Get("/approvals", bind(&R::ListApprovals), own);
  ops->Post("/approvals/{request_id}/decide", bind(&R::OperatorApprovalDecide), own);
  ops->Get("/tofu", bind(&R::ListTOFU), own);
  ops->Post("/tofu/decide", bind(&R::DecideTOFU), own);
  ops->Delete("/tofu/{fingerprint}", bind(&R::RevokeTOFU), own);
  ops->Post("/tofu/reload", bind(&R::ReloadTOFU), own);
  ops->Get("/access-requests", bind(&R::ListAccessRequests), own);
  ops->Post("/access-requests/{request_id}/decide", bind(&R::DecideAccessRequest), own);
  ops->Get("/identity-rules", as(&A::ListIdentityRules), own);
  ops->Post("/identity-rules", as(&A::CreateIdentityRule), own);
  ops->Put("/identity-rules/{rule_id}", as(&A::UpdateIdentityRule), own);
  ops->Delete("/identity-rules/{rule_id}", as(&A::DeleteIdentityRule), own);
  ops->Get("/oidc-providers", as(&A::ListOIDCProviders), own);
  ops->Post("/oidc-providers", as(&A::CreateOIDCProvider), own);
  ops->Put("/oidc-providers/{provider_id}", as(&A::UpdateOIDCProvider), own);
  ops->Delete("/oidc-providers/{provider_id}", as(&A::DeleteOIDCProvider), own);
  http::Handler opsHandler = SlashFree(ops);
  root->Mount("/api/guard", LocalOperatorOnly(clientAddress.Header(), std::move(operatorSecret))(opsHandler), own);

  // Everything else, a top-level path with another method included, is the engine's.
  http::Handler toEngine = [&engine](http::ResponseWriter& w, http::Request& r) {
    w.Header().Del("Allow");
    engine.ServeHTTP(w, r);
  };
  root->NotFound(toEngine);
  root->MethodNotAllowed(toEngine);
  return root;
}

}  // namespace corvd::cmd
