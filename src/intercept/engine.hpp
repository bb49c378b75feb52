#pragma once
// InterceptionEngine: holds a call that needs a person's decision until the decision comes,
// the approval's expiry passes or the caller goes away. The held call's own request thread
// blocks in Park; a decision arrives through Decide from any other thread and never waits.
// Every hold is recorded as a pending_approvals row when a write pool is given; the outcome
// never depends on those writes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "db/dbtx.hpp"
#include "intercept/approval.hpp"

namespace corvd::intercept {

class InterceptionEngine {
 public:
  // dbWrite may be null: then nothing is recorded and decisions still work.
  InterceptionEngine(db::DBTX* dbWrite, std::chrono::nanoseconds timeout);
  InterceptionEngine(const InterceptionEngine&) = delete;
  InterceptionEngine& operator=(const InterceptionEngine&) = delete;

  // Blocks until a decision, the expiry ("timeout") or the end of ctx ("deny", the row stays
  // "pending"). Returns the decision's kind and approval method.
  // onHeld runs once the call can be decided (listed and recorded), before the wait: announcing the
  // call from there means whoever reacts to the announcement finds it.
  Decision Park(const base::Context& ctx, const PendingApproval& approval, const std::function<void()>& onHeld = {});
  // Hands a decision to the held call with that reference; false when none is held. The first
  // decision wins; later ones are dropped.
  bool Decide(std::string_view ref, std::string_view kind, std::string_view approvalMethod);

  std::vector<PendingApproval> ListPending() const;
  // The number held and the age of the oldest as a share of the time-out (0 to 1).
  std::pair<int, double> PendingCount() const;

  // Marks "timeout" every pending row whose expiry has passed (rows left by an earlier run).
  void SweepStaleOnStartup(const base::Context& ctx, db::DBTX& dbWrite);

  std::chrono::nanoseconds Timeout() const { return std::chrono::nanoseconds(timeoutNs_.load()); }
  void SetTimeout(std::chrono::nanoseconds d) { timeoutNs_.store(d.count()); }

  // A fresh reference that no held call uses: GenerateRef, drawn again while the one drawn
  // is held (36^4 references make a clash rare, but a clash would strand the older call).
  std::string NextRef() const;
  // The source NextRef draws from (tests).
  void SetRefSource(std::function<std::string()> source) { refSource_ = std::move(source); }

 private:
  struct Held;
  void recordHold(const base::Context& ctx, const PendingApproval& a);
  void recordStatus(std::string_view ref, std::string_view status);

  mutable std::mutex mu_;  // guards pending_
  std::unordered_map<std::string, std::shared_ptr<Held>> pending_;
  db::DBTX* dbWrite_;
  std::atomic<int64_t> timeoutNs_;
  std::function<std::string()> refSource_;
};

// The approval time-out from the setting "approval_timeout_seconds": that many seconds when it
// reads as a whole decimal number of at least 1; otherwise (absent, unreadable) 300 seconds.
std::chrono::seconds ApprovalTimeoutFromSetting(const base::Context& ctx, db::DBTX& readPool);
// The same rule over the setting's text.
std::chrono::seconds ParseApprovalTimeout(std::string_view text);

}  // namespace corvd::intercept
