#pragma once
// Requests that would change the guard's own upstream session for every caller within it. The
// callers without a session of their own share that one session: a log level one of them set,
// or a subscription one of them took, would hold for all of them (and the notices it brings
// have no caller to go to). The guard answers these itself, and none goes up.
#include <optional>
#include <string>
#include <string_view>

#include "guard/call_map.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

// The method a message names, its escapes decoded; nullopt when it names none.
std::optional<std::string> MethodOf(const MessageShape& shape);

// Answers the message when it is one of those (with the caller's id as written), or 202 for
// such a notification; false, with nothing written, for any other message.
//   "logging/setLevel": an empty result: the caller's wish is taken, and changes nothing
//     for the others.
//   "resources/subscribe", "resources/unsubscribe": -32601, a subscription needing a session
//     of the caller's own (whose updates would reach it).
//   "notifications/roots/list_changed": taken (202); the guard's session lists no roots.
bool AnswerSessionWide(http::ResponseWriter& w, const MessageShape& shape);

// The refusal of a subscription in a session the guard keeps, as the caller reads it.
inline constexpr std::string_view kSubscriptionNeedsSession =
    "Corvendal Guard: resource subscriptions need an upstream session of the caller's own";

}  // namespace corvd::guard
