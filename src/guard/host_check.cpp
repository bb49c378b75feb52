#include "guard/host_check.hpp"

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

std::string_view AfterScheme(std::string_view url) {
  auto p = url.find("://");
  return p == std::string_view::npos ? std::string_view() : url.substr(p + 3);
}

}  // namespace

HostCheck::HostCheck(std::string_view publicBaseURL, const std::vector<std::string>& extra) {
  auto add = [&](std::string_view text) {
    auto hp = SplitHostPort(text);
    if (hp.ok) allowed_.push_back({hp.host, hp.port});
  };
  std::string_view rest = AfterScheme(publicBaseURL);
  auto base = SplitHostPort(rest.substr(0, rest.find_first_of("/?#")));
  if (base.ok) {
    // The guard's own name at any port: a rebinding page cannot make the browser send it.
    allowed_.push_back({base.host, ""});
    if (base.host == "localhost") {
      allowed_.push_back({"127.0.0.1", ""});
      allowed_.push_back({"::1", ""});
    }
  }
  for (const auto& e : extra) add(base::TrimSpace(e));
}

bool HostCheck::AllowHost(std::string_view hostHeader) const {
  auto hp = SplitHostPort(hostHeader);
  if (!hp.ok) return false;
  for (const auto& e : allowed_)
    if (e.host == hp.host && (e.port.empty() || e.port == hp.port)) return true;
  return false;
}

bool HostCheck::AllowOrigin(std::string_view origin) const {
  std::string lower = base::ToLower(origin);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  std::string_view rest = AfterScheme(origin);
  // An origin is scheme and authority only.
  if (rest.find_first_of("/?#") != std::string_view::npos) return false;
  return AllowHost(rest);
}

bool HostCheck::Allow(const http::Request& req) const {
  if (!AllowHost(req.host)) return false;
  auto origin = req.headers.Get("Origin");
  return origin.empty() || AllowOrigin(origin);
}

}  // namespace corvd::guard
