#pragma once
// `corvd guard`: the remote guard server and its maintenance sub-commands.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/commands.hpp"
#include "guard/client_address.hpp"
#include "guard/client_cap.hpp"
#include "guard/engine.hpp"
#include "guard/oauth_server.hpp"
#include "http/router.hpp"

namespace corvd::cmd {

int runGuardCmd(const Args& args);

// `corvd guard trust|revoke|list-trusted|rotate-key`: the trust store and the signing key,
// on the files in ~/.corvd; trust and revoke then ask a running guard to reload.
int runGuardMaintenance(const Args& args);
// The port in guard.json when it is a number above 0, else 8766.
int64_t guardPort();

// "N/min", "N/s" (60·N per minute) or a bare "N" per minute, N a positive integer.
base::Result<int64_t> parseRate(const std::string& text);

// 501 with the fixed JSON body, for the routes whose component is not there.
void notImplementedHandler(http::ResponseWriter& w, http::Request& req);

// The guard's router: the client-address and fault-recovery middlewares, the "/zaza" and
// "/api/guard" groups (the latter for the guard's own user on this host only), and the engine
// for every other path.
// Without a sign-in server its routes answer 501. operatorSecret: the bearer token every
// operator request must carry (empty: the operator API refuses everything). clientCap counts
// the requests in flight of each client a trusted proxy names (none by default).
std::unique_ptr<http::Router> BuildGuardRouter(
    guard::GuardEngine& engine, const guard::ClientAddress& clientAddress, guard::OAuthAS* oauth = nullptr,
    std::string operatorSecret = {}, const guard::ForwardedClientCap& clientCap = guard::ForwardedClientCap(0));

}  // namespace corvd::cmd
