#pragma once
// UpstreamLimiter: caps the live session connections of each server. Every client session
// (a shim's agent session, an /mcp or /sse session) holds its own upstream connection, which
// for a local server is a whole program; without a cap, a client that opens sessions without
// end can exhaust the daemon's descriptors and the machine's memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace corvd::gateway {

// Live session connections per server. Far above what one workstation's AI clients open side
// by side, far below what exhausts 1,024 descriptors (each costs about six).
inline constexpr std::size_t kMaxLiveUpstreamsPerServer = 32;
// The JSON-RPC code of the refusal on /mcp and /sse (HTTP 503); the agent endpoint answers it
// as a failed initialize (-32603, "upstream initialize failed: ...").
inline constexpr int64_t kUpstreamLimitCode = -32000;

class UpstreamLimiter;

// One taken place; gives it back when reset or destroyed. Move-only.
class UpstreamLease {
 public:
  UpstreamLease() = default;
  UpstreamLease(UpstreamLease&& o) noexcept;
  UpstreamLease& operator=(UpstreamLease&& o) noexcept;
  UpstreamLease(const UpstreamLease&) = delete;
  UpstreamLease& operator=(const UpstreamLease&) = delete;
  ~UpstreamLease();

  explicit operator bool() const { return limiter_ != nullptr; }
  void Reset();

 private:
  friend class UpstreamLimiter;
  UpstreamLease(std::shared_ptr<UpstreamLimiter> limiter, std::string serverId);
  std::shared_ptr<UpstreamLimiter> limiter_;
  std::string serverId_;
};

class UpstreamLimiter : public std::enable_shared_from_this<UpstreamLimiter> {
 public:
  static std::shared_ptr<UpstreamLimiter> Create(std::size_t cap = kMaxLiveUpstreamsPerServer);

  // A place for one more connection of the server; an empty lease when it has cap already.
  UpstreamLease TryAcquire(std::string_view serverId);
  std::size_t Live(std::string_view serverId) const;
  std::size_t Cap() const { return cap_; }
  void SetCap(std::size_t cap);

 private:
  friend class UpstreamLease;
  explicit UpstreamLimiter(std::size_t cap) : cap_(cap) {}
  void Release(const std::string& serverId);

  mutable std::mutex mu_;
  std::size_t cap_;
  std::map<std::string, std::size_t, std::less<>> live_;
};

// The refusal past the cap: "server %q has %d live sessions, its limit; end one of them and
// retry".
std::string UpstreamLimitMessage(std::string_view serverId, std::size_t cap);

// A lease taken before a session is registered, for the register hook to take over.
struct PendingLease {
  std::mutex mu;
  UpstreamLease lease;
};
base::Context WithPendingLease(const base::Context& ctx, std::shared_ptr<PendingLease> lease);
// Moves the lease out of ctx; an empty lease when ctx carries none (or it was taken).
UpstreamLease TakePendingLease(const base::Context& ctx);

}  // namespace corvd::gateway
