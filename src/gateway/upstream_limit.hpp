#pragma once
// UpstreamLimiter: caps the live session connections of each server. Every client session
// (a shim's agent session, an /mcp or /sse session) holds its own upstream connection, which
// for a local server is a whole program; without a cap, a client that opens sessions without
// end can exhaust the daemon's descriptors and the machine's memory. The local user's sessions
// and those that come from the network through a proxy (the remote guard) each have places of
// their own, so remote callers cannot take the local user's.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "gateway/arrival.hpp"

namespace corvd::gateway {

// Live session connections per server. Far above what one workstation's AI clients open side
// by side, far below what exhausts 1,024 descriptors (each costs about six).
inline constexpr std::size_t kMaxLiveUpstreamsPerServer = 32;
// The same for the sessions of remote callers, apart from the local ones.
inline constexpr std::size_t kMaxRemoteUpstreamsPerServer = 32;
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
  UpstreamLease(std::shared_ptr<UpstreamLimiter> limiter, std::string key);
  std::shared_ptr<UpstreamLimiter> limiter_;
  std::string key_;  // the server and the arrival
};

class UpstreamLimiter : public std::enable_shared_from_this<UpstreamLimiter> {
 public:
  static std::shared_ptr<UpstreamLimiter> Create(std::size_t cap = kMaxLiveUpstreamsPerServer,
                                                 std::size_t remoteCap = kMaxRemoteUpstreamsPerServer);

  // A place for one more connection of the server for sessions of this arrival; an empty lease
  // when they have their cap already.
  UpstreamLease TryAcquire(std::string_view serverId, Arrival arrival = Arrival::Local);
  std::size_t Live(std::string_view serverId, Arrival arrival = Arrival::Local) const;
  std::size_t Cap(Arrival arrival = Arrival::Local) const;
  void SetCap(std::size_t cap, Arrival arrival = Arrival::Local);

 private:
  friend class UpstreamLease;
  UpstreamLimiter(std::size_t cap, std::size_t remoteCap) : cap_(cap), remoteCap_(remoteCap) {}
  void Release(const std::string& key);

  mutable std::mutex mu_;
  std::size_t cap_;
  std::size_t remoteCap_;
  std::map<std::string, std::size_t, std::less<>> live_;  // by arrival and server
};

// The refusal past the cap: "server %q has %d live sessions, its limit; end one of them and
// retry"; for remote callers "server %q has %d live sessions of remote callers, their limit;
// ...", followed by the header that made the caller remote when one is given
// (RemoteHeaderOf).
std::string UpstreamLimitMessage(std::string_view serverId, std::size_t cap, Arrival arrival = Arrival::Local,
                                 std::string_view remoteHeader = {});

// A lease taken before a session is registered, for the register hook to take over.
struct PendingLease {
  std::mutex mu;
  UpstreamLease lease;
};
base::Context WithPendingLease(const base::Context& ctx, std::shared_ptr<PendingLease> lease);
// Moves the lease out of ctx; an empty lease when ctx carries none (or it was taken).
UpstreamLease TakePendingLease(const base::Context& ctx);

}  // namespace corvd::gateway
