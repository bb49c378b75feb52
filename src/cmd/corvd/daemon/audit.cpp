#include "cmd/corvd/daemon/audit.hpp"

#include <cstdlib>

#include "audit/logger.hpp"
#include "base/log.hpp"

namespace corvd::cmd {

namespace {

constexpr std::size_t kAuditQueueCapacity = 10000;

// A positive number from the environment within [1, max], else fallback. The knobs let a test
// reach the spill and retry files with a few hundred calls instead of hundreds of thousands.
std::size_t SizeFromEnv(const char* name, std::size_t fallback, std::size_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0 || static_cast<unsigned long long>(n) > max) return fallback;
  return static_cast<std::size_t>(n);
}

}  // namespace

base::Status AuditComponent::Start(const base::Context& ctx) {
  // CORVD_AUDIT_QUEUE: the queue's places; CORVD_AUDIT_WAITING_MEMORY: the bytes of waiting
  // entries kept in memory.
  const std::size_t queue = SizeFromEnv("CORVD_AUDIT_QUEUE", kAuditQueueCapacity, kAuditQueueCapacity);
  auto made = audit::NewAuditEngine(&store_.DB().Write(), spillPath_, queue, audit::NewJSONLogger());
  if (!made) {
    base::log::Printf("corvd: create audit engine (non-fatal): {}", made.error().Message());
    return base::Ok();
  }
  engine_ = std::move(*made);
  engine_->SetWaitingMemoryLimit(
      SizeFromEnv("CORVD_AUDIT_WAITING_MEMORY", audit::kWaitingMemoryBytes, audit::kWaitingMemoryBytes));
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
