/*
 * Runs the router in memory, then the request and header types it relies on. Most router tests
 * register handlers made by Named, send a request with Serve and compare the recorded status and
 * body; since such a handler writes its own name and the path parameters, the body tells which
 * route won and what it captured. Routes must be registered before the first Serve, and each test
 * builds its own router, so no state passes between them.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/reply.hpp"

using namespace corvd;
using namespace corvd::http;

namespace {

// The name is captured by value because the handler outlives this call. Parameters follow in the
// order the router gives them: Named("server") on /api/servers/{id} with id abc writes "server
// id=abc".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& req) {
    std::string body = name;
    for (const auto& [k, v] : req.Params()) body += " " + k + "=" + v;
    (void)w.Write(body);
  };
}

// Builds the request, runs it through the router and hands back the recorder by value. The target
// must be one NewRequest accepts, as the request is used right after the check; targets that
// should fail to parse are tested on NewRequest directly.
ResponseRecorder Serve(const Router& r, std::string_view method, std::string_view target, std::string body = {}) {
  auto req = NewRequest(method, target, std::move(body));
  EXPECT_TRUE(req.has_value()) << target;
  ResponseRecorder rec;
  r.ServeHTTP(rec, *req);
  return rec;
}

}  // namespace

TEST(Router, MatchingTable) {
  Router r;
  r.Get("/api/health", Named("health"));
  r.Get("/api/servers", Named("servers"));
  r.Get("/api/servers/{id}", Named("server"));
  r.Get("/api/servers/stats", Named("stats"));
  r.Delete("/api/servers/{id}", Named("delete"));
  r.Put("/api/rulesets/{id}/servers/{serverID}/tools/{toolName}/mode", Named("tool"));
  r.Get("/api/clients/{client}/ruleset", Named("client-ruleset"));
  r.Post("/api/clients/{clientId}/eject", Named("eject"));
  r.Get("/api/rulesets", Named("rulesets"));
  // A path with a trailing slash is a route of its own. Without this line GET /api/rulesets/ would
  // get the 404 that /api/health/ gets below.
  r.Get("/api/rulesets/", Named("rulesets"));
  r.Get("/api/registry/servers/*", Named("detail"));
  r.Get("/files/{path...}", Named("files"));
  // An empty method stands for any method, which is why PATCH /any is served below.
  r.Handle("", "/any", Named("any"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Bodies are compared whole, so a wrong route or parameter shows even when the status is right.
  // HEAD has no routes here and falls to the GET handler, whose body the recorder keeps. The *
  // tail may be empty ("detail *="), but the slash before it must be there, or the answer is 404.
  std::vector<Case> cases = {
      {"GET", "/api/health", 200, "health"},
      {"HEAD", "/api/health", 200, "health"},
      {"POST", "/api/health", 405, "405 method not allowed\n"},
      {"GET", "/api/health/", 404, "404 page not found\n"},  // no trailing-slash redirect
      {"GET", "/api/servers/", 404, "404 page not found\n"},
      {"GET", "/api/servers", 200, "servers"},
      {"GET", "/api/servers/stats", 200, "stats"},  // fixed beats parameter
      {"GET", "/api/servers/abc", 200, "server id=abc"},
      {"GET", "/api/servers/a%2Fb", 200, "server id=a/b"},  // an escaped slash stays in the segment
      {"DELETE", "/api/servers/abc", 200, "delete id=abc"},
      {"DELETE", "/api/servers/stats", 200, "delete id=stats"},  // the fixed node lacks DELETE
      {"PUT", "/api/rulesets/r1/servers/s1/tools/t%20x/mode", 200, "tool id=r1 serverID=s1 toolName=t x"},
      {"GET", "/api/clients/claude/ruleset", 200, "client-ruleset client=claude"},
      {"POST", "/api/clients/cursor/eject", 200, "eject clientId=cursor"},
      {"GET", "/api/rulesets", 200, "rulesets"},
      {"GET", "/api/rulesets/", 200, "rulesets"},
      {"GET", "/api/registry/servers/io.github/x/y", 200, "detail *=io.github/x/y"},
      {"GET", "/api/registry/servers/", 200, "detail *="},
      {"GET", "/api/registry/servers", 404, "404 page not found\n"},
      {"GET", "/files/a/b.txt", 200, "files path=a/b.txt"},
      {"PATCH", "/any", 200, "any"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/api/servers/abc/extra", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto rec = Serve(r, c.method, c.target);
    EXPECT_EQ(rec.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(rec.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, MethodNotAllowedListsAllow) {
  Router r;
  r.Get("/api/x", Named("get"));
  r.Put("/api/x", Named("put"));
  auto rec = Serve(r, "POST", "/api/x");
  EXPECT_EQ(rec.status, 405);
  // HEAD is listed though nobody registered it, because a GET route answers HEAD too.
  EXPECT_EQ(rec.headers.Get("Allow"), "GET, HEAD, PUT");
}

TEST(Router, GroupMiddlewaresRunOnlyForTheirRoutes) {
  Router r;
  // Gets one entry per request that reaches the root middleware: the two built by hand and the
  // four sent through Serve make the six checked at the end.
  std::vector<std::string> seen;
  r.Use([&](Handler next) -> Handler {
    // next is copied into the returned handler, since the parameter is gone once the middleware
    // returns; seen can be taken by reference because it lives as long as the test.
    return [&, next](ResponseWriter& w, Request& req) {
      seen.push_back("root " + req.path);
      next(w, req);
    };
  });
  auto mcp = r.Group("/mcp");
  mcp.Use([&](Handler next) -> Handler {
    return [&, next](ResponseWriter& w, Request& req) {
      // Answering without calling next ends the chain here, so the mounted handler never runs for
      // this request.
      if (req.headers.Get("Origin") == "http://evil.example") {
        WriteError(w, 403, "forbidden: cross-origin MCP requests not allowed");
        return;
      }
      next(w, req);
    };
  });
  mcp.Handle("", "/corvendal", Named("control"));
  // The mount takes /mcp/s2 as well as anything below it, for any method. What follows the id is
  // not added to the parameters, so /mcp/s2/deeper/path still gives just serverID=s2.
  mcp.Mount("/{serverID}", Named("dispatch"));
  r.Post("/agent/{serverID}", Named("agent"));

  auto req = NewRequest("POST", "/mcp/s1/x");
  req->headers.Set("Origin", "http://evil.example");
  ResponseRecorder rec;
  r.ServeHTTP(rec, *req);
  EXPECT_EQ(rec.status, 403);
  EXPECT_EQ(rec.body, "forbidden: cross-origin MCP requests not allowed\n");

  // The same Origin that was refused under /mcp passes here, because this route lies outside the
  // group.
  auto agent = NewRequest("POST", "/agent/s1");
  agent->headers.Set("Origin", "http://evil.example");
  ResponseRecorder rec2;
  r.ServeHTTP(rec2, *agent);
  EXPECT_EQ(rec2.body, "agent serverID=s1");

  EXPECT_EQ(Serve(r, "GET", "/mcp/corvendal").body, "control");  // fixed path beats the mount
  EXPECT_EQ(Serve(r, "DELETE", "/mcp/s2").body, "dispatch serverID=s2");
  EXPECT_EQ(Serve(r, "GET", "/mcp/s2/deeper/path").body, "dispatch serverID=s2");
  EXPECT_EQ(Serve(r, "GET", "/missing").status, 404);
  // The root middleware saw every request, the 404 included.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), "root /missing");
}

TEST(Router, MountedRouterMatchesTheRest) {
  Router api;
  // RoutePath is what remains after the mount's prefix: /health for a request to /api/health.
  api.Get("/health", [](ResponseWriter& w, Request& req) { (void)w.Write("ok " + std::string(req.RoutePath())); });
  api.Get("/servers/{id}", Named("server"));
  Router root;
  root.Mount("/api", api.AsHandler());
  EXPECT_EQ(Serve(root, "GET", "/api/health").body, "ok /health");
  EXPECT_EQ(Serve(root, "GET", "/api/servers/7").body, "server id=7");
  EXPECT_EQ(Serve(root, "GET", "/api/nothing").status, 404);
  EXPECT_EQ(Serve(root, "POST", "/api/health").status, 405);
}

TEST(Router, BodyLimitAnswers413) {
  Router r;
  r.Post(
      "/small", [](ResponseWriter& w, Request& req) { (void)w.Write("got " + std::to_string(req.Body().size())); },
      RouteOptions{.maxBodyBytes = 10});
  r.Post("/default",
         [](ResponseWriter& w, Request& req) { (void)w.Write("got " + std::to_string(req.Body().size())); });
  // The limit is inclusive: 10 bytes pass and 11 are answered with 413.
  EXPECT_EQ(Serve(r, "POST", "/small", "0123456789").body, "got 10");
  auto over = Serve(r, "POST", "/small", "0123456789x");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "http: request body too large\n");
  // A route without options falls back to kDefaultMaxBodyBytes, and one byte more is already too
  // much.
  EXPECT_EQ(Serve(r, "POST", "/default", std::string(kDefaultMaxBodyBytes + 1, 'a')).status, 413);
  EXPECT_EQ(Serve(r, "POST", "/default", std::string(1000, 'a')).body, "got 1000");
}

TEST(Router, LookupReportsPatternAndParams) {
  Router r;
  r.Get("/a/{x}/c/{y...}", Named("n"));
  // {x} takes one segment, "1", while {y...} takes all that is left with its slash, "2/3". The
  // parameters come in pattern order, so params[1] is y.
  auto m = r.Lookup("GET", "/a/1/c/2/3");
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.pattern, "/a/{x}/c/{y...}");
  ASSERT_EQ(m.params.size(), 2u);
  EXPECT_EQ(m.params[1].second, "2/3");
  // found speaks of the path and methodAllowed of the method. A POST to a path that has just a GET
  // route is found but not allowed, the case answered with 405 instead of 404.
  EXPECT_FALSE(r.Lookup("POST", "/a/1/c/2").methodAllowed);
  EXPECT_TRUE(r.Lookup("POST", "/a/1/c/2").found);
}

TEST(Request, NewRequestParsesTargetAndQuery) {
  // path is decoded while rawPath keeps the escapes. In the query a plus becomes a space, and a
  // repeated key keeps its values in the order sent.
  auto req = NewRequest("GET", "http://localhost:8765/api/a%20b?x=1&y=hello+world&x=2");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->path, "/api/a b");
  EXPECT_EQ(req->rawPath, "/api/a%20b");
  EXPECT_EQ(req->host, "localhost:8765");
  EXPECT_EQ(req->QueryValue("y"), "hello world");
  EXPECT_EQ(req->Query().Values("x"), (std::vector<std::string>{"1", "2"}));
  // Two targets that must not parse: one with a broken percent escape, one that neither starts
  // with a slash nor is a full URL.
  EXPECT_FALSE(NewRequest("GET", "/bad%zz").has_value());
  EXPECT_FALSE(NewRequest("GET", "relative").has_value());
}

TEST(Headers, CaseInsensitiveAndTokens) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("connection", "keep-alive, Upgrade");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  // The value is split at its commas and each token compared without regard to case, so "Upgrade"
  // matches "upgrade".
  EXPECT_TRUE(h.HasToken("Connection", "upgrade"));
  EXPECT_FALSE(h.HasToken("Connection", "close"));
  // Set replaces the earlier value although the name is written in another case, which leaves one
  // value and not two.
  h.Set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(h.Values("Content-Type").size(), 1u);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_FALSE(h.Find("X-Missing").has_value());
}
