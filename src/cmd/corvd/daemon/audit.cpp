#include "cmd/corvd/daemon/audit.hpp"

#include "audit/logger.hpp"
#include "base/log.hpp"

namespace corvd::cmd {

constexpr std::size_t kAuditQueueCapacity = 10000;

base::Status AuditComponent::Start(const base::Context& ctx) {
  auto made = audit::NewAuditEngine(&store_.DB().Write(), spillPath_, kAuditQueueCapacity, audit::NewJSONLogger());
  if (!made) {
    base::log::Printf("corvd: create audit engine (non-fatal): {}", made.error().Message());
    return base::Ok();
  }
  engine_ = std::move(*made);
  auto [flushCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  engine_->Start(flushCtx);
  base::log::Printf("corvd: audit engine started (spill: {})", spillPath_);
  return base::Ok();
}

void AuditComponent::Stop(Deadline) {
  if (!engine_) return;
  // The flush loop writes what is queued once its context ends; Close waits for it.
  cancel_();
  if (auto st = engine_->Close(); !st) base::log::Printf("corvd: close audit engine: {}", st.error().Message());
}

}  // namespace corvd::cmd
