#include "intercept/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "base/log.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_settings.hpp"
#include "intercept/texts.hpp"

namespace corvd::intercept {

// A held call: its approval and its decision slot, which holds at most one decision.
struct InterceptionEngine::Held {
  PendingApproval approval;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Decision> decision;
  bool callerGone = false;
};

InterceptionEngine::InterceptionEngine(db::DBTX* dbWrite, std::chrono::nanoseconds timeout)
    : dbWrite_(dbWrite), timeoutNs_(timeout.count()), refSource_(GenerateRef) {}

std::string InterceptionEngine::NextRef() const {
  std::string ref = refSource_();
  // Bounded, so a broken source cannot spin: a clash after that is left as it is.
  for (int attempt = 0; attempt < 64; ++attempt) {
    {
      std::lock_guard lk(mu_);
      if (!pending_.contains(ref)) return ref;
    }
    ref = refSource_();
  }
  return ref;
}

void InterceptionEngine::recordHold(const base::Context& ctx, const PendingApproval& a) {
  if (!dbWrite_) return;
  db::ApprovalQueries q(*dbWrite_);
  auto args = db::NullString::FromNonEmpty(a.Arguments);
  auto expires = base::FormatRFC3339Nano(a.ExpiresAt, false);
  // A failed write is ignored: the call is held all the same.
  if (a.EventType == kEventScannerDetection)
    (void)q.InsertScannerDetection(ctx, a.Ref, a.ServerID, a.ToolName, args, a.RulesetID, expires);
  else
    (void)q.UpsertPendingApproval(ctx, a.Ref, a.ServerID, a.ToolName, args, a.RulesetID, a.ClientID, expires);
}

void InterceptionEngine::recordStatus(std::string_view ref, std::string_view status) {
  if (!dbWrite_) return;
  // Not the request's context: the status is recorded even when that request has ended.
  auto st = db::ApprovalQueries(*dbWrite_).UpdatePendingApprovalStatus(base::Context::Background(), status, ref);
  if (!st)
    base::log::Printf("intercept: update approval {} status to {}: {} (will revert on restart)", ref, status,
                      st.error().Message());
}

Decision InterceptionEngine::Park(const base::Context& ctx, const PendingApproval& approval,
                                  const std::function<void()>& onHeld) {
  // The row is written before the hold can be decided: a decision arriving at once must find it to update.
  recordHold(ctx, approval);
  auto held = std::make_shared<Held>();
  held->approval = approval;
  {
    std::lock_guard lk(mu_);
    pending_.insert_or_assign(approval.Ref, held);
  }
  // Every way out removes this hold (and only this one, should a newer call share the ref).
  struct Release {
    InterceptionEngine* e;
    const std::shared_ptr<Held>& h;
    ~Release() {
      std::lock_guard lk(e->mu_);
      if (auto it = e->pending_.find(h->approval.Ref); it != e->pending_.end() && it->second == h)
        e->pending_.erase(it);
    }
  } release{this, held};
  if (onHeld) onHeld();

  auto onGone = ctx.OnDone([held] {
    std::lock_guard lk(held->mu);
    held->callerGone = true;
    held->cv.notify_all();
  });
  std::unique_lock lk(held->mu);
  bool ready = held->cv.wait_until(lk, approval.ExpiresAt, [&] { return held->decision || held->callerGone; });
  if (held->decision) return *held->decision;
  if (ready) return {std::string(kDecisionDeny), ""};  // the caller went away; the row stays pending
  lk.unlock();
  recordStatus(approval.Ref, kDecisionTimeout);
  return {std::string(kDecisionTimeout), ""};
}

bool InterceptionEngine::Decide(std::string_view ref, std::string_view kind, std::string_view approvalMethod) {
  std::shared_ptr<Held> held;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(std::string(ref));
    if (it == pending_.end()) return false;
    held = it->second;
  }
  {
    std::lock_guard lk(held->mu);
    if (!held->decision) {
      held->decision = Decision{std::string(kind), std::string(approvalMethod)};
      held->cv.notify_all();
    }
  }
  // The statement changes only a row still pending, so the first decision stays recorded.
  recordStatus(ref, kind);
  return true;
}

std::vector<PendingApproval> InterceptionEngine::ListPending() const {
  std::lock_guard lk(mu_);
  std::vector<PendingApproval> out;
  out.reserve(pending_.size());
  for (const auto& [ref, held] : pending_) out.push_back(held->approval);
  return out;
}

std::pair<int, double> InterceptionEngine::PendingCount() const {
  std::optional<base::TimePoint> oldest;
  int count = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& [ref, held] : pending_) {
      ++count;
      if (!oldest || held->approval.CreatedAt < *oldest) oldest = held->approval.CreatedAt;
    }
  }
  if (count == 0) return {0, 0.0};
  auto timeout = Timeout();
  if (timeout.count() <= 0) return {count, 0.0};
  auto age = std::chrono::duration<double>(std::chrono::system_clock::now() - *oldest).count();
  double share = age / std::chrono::duration<double>(timeout).count();
  return {count, std::clamp(share, 0.0, 1.0)};
}

void InterceptionEngine::SweepStaleOnStartup(const base::Context& ctx, db::DBTX& dbWrite) {
  db::ApprovalQueries q(dbWrite);
  auto rows = q.ListPendingApprovals(ctx);
  if (!rows) {
    base::log::Printf("intercept: sweep stale: list pending approvals: {}", rows.error().Message());
    return;
  }
  auto now = std::chrono::system_clock::now();
  for (const auto& row : *rows) {
    auto expires = base::ParseRFC3339(row.expires_at);
    if (!expires) {
      base::log::Printf("intercept: sweep stale: parse expiry for ref {}: {}", row.ref, expires.error().Message());
      continue;
    }
    if (*expires >= now) continue;  // still running: a later start times it out
    if (auto st = q.UpdatePendingApprovalStatus(ctx, kDecisionTimeout, row.ref); !st)
      base::log::Printf("intercept: sweep stale: update ref {}: {}", row.ref, st.error().Message());
  }
}

std::chrono::seconds ParseApprovalTimeout(std::string_view text) {
  constexpr std::chrono::seconds kDefault(300);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return kDefault;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + (c - '0');
  }
  if (negative || value < 1) return kDefault;
  // Beyond a century the expiry would leave the clock's range; such a wait is endless anyway.
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(value, kCentury));
}

std::chrono::seconds ApprovalTimeoutFromSetting(const base::Context& ctx, db::DBTX& readPool) {
  auto text = db::SettingsQueries(readPool).GetSetting(ctx, "approval_timeout_seconds");
  if (!text) return std::chrono::seconds(300);
  return ParseApprovalTimeout(*text);
}

}  // namespace corvd::intercept
