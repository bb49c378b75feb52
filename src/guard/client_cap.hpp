#pragma once
// Who a connection counts for. A connection counts against its peer's address (the server's
// per-address cap) from its accept, until a request on it names a client a trusted proxy
// forwards: behind a proxy every client arrives from the proxy's own address, so a cap on that
// address would be one cap on all of them together. Such a request counts for the client it
// names instead, for as long as it is being served (a held connection through a proxy is a
// request in flight); a later request that names nobody counts against the peer again.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/request.hpp"

namespace corvd::guard {

class ForwardedClientCap {
 public:
  // cap: requests one forwarded client may have in flight at once, and connections one peer
  // address may hold (0: no limit).
  explicit ForwardedClientCap(std::size_t cap);

  // Runs after the client address was resolved: a request whose remote address is a bare IP
  // (named by a trusted proxy) lets its connection's place go and counts for that address;
  // past the cap it is answered 429. Any other takes its connection's place back, and past
  // the cap is answered 429 and its connection closed.
  http::Middleware Middleware() const;

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::size_t, std::less<>> inFlight;
    std::size_t cap = 0;
    // When each address's refusals were last logged (once a minute each).
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> logged;
  };
  static void LogRefusal(State& st, const std::string& who);
  std::shared_ptr<State> st_;
};

}  // namespace corvd::guard
