/*
 * Turns away API and agent requests that the browser's headers place on another site or origin.
 * The guard wraps the next handler and answers 403 in its stead, unless the request is the team
 * service's sign-in callback.
 */
#include "server/crosssite.hpp"

#include "http/reply.hpp"
#include "server/api/team_common.hpp"

namespace corvd::server {

bool CrossSiteRefused(const http::Request& req, int port) {
  auto site = req.headers.Find("Sec-Fetch-Site");
  if (site && (http::EqualFold(*site, "cross-site") || http::EqualFold(*site, "same-site"))) return true;
  auto origin = req.headers.Find("Origin");
  // Without an Origin header the request passes, unless Sec-Fetch-Site already refused it. An
  // Origin of "null" matches neither address and is refused.
  if (!origin) return false;
  std::string p = std::to_string(port);
  return *origin != "http://localhost:" + p && *origin != "http://127.0.0.1:" + p;
}

namespace {

// The team service's sign-in page posts the member's token from its own origin: that route,
// and only that one, lets the service's origins through.
bool TeamSignInCallback(const http::Request& req) {
  if (req.path != "/api/account/callback") return false;
  auto origin = req.headers.Find("Origin");
  return origin && team::IsTeamServiceOrigin(*origin);
}

}  // namespace

http::Middleware CrossSiteGuard(std::function<int()> boundPort) {
  return [boundPort = std::move(boundPort)](http::Handler next) -> http::Handler {
    return [next = std::move(next), boundPort](http::ResponseWriter& w, http::Request& req) {
      std::string_view path = req.path;
      // The trailing slash keeps a path such as /apiary outside the guard.
      bool guarded = path == "/api" || path.starts_with("/api/") || path == "/agent" || path.starts_with("/agent/");
      if (guarded && CrossSiteRefused(req, boundPort()) && !TeamSignInCallback(req)) {
        http::WriteJSONError(w, 403, "forbidden: cross-site request");
        return;
      }
      next(w, req);
    };
  };
}

}  // namespace corvd::server
