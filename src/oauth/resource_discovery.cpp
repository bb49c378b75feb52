#include "oauth/resource_discovery.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <memory>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace corvd::oauth {
namespace {

constexpr std::string_view kResourceWellKnown = "/.well-known/oauth-protected-resource";
constexpr std::string_view kAuthServerWellKnown = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIDWellKnown = "/.well-known/openid-configuration";
// Metadata documents are small; a larger reply is not one.
constexpr std::size_t kMaxDocument = 1 << 20;
// What the unauthenticated request sends: an initialize, as a client's first request would be.
constexpr std::string_view kChallengeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"corvd","version":"0"},"capabilities":{}}})";

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over one header value.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  void SkipSpace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string Token() {
    std::size_t start = i;
    while (i < s.size() && (IsTokenChar(s[i]) || s[i] == '/')) ++i;
    return std::string(s.substr(start, i - start));
  }
  std::string Quoted() {
    std::string out;
    ++i;  // the opening quote
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      out += s[i++];
    }
    if (i < s.size()) ++i;
    return out;
  }
  bool Done() const { return i >= s.size(); }
};

void ParseChallenges(std::string_view value, BearerChallenge& out) {
  Scanner sc{value};
  bool inBearer = false;
  while (!sc.Done()) {
    sc.SkipSpace();
    if (sc.Done()) break;
    if (sc.s[sc.i] == ',') {
      ++sc.i;
      continue;
    }
    std::string word = sc.Token();
    if (word.empty()) {  // not a token: skip the character
      ++sc.i;
      continue;
    }
    sc.SkipSpace();
    if (!sc.Done() && sc.s[sc.i] == '=') {
      // An auth-param (or the token68 of a scheme, which ends in '=').
      ++sc.i;
      sc.SkipSpace();
      std::string v = !sc.Done() && sc.s[sc.i] == '"' ? sc.Quoted() : sc.Token();
      if (!inBearer) continue;
      std::string key = base::ToLower(word);
      if (key == "error") out.error = v;
      if (key == "scope") out.scope = v;
      if (key == "resource_metadata") out.resourceMetadata = v;
      continue;
    }
    // A scheme name starts a new challenge; the first Bearer one is the one read.
    if (out.present && inBearer) return;
    inBearer = base::EqualFold(word, "Bearer");
    if (inBearer) out.present = true;
  }
}

struct URLParts {
  std::string origin;  // scheme://host[:port], lower case
  std::string path;    // without a trailing "/"
  std::string query;   // with its "?", or empty
};

base::Result<URLParts> Split(std::string_view raw) {
  auto u = boost::urls::parse_uri(raw);
  if (!u) return base::Fail(u.error().message());
  if (!u->has_authority() || u->encoded_host().empty()) return base::Failf("URL {} has no host", base::Quote(raw));
  URLParts p;
  p.origin = base::ToLower(u->scheme()) + "://" + base::ToLower(u->encoded_host());
  if (u->has_port()) p.origin += ":" + std::string(u->port());
  p.path = std::string(u->encoded_path());
  while (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
  if (u->has_query()) p.query = "?" + std::string(u->encoded_query());
  return p;
}

// The body of a 200 reply, or nothing for any other answer or a failed request.
std::optional<std::string> FetchDocument(const base::Context& ctx, const http::Client& c, const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  auto resp = c.Do(ctx, req);
  if (!resp || resp->status != 200) return std::nullopt;
  return std::move(resp->body);
}

std::optional<ProtectedResourceMetadata> DecodeResourceMetadata(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  ProtectedResourceMetadata m;
  if (auto* r = o.if_contains("resource"); r && r->is_string()) m.Resource = std::string(r->as_string());
  auto list = [&](std::string_view key, std::vector<std::string>& out) {
    if (auto* a = o.if_contains(key); a && a->is_array())
      for (const auto& e : a->as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
  };
  list("authorization_servers", m.AuthorizationServers);
  list("scopes_supported", m.ScopesSupported);
  return m;
}

// Whether the metadata's resource covers the MCP URL: the same origin, and a path that is the
// MCP URL's path or one of its parents.
bool ResourceCovers(std::string_view resource, std::string_view serverURL) {
  auto r = Split(resource);
  auto s = Split(serverURL);
  if (!r || !s) return false;
  if (r->origin != s->origin) return false;
  if (r->path.empty() || r->path == s->path) return true;
  return base::HasPrefix(s->path, r->path) && s->path[r->path.size()] == '/';
}

// The unauthenticated request whose 401 may carry the Bearer challenge. A server that answers
// it with a session instead has that session ended again, so nothing is left behind.
BearerChallenge Challenge(const base::Context& ctx, const http::Client& c, std::string_view serverURL) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(serverURL);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.body = std::string(kChallengeBody);
  BearerChallenge out;
  auto opened = c.Open(ctx, req);
  if (!opened) return out;
  const int status = (*opened)->StatusCode();
  std::string session((*opened)->Header().Get("Mcp-Session-Id"));
  if (status == 401 || status == 403) {
    for (auto v : (*opened)->Header().Values("WWW-Authenticate")) {
      ParseChallenges(v, out);
      if (out.present) break;
    }
  }
  opened->reset();  // drops the reply, whatever it still holds
  if (status >= 200 && status < 300 && !session.empty()) {
    http::ClientRequest del;
    del.method = "DELETE";
    del.url = std::string(serverURL);
    del.headers.Set("Mcp-Session-Id", session);
    del.headers.Set("MCP-Protocol-Version", "2025-11-25");
    (void)c.Do(ctx, del);
  }
  return out;
}

}  // namespace

BearerChallenge ParseBearerChallenge(const std::vector<std::string_view>& headerValues) {
  BearerChallenge out;
  for (auto v : headerValues) {
    ParseChallenges(v, out);
    if (out.present) break;
  }
  return out;
}

base::Result<std::string> CanonicalResource(std::string_view serverURL) {
  auto p = Split(serverURL);
  if (!p) return std::unexpected(p.error());
  return p->origin + p->path + p->query;
}

std::vector<std::string> ResourceMetadataURLs(std::string_view serverURL) {
  auto p = Split(serverURL);
  if (!p) return {};
  std::vector<std::string> out;
  if (!p->path.empty()) out.push_back(p->origin + std::string(kResourceWellKnown) + p->path);
  out.push_back(p->origin + std::string(kResourceWellKnown));
  return out;
}

std::vector<std::string> AuthServerMetadataURLs(std::string_view issuer) {
  auto p = Split(issuer);
  if (!p) return {};
  if (p->path.empty())
    return {p->origin + std::string(kAuthServerWellKnown), p->origin + std::string(kOpenIDWellKnown)};
  return {p->origin + std::string(kAuthServerWellKnown) + p->path, p->origin + std::string(kOpenIDWellKnown) + p->path,
          p->origin + p->path + std::string(kOpenIDWellKnown)};
}

std::string RegistrationAuthMethod(const std::vector<std::string>& supported) {
  auto has = [&](std::string_view m) { return std::find(supported.begin(), supported.end(), m) != supported.end(); };
  if (supported.empty() || has("none")) return "none";
  if (has("client_secret_basic")) return "client_secret_basic";
  if (has("client_secret_post")) return "client_secret_post";
  return "none";
}

std::string ChooseAuthMethod(const std::vector<std::string>& supported, bool hasSecret) {
  auto has = [&](std::string_view m) { return std::find(supported.begin(), supported.end(), m) != supported.end(); };
  if (hasSecret) {
    if (has("client_secret_basic")) return "client_secret_basic";
    if (has("client_secret_post")) return "client_secret_post";
  }
  if (has("none")) return "none";
  return "";
}

base::Result<ServerDiscovery> DiscoverServer(const base::Context& ctx, std::string_view serverURL,
                                             const http::Client* client) {
  http::ClientOptions opts;
  opts.followRedirects = true;
  opts.maxBodyBytes = kMaxDocument;
  http::Client fallback(opts);
  const http::Client& c = client ? *client : fallback;

  ServerDiscovery out;
  if (auto r = CanonicalResource(serverURL)) out.resource = *r;

  // 1-2. The resource metadata: where the challenge says, else at the well-known locations.
  std::optional<ProtectedResourceMetadata> prm;
  BearerChallenge challenge;
  if (!out.resource.empty()) challenge = Challenge(ctx, c, serverURL);
  std::vector<std::string> candidates;
  if (!challenge.resourceMetadata.empty()) candidates.push_back(challenge.resourceMetadata);
  if (!out.resource.empty())
    for (auto& u : ResourceMetadataURLs(serverURL)) candidates.push_back(std::move(u));
  for (const auto& url : candidates) {
    if (ctx.Done()) break;
    auto body = FetchDocument(ctx, c, url);
    if (!body) continue;
    prm = DecodeResourceMetadata(*body);
    if (prm) break;
  }
  // A document that speaks for another resource must not send the user's sign-in elsewhere.
  if (prm && !prm->Resource.empty() && !ResourceCovers(prm->Resource, serverURL))
    return base::Failf("oauth: protected resource metadata is for {}, not {}", base::Quote(prm->Resource),
                       base::Quote(out.resource));

  if (!challenge.scope.empty())
    out.scopes = base::Fields(challenge.scope);
  else if (prm)
    out.scopes = prm->ScopesSupported;

  // 3. The metadata of the first authorization server it names.
  std::string issuer;
  if (prm && !prm->AuthorizationServers.empty()) issuer = prm->AuthorizationServers.front();
  if (!issuer.empty()) {
    for (const auto& url : AuthServerMetadataURLs(issuer)) {
      if (ctx.Done()) break;
      auto body = FetchDocument(ctx, c, url);
      if (!body) continue;
      auto m = DecodeMetadata(*body);
      if (!m || m->AuthorizationEndpoint.empty() || m->TokenEndpoint.empty()) continue;
      out.metadata = std::move(*m);
      out.metadataURL = url;
      return out;
    }
  }

  // 4. The single document at the origin (of the authorization server when one was named),
  // with its fixed fallback endpoints.
  auto m = Discover(ctx, issuer.empty() ? serverURL : std::string_view(issuer), client);
  if (!m) return std::unexpected(m.error());
  out.metadata = std::move(*m);
  return out;
}

}  // namespace corvd::oauth
