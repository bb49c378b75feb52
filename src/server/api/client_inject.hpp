#pragma once
// Writing every protected server into one client file: the work behind adding a client's
// configuration path by hand, run in the background so the request answers at once.
#include <string>

#include "base/context.hpp"

namespace corvd::server {

class Server;

// Writes the shim entry of every server routed through the shim into the file at path, for
// client, and marks the client for a restart after each entry written. Failures are logged;
// nothing is returned. Runs under ctx (a background context, never a request's).
void injectAllShimsIntoClient(Server& s, const base::Context& ctx, const std::string& client, const std::string& path);

}  // namespace corvd::server
