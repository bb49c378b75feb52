#pragma once
// The gateway's two outlets, shared by its parts: the plain log (the daemon's logger, else the
// process log) and the activity hub (offered without waiting).
#include <boost/json/fwd.hpp>
#include <string_view>

#include "gateway/config.hpp"

namespace corvd::gateway {

// Writes the line to logger, or to the process log when there is none.
void WriteLine(const LineLogger& logger, std::string_view line);

// Offers the message to the hub without waiting; dropped without a hub or when its queue is full.
void OfferHub(const HubSink& hub, std::string_view name, const boost::json::value& payload);

}  // namespace corvd::gateway
