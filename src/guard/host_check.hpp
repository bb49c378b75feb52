#pragma once
// The names the guard answers MCP requests under: the defence against DNS rebinding. A page in
// a browser on the guard's machine (or on a proxy's network) can make its own name resolve to
// the guard, but the browser still sends that name in Host and its own origin in Origin.
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace corvd::guard {

class HostCheck {
 public:
  // publicBaseURL's host; with "localhost" there also "127.0.0.1" and "::1" (the plain mode
  // and the loopback certificate); plus extra names (a proxy's public name). An entry with a
  // port matches that port only, one without any port.
  HostCheck(std::string_view publicBaseURL, const std::vector<std::string>& extra);

  // Host names an allowed name, and Origin is absent or an http(s) origin of an allowed name.
  bool Allow(const http::Request& req) const;
  bool AllowHost(std::string_view hostHeader) const;
  bool AllowOrigin(std::string_view origin) const;

 private:
  struct Entry {
    std::string host;  // lower case, no brackets
    std::string port;  // empty: any
  };
  std::vector<Entry> allowed_;
};

}  // namespace corvd::guard
