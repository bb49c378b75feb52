#include "guard/serving.hpp"

namespace corvd::guard {

using namespace std::chrono_literals;

http::ServerOptions GuardServerOptions(std::size_t maxConnsPerIP, base::Context stop) {
  http::ServerOptions o;
  o.readTimeout = 15s;
  o.idleTimeout = 60s;
  o.baseContext = std::move(stop);
  o.maxConnsPerIP = maxConnsPerIP;
  // One byte past the longest body read: a longer one is refused without waiting for more.
  o.bodyOffWorkers = kMaxRequestBody + 1;
  return o;
}

}  // namespace corvd::guard
