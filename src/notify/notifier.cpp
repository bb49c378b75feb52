/*
 * Shows desktop notices by starting the notify-send program and, for approvals, turns a pressed
 * button into a link opened on the daemon's local address. The plain notices share one path that
 * waits a limited time for the sender to finish. The approval notice instead reads the sender's
 * output until an answer, its end or the deadline, then starts a second program to open the link.
 * Failures on either path go to the debug log and the call simply returns. The free functions at
 * the end forward to one shared notifier.
 */
#include "notify/notifier.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace corvd::notify {
namespace {

// Notification bodies may carry markup on most desktops: they are escaped as HTML text, so server
// ids, tool names and reasons show exactly as they are.
std::string EscapeMarkup(std::string_view s) {
  return base::HTMLEscape(s);
}

// The action key notify-send prints when a button is pressed, or "" when the toast closed or
// the deadline passed first.
std::string WaitForAction(base::Process& proc, std::chrono::system_clock::time_point deadline) {
  std::string out;
  int fd = proc.StdoutFd();
  while (fd >= 0) {
    // The time left is computed afresh on each round, so interrupted or partial waits do not
    // extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // One poll lasts at most 60 s, which also keeps the value within an int. With 90 s left it
    // waits 60 s, then about 30 s.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    // When a slice ends without output (n is 0), the loop goes back to check the deadline.
    if (n <= 0) continue;
    char buf[256];
    ssize_t got = ::read(fd, buf, sizeof buf);
    // Zero bytes mean the sender closed its output, as it does when it exits after the toast was
    // dismissed.
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    // The key may arrive in pieces; the newline marks it as complete, and the trim below takes it
    // off.
    if (out.find('\n') != std::string::npos) break;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace

std::string ApprovalActionURL(int port, std::string_view ref, std::string_view kind) {
  return fmt::format("http://127.0.0.1:{}/api/approvals/{}/action?kind={}", port, ref, kind);
}

std::string ApprovalBody(const ApprovalNotice& approval) {
  return fmt::format("[{}] {} \u00b7 Ref: {}", approval.ServerID, approval.ToolName, approval.Ref);
}

std::string DenyBody(std::string_view serverId, std::string_view toolName, std::string_view reason) {
  return fmt::format("[{}] {}\n{}", serverId, toolName, reason);
}

// Fills in the defaults once, so the methods can use openCommand and debugLog as they are. An
// empty sendCommand stays empty and is looked up at each notification.
DesktopNotifier::DesktopNotifier(DesktopOptions options) : opts_(std::move(options)) {
  if (opts_.openCommand.empty()) opts_.openCommand = "xdg-open";
  // A notice that could not be shown costs one debug record, never more.
  if (!opts_.debugLog)
    opts_.debugLog = [](std::string_view msg, std::string_view error) {
      base::log::Record(base::log::Level::Debug, msg, {{"error", boost::json::value(error)}});
    };
}

void DesktopNotifier::debug(std::string_view msg, std::string_view error) const {
  if (opts_.debugLog) opts_.debugLog(msg, error);
}

void DesktopNotifier::SendApprovalNotification(const ApprovalNotice& approval, int port) {
  constexpr std::string_view kFailure = "notify/approval: send toast (best-effort)";
  std::string sender = opts_.sendCommand;
  if (sender.empty()) {
    auto found = base::LookPath("notify-send");
    if (!found) return debug(kFailure, found.error().Message());  // no notification service here
    sender = *found;
  }
  base::ProcessOptions po;
  po.argv = {sender,
             fmt::format("--app-name={}", kAppName),
             "--action=approve=Approve",
             "--action=deny=Deny",
             "--",
             std::string(kApprovalTitle),
             EscapeMarkup(ApprovalBody(approval))};
  // WaitForAction reads the pressed button's key from this pipe.
  po.stdoutMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(po);
  if (!proc) return debug(kFailure, proc.error().Message());

  // The toast is of no use once the approval has expired: it is withdrawn then.
  std::string action = WaitForAction(**proc, approval.ExpiresAt);
  // The two keys are the ones given to --action above. The same word becomes the kind in the link,
  // so a renamed key must change in the arguments, in this test and at the endpoint that receives
  // it.
  if (action != "approve" && action != "deny") {
    (void)(*proc)->Kill();
    // Wait collects the ended process. A signal of 0 means it exited by itself, so a bad exit code
    // is a real failure to report; an end by signal is what the Kill above causes.
    if (auto st = (*proc)->Wait(); st && !st->Success() && st->signal == 0) debug(kFailure, st->String());
    return;
  }
  (void)(*proc)->CloseWithTimeout(std::chrono::seconds(1));
  base::ProcessOptions open;
  // The decision is not made here: opening this link passes it to the daemon.
  open.argv = {opts_.openCommand, ApprovalActionURL(port, approval.Ref, action)};
  auto opener = base::Process::Start(open);
  if (!opener) return debug(kFailure, opener.error().Message());
  (*opener)->Detach();
}

namespace {

// Sends a notice without buttons and waits for the sender to exit, so the caller can be held for
// up to sendLimit. The log callback is passed in because this function is not a member and debug()
// is private.
void SendPlain(const DesktopOptions& opts, std::string_view title, std::string_view body, std::string_view failure,
               const std::function<void(std::string_view, std::string_view)>& debug) {
  std::string sender = opts.sendCommand;
  if (sender.empty()) {
    auto found = base::LookPath("notify-send");
    if (!found) return debug(failure, found.error().Message());
    sender = *found;
  }
  base::ProcessOptions po;
  po.argv = {sender, fmt::format("--app-name={}", kAppName), "--", std::string(title), EscapeMarkup(body)};
  auto proc = base::Process::Start(po);
  if (!proc) return debug(failure, proc.error().Message());
  // There are three outcomes: an error from waiting, an empty value when the limit passed, or the
  // exit status.
  auto st = (*proc)->WaitFor(opts.sendLimit);
  if (!st) return debug(failure, st.error().Message());
  if (!*st) {
    // A hung notification service must not keep the thread.
    (void)(*proc)->Kill();
    return debug(failure, "notification service did not answer");
  }
  if (!(*st)->Success()) debug(failure, (*st)->String());
}

}  // namespace

void DesktopNotifier::SendDenyNotification(std::string_view serverId, std::string_view toolName,
                                           std::string_view reason) {
  SendPlain(opts_, kDenyTitle, DenyBody(serverId, toolName, reason), "notify: send failed (best-effort)",
            [this](auto m, auto e) { debug(m, e); });
}

void DesktopNotifier::SendNewProjectNotification(std::string_view path) {
  SendPlain(opts_, kNewProjectTitle, path, "notify: new project notification failed (best-effort)",
            [this](auto m, auto e) { debug(m, e); });
}

std::shared_ptr<Notifier> Desktop() {
  // The static is built on the first call, and C++ makes that initialisation thread-safe. Later
  // calls share the same object.
  static std::shared_ptr<Notifier> desktop = std::make_shared<DesktopNotifier>();
  return desktop;
}

void SendApprovalNotification(const ApprovalNotice& approval, int port) {
  Desktop()->SendApprovalNotification(approval, port);
}

void SendDenyNotification(std::string_view serverId, std::string_view toolName, std::string_view reason) {
  Desktop()->SendDenyNotification(serverId, toolName, reason);
}

void SendNewProjectNotification(std::string_view path) {
  Desktop()->SendNewProjectNotification(path);
}

}  // namespace corvd::notify
