#pragma once
#include <string>

#include "http/request.hpp"

namespace corvd::server {

// GET /api/health: {"status":"ok","version":...}; reads nothing, so it answers as soon as the router serves.
http::Handler HealthHandler(std::string version);

}  // namespace corvd::server
