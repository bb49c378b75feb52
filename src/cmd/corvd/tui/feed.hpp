#pragma once
// The root's background work: the approval poll and decisions, and the live feed over the
// daemon's activity WebSocket, each a command that reports by message.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/corvd/tui/model.hpp"

namespace corvd::http {
class WebSocketClient;
}

namespace corvd::tui {

struct PendingApproval {
  std::string ref;
  std::string server_id;
  std::string tool_name;
  std::string arguments;
  // The server's name from the inventory; empty when unknown (the overlay then shows the id).
  std::string server_name;
};

struct ApprovalPollMsg {
  std::vector<PendingApproval> approvals;
  std::optional<base::Error> err;
};
struct ApprovalDecisionSentMsg {
  std::string ref;
  std::string kind;
  std::optional<base::Error> err;
};

struct hubEvent {
  std::string type;
  std::string data;     // raw JSON text of "data"
  std::string payload;  // raw JSON text of "payload"
};
struct hubConnectedMsg {
  std::shared_ptr<http::WebSocketClient> conn;
};
struct hubDisconnectedMsg {};
struct hubEventMsg {
  hubEvent event;
};
struct toastClearMsg {};

// The approvals the body lists; elements after one that is no object are left out.
std::vector<PendingApproval> decodePendingApprovals(std::string_view body);
// The event a live message holds; an empty event when it is not JSON.
hubEvent parseHubEvent(std::string_view text);
// The string under key in a raw JSON object; "" when the object, the key or the string fails.
std::string extractField(std::string_view raw, std::string_view key);

Cmd scheduleApprovalPoll();
Cmd sendApprovalDecision(const std::string& ref, const std::string& kind);
Cmd connectHubWS();
Cmd listenHubWS(std::shared_ptr<http::WebSocketClient> conn);
Cmd scheduleWSReconnect();
Cmd scheduleToastClear();

}  // namespace corvd::tui
