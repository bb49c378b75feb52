/*
 * Picks the outlet for a log line and encodes messages for an optional hub.
 */
#include "gateway/sinks.hpp"

#include <boost/json.hpp>

#include "base/log.hpp"
#include "hub/hub.hpp"

namespace corvd::gateway {

void WriteLine(const LineLogger& logger, std::string_view line) {
  if (logger) {
    logger(line);
  } else {
    base::log::Line(line);
  }
}

// The message is encoded only if a hub exists; the sink's result is ignored.
void OfferHub(const HubSink& hub, std::string_view name, const boost::json::value& payload) {
  if (!hub) return;
  (void)hub(hub::encodeHubMsg(name, payload));
}

}  // namespace corvd::gateway
