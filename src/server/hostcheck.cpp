/*
 * Turns away requests whose Host header names another machine, before the next handler runs. In
 * DNS rebinding a page's own name resolves to the loopback address, but the browser still sends
 * that name in Host, so the comparison fails and the answer is 403.
 */
#include "server/hostcheck.hpp"

#include "base/log.hpp"
#include "http/reply.hpp"

namespace corvd::server {

std::string HostOnly(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // For "[::1]:8080" close is 4, so three characters from index 1 give "::1".
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h);
  }
  // A bare IPv6 literal has several colons and no port.
  auto first = h.find(':');
  // "localhost:8080" has one colon and is cut to "localhost"; "::1" has two and stays whole.
  if (first != std::string_view::npos && h.find(':', first + 1) == std::string_view::npos) h = h.substr(0, first);
  return std::string(h);
}

bool AllowedHost(std::string_view hostHeader) {
  std::string host = HostOnly(hostHeader);
  return host.empty() || host == "127.0.0.1" || host == "localhost" || host == "::1";
}

http::Middleware HostCheckMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      if (req.RemoteAddr() != "@" && !AllowedHost(req.host)) {
        base::log::Record(base::log::Level::Warn, "hostcheck: rejected DNS rebinding attempt",
                          {{"host", boost::json::value(req.host)}, {"remote", boost::json::value(req.RemoteAddr())}});
        http::WriteJSONError(w, 403, "forbidden: non-localhost Host header");
        return;
      }
      next(w, req);
    };
  };
}

}  // namespace corvd::server
