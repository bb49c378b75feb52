/*
 * Keeps routes in a tree with one level per path segment and picks a request's handler by a
 * depth-first walk. Registration wraps the handler in its layers (mount, body loading, group
 * middlewares), then AddRoute builds the nodes its pattern needs and stores the route by method. A
 * request enters through chained, the root middlewares around Dispatch, which searches once for a
 * route that takes the method and, failing that, again to tell 405 from 404. Nothing here locks
 * the tree, so routes and middlewares have to be in place before requests are served concurrently.
 */
#include "http/router.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "http/reply.hpp"

namespace corvd::http {

namespace detail {

// The names live here and not in the tree, because GET /a/{id} and POST /a/{name} share one
// parameter node.
struct Route {
  std::string pattern;
  std::vector<std::string> paramNames;  // one per parameter or tail, in path order
  Handler handler;                      // group middlewares and body loading included
};

// The place reached after some run of segments. Parameter names play no part in matching, so one
// parameter child and one tail child are enough. A node with no routes is only a waypoint: a path
// that ends there does not match.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> tail;
  std::map<std::string, Route, std::less<>> routes;  // by method; "" for any method
};

struct RouterTree {
  Node root;
  std::vector<Middleware> middlewares;
  Handler notFound = NotFoundHandler;
  Handler methodNotAllowed;
  Handler chained;  // root middlewares around Dispatch
};

}  // namespace detail

namespace {

using detail::Node;
using detail::Route;
using detail::RouterTree;

// "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}. A path without a leading '/' is split as is.
std::vector<std::string_view> Split(std::string_view path) {
  // The pieces are views into path, whose text must outlive them. Splitting comes before decoding,
  // so an escaped slash stays inside its segment.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A segment as matched against fixed names: decoded when it holds escapes.
std::string Decode(std::string_view seg) {
  if (seg.find('%') == std::string_view::npos) return std::string(seg);
  // A segment with malformed escapes is matched as its raw text instead of failing the request.
  auto d = PercentDecode(seg);
  return d ? std::move(*d) : std::string(seg);
}

// A tail without a name. AddRoute stores an empty name for it, which still takes up its slot in
// paramNames, and Dispatch and Lookup skip it when they hand out parameters.
constexpr std::string_view kMountTail = "{...}";

bool IsParam(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

struct Found {
  const Route* route = nullptr;
  std::vector<std::string> values;
};

// The order matters: an exact method wins, then HEAD falls back to GET, and only then does an
// any-method route apply.
const Route* RouteFor(const Node& n, std::string_view method) {
  if (auto it = n.routes.find(method); it != n.routes.end()) return &it->second;
  if (method == "HEAD")
    if (auto it = n.routes.find("GET"); it != n.routes.end()) return &it->second;
  if (auto it = n.routes.find(""); it != n.routes.end()) return &it->second;
  return nullptr;
}

// Depth-first search in priority order: fixed, parameter, tail. With a method, finds the first
// route that takes it; without (nullopt), gathers the methods of every node the path reaches.
bool Search(const Node& n, const std::vector<std::string_view>& segs, std::size_t i,
            std::optional<std::string_view> method, std::vector<std::string>& values, Found& found,
            std::set<std::string>* allowed) {
  if (i == segs.size()) {
    if (n.routes.empty()) return false;
    if (!method) {
      // The "" of an any-method route never ends up here: the first search would already have
      // taken that route.
      for (const auto& [m, r] : n.routes) allowed->insert(m);
      return false;  // keep gathering
    }
    if (const Route* r = RouteFor(n, *method)) {
      found.route = r;
      found.values = values;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  if (!n.fixed.empty()) {
    auto it = n.fixed.end();
    if (seg.find('%') == std::string_view::npos) {
      it = n.fixed.find(seg);
    } else {
      std::string decoded = Decode(seg);
      it = n.fixed.find(decoded);
    }
    // A failed branch falls through to the next kind. With /a/b/c and /{x}/b/d, the path /a/b/d
    // goes down the fixed "a", finds no "d", and then matches with x = "a". A missing method
    // counts as a failure too, so POST /a/b can reach /a/{x} when the fixed route has only GET.
    if (it != n.fixed.end() && Search(*it->second, segs, i + 1, method, values, found, allowed)) return true;
  }
  // "/servers/" splits into "servers" and "", and the empty piece must not fill /servers/{id}.
  if (n.param && !seg.empty()) {
    values.push_back(Decode(seg));
    if (Search(*n.param, segs, i + 1, method, values, found, allowed)) return true;
    // Undo the push, or the values of an abandoned branch would shift those of the next one away
    // from their names.
    values.pop_back();
  }
  if (n.tail) {
    // The tail takes every remaining segment, the empty one after a final '/' included.
    std::string rest;
    for (std::size_t k = i; k < segs.size(); ++k) {
      if (k > i) rest += '/';
      rest.append(segs[k]);
    }
    // The rest is joined first and decoded as a whole, so one malformed escape leaves the entire
    // tail raw.
    auto decoded = PercentDecode(rest);
    values.push_back(decoded ? std::move(*decoded) : rest);
    if (Search(*n.tail, segs, segs.size(), method, values, found, allowed)) return true;
    values.pop_back();
  }
  return false;
}

void Dispatch(const RouterTree& tree, ResponseWriter& w, Request& req) {
  std::string_view method = req.method;
  auto segs = Split(req.RoutePath());
  std::vector<std::string> values;
  Found found;
  if (Search(tree.root, segs, 0, method, values, found, nullptr)) {
    // Search pushes one value per parameter or tail on the way down, in the order AddRoute stored
    // the names, so the same index pairs them.
    for (std::size_t k = 0; k < found.route->paramNames.size() && k < found.values.size(); ++k)
      if (!found.route->paramNames[k].empty()) req.SetParam(found.route->paramNames[k], std::move(found.values[k]));
    found.route->handler(w, req);
    return;
  }
  std::set<std::string> allowed;
  values.clear();
  // This pass always returns false; its result is what it gathers in allowed.
  Search(tree.root, segs, 0, std::nullopt, values, found, &allowed);
  if (allowed.empty()) {
    tree.notFound(w, req);
    return;
  }
  // RouteFor lets GET routes answer HEAD, so Allow has to say so. The set is sorted: routes for
  // POST and GET give "GET, HEAD, POST".
  if (allowed.contains("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  if (tree.methodNotAllowed)
    tree.methodNotAllowed(w, req);
  else
    WriteError(w, 405, "405 method not allowed");
}

// Loads the body with the route's limit before the handler runs; 413 over it.
Handler WithBody(RouteOptions opts, Handler h) {
  if (opts.readsOwnBody) return h;
  return [opts, h = std::move(h)](ResponseWriter& w, Request& req) {
    if (auto st = req.LoadBody(opts.maxBodyBytes); !st) {
      if (IsBodyTooLarge(st.error()))
        WriteError(w, 413, st.error().Message());
      else
        WriteError(w, 400, "400 Bad Request");
      return;
    }
    h(w, req);
  };
}

// Puts exactly one slash at the seam: "/api/" and "x" give "/api/x", "/" and "/x" give "/x". An
// empty pattern stands for the prefix itself.
std::string JoinPrefix(std::string_view prefix, std::string_view pattern) {
  if (pattern.empty()) return std::string(prefix.empty() ? "/" : prefix);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string out(prefix);
  if (!pattern.starts_with('/')) out += '/';
  out += pattern;
  return out;
}

// The mounted handler sees the rest of the path below the prefix as its route path.
Handler Mounted(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& req) {
    std::string before(req.RoutePath());
    std::string rest = "/";
    if (prefix == "/") {
      rest = before;
    } else {
      // The prefix may hold parameters, so count its segments instead of comparing text.
      std::size_t segs = static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '/'));
      std::size_t pos = 0;
      // Each round moves pos to the slash that ends one more segment. For the prefix /t/{id} (two
      // slashes) and the path /t/7/x, pos goes to 2, then 4, leaving "/x"; for /t/7 it runs out
      // and rest stays "/".
      for (std::size_t k = 0; k < segs && pos != std::string::npos; ++k) pos = before.find('/', pos + 1);
      if (pos != std::string::npos) rest = before.substr(pos);
    }
    req.SetRoutePath(rest);
    h(w, req);
    // Put the outer path back, so that code around this handler sees the route path it had before
    // the call.
    req.SetRoutePath(std::move(before));
  };
}

}  // namespace

Router::Router() : tree_(std::make_shared<RouterTree>()) {
  // A plain pointer, because a shared one stored inside the tree would be a cycle that never frees
  // it.
  tree_->chained = [t = tree_.get()](ResponseWriter& w, Request& req) { Dispatch(*t, w, req); };
}

Router::~Router() = default;

void Router::Use(Middleware mw) {
  tree_->middlewares.push_back(std::move(mw));
  // Rebuilt from the whole list each time, so Dispatch stays innermost and is wrapped only once.
  tree_->chained =
      Chain(tree_->middlewares, [t = tree_.get()](ResponseWriter& w, Request& req) { Dispatch(*t, w, req); });
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  AddRoute(method, std::string(pattern), WithBody(opts, std::move(h)), opts);
}

void Router::AddRoute(std::string_view method, const std::string& pattern, Handler h, RouteOptions) {
  std::string m(method == "*" ? std::string_view() : method);
  Node* n = &tree_->root;
  Route route;
  route.pattern = pattern;
  auto segs = Split(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    bool last = i + 1 == segs.size();
    // Only a last segment can be a tail. For "{path...}", 9 characters long, substr(1, 4) gives
    // "path".
    if (last && (seg == "*" || seg == kMountTail || (IsParam(seg) && seg.ends_with("...}")))) {
      // A mount's own tail is not a parameter: the mounted handler reads RoutePath instead.
      std::string name = seg == "*"          ? std::string("*")
                         : seg == kMountTail ? std::string()
                                             : std::string(seg.substr(1, seg.size() - 5));
      route.paramNames.push_back(std::move(name));
      if (!n->tail) n->tail = std::make_unique<Node>();
      n = n->tail.get();
    } else if (IsParam(seg)) {
      route.paramNames.emplace_back(seg.substr(1, seg.size() - 2));
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
    } else {
      auto it = n->fixed.find(seg);
      if (it == n->fixed.end()) it = n->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  route.handler = std::move(h);
  // The last registration of a method at a node replaces the earlier one, even if the two patterns
  // name their parameters differently.
  n->routes.insert_or_assign(m, std::move(route));
}

void Router::Mount(std::string_view prefix, Handler h, RouteOptions opts) {
  std::string p(prefix);
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  Handler mounted = WithBody(opts, Mounted(p, std::move(h)));
  // Two routes are needed, since a tail takes at least one segment, if only an empty one: "/ui"
  // matches the first, "/ui/" and "/ui/x" the second.
  AddRoute("", p, mounted, opts);
  AddRoute("", JoinPrefix(p, kMountTail), mounted, opts);
}

RouteGroup Router::Group(std::string_view prefix) {
  return RouteGroup(this, std::string(prefix), {});
}

void Router::NotFound(Handler h) {
  tree_->notFound = std::move(h);
}
void Router::MethodNotAllowed(Handler h) {
  tree_->methodNotAllowed = std::move(h);
}

void Router::ServeHTTP(ResponseWriter& w, Request& req) const {
  tree_->chained(w, req);
}

Handler Router::AsHandler() const {
  // The handler shares ownership of the tree and reads chained on each call, so a later Use still
  // takes effect.
  return [t = tree_](ResponseWriter& w, Request& req) { t->chained(w, req); };
}

// Runs the same searches as Dispatch without middlewares or handlers. When only the method is
// wrong, found is true while methodAllowed stays false and pattern stays empty.
Router::Match Router::Lookup(std::string_view method, std::string_view rawPath) const {
  Match m;
  auto segs = Split(rawPath);
  std::vector<std::string> values;
  Found found;
  if (Search(tree_->root, segs, 0, method, values, found, nullptr)) {
    m.found = true;
    m.methodAllowed = true;
    m.pattern = found.route->pattern;
    for (std::size_t k = 0; k < found.route->paramNames.size() && k < found.values.size(); ++k)
      if (!found.route->paramNames[k].empty()) m.params.emplace_back(found.route->paramNames[k], found.values[k]);
    return m;
  }
  std::set<std::string> allowed;
  Search(tree_->root, segs, 0, std::nullopt, values, found, &allowed);
  m.found = !allowed.empty();
  return m;
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  // The body is loaded inside the group's middlewares, so one that answers by itself does so
  // before the body is read here.
  router_->AddRoute(method, JoinPrefix(prefix_, pattern), Chain(middlewares_, WithBody(opts, std::move(h))), opts);
}

void RouteGroup::Mount(std::string_view prefix, Handler h, RouteOptions opts) {
  std::string p = JoinPrefix(prefix_, prefix);
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  Handler mounted = Chain(middlewares_, WithBody(opts, Mounted(p, std::move(h))));
  router_->AddRoute("", p, mounted, opts);
  router_->AddRoute("", JoinPrefix(p, kMountTail), mounted, opts);
}

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  // The middlewares are copied, so a later Use on this group does not reach the nested one.
  return RouteGroup(router_, JoinPrefix(prefix_, prefix), middlewares_);
}

}  // namespace corvd::http
