#include "guard/host_check.hpp"

#include <optional>
#include <tuple>

#include "base/strings.hpp"

namespace corvd::guard {

namespace {

struct HostPort {
  std::string host, port;
  bool ok = false;
};

// "name", "name:port", "[v6]", "[v6]:port" or a bare IPv6 literal; the name in lower case.
HostPort SplitHostPort(std::string_view h) {
  HostPort out;
  if (h.empty()) return out;
  if (h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return out;
    out.host = base::ToLower(h.substr(1, close - 1));
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return out;
      out.port = std::string(rest.substr(1));
    }
  } else if (auto first = h.find(':'); first != std::string_view::npos && h.find(':', first + 1) == h.npos) {
    out.host = base::ToLower(h.substr(0, first));
    out.port = std::string(h.substr(first + 1));
  } else {
    out.host = base::ToLower(h);
  }
  for (char c : out.port)
    if (c < '0' || c > '9') return out;
  for (unsigned char c : out.host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@') return out;
  out.ok = !out.host.empty();
  return out;
}

// The port an origin without one has.
std::string DefaultPort(std::string_view scheme) {
  return scheme == "https" ? "443" : "80";
}

std::string_view AfterScheme(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? std::string_view() : url.substr(p + 3);
}

}  // namespace

namespace {

// scheme://host[:port] with nothing after it; nullopt otherwise.
std::optional<std::tuple<std::string, std::string, std::string>> ParseOrigin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = base::ToLower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  auto hp = SplitHostPort(rest);
  if (!hp.ok) return std::nullopt;
  if (hp.port.empty()) hp.port = DefaultPort(scheme);
  return std::make_tuple(scheme, hp.host, hp.port);
}

}  // namespace

HostCheck::HostCheck(std::string_view publicBaseURL, const std::vector<std::string>& extra,
                     const std::vector<std::string>& allowedOrigins) {
  std::string_view rest = AfterScheme(publicBaseURL);
  auto base = SplitHostPort(rest.substr(0, rest.find_first_of("/?#")));
  if (base.ok) {
    // The guard's own name at any port: a rebinding page cannot make the browser send it.
    allowed_.push_back({base.host, ""});
    if (base.host == "localhost") {
      allowed_.push_back({"127.0.0.1", ""});
      allowed_.push_back({"::1", ""});
    }
    // Its origin is one port only: another program on this host (a page served at another
    // localhost port) is another site.
    std::string scheme = base::ToLower(publicBaseURL.substr(0, publicBaseURL.find("://")));
    std::string port = base.port.empty() ? DefaultPort(scheme) : base.port;
    origins_.push_back({scheme, base.host, port});
    if (base.host == "localhost") {
      origins_.push_back({scheme, "127.0.0.1", port});
      origins_.push_back({scheme, "::1", port});
    }
  }
  for (const auto& e : extra) {
    auto hp = SplitHostPort(base::TrimSpace(e));
    if (!hp.ok) continue;
    allowed_.push_back({hp.host, hp.port});
    for (std::string scheme : {"http", "https"})
      origins_.push_back({scheme, hp.host, hp.port.empty() ? DefaultPort(scheme) : hp.port});
  }
  for (const auto& o : allowedOrigins) {
    if (auto parsed = ParseOrigin(base::TrimSpace(o)))
      origins_.push_back({std::get<0>(*parsed), std::get<1>(*parsed), std::get<2>(*parsed)});
  }
}

bool HostCheck::AllowHost(std::string_view hostHeader) const {
  auto hp = SplitHostPort(hostHeader);
  if (!hp.ok) return false;
  for (const auto& e : allowed_)
    if (e.host == hp.host && (e.port.empty() || e.port == hp.port)) return true;
  return false;
}

bool HostCheck::AllowOrigin(std::string_view origin) const {
  auto parsed = ParseOrigin(origin);
  if (!parsed) return false;
  Origin o{std::get<0>(*parsed), std::get<1>(*parsed), std::get<2>(*parsed)};
  for (const auto& e : origins_)
    if (e == o) return true;
  return false;
}

HostCheck::Verdict HostCheck::Check(const http::Request& req) const {
  // Two names for one request: a proxy and this guard could each read another one.
  if (req.headers.Values("Host").size() > 1) return Verdict::BadRequest;
  if (!AllowHost(req.host)) return Verdict::Forbidden;
  // An absolute-form target names the host again, and a proxy in front may route by it.
  std::string_view target = req.target;
  if (auto sep = target.find("://"); sep != std::string_view::npos && !target.starts_with('/')) {
    std::string_view rest = target.substr(sep + 3);
    if (!AllowHost(rest.substr(0, rest.find_first_of("/?#")))) return Verdict::Forbidden;
  }
  auto origin = req.headers.Get("Origin");
  if (!origin.empty() && !AllowOrigin(origin)) return Verdict::Forbidden;
  return Verdict::Ok;
}

}  // namespace corvd::guard
