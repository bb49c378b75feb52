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
  // Origins: the public base URL's own (scheme, name and port; for "localhost" the loopback
  // addresses at that port too), http(s) origins of the extra names (at their port, else the
  // scheme's default one), and the origins given in allowedOrigins exactly.
  HostCheck(std::string_view publicBaseURL, const std::vector<std::string>& extra,
            const std::vector<std::string>& allowedOrigins = {});

  enum class Verdict { Ok, BadRequest, Forbidden };
  // One Host line naming an allowed name, an absolute-form target whose authority is one too,
  // and Origin absent or one of the allowed origins. Two Host lines are a bad request.
  Verdict Check(const http::Request& req) const;
  bool Allow(const http::Request& req) const { return Check(req) == Verdict::Ok; }
  bool AllowHost(std::string_view hostHeader) const;
  bool AllowOrigin(std::string_view origin) const;

 private:
  struct Entry {
    std::string host;  // lower case, no brackets
    std::string port;  // empty: any
  };
  struct Origin {
    std::string scheme, host, port;  // lower case, no brackets, port always given
    bool operator==(const Origin&) const = default;
  };
  std::vector<Entry> allowed_;
  std::vector<Origin> origins_;
};

}  // namespace corvd::guard
