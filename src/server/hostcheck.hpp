#pragma once
// The Host check in front of every route: the defence against DNS rebinding.
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace corvd::server {

// A request from the local socket (remote address "@") passes; any other needs an empty Host
// or the host "127.0.0.1", "localhost" or "::1" (port and IPv6 brackets removed), compared exactly.
http::Middleware HostCheckMiddleware();

// The host part of a Host header: port removed, brackets around an IPv6 literal removed.
std::string HostOnly(std::string_view hostHeader);
bool AllowedHost(std::string_view hostHeader);

}  // namespace corvd::server
