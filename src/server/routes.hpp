#pragma once
// The route table: every route of the REST server with the handler name it is known by.
// The handler groups under api/ bind the routes they build; the others answer 501
// {"error":"not implemented"} until their group lands.
#include <string>
#include <string_view>
#include <vector>

namespace corvd::server {

enum class RouteMount {
  Always,
  WithGateway,  // mounted only when a gateway is given
};

struct RouteSpec {
  std::string_view method;
  std::string_view path;
  std::string_view handler;
  RouteMount mount = RouteMount::Always;
};

// Every /api route, in table order.
const std::vector<RouteSpec>& APIRoutes();
// The routes outside /api: the alert debug page and the gateway identity's key set.
const std::vector<RouteSpec>& RootRoutes();

// Roots of nested groups, which answer with and without a trailing slash.
const std::vector<std::string_view>& NestedGroupRoots();

// A route as New mounted it: built (its group's handler) or answering 501.
struct MountedRoute {
  std::string method;
  std::string path;
  std::string handler;
  bool built = false;
  bool operator==(const MountedRoute&) const = default;
};

}  // namespace corvd::server
