#pragma once
// Router: maps method and path to a handler.
//
// Patterns are '/'-separated segments:
//   "/api/servers"         a fixed path, matched exactly ("/api/servers/" does not match;
//                          no trailing-slash redirect is ever sent)
//   "/api/servers/{id}"    a parameter: one non-empty segment, read with req.Param("id")
//   "/files/{path...}"     a tail: the rest of the path, possibly empty ("/files/" matches,
//                          "/files" does not); read with req.Param("path")
//   "/ui/*"                the same tail, read with req.Param("*")
// At each segment a fixed name wins over a parameter, and a parameter over a tail.
// When the path matches but no route has the method the answer is 405 with an Allow header;
// when nothing matches, 404. A GET route also answers HEAD.
//
// Middlewares added with Use run for every request, before matching (so they see 404s too).
// A group's middlewares run only for the group's routes, after matching. Add a group's
// middlewares before its routes: a route is wrapped by the middlewares present when added.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::http {

struct RouteOptions {
  // The body limit of this route (else the server's default, 4 MiB). Over it: 413.
  std::optional<std::size_t> maxBodyBytes;
  // The handler reads the body itself (req.LoadBody); the router does not load it.
  bool readsOwnBody = false;
};

namespace detail {
struct RouterTree;
}

class RouteGroup;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middlewares around everything this router serves.
  void Use(Middleware mw);

  // method "" (or "*") matches any method.
  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  void Get(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("GET", pattern, std::move(h), opts); }
  void Post(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    Handle("POST", pattern, std::move(h), opts);
  }
  void Put(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("PUT", pattern, std::move(h), opts); }
  void Patch(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    Handle("PATCH", pattern, std::move(h), opts);
  }
  void Delete(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    Handle("DELETE", pattern, std::move(h), opts);
  }

  // Serves prefix itself and every path below it, any method, with h. The handler sees the
  // full path; req.RoutePath() holds what is left below the prefix ("/" for the prefix itself),
  // so a mounted Router matches its own patterns against that rest.
  void Mount(std::string_view prefix, Handler h, RouteOptions opts = {});

  // A group of routes under prefix with middlewares of its own.
  RouteGroup Group(std::string_view prefix);

  // Replace the default 404 / 405 answers.
  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  void ServeHTTP(ResponseWriter& w, Request& req) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

  // For tests and benchmarks: the route the router would pick, "" for none.
  struct Match {
    bool found = false;
    bool methodAllowed = false;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match Lookup(std::string_view method, std::string_view rawPath) const;

 private:
  friend class RouteGroup;
  void AddRoute(std::string_view method, const std::string& pattern, Handler h, RouteOptions opts);
  std::shared_ptr<detail::RouterTree> tree_;
};

class RouteGroup {
 public:
  void Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }
  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  void Get(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("GET", pattern, std::move(h), opts); }
  void Post(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    Handle("POST", pattern, std::move(h), opts);
  }
  void Put(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("PUT", pattern, std::move(h), opts); }
  void Patch(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    Handle("PATCH", pattern, std::move(h), opts);
  }
  void Delete(std::string_view pattern, Handler h, RouteOptions opts = {}) {
    Handle("DELETE", pattern, std::move(h), opts);
  }
  void Mount(std::string_view prefix, Handler h, RouteOptions opts = {});
  // A nested group: its prefix adds to this one, and it starts with this group's middlewares.
  RouteGroup Group(std::string_view prefix) const;

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> mws)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(mws)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

}  // namespace corvd::http
