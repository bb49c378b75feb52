#pragma once
#include "http/router.hpp"

namespace corvd::server {

// The dashboard: GET / → 307 /ui/, GET /ui → 301 /ui/, every method on /ui/* → the embedded files.
void mountUI(http::Router& router);

// The file of the dashboard tree that a path under /ui names: the file itself, the file with
// ".html" added, else "" for the index page.
std::string ResolveUIPath(std::string_view urlPath);

}  // namespace corvd::server
