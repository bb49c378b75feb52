#pragma once
// The restart mark of AI clients and the client files that exist on disk. A client reads its
// MCP file only when it starts, so every handler that rewrites a client's file marks the
// client; the dashboard shows the mark until the user clears it.
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "configwriter/writer.hpp"

namespace corvd::server {

class Server;

// Marks client as needing a restart (client_state.restart_required = 1, updated now). An
// empty client id writes nothing. A failed write is logged and not reported: the file
// rewrite it follows has already succeeded.
void setClientRestartFlag(Server& s, const base::Context& ctx, std::string_view client);

// The default targets of handlers that wire a server into "every connected client": each
// client of the descriptor registry, in registry order, whose file (the user's override,
// else the discovered one) is named and exists. "claude-code" is never among them: its
// servers belong to project files. A failed read of the overrides counts as none.
std::vector<configwriter::InjectTarget> connectedClientTargets(Server& s, const base::Context& ctx);

}  // namespace corvd::server
