#pragma once
// The /api route table.
#include <string_view>
#include <vector>

namespace corvd::server {

enum class RouteOwner {
  Core,         // handled by this package now
  Later,        // its subsystem has not landed: 501 {"error":"not implemented"}
  GatewayOnly,  // registered only when a gateway is given
};

struct RouteSpec {
  std::string_view method;
  std::string_view path;  // full path under /api
  std::string_view handler;
  RouteOwner owner;
};

// Every /api route, in table order.
const std::vector<RouteSpec>& APIRoutes();

// Roots of nested groups, which answer with and without a trailing slash.
const std::vector<std::string_view>& NestedGroupRoots();

}  // namespace corvd::server
