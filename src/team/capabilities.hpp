#pragma once
// The tool modes a team capability token grants a session.
#include <functional>
#include <map>
#include <string>

namespace corvd::team {

// Tool name -> mode ("enabled", "approval", "disabled").
using CapabilityMap = std::map<std::string, std::string, std::less<>>;

}  // namespace corvd::team
