// Approvals: the calls the gateway holds for a person and the inbound tool changes waiting for
// review, listed, counted and decided (also from the buttons of the desktop notification).
#include <algorithm>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/queries.hpp"
#include "gateway/gateway.hpp"
#include "http/reply.hpp"
#include "intercept/approval.hpp"
#include "intercept/engine.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace json = boost::json;

namespace {

// Marks the stored rows that the list and the count take from the database; calls held by the
// engine are shown as "outbound_call" instead.
constexpr std::string_view kInboundEvent = "inbound_tool_change";
// Starts a ref of the form inbound:server:tool, which handleDecision takes apart to find what is
// being decided.
constexpr std::string_view kInboundPrefix = "inbound:";

// An exact comparison, letter case included. Both decision routes run it before they act on the
// ref.
bool IsDecisionKind(std::string_view k) {
  return k == intercept::kDecisionApprove || k == intercept::kDecisionDeny || k == intercept::kDecisionAlwaysAllow;
}

// The first JSON value of the body; what follows it is not read.
base::Result<json::value> DecodeFirstValue(std::string_view body) {
  try {
    json::parse_options opts;
    // A body nested deeper than this ends in the "invalid JSON" failure.
    opts.max_depth = 64;
    json::stream_parser p(json::storage_ptr(), opts);
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    // A bare number such as 12 could still go on, so the parser is not done until told that the
    // input has ended; an object is done at its closing brace. An empty body fails here.
    if (!ec && !p.done()) p.finish(ec);
    if (ec || !p.done()) return base::Fail("invalid JSON");
    return p.release();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// A text member matched by name without regard to letter case (an exact match first); a
// member of another type fails the decode, null leaves it empty.
base::Result<std::string> TextMember(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v) {
    // With no exact match, the first member in document order that matches wins:
    // {"KIND":"deny","Kind":"approve"} gives "deny" for "kind".
    for (const auto& kv : o) {
      if (base::EqualFold(kv.key(), name)) {
        v = &kv.value();
        break;
      }
    }
  }
  // The empty text passes as a decoded body, and handleDecision then refuses it as an invalid
  // kind.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail("wrong type");
  return std::string(v->get_string());
}

// A call held in the engine. The keys must stay the same as in the overload for database rows,
// because both kinds go out in one array.
json::object PendingView(const intercept::PendingApproval& a) {
  json::object o;
  o["ref"] = a.Ref;
  o["server_id"] = a.ServerID;
  o["tool_name"] = a.ToolName;
  o["arguments"] = a.Arguments;
  o["ruleset_id"] = a.RulesetID;
  o["event_type"] = "outbound_call";
  o["created_at"] = base::FormatRFC3339(a.CreatedAt, false);
  o["expires_at"] = base::FormatRFC3339(a.ExpiresAt, false);
  return o;
}

json::object PendingView(const db::PendingApproval& row) {
  json::object o;
  o["ref"] = row.ref;
  o["server_id"] = row.server_id;
  o["tool_name"] = row.tool_name;
  // A null column becomes empty text, so clients find a string under this key from either source.
  o["arguments"] = row.arguments.Valid ? row.arguments.String : std::string();
  o["ruleset_id"] = row.ruleset_id;
  o["event_type"] = row.event_type;
  o["created_at"] = row.created_at;
  o["expires_at"] = row.expires_at;
  return o;
}

}  // namespace

void Server::sendHubMessage(std::string_view name, const json::value& payload) const {
  // Best effort: without a hub, or when encoding or the broadcast fails, the message is dropped
  // and the caller's reply is unaffected.
  if (!hub_) return;
  if (auto msg = gateway::Gateway::encodeHubMessage(name, payload)) (void)hub_->TryBroadcast(std::move(*msg));
}

void Server::handleListPendingApprovals(http::ResponseWriter& w, http::Request& r) {
  json::array out;
  // Two sources make up the list: calls held by the engine come first, then stored inbound
  // changes. If either is missing or its read fails, the other is still shown.
  if (gateway_ && gateway_->InterceptEng()) {
    for (const auto& a : gateway_->InterceptEng()->ListPending()) out.emplace_back(PendingView(a));
  }
  if (database_) {
    if (auto rows = db::Queries(database_->Read()).ListPendingApprovals(r.Context())) {
      for (const auto& row : *rows)
        if (row.event_type == kInboundEvent) out.emplace_back(PendingView(row));
    }
  }
  http::WriteJSON(w, 200, out);
}

void Server::handleListRecentDecisions(http::ResponseWriter& w, http::Request& r) {
  int64_t limit = 50;
  std::string text = r.QueryValue("limit");
  if (!text.empty()) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(text, &used);
      // A limit of 20 is taken as is and 1000 is cut to 200. For 0, -5 or "10x" (2 of 3 characters
      // used) the default of 50 stays, as it does for text or overflow, where stoll throws.
      if (used == text.size() && n > 0) limit = std::min<long long>(n, 200);
    } catch (...) {
    }
  }
  // A missing database is turned into a failed result, so it shares the path of a failed query
  // below.
  auto rows = database_ ? db::Queries(database_->Read()).ListRecentDecisions(r.Context(), limit)
                        : base::Result<std::vector<db::PendingApproval>>(base::Fail("no database"));
  // A failure answers 200 with an empty list, so a client cannot tell it from having no decisions.
  if (!rows) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("[]");
    return;
  }
  http::WriteJSON(w, 200, json::value_from(*rows));
}

void Server::handlePendingCount(http::ResponseWriter& w, http::Request& r) {
  int64_t count = 0;
  double oldest = 0.0;
  if (gateway_ && gateway_->InterceptEng()) {
    // The age share comes from the engine alone; inbound changes add to the count but not to it.
    // With 2 held calls and 3 inbound rows the count is 5.
    auto [held, share] = gateway_->InterceptEng()->PendingCount();
    count += held;
    oldest = share;
  }
  if (database_) {
    if (auto rows = db::Queries(database_->Read()).ListPendingApprovals(r.Context())) {
      count +=
          std::count_if(rows->begin(), rows->end(), [](const auto& row) { return row.event_type == kInboundEvent; });
    }
  }
  json::object o;
  o["count"] = count;
  o["oldest_age_pct"] = oldest;
  http::WriteJSON(w, 200, o);
}

void Server::handleDecision(http::ResponseWriter& w, http::Request& r) {
  const std::string ref(r.Param("ref"));
  auto body = DecodeFirstValue(r.Body());
  if (!body || !body->is_object()) {
    http::WriteError(w, 400, "invalid request body");
    return;
  }
  auto kind = TextMember(body->get_object(), "kind");
  if (!kind) {
    http::WriteError(w, 400, "invalid request body");
    return;
  }
  if (!IsDecisionKind(*kind)) {
    http::WriteError(w, 400, "invalid kind " + base::Quote(*kind) + ": must be approve, deny, or always-allow");
    return;
  }
  // Must come before the engine check: inbound changes are settled in the database and can be
  // decided while no engine is active.
  if (ref.starts_with(kInboundPrefix)) {
    // The limit of three parts keeps colons in the tool name: "inbound:srv:a:b" gives server "srv"
    // and tool "a:b". A server id with a colon would be split wrongly.
    auto parts = base::SplitN(ref, ":", 3);
    if (parts.size() != 3) {
      http::WriteError(w, 400, "malformed inbound ref");
      return;
    }
    decideInboundEvent(w, r, ref, parts[1], parts[2], *kind);
    return;
  }
  if (!gateway_ || !gateway_->InterceptEng()) {
    http::WriteError(w, 503, "interception engine not active");
    return;
  }
  // False means that the engine did not settle this ref, for instance when someone else decided
  // first; nothing is broadcast then.
  if (!gateway_->InterceptEng()->Decide(ref, *kind, intercept::kMethodUIModal)) {
    http::WriteError(w, 404, "approval ref " + base::Quote(ref) + " not found or already resolved");
    return;
  }
  sendHubMessage("approval_decision", json::object{{"kind", *kind}, {"ref", ref}});
  http::WriteJSON(w, 200, json::object{{"ok", true}});
}

void Server::decideInboundEvent(http::ResponseWriter& w, http::Request& r, const std::string& ref,
                                const std::string& serverId, const std::string& toolName, const std::string& kind) {
  const std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  // Denial is the one kind treated apart: approve and always-allow have the same effect on an
  // inbound change.
  const bool deny = kind == intercept::kDecisionDeny;
  const std::string status = deny ? "rejected" : "approved";
  if (database_) {
    db::Queries write(database_->Write());
    auto approvedAt = deny ? db::NullString() : db::NullString::Of(now);
    // This write comes first and is the one that can fail the request. On failure the gateway's
    // status, the pending row and the tool override stay as they were; the results of the later
    // writes are ignored.
    if (auto st = write.UpdateToolIntegrityStatus(r.Context(), status, approvedAt, serverId, toolName); !st) {
      http::WriteError(w, 500, st.error().Message());
      return;
    }
    if (gateway_) gateway_->IntegrityStore().SetStatus(serverId, toolName, status);
    syncToolIntegrityToD1(serverId, toolName, status, deny ? "" : now);
    (void)write.DeletePendingApprovalByRef(r.Context(), ref);
    // The mode goes to the store only; the policy engine reads it at its next load, and until
    // then the integrity status decides.
    if (auto def = db::Queries(database_->Read()).GetDefaultRuleset(r.Context())) {
      (void)write.UpsertToolOverride(r.Context(), base::NewUUIDv4(), def->id, serverId, toolName,
                                     deny ? "disabled" : "enabled");
    }
  }
  sendHubMessage("approval_decision", json::object{{"kind", kind}, {"ref", ref}});
  http::WriteJSON(w, 200, json::object{{"ok", true}});
}

void Server::syncToolIntegrityToD1(std::string_view, std::string_view, std::string_view, std::string_view) {
  // Decisions on servers routed through an organisation in audited mode are pushed to the
  // hosted team service; that push comes with the tool integrity review routes.
}

void Server::handleApprovalAction(http::ResponseWriter& w, http::Request& r) {
  const std::string ref(r.Param("ref"));
  const std::string kind = r.QueryValue("kind");
  if (!IsDecisionKind(kind)) {
    http::WriteError(w, 400, "invalid kind " + base::Quote(kind));
    return;
  }
  // Answers 204 with no page here, where handleDecision reports 503.
  if (!gateway_ || !gateway_->InterceptEng()) {
    w.WriteHeader(204);
    return;
  }
  if (gateway_->InterceptEng()->Decide(ref, kind, intercept::kMethodUIModal))
    sendHubMessage("approval_decision", json::object{{"kind", kind}, {"ref", ref}});
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("<html><body><p>Decision recorded. You may close this tab.</p></body></html>\n");
}

}  // namespace corvd::server
