#pragma once
// The path of the gateway's local socket; the daemon listens there and the shim connects there.
#include <string>

namespace corvd::socketpath {

std::string Resolve();

}  // namespace corvd::socketpath
