#pragma once
// What happens when an upstream OAuth sign-in completes: the gateway sets the server up at once
// and the server is probed again in the background, now that it can be reached with its token.
#include <string>

#include "oauth/manager.hpp"

namespace corvd::server {

class Server;

// The completion callback for the flow of server id: a flow that ended without an error sets the
// server up in the gateway and starts the background probe; a failed one does nothing (the
// manager keeps its error for the status).
oauth::CompletionFunc ProbeOnAuthorized(Server& server, std::string serverId);

}  // namespace corvd::server
