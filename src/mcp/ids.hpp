#pragma once
// Session ids: random version-4 UUIDs, unguessable, so that a session cannot be taken over
// by someone who can only reach the port.
#include <string>

namespace corvd::mcp {

std::string NewSessionId();

}  // namespace corvd::mcp
