#pragma once
// The activity feed's HTTP side: the WebSocket route that subscribes a client to the hub, and
// the development route that puts a posted envelope into the hub.
#include <memory>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/websocket.hpp"
#include "hub/hub.hpp"

namespace corvd::hub {

// A Conn over a server-side WebSocket.
std::unique_ptr<Conn> WebSocketConn(std::unique_ptr<http::WebSocket> ws);

// True for an "Origin" that the activity WebSocket admits: none, or one beginning with
// "http://localhost:" or "http://127.0.0.1:".
bool ActivityOriginAllowed(std::string_view origin);

// GET /api/ws/activity: upgrade, register with the hub, write from a task of its own, read
// (and ignore) on the request's task until the connection ends.
void ServeActivityWS(const std::shared_ptr<Hub>& hub, http::ResponseWriter& w, http::Request& r);

// POST /api/dev/broadcast: {"type": non-empty text, "data": any} into the hub without waiting.
void HandleDevBroadcast(Hub* hub, http::ResponseWriter& w, http::Request& r);

}  // namespace corvd::hub
