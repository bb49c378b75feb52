/*
 * Stores a reason in a context beside the stop signal it explains, and gives it out only once that
 * signal has come.
 */
#include "base/stop_cause.hpp"

namespace corvd::base {
namespace {

struct StopCause {
  Context stop;
  std::string why;
};

// Its address is the key; the value 0 plays no part.
const int kStopCauseKey = 0;

}  // namespace

Context WithStopCause(const Context& stop, std::string why) {
  return stop.WithValue(&kStopCauseKey, StopCause{stop, std::move(why)});
}

std::optional<std::string> StopReason(const Context& ctx) {
  const auto* cause = ctx.Value<StopCause>(&kStopCauseKey);
  // Asks the stored stop, not ctx, so a context that ended by its own time-out reports no stop
  // reason.
  if (!cause || !cause->stop.Done()) return std::nullopt;
  return cause->why;
}

}  // namespace corvd::base
