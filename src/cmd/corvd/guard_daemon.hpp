#pragma once
// What the guard knows of a corvd daemon in front of which it runs: the daemon keeps a fixed
// number of places per server for callers from the network, and the guard shares those among
// its callers by address and by account without being told.
#include <cstddef>
#include <string_view>

namespace corvd::cmd {

// Whether the upstream URL names a server of a corvd daemon (a path under /mcp/): the daemon's
// health route at the URL's origin answers as the daemon's does, or the origin is this host at
// the port this user's daemon wrote.
bool IsDaemonServer(std::string_view upstreamURL);

// The sessions the upstream keeps for the guard's callers, as far as the guard knows it before
// its first open: told (told > 0), else the daemon's places for remote callers in front of a
// daemon's server, else 0 (not known; learnt from the upstream's refusals that state it).
std::size_t KnownUpstreamSessionLimit(std::string_view upstreamURL, std::size_t told);

}  // namespace corvd::cmd
