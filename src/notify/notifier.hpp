#pragma once
// The daemon's three desktop notifications: the approval request with its Approve and Deny
// buttons, the notice of a refused tool call and the notice of a new project. All are best
// effort: they never fail their caller, and a failure to show one is only logged at debug level.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/timefmt.hpp"

namespace corvd::notify {

// What the approval toast shows and how long it waits: the held call's reference, server and
// tool, and when the hold expires.
struct ApprovalNotice {
  std::string Ref;
  std::string ServerID;
  std::string ToolName;
  base::TimePoint ExpiresAt;
};

// The interface the engines raise notifications through; tests put a fake in its place.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The approval toast; its buttons open the decision links of the daemon on port.
  virtual void SendApprovalNotification(const ApprovalNotice& approval, int port) = 0;
  virtual void SendDenyNotification(std::string_view serverId, std::string_view toolName, std::string_view reason) = 0;
  virtual void SendNewProjectNotification(std::string_view path) = 0;
};

// Texts of the notifications.
inline constexpr std::string_view kAppName = "Corvendal";
inline constexpr std::string_view kApprovalTitle = "Corvendal: approval required";
inline constexpr std::string_view kDenyTitle = "Corvendal: tool call blocked";
inline constexpr std::string_view kNewProjectTitle = "Corvendal \u2014 New project detected";

// "http://127.0.0.1:<port>/api/approvals/<ref>/action?kind=<kind>".
std::string ApprovalActionURL(int port, std::string_view ref, std::string_view kind);
// "[<server>] <tool> · Ref: <ref>".
std::string ApprovalBody(const ApprovalNotice& approval);
// "[<server>] <tool>\n<reason>".
std::string DenyBody(std::string_view serverId, std::string_view toolName, std::string_view reason);

// Debug-level log records: the message and the "error" attribute.
using DebugLog = std::function<void(std::string_view msg, std::string_view error)>;

struct DesktopOptions {
  // The notification sender; empty looks up "notify-send" in $PATH (none: nothing is shown).
  std::string sendCommand;
  // What opens a button's link with the desktop's default handler; empty: "xdg-open".
  std::string openCommand;
  DebugLog debugLog;
  // How long a plain notice may take to be handed to the notification service.
  std::chrono::milliseconds sendLimit{5000};
};

// Freedesktop notifications through notify-send. The approval toast waits (on the caller's
// thread) until a button is pressed, the toast is dismissed or the approval expires.
class DesktopNotifier : public Notifier {
 public:
  explicit DesktopNotifier(DesktopOptions options = {});
  void SendApprovalNotification(const ApprovalNotice& approval, int port) override;
  void SendDenyNotification(std::string_view serverId, std::string_view toolName, std::string_view reason) override;
  void SendNewProjectNotification(std::string_view path) override;

 private:
  void debug(std::string_view msg, std::string_view error) const;
  DesktopOptions opts_;
};

// The process-wide desktop notifier.
std::shared_ptr<Notifier> Desktop();

// The three notifications through Desktop(), as the engines call them.
void SendApprovalNotification(const ApprovalNotice& approval, int port);
void SendDenyNotification(std::string_view serverId, std::string_view toolName, std::string_view reason);
void SendNewProjectNotification(std::string_view path);

}  // namespace corvd::notify
