#include "guard/serving.hpp"

#include "base/json.hpp"
#include "guard/jsonrpc.hpp"

namespace corvd::guard {

using namespace std::chrono_literals;

http::Response TooManyConnections() {
  boost::json::object o{{"jsonrpc", "2.0"},
                        {"id", nullptr},
                        {"error", boost::json::object{{"code", kCodeRateLimited},
                                                      {"message", "Corvendal Guard: too many open connections"}}}};
  return http::Response{429, {{"Content-Type", "application/json"}, {"Retry-After", "10"}}, base::json::MarshalLine(o)};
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
  return o;
}

}  // namespace corvd::guard
