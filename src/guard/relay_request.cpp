#include "guard/relay_request.hpp"

#include <array>
#include <set>

#include "base/strings.hpp"
#include "guard/ip_filter.hpp"
#include "http/url.hpp"

namespace corvd::guard {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

constexpr std::array<std::string_view, 12> kClientAddress = {
    "X-Forwarded-For",  "Forwarded",   "X-Forwarded", "Forwarded-For",       "X-Real-IP",        "True-Client-IP",
    "CF-Connecting-IP", "X-Client-IP", "Client-IP",   "X-Cluster-Client-IP", "Fastly-Client-IP", "X-Originating-IP"};

// The names a query's pairs carry, as a reader decodes them, each pair split on '&' and ';'
// alike; a name that does not decode is kept as written.
template <typename Each>
void ForEachName(std::string_view query, Each each) {
  for (const auto& piece : base::Split(query, "&")) {
    for (const auto& part : base::Split(piece, ";")) {
      // A view into the part itself: a substr of the string would end with this statement.
      std::string_view name = std::string_view(part).substr(0, part.find('='));
      each(http::PercentDecode(name, true).value_or(std::string(name)));
    }
  }
}

}  // namespace

bool IsHopByHop(std::string_view name, const http::Headers& h) {
  for (auto hop : kHopByHop)
    if (base::EqualFold(name, hop)) return true;
  for (const auto& v : h.Values("Connection")) {
    for (const auto& tok : base::Split(v, ",")) {
      if (base::EqualFold(base::TrimSpace(tok), name)) return true;
    }
  }
  return false;
}

bool IsClientAddressHeader(std::string_view name) {
  for (auto h : kClientAddress)
    if (base::EqualFold(name, h)) return true;
  return false;
}

http::Headers RelayHeaders(const http::Request& req, const std::function<bool(std::string_view)>& dropAuthorization,
                           bool ownSession) {
  // A remote address still in host:port form is the connection's own peer: no proxy the guard
  // trusts named the client, so what the request says of addresses is the caller's own word.
  const std::optional<std::string> peer = SplitHost(req.RemoteAddr());
  http::Headers out;
  for (const auto& [k, v] : req.headers) {
    if (IsHopByHop(k, req.headers) || base::EqualFold(k, "Content-Length")) continue;
    if (base::EqualFold(k, "Authorization") && dropAuthorization && dropAuthorization(v)) continue;
    // Without a session of its own a caller has no stream to resume: an event id would name
    // one of a session that is not its own alone.
    if (!ownSession && base::EqualFold(k, "Last-Event-ID")) continue;
    if (peer && IsClientAddressHeader(k)) continue;
    out.Add(k, v);
  }
  if (peer) {
    out.Set("X-Forwarded-For", *peer);
  } else if (!req.peer.remoteIP.empty()) {
    std::string chain;
    for (auto v : req.headers.Values("X-Forwarded-For")) chain += (chain.empty() ? "" : ", ") + std::string(v);
    out.Set("X-Forwarded-For", chain.empty() ? req.peer.remoteIP : chain + ", " + req.peer.remoteIP);
  }
  return out;
}

std::string RelayQuery(std::string_view operatorQuery, std::string_view callerQuery) {
  std::set<std::string, std::less<>> taken;
  if (!operatorQuery.empty()) ForEachName(operatorQuery, [&](std::string name) { taken.insert(std::move(name)); });
  if (taken.empty()) return std::string(callerQuery);
  std::string out(operatorQuery);
  for (const auto& pair : base::Split(callerQuery, "&")) {
    bool repeats = false;
    ForEachName(pair, [&](const std::string& name) { repeats = repeats || taken.contains(name); });
    if (repeats || pair.empty()) continue;
    if (!out.empty()) out += '&';
    out.append(pair);
  }
  return out;
}

}  // namespace corvd::guard
