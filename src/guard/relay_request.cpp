#include "guard/relay_request.hpp"

#include <array>
#include <set>

#include "base/json.hpp"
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

// A reason is at most this long; what a refusal's body holds past it is not read.
constexpr std::size_t kMaxReason = 512;
constexpr std::size_t kMaxReadBody = 64 << 10;

// The text of the body as a reader takes it: a JSON text's messages, else the body itself.
std::string ReadableText(std::string_view body) {
  body = body.substr(0, kMaxReadBody);
  auto v = base::json::Parse(body, {.maxBytes = kMaxReadBody + 1, .maxDepth = 16});
  if (!v) return std::string(body);
  const auto* o = v->if_object();
  if (!o) return {};
  auto text = [](const boost::json::value* t) { return t && t->is_string() ? std::string(t->as_string()) : ""; };
  if (const auto* err = o->if_contains("error")) {
    if (err->is_string()) return std::string(err->as_string());
    if (const auto* eo = err->if_object()) return text(eo->if_contains("message"));
  }
  return text(o->if_contains("message"));
}

}  // namespace

bool IsSessionMethod(std::string_view method) {
  return method == "POST" || method == "GET" || method == "DELETE";
}

bool SaysSessionUnknown(int status, std::string_view body) {
  if (status == 404) return true;
  if (status != 400) return false;
  return base::ToLower(ReadableText(body)).find("no valid session") != std::string::npos;
}

bool StatesSessionLimit(int status, std::string_view body) {
  if (status != 503 && status != 429) return false;
  const std::string text = base::ToLower(ReadableText(body));
  return text.find("session") != std::string::npos &&
         (text.find("limit") != std::string::npos || text.find("too many") != std::string::npos);
}

std::string RefusalReason(std::string_view body) {
  std::string text = ReadableText(body);
  std::string out;
  bool cut = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty()) break;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (out.size() == kMaxReason) {
      cut = true;
      break;
    }
    out += c;
  }
  if (cut) {
    // A cut through a character of several bytes leaves no part of it.
    std::size_t i = out.size(), tail = 0;
    while (i > 0 && tail < 3 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) --i, ++tail;
    if (i > 0) {
      const auto lead = static_cast<unsigned char>(out[i - 1]);
      const std::size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      if (lead >= 0xC0 && need != tail) out.resize(i - 1);
    }
  }
  return std::string(base::TrimSpace(out));
}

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
