/*
 * Feeds the terminal UI with live data as commands that each end in one message. Approvals arrive
 * by polling over HTTP, hub events over a WebSocket. Each command does its work once, so the
 * handler of its message has to schedule the next poll, read or reconnect for the feed to
 * continue. Decoding is lenient: text that cannot be read gives empty results instead of an error.
 */
#include "cmd/corvd/tui/feed.hpp"

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/tui/api.hpp"
#include "cmd/corvd/tui/decode.hpp"
#include "http/websocket_client.hpp"

namespace corvd::tui {

namespace {

std::string ActivityWS() {
  return "ws://localhost:" + std::to_string(cmd::DaemonPort()) + "/api/ws/activity";
}

// The size limit follows the text itself, so only bad syntax or nesting deeper than 64 makes this
// fail.
base::Result<boost::json::value> ParseLoose(std::string_view text) {
  return base::json::Parse(text, {.maxBytes = text.size() + 1, .maxDepth = 64});
}

}  // namespace

std::vector<PendingApproval> decodePendingApprovals(std::string_view body) {
  std::vector<PendingApproval> out;
  auto v = ParseLoose(body);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    // The list ends at the first element that is not an object, but the approvals read before it
    // are kept.
    if (!e.is_object()) break;
    out.push_back({Str(e, "ref"), Str(e, "server_id"), Str(e, "tool_name"), Str(e, "arguments"), ""});
  }
  return out;
}

hubEvent parseHubEvent(std::string_view text) {
  hubEvent ev;
  auto v = ParseLoose(text);
  if (!v || !v->is_object()) return ev;
  ev.type = Str(*v, "type");
  // Data and payload are turned back into JSON text, so the event holds no reference to the parsed
  // tree and extractField can read single members later.
  if (const auto* d = Member(*v, "data")) ev.data = base::json::Marshal(*d);
  if (const auto* p = Member(*v, "payload")) ev.payload = base::json::Marshal(*p);
  return ev;
}

std::string extractField(std::string_view raw, std::string_view key) {
  auto v = ParseLoose(raw);
  if (!v) return {};
  return Str(*v, key);
}

Cmd scheduleApprovalPoll() {
  return Cmd([](const base::Context& ctx) -> Msg {
    // An empty message means the context ended during the wait; no request is sent then.
    if (!base::SleepFor(ctx, std::chrono::seconds(2))) return {};
    // Any reply counts, whatever its status: its body is read as a list.
    auto body = api::GetRaw(ctx, "/api/approvals/pending");
    if (!body) return ApprovalPollMsg{{}, body.error()};
    auto approvals = decodePendingApprovals(*body);
    // The names cost a second request, so they are fetched only when something is pending. An id
    // without a name leaves server_name empty.
    if (!approvals.empty()) {
      const auto names = api::ServerNames(ctx);
      for (auto& a : approvals) {
        auto it = names.find(a.server_id);
        if (it != names.end()) a.server_name = it->second;
      }
    }
    return ApprovalPollMsg{std::move(approvals), std::nullopt};
  });
}

Cmd sendApprovalDecision(const std::string& ref, const std::string& kind) {
  return Cmd([ref, kind](const base::Context& ctx) -> Msg {
    // The reference goes into the path as it came from the daemon.
    auto st = api::PostRaw(ctx, "/api/approvals/" + ref + "/decision", boost::json::object{{"kind", kind}});
    // The reference and kind travel back with the outcome, so the receiver can match it to the
    // approval it decided.
    return ApprovalDecisionSentMsg{ref, kind, st ? std::nullopt : std::optional<base::Error>(st.error())};
  });
}

Cmd connectHubWS() {
  return Cmd([](const base::Context& ctx) -> Msg {
    auto c = http::WebSocketClient::Dial(ctx, ActivityWS(), {.handshakeTimeout = std::chrono::seconds(3)});
    if (!c) return hubDisconnectedMsg{};
    // The connection becomes shared because the message and each later listen command hold it in
    // turn.
    return hubConnectedMsg{std::shared_ptr<http::WebSocketClient>(std::move(*c))};
  });
}

// Reads a single event per command. A null connection and a failed read both give the disconnected
// message, so the receiver has one case to handle.
Cmd listenHubWS(std::shared_ptr<http::WebSocketClient> conn) {
  return Cmd([conn = std::move(conn)](const base::Context& ctx) -> Msg {
    if (!conn) return hubDisconnectedMsg{};
    auto m = conn->Read(ctx);
    if (!m) return hubDisconnectedMsg{};
    return hubEventMsg{parseHubEvent(m->data)};
  });
}

Cmd scheduleWSReconnect() {
  return Cmd([](const base::Context& ctx) -> Msg {
    if (!base::SleepFor(ctx, std::chrono::seconds(5))) return {};
    // Dials inside this same command, so the wait and the attempt end in one message: connected or
    // disconnected.
    return connectHubWS().run(ctx);
  });
}

Cmd scheduleToastClear() {
  return Tick(std::chrono::seconds(4), [] { return Msg(toastClearMsg{}); });
}

}  // namespace corvd::tui
