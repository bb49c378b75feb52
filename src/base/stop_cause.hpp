#pragma once
// Why a whole program stops, carried in every context derived from its stop signal: work that
// ends because the program stops can say so, rather than "context canceled", which tells the
// one who waited for it nothing.
#include <optional>
#include <string>

#include "base/context.hpp"

namespace corvd::base {

// stop with the reason its end is to be told by.
Context WithStopCause(const Context& stop, std::string why);
// The reason, once the stop ctx descends from has come; nullopt before, or without one.
std::optional<std::string> StopReason(const Context& ctx);

}  // namespace corvd::base
