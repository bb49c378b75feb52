/*
 * Turns HTTP requests for approvals, receipts, access requests and the TOFU store into calls on
 * the engine, and the results into JSON answers. A handler typically checks its path or query
 * values, token and body in turn and returns at the first failure, so nothing is changed on behalf
 * of a request that does not parse. On the token routes the ID in the accepted claims is the
 * session the caller acts for; the operator handlers read no token here. The handlers share only
 * the engine, and the small writers at the top fix the shapes of the answers.
 */
#include "guard/routes.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "guard/access_requests.hpp"
#include "guard/ip_filter.hpp"
#include "guard/serving.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// GuardServerOptions sets bodyOffWorkers from the same constant, so a larger limit here would go
// past what the server is set up to read off its workers.
constexpr std::size_t kBodyLimit = kMaxRequestBody;

// Headers are set before the status, an order the writers and handlers here keep. Passing false
// for newline leaves out the line break that otherwise ends the body.
void WriteJSON(http::ResponseWriter& w, int status, const json::value& v, bool newline = true) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(newline ? base::json::MarshalLine(v) : base::json::Marshal(v));
}

void WriteRaw(http::ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  w.Header().Set("Content-Type", std::string(contentType));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The message goes through the JSON serializer, so quotes in it, as in decide's text on the two
// decisions, are escaped.
void WriteError(http::ResponseWriter& w, int status, std::string_view message, bool newline = true) {
  WriteJSON(w, status, json::object{{"error", message}}, newline);
}

// The operator routes of the trust store answer errors as plain text holding the JSON.
void WriteTextError(http::ResponseWriter& w, int status, std::string_view json) {
  WriteRaw(w, status, "text/plain; charset=utf-8", std::string(json) + "\n");
}

// A missing token, one the engine does not accept and one for another session get this same
// answer, so the caller cannot tell which it was.
void Unauthorized(http::ResponseWriter& w, bool newline = true) {
  WriteJSON(w, 401, json::object{{"error", "invalid or expired token"}, {"code", -32001}}, newline);
}

// The body as one JSON object; nullopt (a 400 for the caller to send) otherwise.
std::optional<json::object> BodyObject(http::Request& r) {
  if (!r.LoadBody(kBodyLimit)) return std::nullopt;
  // Valid JSON that is not an object, such as [] or "x", ends as nullopt too, so callers may look
  // up members without a type check.
  auto v = base::json::Parse(r.Body(), {.maxBytes = kBodyLimit, .maxDepth = 64});
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// A member that must be a text when present; false when it is something else.
bool TextMember(const json::object& o, std::string_view k, std::string& out) {
  const auto* v = o.if_contains(k);
  // An absent or null member leaves out as it was and still counts as good: {"scope":null} keeps
  // scope empty, which decide then reads as "single".
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// The claims of the request's token, or nullopt both when the header holds none and when the
// engine does not accept it; the handlers answer 401 to either.
std::optional<ZAZAClaims> Bearer(const GuardEngine& e, const http::Request& r) {
  // The one reading of the header MCP requests have too: the scheme in any case, any spacing.
  auto token = BearerToken(r.headers.Get("Authorization"));
  if (!token) return std::nullopt;
  auto c = e.AcceptedToken(*token);
  if (!c) return std::nullopt;
  return std::move(*c);
}

}  // namespace

void GuardRoutes::JWKS(http::ResponseWriter& w, http::Request& r) {
  engine_.KeyStore()->JWKSHandler(w, r);
}

void GuardRoutes::ApprovalStream(http::ResponseWriter& w, http::Request& r) {
  auto caller = Bearer(engine_, r);
  if (!caller) return Unauthorized(w);
  std::string session = r.QueryValue("session_id");
  if (session.empty()) return WriteError(w, 400, "session_id query param is required");
  // A token opens the stream of one session only, the one its own ID names.
  if (caller->ID != session) return Unauthorized(w);
  // Each token holds a few streams at most, and each client address and each signed-in person
  // a few more, so one caller cannot take the listener's workers; anonymous tokens share a part
  // of the places only. A local peer (its address still "ip:port") shares its address with
  // every local program.
  const std::string& remote = r.RemoteAddr();
  // A bare IP, or an "ip:port" that is not loopback, gives its host; a loopback "ip:port" gives
  // the empty string, so local programs are not counted as one address.
  const std::string address = ParseIP(remote) || !IsLoopbackIP(HostOf(remote)) ? HostOf(remote) : std::string();
  std::string identity;
  // Tier 0 keeps the identity empty, which marks the caller as anonymous. A higher tier without an
  // identity is counted by its token ID instead, so it does not fall among the anonymous ones.
  if (caller->AccountabilityTier > 0) {
    identity = IdentityOf(*caller);
    if (identity.empty()) identity = "token\n" + caller->ID;
  }
  // The place, like the slot below, is a local that lives until ServeStream returns, so it spans
  // the whole stream; narrowing its scope would end it early.
  auto place = engine_.Approvals().TakeStreamPlace(address, identity);
  if (!place) {
    // Unavailable becomes 503 with a Retry-After of 30 seconds; any other error is taken as the
    // caller's own share being used up and becomes 429 without that header.
    const bool full = place.error().Is(base::ErrorKind::Unavailable);
    if (full) w.Header().Set("Retry-After", "30");
    return WriteError(w, full ? 503 : 429, place.error().Message());
  }
  // The key holds the token's ID, so the perToken limit counts the streams of one token together,
  // whatever addresses they come from.
  auto slot = r.BeginStream(w, "zaza-token:" + caller->ID, engine_.Approvals().StreamLimits().perToken);
  if (!slot) return;
  engine_.Approvals().ServeStream(r.Context(), w, session);
}

// The id is checked before the token, so a request without one gets 400 even when it has no valid
// token. Passing the claims on is what ties the decision to the caller's session.
void GuardRoutes::ApprovalDecide(http::ResponseWriter& w, http::Request& r) {
  if (r.Param("request_id").empty()) return WriteError(w, 400, "missing request_id");
  auto caller = Bearer(engine_, r);
  if (!caller) return Unauthorized(w);
  decide(w, r, &*caller);
}

// The null caller tells decide that the operator is deciding: no session is passed on, and
// approving is allowed.
void GuardRoutes::OperatorApprovalDecide(http::ResponseWriter& w, http::Request& r) {
  if (r.Param("request_id").empty()) return WriteError(w, 400, "missing request_id");
  decide(w, r, nullptr);
}

void GuardRoutes::decide(http::ResponseWriter& w, http::Request& r, const ZAZAClaims* caller) {
  std::string requestID(r.Param("request_id"));
  auto body = BodyObject(r);
  std::string decision, decidedBy, decidedAt, scope;
  // One member of the wrong type refuses the whole body: {"decision":"denied","scope":1} gets 400
  // and decides nothing.
  if (!body || !TextMember(*body, "decision", decision) || !TextMember(*body, "decided_by", decidedBy) ||
      !TextMember(*body, "decided_at", decidedAt) || !TextMember(*body, "scope", scope))
    return WriteError(w, 400, "invalid JSON body");
  if (decision != "approved" && decision != "denied")
    return WriteError(w, 400, R"(decision must be "approved" or "denied")");
  Decision d;
  d.Approved = decision == "approved";
  // A caller's decided_by is kept as sent, even when empty; only the operator's empty one is
  // filled in.
  d.DecidedBy = caller || !decidedBy.empty() ? decidedBy : std::string("operator");
  // A time that is absent or does not parse is no error; the decision then takes the present time.
  auto at = base::ParseRFC3339(decidedAt);
  d.DecidedAt = at ? *at : std::chrono::system_clock::now();
  d.Scope = scope.empty() ? "single" : scope;
  // Stays nullopt for the operator. For a caller it views the ID inside the claims, which
  // ApprovalDecide holds until this method returns.
  std::optional<std::string_view> session;
  if (caller) {
    session = caller->ID;
    // The session's own client answers for the caller: it may refuse, never approve.
    if (d.Approved && engine_.Approvals().IsWaiting(requestID, caller->ID))
      return WriteError(w, 403, "a caller cannot approve its own call");
  }
  // An unknown id and one already decided get the same 404. The decision is moved from here, so d
  // must not be read afterwards.
  if (!engine_.Approvals().Decide(requestID, session, std::move(d)))
    return WriteError(w, 404, "approval request not found or already resolved");
  w.WriteHeader(204);
}

void GuardRoutes::ListApprovals(http::ResponseWriter& w, http::Request&) {
  json::array out;
  for (const auto& c : engine_.Approvals().ListWaiting()) {
    json::object o;
    o["request_id"] = c.request_id;
    o["session_id"] = c.session_id;
    o["tool"] = c.tool;
    // Empty arguments are listed as null, while arguments that do not parse within 1 MiB and 128
    // levels leave the member out, so a reader can tell the two apart.
    if (c.arguments.empty()) {
      o["arguments"] = nullptr;
    } else if (auto v = base::json::Parse(c.arguments, {.maxBytes = 1 << 20, .maxDepth = 128})) {
      o["arguments"] = std::move(*v);
    }
    o["expires_at"] = c.expires_at;
    out.push_back(std::move(o));
  }
  WriteJSON(w, 200, out);
}

void GuardRoutes::Receipt(http::ResponseWriter& w, http::Request& r) {
  std::string id(r.Param("id"));
  if (id.empty()) return WriteError(w, 400, "missing receipt id");
  auto receipt = engine_.Receipts()->Get(r.Context(), id);
  if (!receipt) {
    // Only the wording of the store's error tells a missing receipt from a failure: if "not found"
    // left that text, the answer would become 500. Other errors are not passed on to the caller.
    if (receipt.error().Message().find("not found") != std::string::npos)
      return WriteError(w, 404, "receipt not found");
    return WriteError(w, 500, "internal error");
  }
  WriteJSON(w, 200, ToJSON(*receipt));
}

void GuardRoutes::Receipts(http::ResponseWriter& w, http::Request& r) {
  std::string session = r.QueryValue("session_id");
  if (session.empty()) return WriteError(w, 400, "session_id query param is required");
  auto list = engine_.Receipts()->ListBySession(r.Context(), session);
  if (!list) return WriteError(w, 500, "internal error");
  json::array out;
  for (const auto& rc : *list) out.push_back(ToJSON(rc));
  WriteJSON(w, 200, out);
}

void GuardRoutes::CreateAccessRequest(http::ResponseWriter& w, http::Request& r) {
  auto auth = r.headers.Get("Authorization");
  // "Bearer " alone is 7 characters, so a shorter header than 8 cannot hold a bearer token; it is
  // answered before the engine is asked for a session.
  if (auth.size() < 8)
    return WriteJSON(w, 401, json::object{{"error", "access requests require authentication"}, {"code", -32001}},
                     false);
  auto session = engine_.SessionFor(auth);
  if (!session) return Unauthorized(w, false);
  auto body = BodyObject(r);
  // Nullopt means that requested_tools was absent or null; an empty array gives an empty vector
  // instead, and CreateAccessRequest is handed that difference.
  std::optional<std::vector<std::string>> tools;
  std::string message;
  bool ok = body && TextMember(*body, "message", message);
  if (ok) {
    if (const auto* t = body->if_contains("requested_tools"); t && !t->is_null()) {
      ok = t->is_array();
      tools.emplace();
      // ok is tested first, so as_array is not called on a value that is no array. The first
      // element that is not a text ends the loop: ["a", 5] collects "a" and is then refused with
      // 400.
      for (std::size_t i = 0; ok && i < t->as_array().size(); ++i) {
        const auto& e = t->as_array()[i];
        ok = e.is_string();
        if (ok) tools->emplace_back(e.as_string());
      }
    }
  }
  if (!ok) return WriteError(w, 400, "invalid json body", false);
  // The guard:: prefix is needed: inside the class the plain name finds this member function, not
  // the free one.
  auto id = guard::CreateAccessRequest(r.Context(), engine_.DB(), engine_.Audit(), session, tools, message);
  if (!id) {
    const auto& msg = id.error().Message();
    return WriteError(w, msg == kAccessNeedsAuth ? 401 : 500, msg, false);
  }
  // 202 rather than 200, since the request is only taken in here and DecideAccessRequest settles
  // it later.
  WriteJSON(w, 202, json::object{{"request_id", *id}}, false);
}

void GuardRoutes::ListAccessRequests(http::ResponseWriter& w, http::Request& r) {
  auto list = guard::ListAccessRequests(r.Context(), engine_.DB(), r.QueryValue("status"));
  if (!list) return WriteError(w, 500, list.error().Message());
  json::array out;
  for (const auto& a : *list) out.push_back(ToJSON(a));
  WriteJSON(w, 200, out);
}

void GuardRoutes::DecideAccessRequest(http::ResponseWriter& w, http::Request& r) {
  std::string id(r.Param("request_id"));
  if (id.empty()) return WriteError(w, 400, "missing request_id", false);
  auto body = BodyObject(r);
  std::string decision, ruleset;
  if (!body || !TextMember(*body, "decision", decision) || !TextMember(*body, "ruleset_id", ruleset))
    return WriteError(w, 400, "invalid json body", false);
  // The decision's value is not checked here, unlike in decide; a bad one comes back as an error
  // whose text picks the status below.
  auto st = guard::DecideAccessRequest(r.Context(), engine_.DB(), engine_.Audit(), id, decision, ruleset, "operator");
  if (!st) {
    const auto& msg = st.error().Message();
    // The status follows from the error's text, so rewording those messages without this chain
    // would turn a 404 or 400 into a 500.
    int status = msg == kAccessNotFound                                            ? 404
                 : msg == kAccessNeedsRuleset || msg.starts_with("invalid decisi") ? 400
                                                                                   : 500;
    return WriteError(w, status, msg, false);
  }
  WriteRaw(w, 200, "application/json", R"({"ok":true})");
}

void GuardRoutes::ListTOFU(http::ResponseWriter& w, http::Request&) {
  json::array pending, trusted;
  // Without a store both lists stay empty and the answer is still 200, where the routes that
  // change the store answer 503.
  if (auto* store = engine_.TOFU()) {
    for (const auto& e : store->ListPending()) {
      auto o = ToJSON(e);
      // A label is only what the gateway claims: say so when another key already holds it, or
      // other pending keys claim it too.
      std::vector<std::string> warnings;
      if (auto other = store->TrustedUnderOtherFingerprint(e.claimed_identity, e.fingerprint))
        warnings.push_back("already trusted under " + *other);
      if (auto others = store->PendingClaiming(e.claimed_identity, e.fingerprint); !others.empty())
        warnings.push_back(fmt::format("{} other pending keys claim this label", others.size()));
      // The member is present only when there is something to warn of; two warnings share one
      // text, parted by "; ".
      if (!warnings.empty()) o["warning"] = base::Join(warnings, "; ");
      pending.push_back(std::move(o));
    }
    for (const auto& e : store->ListTrusted()) trusted.push_back(ToJSON(e));
  }
  WriteJSON(w, 200, json::object{{"pending", std::move(pending)}, {"trusted", std::move(trusted)}});
}

void GuardRoutes::DecideTOFU(http::ResponseWriter& w, http::Request& r) {
  auto body = BodyObject(r);
  std::string fingerprint, decision, claimed;
  if (!body || !TextMember(*body, "fingerprint", fingerprint) || !TextMember(*body, "decision", decision) ||
      !TextMember(*body, "claimed_identity", claimed))
    return WriteTextError(w, 400, R"({"error":"invalid json"})");
  auto* store = engine_.TOFU();
  if (!store) return WriteTextError(w, 503, R"({"error":"tofu store not available"})");
  if (decision == "trust") {
    // Trusting one of several keys that claim one label: the others stay pending, and the
    // label now names this key alone; the operator is told how many claimed it.
    auto others = store->PendingClaiming(claimed, fingerprint);
    // The label trusted is the one in the body. The other claimants were looked up before this
    // call, so the count tells how things stood when the operator chose.
    if (!store->Trust(fingerprint, claimed, "operator")) return WriteTextError(w, 500, R"({"error":"trust failed"})");
    if (!others.empty()) {
      WriteJSON(w, 200,
                json::object{{"ok", true},
                             {"warning", fmt::format("{} other pending keys claim the label {}; only {} is trusted",
                                                     others.size(), base::Quote(claimed), fingerprint)}},
                false);
      return;
    }
  } else if (decision == "reject") {
    // The answer is ok whether or not the fingerprint was pending, so a repeated reject does no
    // harm.
    store->RemovePending(fingerprint);
  } else {
    return WriteTextError(w, 400, R"({"error":"decision must be trust or reject"})");
  }
  WriteRaw(w, 200, "application/json", R"({"ok":true})");
}

void GuardRoutes::RevokeTOFU(http::ResponseWriter& w, http::Request& r) {
  auto* store = engine_.TOFU();
  if (!store) return WriteTextError(w, 503, R"({"error":"tofu store not available"})");
  if (!store->Revoke(r.Param("fingerprint"))) return WriteTextError(w, 500, R"({"error":"revoke failed"})");
  WriteRaw(w, 200, "application/json", R"({"ok":true})");
}

void GuardRoutes::ReloadTOFU(http::ResponseWriter& w, http::Request&) {
  auto* store = engine_.TOFU();
  // With no store there is nothing to reload, so this counts as success, unlike in RevokeTOFU and
  // DecideTOFU.
  if (!store) return WriteRaw(w, 200, "application/json", R"({"ok":true,"message":"tofu store not initialized"})");
  if (!store->Reload()) return WriteTextError(w, 500, R"({"error":"reload failed"})");
  WriteRaw(w, 200, "application/json", R"({"ok":true})");
}

}  // namespace corvd::guard
