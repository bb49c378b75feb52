#pragma once
// The path of the gateway's local socket; the daemon listens there and the shim connects there.
#include <string>

namespace corvd::socketpath {

// $XDG_RUNTIME_DIR/corvd, else ~/.corvd, else (a home path too long for a socket) a folder
// under the temporary folder that this user owns: "corvd", or "corvd-<uid>" when another user
// holds that name; "" when neither is ours.
std::string Resolve();

// The daemon's second socket, beside the one at socketPath, that only exec sessions' door relays
// use: whatever comes in there is an exec session's. "" when socketPath is.
std::string DoorSocket(const std::string& socketPath);

}  // namespace corvd::socketpath
