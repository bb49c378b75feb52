// The relay within a session the guard keeps for a caller (Upstream::Proxy): one caller's
// clients (a person's several devices) share it, so each request goes up under an id of the
// guard's own and what comes back is routed to the client whose it is.
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "guard/jsonrpc.hpp"
#include "guard/raw_json.hpp"
#include "guard/relay_request.hpp"
#include "guard/session_wide.hpp"
#include "guard/upstream.hpp"
#include "http/reply_hold.hpp"

namespace corvd::guard {

namespace {

// RouteReplyBody, but a body that is one object answering the call has its id turned back in
// place: a long reply is never held twice.
std::optional<std::string> RouteInPlace(std::string& body, const CallMap::Call* call) {
  if (call && IsJSONText(body)) {
    auto shape = ShapeOf(body);
    if (shape && !shape->repeatedID && shape->answer && !shape->method && shape->id && *shape->id == call->guardID) {
      const auto at = static_cast<std::size_t>(shape->id->data() - body.data());
      body.replace(at, shape->id->size(), call->callerIDRaw);
      return std::move(body);
    }
  }
  return RouteReplyBody(body, call);
}

}  // namespace

void Upstream::proxyWithin(http::ResponseWriter& w, http::Request& req, http::ClientRequest& r, const std::string& body,
                           std::string_view caller, const Placement& placed) const {
  auto accepted = [&] { w.WriteHeader(202); };
  auto shape = body.empty() ? std::optional<MessageShape>(MessageShape{}) : ShapeOf(body);
  if (!shape || shape->repeatedID) {
    WriteJSONRPCError(w, 400, nullptr, -32600, "Invalid Request");
    return;
  }
  // What would change the session for all of the caller's clients goes no further.
  if (AnswerSessionWide(w, *shape)) return;
  const auto method = MethodOf(*shape);
  CallMap::Handle call;
  if (shape->method && shape->id) {
    // A request: it goes up under an id of the guard's own (below, once its session is known).
  } else if (method && *method == "notifications/cancelled") {
    // A cancel reaches the upstream only for the caller's own call in flight.
    std::optional<std::string_view> named;
    if (shape->params) named = RawMember(*shape->params, "requestId");
    std::optional<std::string> guardID = named ? calls_.Find(caller, *named) : std::nullopt;
    if (!guardID) return accepted();
    r.body = Splice(body, *named, *guardID);
  } else if (!shape->method && shape->id) {
    // An answer: only to a request the server made on this caller's own stream.
    if (!calls_.TakeAnswer(caller, *shape->id)) return accepted();
  }

  std::string session = placed.session;
  auto use = sessions_.Using(session);
  base::Context ctx = req.Context();
  if (shape->method && shape->id) {
    auto [callCtx, cancel] = base::WithCancel(req.Context());
    ctx = callCtx;
    call = calls_.Begin(std::string(caller), *shape->id, session, cancel);
    r.body = Splice(body, *shape->id, call->guardID);
  }
  struct End {
    CallMap& calls;
    const CallMap::Handle& call;
    ~End() {
      if (call) calls.End(call);
    }
  } end{calls_, call};

  bool headSent = false;
  std::optional<StreamRewriter> events;
  bool eventStream = false;
  bool tooBig = false;
  bool noReply = false;  // a JSON reply held nothing of the caller's
  // What this relay holds of the reply, counted as it is read with every other reply the guard
  // holds (--reply-budget-mib): past the budget the stalest unread replies are cut off, and
  // this one when there is no room even then.
  std::size_t charged = 0;
  std::string overBudget;
  auto charge = [&](std::size_t holding) {
    if (holding <= charged) return true;
    if (auto st = http::HoldReplyBytes(req.Context(), holding - charged); !st) {
      overBudget = st.error().Message();
      return false;
    }
    charged = holding;
    return true;
  };
  auto writeHead = [&](const http::Response& head, bool rewritten) {
    for (const auto& [k, v] : head.headers) {
      if (IsHopByHop(k, head.headers)) continue;
      // The id of a session kept for a caller never goes to it: nobody may name one.
      if (base::EqualFold(k, "Mcp-Session-Id")) continue;
      if (rewritten && base::EqualFold(k, "Content-Length")) continue;
      w.Header().Add(k, v);
    }
    w.WriteHeader(head.status);
    headSent = true;
  };
  auto relay = [&](bool mayCheck, std::optional<http::Response>& refused, std::string& held) {
    if (!session.empty()) r.headers.Set("Mcp-Session-Id", session);
    std::optional<http::Response> jsonHead;
    std::string json;
    auto st = proxyClient_.Stream(
        ctx, r,
        [&](const http::Response& head) {
          // The kept session refused: nothing has gone to the caller yet, so the reply is held
          // while the session is checked.
          if (mayCheck && !session.empty() && SessionRefused(head.status)) {
            refused = head;
            return true;
          }
          eventStream = base::ToLower(head.headers.Get("Content-Type")).starts_with("text/event-stream");
          if (!eventStream) {
            // Read whole, then routed: a body may hold more than the caller's own (a batch).
            jsonHead = head;
            return true;
          }
          events.emplace(calls_, std::string(caller), call.get(), kMaxRelayedReply);
          writeHead(head, true);
          return w.Flush().has_value();
        },
        [&](std::string_view chunk) {
          if (refused) {
            held.append(chunk.substr(0, kMaxRefusedReply - std::min(held.size(), kMaxRefusedReply)));
            return held.size() < kMaxRefusedReply;
          }
          if (jsonHead) {
            tooBig = chunk.size() > kMaxRelayedReply - json.size();
            if (!tooBig) json.append(chunk);
            return !tooBig && charge(json.capacity());
          }
          if (events) {
            std::string out = events->Feed(chunk);
            if (!charge(events->Held())) return false;
            return out.empty() || (w.Write(out).has_value() && w.Flush().has_value());
          }
          return false;
        });
    if (st && jsonHead && !tooBig) {
      auto routed = RouteInPlace(json, call.get());
      if (!charge(json.capacity() + (routed ? routed->capacity() : 0))) {
        // No room for it: the failure below answers it (a notice's goes unanswered).
      } else if (!routed && call) {
        noReply = true;
      } else {
        writeHead(*jsonHead, true);
        if (routed) (void)w.Write(*routed);
      }
    }
    if (st && events) {
      if (auto rest = events->Finish(); !rest.empty()) (void)w.Write(rest);
    }
    return st;
  };

  std::optional<http::Response> refused;
  std::string held;
  auto st = relay(true, refused, held);
  if (st && refused) {
    if (auto fresh = replaceIfGone(req.Context(), placed)) {
      // The session is gone: the request goes again within the new one.
      session = *fresh;
      if (call) {
        auto [freshCtx, freshCancel] = base::WithCancel(req.Context());
        ctx = freshCtx;
        calls_.Moved(call, session, freshCancel);
      }
      std::optional<http::Response> again;
      std::string ignored;
      st = relay(false, again, ignored);
    } else {
      // The refusal was the request's own: it goes to this caller alone, routed as any reply.
      auto routed = RouteReplyBody(held, call.get());
      writeHead(*refused, true);
      if (routed) (void)w.Write(*routed);
    }
  }
  // The call failed without its reply: the caller hears why in its own terms.
  std::string failure;
  if (call && call->sessionEnded && (!st || (events && !events->SawReply())))
    failure = kSessionEnded;  // its session really ended under it
  else if (call && (tooBig || (events && events->Oversized() && !events->SawReply())))
    failure = ReplyTooLarge(kMaxRelayedReply);
  else if (noReply)
    failure = kNoReply;
  else if (call && !overBudget.empty())
    failure = overBudget;
  if (!failure.empty()) {
    auto callerID = base::json::Parse(call->callerIDRaw);
    boost::json::value id = callerID ? *callerID : boost::json::value(nullptr);
    if (!headSent) {
      WriteJSONRPCError(w, 502, id, kCodeUpstream, failure);
    } else if (events) {
      boost::json::object o{{"jsonrpc", "2.0"},
                            {"id", id},
                            {"error", boost::json::object{{"code", kCodeUpstream}, {"message", failure}}}};
      (void)w.Write("event: message\ndata: " + base::json::Marshal(o) + "\n\n");
      (void)w.Flush();
    }
    return;
  }
  if (!st) base::log::Printf("http: proxy error: {}", st.error().Message());
  // Unreachable, or the reply to a notification or answer ran past the limit: none of it goes on.
  if (!headSent) w.WriteHeader(502);
}

}  // namespace corvd::guard
