#pragma once
// Requests in flight per client that a trusted proxy named. Behind a proxy every client arrives
// from the proxy's own address, so a cap on connections per address would be one cap on all of
// them together: the plain guard counts the client the proxy names instead, for as long as a
// request of its is being served (a held connection through a proxy is a request in flight).
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/request.hpp"

namespace corvd::guard {

class ForwardedClientCap {
 public:
  // cap: requests one forwarded client may have in flight at once (0: no limit).
  explicit ForwardedClientCap(std::size_t cap);

  // Runs after the client address was resolved: a request whose remote address is a bare IP
  // (named by a trusted proxy) counts for that address; past the cap it is answered 429.
  http::Middleware Middleware() const;

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::size_t, std::less<>> inFlight;
    std::size_t cap = 0;
  };
  std::shared_ptr<State> st_;
};

}  // namespace corvd::guard
