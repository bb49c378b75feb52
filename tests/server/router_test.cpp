/*
 * Drives the router in memory, with no socket, to check which paths exist in a server built
 * without a gateway. Status turns one method and target into a status code. The test feeds it each
 * gateway-only entry of APIRoutes, where 404 is wanted, and then a few fixed paths that show the
 * rest is mounted.
 */
#include <gtest/gtest.h>

#include "http/response_writer.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"

using namespace corvd;

namespace {
int Status(http::Router& router, const std::string& method, const std::string& target) {
  auto req = http::NewRequest(method, target);
  EXPECT_TRUE(req.has_value());
  req->host = "localhost";
  req->peer.remoteAddr = "127.0.0.1:1";
  http::ResponseRecorder rec;
  router.ServeHTTP(rec, *req);
  // The recorder keeps 0 when the handler set no status, which counts as 200.
  return rec.status == 0 ? 200 : rec.status;
}
}  // namespace

TEST(Router, WithoutAGatewayItsRoutesAreAbsent) {
  server::Deps deps;
  deps.version = "1.0.0";
  auto [router, srv] = server::New(std::move(deps));
  int gatewayOnly = 0;
  for (const auto& route : server::APIRoutes()) {
    if (route.mount != server::RouteMount::WithGateway) continue;
    ++gatewayOnly;
    std::string path(route.path);
    auto brace = path.find('{');
    // Fills the first placeholder only: "/a/{id}/b/{x}" becomes "/a/r1/b/{x}", with the number of
    // segments unchanged.
    if (brace != std::string::npos) path = path.substr(0, brace) + "r1" + path.substr(path.find('}') + 1);
    EXPECT_EQ(Status(*router, std::string(route.method), path), 404) << path;
  }
  // Without this count the loop would also pass if no route were marked WithGateway.
  EXPECT_EQ(gatewayOnly, 9);
  EXPECT_EQ(Status(*router, "GET", "/mcp/x"), 404);
  EXPECT_EQ(Status(*router, "GET", "/api/health"), 200);
  // A nested root answers with and without its trailing slash (here: no store behind it).
  EXPECT_EQ(Status(*router, "GET", "/api/rulesets/"), 503);
  EXPECT_EQ(Status(*router, "GET", "/api/rulesets"), 503);
  EXPECT_EQ(Status(*router, "GET", "/api/servers/"), 404);
}
