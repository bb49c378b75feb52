/*
 * Finds out whether an upstream wants identity assertions and adds them to its requests. One part
 * sends a bare initialize and looks for "_zaza" in the answer; another classifies the URL's host
 * as private or public, resolving names under a time limit; the transport then signs a new token
 * for each request and hands the request to the sender it wraps. Doubt is settled per part: an
 * unclear host counts as private, and a failed signature sends the request without the header.
 */
#include "team/zaza_identity.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "identity/cgp_keys.hpp"
#include "team/request_wrappers.hpp"

namespace corvd::team {

namespace json = boost::json;

namespace {

// 4 MiB, applied both to the initialize answer and to the reply that ends the session.
constexpr std::size_t kProbeAnswerLimit = 4u << 20;
constexpr std::chrono::milliseconds kResolveLimit{500};
constexpr int64_t kIdentityLifetimeSeconds = 300;

bool InV4(uint32_t addr, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

// Every address the name resolves to; nullopt when the lookup fails or takes too long.
std::optional<std::vector<std::string>> Resolve(const std::string& host) {
  // The task is shared between this call and the thread, so it outlives a caller that stops
  // waiting; the host is captured by copy for the same reason.
  auto task = std::make_shared<std::packaged_task<std::optional<std::vector<std::string>>()>>([host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::optional<std::vector<std::string>>();
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      // AF_UNSPEC brings back both families, and the address sits at a different place in each
      // structure.
      const void* a = p->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
      if (::inet_ntop(p->ai_family, a, buf, sizeof buf)) out.emplace_back(buf);
    }
    ::freeaddrinfo(res);
    return std::optional<std::vector<std::string>>(std::move(out));
  });
  auto result = task->get_future();
  // The system resolver cannot be cancelled: a slow lookup finishes on its own thread, which
  // holds nothing of ours but its task.
  std::thread([task] { (*task)(); }).detach();
  // Giving up is cheap: the future of a packaged_task, unlike one from std::async, does not block
  // when it is destroyed.
  if (result.wait_for(kResolveLimit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace

std::string HostOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string host(u->host_address());
  // inet_pton does not accept brackets, so "[::1]" has to become "::1" before it can be tested as
  // an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool isPrivateIP(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    // The network constants are written in host order, so the address must be converted before it
    // is masked.
    uint32_t x = ntohl(v4.s_addr);
    return InV4(x, 0x7f000000, 8) || InV4(x, 0xa9fe0000, 16) || InV4(x, 0x0a000000, 8) || InV4(x, 0xac100000, 12) ||
           InV4(x, 0xc0a80000, 16);
  }
  in6_addr v6{};
  // Text that is no address at all is reported as not private; names must go through
  // isPrivateHost, which resolves them first.
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(b, b + 16, kLoop)) return true;
  // An IPv4 address mapped into IPv6 counts as that address.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return isPrivateIP(buf);
  }
  // The mask 0xc0 keeps the two top bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (b[0] & 0xfe) == 0xfc;                            // fc00::/7
}

bool isPrivateHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return true;
  std::string host = HostOf(url);
  if (host.empty()) return true;
  in6_addr any{};
  // A literal address needs no lookup. The IPv6 structure serves as scratch space for both
  // families because it is the larger one.
  if (::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1)
    return isPrivateIP(host);
  auto addrs = Resolve(host);
  if (!addrs) return true;
  for (const auto& a : *addrs)
    if (isPrivateIP(a)) return true;
  return false;
}

namespace {

// The version the answer agreed on, else the one the probe asked for.
std::string NegotiatedVersion(const std::optional<std::string>& answer) {
  // Falls through to the default whenever the answer is absent, is not JSON, or lacks a non-empty
  // text for the version.
  if (answer) {
    if (auto v = base::json::Parse(*answer); v && v->is_object()) {
      const auto* result = v->get_object().if_contains("result");
      if (result && result->is_object()) {
        const auto* pv = result->get_object().if_contains("protocolVersion");
        if (pv && pv->is_string() && !pv->get_string().empty()) return std::string(pv->get_string());
      }
    }
  }
  return std::string(mcp::kLatestProtocolVersion);
}

}  // namespace

base::Result<std::optional<std::string>> rawInitializeProbe(const base::Context& ctx, std::string_view url,
                                                            const std::map<std::string, std::string>& headers) {
  auto u = boost::urls::parse_uri(url);
  // The parsed URL is used only for this check: a malformed URL is an error, whereas an exchange
  // that fails later yields nullopt.
  if (!u) return base::Failf("parse \"{}\": {}", url, u.error().message());
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  for (const auto& [name, value] : headers) req.headers.Set(CanonicalHeaderKey(name), value);
  req.body = std::string(kProbeBody);
  auto reply = DefaultSender()->RoundTrip(ctx, req);
  if (!reply) return std::optional<std::string>();
  std::optional<std::string> answer;
  const bool ok = reply->status >= 200 && reply->status <= 299;
  // Only a JSON body is read. An upstream that answers with an event stream gives nullopt, though
  // its session is still ended below.
  if (ok && reply->headers.Get("Content-Type").find("application/json") != std::string_view::npos) {
    if (auto body = reply->ReadAll(kProbeAnswerLimit)) answer = std::move(*body);
  }
  const std::string session(reply->headers.Get("Mcp-Session-Id"));
  reply->body.reset();  // an event stream is not read: dropping it closes it
  if (ok && !session.empty()) {
    // The session exists only because of the probe: end it, so none is left on the upstream.
    http::ClientRequest end;
    end.method = "DELETE";
    end.url = std::string(url);
    for (const auto& [name, value] : headers) end.headers.Set(CanonicalHeaderKey(name), value);
    end.headers.Set("Mcp-Session-Id", session);
    end.headers.Set("MCP-Protocol-Version", NegotiatedVersion(answer));
    // The outcome is ignored, as the answer is already in hand; the reply is read with the same
    // size limit.
    if (auto done = DefaultSender()->RoundTrip(ctx, end)) (void)done->ReadAll(kProbeAnswerLimit);
  }
  return answer;
}

bool hasZAZACapability(const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) return false;
  auto v = base::json::Parse(*answer);
  if (!v || !v->is_object()) return false;
  const auto* result = v->get_object().if_contains("result");
  if (!result || !result->is_object()) return false;
  // The value's shape does not matter: an empty object announces the capability, a null does not.
  const auto* zaza = result->get_object().if_contains("_zaza");
  return zaza && !zaza->is_null();
}

base::Result<std::string> buildIdentityJWT(const identity::CGPKeyStore& keys, std::string_view audience) {
  // Issue and expiry times come from one clock reading, so the token lives exactly 300 seconds,
  // and the new UUID makes each token distinct. The key's fingerprint serves as subject and also
  // appears in both gate claims.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string fp = keys.Fingerprint();
  json::object claims;
  claims["sub"] = fp;
  claims["aud"] = json::array{json::value(audience)};
  claims["exp"] = now + kIdentityLifetimeSeconds;
  claims["iat"] = now;
  claims["jti"] = base::NewUUIDv4();
  claims["gate_fingerprint"] = fp;
  claims["gate_identity"] = "corvd-gate/" + fp;
  return keys.Sign(claims);
}

base::Result<mcp::HttpReply> ZAZAIdentityTransport::RoundTrip(const base::Context& ctx,
                                                              const http::ClientRequest& req) {
  // A missing key store takes the same path as a failed signature: log, then send the request as
  // it came.
  auto token = keyStore_ ? buildIdentityJWT(*keyStore_, aud_) : base::Fail("no gate key");
  if (!token) {
    base::log::Printf("zaza: identity JWT signing failed for {}: {} \u2014 continuing without assertion", aud_,
                      token.error().Message());
    return base_->RoundTrip(ctx, req);
  }
  // The request is const and belongs to the caller, so the token goes into a copy and does not
  // show up in the caller's headers.
  http::ClientRequest copy = req;
  copy.headers.Set(std::string(kIdentityHeader), std::move(*token));
  return base_->RoundTrip(ctx, copy);
}

}  // namespace corvd::team
