#include "guard/serving.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "guard/ip_filter.hpp"
#include "guard/jsonrpc.hpp"

namespace corvd::guard {

using namespace std::chrono_literals;

http::Response Busy(std::string_view message) {
  boost::json::object o{
      {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", boost::json::object{{"code", kCodeBusy}, {"message", message}}}};
  return http::Response{503, {{"Content-Type", "application/json"}, {"Retry-After", "5"}}, base::json::MarshalLine(o)};
}

http::Response TooManyConnections() {
  boost::json::object o{{"jsonrpc", "2.0"},
                        {"id", nullptr},
                        {"error", boost::json::object{{"code", kCodeRateLimited},
                                                      {"message", "Corvendal Guard: too many open connections"}}}};
  return http::Response{429, {{"Content-Type", "application/json"}, {"Retry-After", "10"}}, base::json::MarshalLine(o)};
}

namespace {

// Descriptors the guard needs besides its connections and calls: the store, logs, listeners,
// the HTTP client's idle connections, the connections being told they are over a cap.
constexpr uint64_t kFixedFiles = 128 + 256;
constexpr uint64_t kFilesPerCall = 4;
constexpr std::size_t kMostCalls = 256;
constexpr std::size_t kMostConns = 8192;
constexpr std::size_t kStreamPlaces = 256 + 128;
// A caller's share of the kernel's buffers (it doubles it): a reply it does not read waits in
// the guard, within the reply budget and pace, rather than megabytes of it in the kernel.
constexpr int kSendBuffer = 128 << 10;

}  // namespace

ResourceBounds BoundsFor(uint64_t openFiles, std::size_t conns, std::size_t calls) {
  ResourceBounds b;
  b.calls = calls != 0 ? calls : std::clamp<std::size_t>(static_cast<std::size_t>(openFiles / 16), 8, kMostCalls);
  // Where the descriptors allow, the listener has room for every approval stream the guard's own
  // shares admit (256 anonymous, 128 more for signed-in callers), so a signed-in caller's stream
  // is never refused by the listener while anonymous ones fill their share.
  b.streams = std::max<std::size_t>(std::max<std::size_t>(b.calls / 2, 8),
                                    std::min<std::size_t>(static_cast<std::size_t>(openFiles / 32), kStreamPlaces));
  // A thread for each call and each stream (on two listeners at most), and some for the
  // requests that are answered at once.
  b.workers = static_cast<int>(b.calls + 2 * b.streams + 64);
  if (conns != 0) {
    b.conns = conns;
  } else {
    const uint64_t others = kFixedFiles + kFilesPerCall * b.calls + static_cast<uint64_t>(b.workers);
    const uint64_t room = openFiles > others ? openFiles - others : 0;
    b.conns = static_cast<std::size_t>(std::clamp<uint64_t>(room, 64, kMostConns));
  }
  b.reservedConns = std::max<std::size_t>(b.conns / 8, 1);
  b.reservedCalls = std::max<std::size_t>(b.calls / 4, 1);
  return b;
}

http::ServerOptions GuardServerOptions(const ServingLimits& limits, base::Context stop) {
  http::ServerOptions o;
  o.readTimeout = 15s;
  o.idleTimeout = 60s;
  o.baseContext = std::move(stop);
  o.maxConnsPerIP = limits.maxConnsPerIP;
  if (limits.isProxy && limits.proxyAllowance != 0)
    o.connAllowance = [isProxy = limits.isProxy, n = limits.proxyAllowance](const std::string& ip) {
      return isProxy(ip) ? n : std::size_t{0};
    };
  o.connCapReply = TooManyConnections();
  // One byte past the longest body read: a longer one is refused without waiting for more.
  o.bodyOffWorkers = kMaxRequestBody + 1;
  o.bodyOffWorkersBudget = limits.bodyBudget;
  // An IPv6 client holds its whole /64: its connections count together.
  o.capKey = [](const std::string& ip) { return RateKeyOf(ip); };
  o.maxConns = limits.maxConns;
  o.reservedConns = limits.reservedConns;
  o.reserveAdmits = limits.reserveAdmits;
  o.busyReply = Busy("Corvendal Guard: too many open connections; try again later");
  o.maxWorkers = limits.maxWorkers;
  o.maxStreams = limits.maxStreams;
  o.replyBudget = limits.replyBudget;
  o.minReplyBytesPerSecond = limits.minReplyBytesPerSecond;
  o.sendBuffer = kSendBuffer;
  return o;
}

}  // namespace corvd::guard
