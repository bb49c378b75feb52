// Approvals: the calls the gateway holds for a person and the inbound tool changes waiting for
// review, listed, counted and decided (also from the buttons of the desktop notification).
#include <algorithm>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_integrity_review.hpp"
#include "db/queries_rulesets.hpp"
#include "gateway/integrity.hpp"
#include "intercept/approval.hpp"
#include "intercept/engine.hpp"
#include "scanner/redact.hpp"
#include "server/api/groups.hpp"
#include "server/api/integrity_support.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

constexpr std::string_view kInboundEvent = "inbound_tool_change";
// Inbound refs read "inbound:server:tool". The prefix tells handleDecision to settle the ref in
// the store instead of asking the engine.
constexpr std::string_view kInboundPrefix = "inbound:";
constexpr std::string_view kActionPage =
    "<html><body><p>Decision recorded. You may close this tab.</p></body></html>\n";

struct DecisionRequest {
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(DecisionRequest, (), (kind))

// One element of the pending list: a held call or a stored inbound event.
struct PendingView {
  // The client sends this value back in the path of the decision routes, so it must be passed on
  // unchanged.
  std::string ref;
  std::string server_id;
  std::string tool_name;
  std::string arguments;
  std::string ruleset_id;
  std::string event_type;
  std::string created_at;
  std::string expires_at;
};
BOOST_DESCRIBE_STRUCT(PendingView, (),
                      (ref, server_id, tool_name, arguments, ruleset_id, event_type, created_at, expires_at))

struct PendingCountReply {
  int64_t count = 0;
  // Taken from the engine, so it covers held calls only; stored inbound events add to count but
  // never move this value.
  double oldest_age_pct = 0;
};
BOOST_DESCRIBE_STRUCT(PendingCountReply, (), (count, oldest_age_pct))

struct OKReply {
  bool ok = true;
};
BOOST_DESCRIBE_STRUCT(OKReply, (), (ok))

// The hub message after a decision, named "approval_decision".
struct DecisionMessage {
  std::string kind;
  std::string ref;
};
BOOST_DESCRIBE_STRUCT(DecisionMessage, (), (kind, ref))

bool IsDecisionKind(std::string_view k) {
  return k == intercept::kDecisionApprove || k == intercept::kDecisionDeny || k == intercept::kDecisionAlwaysAllow;
}

// May be null, and each caller handles that its own way: the list and the count leave out held
// calls, handleDecision answers Unavailable, and the notification route answers a bare 204.
intercept::InterceptionEngine* Engine(const Ctx& c) {
  return c.server.Interception();
}

// Held calls have no event type of their own, so one is set here to tell them apart from inbound
// events in the merged list. Arguments are masked before they leave the server.
PendingView ViewOf(const intercept::PendingApproval& a) {
  return {a.Ref,
          a.ServerID,
          a.ToolName,
          scanner::RedactArguments(a.Arguments),
          a.RulesetID,
          "outbound_call",
          base::FormatRFC3339(a.CreatedAt, false),
          base::FormatRFC3339(a.ExpiresAt, false)};
}

// The row's times are already text and pass through as stored; null arguments become an empty
// text, as the view has no null.
PendingView ViewOf(const db::PendingApproval& row) {
  return {row.ref,        row.server_id,
          row.tool_name,  row.arguments.Valid ? scanner::RedactArguments(row.arguments.String) : std::string(),
          row.ruleset_id, row.event_type,
          row.created_at, row.expires_at};
}

// The stored inbound events that wait; none without a store or when the read fails.
std::vector<db::PendingApproval> InboundEvents(const Ctx& c) {
  std::vector<db::PendingApproval> out;
  db::DB* database = c.server.Database();
  if (!database) return out;
  if (auto rows = db::ApprovalQueries(database->Read()).ListPendingApprovals(c.Context())) {
    // Rows of other event types are dropped, so the pending list and the count take held calls
    // from the engine alone. Moving a row out is fine because the result is local.
    for (auto& row : *rows)
      if (row.event_type == kInboundEvent) out.push_back(std::move(row));
  }
  return out;
}

// Call this only once a decision has taken effect, since the hub's listeners are told it is done.
void SendDecision(const Ctx& c, const std::string& kind, const std::string& ref) {
  c.server.SendHub("approval_decision", ToJSON(DecisionMessage{kind, ref}));
}

// Settles an inbound tool change. The status write comes first and is the only step that can fail
// the request; the steps after it are best effort, and their results are discarded.
Result<Reply> decideInboundEvent(const Ctx& c, const std::string& ref, const std::string& serverId,
                                 const std::string& toolName, const std::string& kind) {
  // One time stamp serves both the store and the D1 copy, so the two agree on when the tool was
  // approved.
  const std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), true);
  // Anything but a denial approves: "approve" and "always-allow" both give "approved" with the
  // time, "deny" gives "rejected" with a null time.
  const bool deny = kind == intercept::kDecisionDeny;
  const std::string status = deny ? "rejected" : "approved";
  if (db::DB* database = c.server.Database()) {
    db::DBTX& write = database->Write();
    auto approvedAt = deny ? db::NullString() : db::NullString::Of(now);
    // If this fails, the handler returns before the pending row is deleted, so the event stays
    // listed and can be decided again.
    if (auto st =
            db::IntegrityQueries(write).UpdateToolIntegrityStatus(c.Context(), status, approvedAt, serverId, toolName);
        !st)
      return std::unexpected(Plain(base::ErrorKind::Internal, st.error().Message()));
    // Updates the running gateway only after the store has accepted the status, so it never acts
    // on one that was not saved.
    if (auto* integrity = c.server.Integrity()) integrity->SetStatus(serverId, toolName, status);
    syncToolIntegrityToD1(c.server, serverId, toolName, status, deny ? "" : now);
    (void)db::ApprovalQueries(write).DeletePendingApprovalByRef(c.Context(), ref);
    // The mode goes to the store only; the policy engine reads it at its next load, and until
    // then the integrity status decides. A denial is the review's hold on the tool; an
    // approval lifts only such a hold and never a mode the user chose (see
    // enableToolInDefaultRuleset).
    if (auto def = db::RulesetQueries(database->Read()).GetDefaultRuleset(c.Context())) {
      if (deny)
        (void)db::IntegrityReviewQueries(write).HoldToolForReview(c.Context(), newUUID(), def->id, serverId, toolName,
                                                                  "disabled");
      else
        (void)db::ReleaseReviewHold(c.Context(), database->Write(), newUUID(), def->id, serverId, toolName);
    }
  }
  SendDecision(c, kind, ref);
  return Reply::JSON(OKReply{});
}

Result<Reply> handleListPendingApprovals(const Ctx& c, NoBody) {
  std::vector<PendingView> out;
  // Held calls come first, then stored events; the two groups are not sorted together by time.
  if (auto* engine = Engine(c))
    for (const auto& a : engine->ListPending()) out.push_back(ViewOf(a));
  for (const auto& row : InboundEvents(c)) out.push_back(ViewOf(row));
  return Reply::JSON(out);
}

Result<Reply> handleListRecentDecisions(const Ctx& c, NoBody) {
  // The limit falls back to 50 instead of failing: "20" gives 20 and "500" is cut to 200, while
  // "0", "-3" and "20x" all leave 50.
  int64_t limit = 50;
  const std::string text = c.Query("limit");
  if (!text.empty()) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(text, &used);
      // stoll stops at the first character that is not a digit, so the used length is compared to
      // refuse "20x". Text with no number, or one out of range, throws and leaves the default.
      if (used == text.size() && n > 0) limit = std::min<long long>(n, 200);
    } catch (...) {
    }
  }
  db::DB* database = c.server.Database();
  // A missing store is turned into a failed result, so both cases take the same empty-list answer
  // below.
  auto rows = database ? db::ApprovalQueries(database->Read()).ListRecentDecisions(c.Context(), limit)
                       : base::Result<std::vector<db::PendingApproval>>(base::Fail("no database"));
  // A failed read still answers an empty list, as two bytes without a line feed.
  if (!rows) return Reply::Bytes(200, "application/json", "[]");
  return Reply::JSON(*rows);
}

Result<Reply> handlePendingCount(const Ctx& c, NoBody) {
  PendingCountReply reply;
  if (auto* engine = Engine(c)) {
    auto [held, share] = engine->PendingCount();
    reply.count += held;
    reply.oldest_age_pct = share;
  }
  // Counts the same events the pending list shows, so with 2 held calls and 3 inbound events the
  // answer is 5.
  reply.count += static_cast<int64_t>(InboundEvents(c).size());
  return Reply::JSON(reply);
}

// The kind is checked before the ref is looked at, so a bad kind is refused the same way for both
// sorts of ref and changes nothing.
Result<Reply> handleDecision(const Ctx& c, const DecisionRequest& body) {
  const std::string ref(c.Param("ref"));
  if (!IsDecisionKind(body.kind))
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "invalid kind " + base::Quote(body.kind) +
                                                                       ": must be approve, deny, or always-allow"));
  if (ref.starts_with(kInboundPrefix)) {
    // At most three parts, so further colons stay in the tool name: "inbound:s1:fs:read" gives
    // server "s1" and tool "fs:read". A server id must therefore hold no colon. "inbound:s1" has
    // two parts and is refused.
    auto parts = base::SplitN(ref, ":", 3);
    if (parts.size() != 3) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "malformed inbound ref"));
    return decideInboundEvent(c, ref, parts[1], parts[2], body.kind);
  }
  auto* engine = Engine(c);
  if (!engine) return std::unexpected(Plain(base::ErrorKind::Unavailable, "interception engine not active"));
  // Decide returns false when the ref is unknown or already settled. The hub message follows only
  // a true result, so a repeated request gets NotFound and sends nothing.
  if (!engine->Decide(ref, body.kind, intercept::kMethodUIModal))
    return std::unexpected(
        Plain(base::ErrorKind::NotFound, "approval ref " + base::Quote(ref) + " not found or already resolved"));
  SendDecision(c, body.kind, ref);
  return Reply::JSON(OKReply{});
}

// Serves the notification's buttons, so the kind comes from the query and the answer is a small
// page for a browser tab.
Result<Reply> handleApprovalAction(const Ctx& c, NoBody) {
  const std::string ref(c.Param("ref"));
  const std::string kind = c.Query("kind");
  if (!IsDecisionKind(kind))
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "invalid kind " + base::Quote(kind)));
  auto* engine = Engine(c);
  if (!engine) return Reply::Status(204);
  // The page is the same whether or not the ref was still open; a second click shows it again but
  // sends no second hub message.
  if (engine->Decide(ref, kind, intercept::kMethodUIModal)) SendDecision(c, kind, ref);
  return Reply::Bytes(200, "text/html; charset=utf-8", std::string(kActionPage));
}

}  // namespace

// A handler's name appears twice in each row, as text and as the function; change both together.
std::vector<Row> ApprovalRows() {
  return {
      {"GET", "/api/approvals/pending", "handleListPendingApprovals", Typed(handleListPendingApprovals)},
      {"GET", "/api/approvals/recent", "handleListRecentDecisions", Typed(handleListRecentDecisions)},
      {"POST", "/api/approvals/{ref}/decision", "handleDecision", Typed(handleDecision)},
      {"GET", "/api/approvals/pending-count", "handlePendingCount", Typed(handlePendingCount)},
      {"GET", "/api/approvals/{ref}/action", "handleApprovalAction", Typed(handleApprovalAction)},
  };
}

}  // namespace corvd::server
