/*
 * Finds the OAuth endpoints behind a server address, registers a client there and produces the
 * random and hashed values a sign-in needs. Discover reduces the address to its origin, fetches
 * the metadata document below it and decodes it, or falls back to fixed paths on a 404.
 * RegisterClient takes a registration endpoint, such as the one in that metadata, and posts a JSON
 * description of the client. Both read replies through the same small helpers, which tolerate
 * absent members but refuse members of the wrong type.
 */
#include "oauth/discovery.hpp"

#include <boost/url/parse.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"

namespace corvd::oauth {
namespace {

constexpr std::string_view kWellKnown = "/.well-known/oauth-authorization-server";

// Reads a JSON member into a text or a list of texts; a member of another type is a decoding
// error, a missing or null one leaves the field empty.
base::Status ReadText(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  // Absent and null are treated alike and leave out untouched, so callers pass in a field that is
  // still empty.
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Failf("json: cannot read {} as a string", base::Quote(key));
  out = std::string(v->as_string());
  return base::Ok();
}
base::Status ReadTexts(const boost::json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Failf("json: cannot read {} as a list of strings", base::Quote(key));
  for (const auto& e : v->as_array()) {
    // One element of another type fails the whole list, though the texts before it are already in
    // out. Callers drop the result on error.
    if (!e.is_string()) return base::Failf("json: cannot read {} as a list of strings", base::Quote(key));
    out.emplace_back(e.as_string());
  }
  return base::Ok();
}

// The body as a JSON object ("null" counts as an empty one).
base::Result<boost::json::object> DecodeObject(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  // With this, a body of "null" gives metadata with all fields empty, while a list, a number or a
  // text is an error.
  if (v->is_null()) return boost::json::object{};
  if (!v->is_object()) return base::Fail("json: the reply is not a JSON object");
  return std::move(v->as_object());
}

}  // namespace

base::Result<AuthServerMetadata> DecodeMetadata(std::string_view body) {
  auto o = DecodeObject(body);
  if (!o) return std::unexpected(o.error());
  AuthServerMetadata m;
  // All the reads run, in the order listed, before the loop looks at the first status. If several
  // members are malformed, the error returned is that of the first in the list.
  for (auto st :
       {ReadText(*o, "issuer", m.Issuer), ReadText(*o, "authorization_endpoint", m.AuthorizationEndpoint),
        ReadText(*o, "token_endpoint", m.TokenEndpoint), ReadText(*o, "registration_endpoint", m.RegistrationEndpoint),
        ReadTexts(*o, "scopes_supported", m.ScopesSupported),
        ReadTexts(*o, "code_challenge_methods_supported", m.CodeChallengeMethodsSupported),
        ReadTexts(*o, "grant_types_supported", m.GrantTypesSupported),
        ReadTexts(*o, "token_endpoint_auth_methods_supported", m.TokenEndpointAuthMethodsSupported)}) {
    if (!st) return std::unexpected(st.error());
  }
  return m;
}

base::Result<std::string> baseURL(std::string_view rawURL) {
  // A URI reference may be relative, so "/mcp" parses and yields an empty text rather than an
  // error.
  auto u = boost::urls::parse_uri_reference(rawURL);
  if (!u) return base::Fail(u.error().message());
  std::string out;
  if (u->has_scheme()) out += std::string(u->scheme()) + ":";
  if (u->has_authority() && !u->encoded_host_and_port().empty()) out += "//" + std::string(u->encoded_host_and_port());
  return out;
}

base::Result<AuthServerMetadata> Discover(const base::Context& ctx, std::string_view serverURL,
                                          const http::Client* client) {
  auto base = baseURL(serverURL);
  if (!base) return base::WrapFail(fmt::format("oauth: derive base URL from {}", base::Quote(serverURL)), base.error());
  // The default client follows redirects, as a metadata document may be served through one.
  http::ClientOptions opts;
  opts.followRedirects = true;
  http::Client fallback(opts);
  const http::Client& c = client ? *client : fallback;
  http::ClientRequest req;
  // The well-known path is put directly after the origin, so a path in serverURL plays no part in
  // the lookup.
  req.url = *base + std::string(kWellKnown);
  auto resp = c.Do(ctx, req);
  if (!resp) return base::WrapFail("oauth: discovery request failed", resp.error());
  // Only a 404 is read as "nothing published". Another status than 200 is an error, so a server
  // that fails for a moment is not mistaken for one with default endpoints.
  if (resp->status == 404) {
    // No metadata: the fixed endpoints at the origin, registration included, so such a server
    // can be signed in to without a client id given by hand.
    AuthServerMetadata m;
    m.AuthorizationEndpoint = *base + "/authorize";
    m.TokenEndpoint = *base + "/token";
    m.RegistrationEndpoint = *base + "/register";
    return m;
  }
  if (resp->status != 200) return base::Failf("oauth: discovery returned HTTP {}", resp->status);
  auto m = DecodeMetadata(resp->body);
  if (!m) return base::WrapFail("oauth: decode discovery response", m.error());
  return m;
}

base::Result<RegisteredClient> RegisterClient(const base::Context& ctx, std::string_view registrationEndpoint,
                                              std::string_view redirectURI, const http::Client* client,
                                              std::string_view authMethod) {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  http::Client fallback(opts);
  // The fallback client and its 10 s limit matter only when the caller passes none; a given client
  // keeps its own settings.
  const http::Client& c = client ? *client : fallback;

  boost::json::object body;
  body["redirect_uris"] = boost::json::array{boost::json::string(redirectURI)};
  body["client_name"] = "Corvendal";
  // An explicitly empty method is sent as "none", the same as the default argument.
  body["token_endpoint_auth_method"] = authMethod.empty() ? std::string_view("none") : authMethod;
  body["grant_types"] = boost::json::array{"authorization_code", "refresh_token"};
  body["response_types"] = boost::json::array{"code"};
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(registrationEndpoint);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::json::Marshal(body);
  auto resp = c.Do(ctx, req);
  if (!resp) return base::WrapFail("oauth: registration request", resp.error());
  // The registration standard answers 201 Created; a plain 200 is accepted as well.
  if (resp->status != 200 && resp->status != 201)
    return base::Failf("oauth: registration returned HTTP {}", resp->status);
  auto o = DecodeObject(resp->body);
  RegisteredClient out;
  if (o) {
    // From here o also carries the first error: a failed read replaces the object, the later reads
    // are then skipped, and the single check below adds the context.
    if (auto st = ReadText(*o, "client_id", out.clientID); !st) o = std::unexpected(st.error());
  }
  if (o) {
    if (auto st = ReadText(*o, "client_secret", out.clientSecret); !st) o = std::unexpected(st.error());
  }
  if (o) {
    if (auto st = ReadText(*o, "token_endpoint_auth_method", out.tokenEndpointAuthMethod); !st)
      o = std::unexpected(st.error());
  }
  if (!o) return base::WrapFail("oauth: decode registration response", o.error());
  // An absent, null or empty client_id ends up here, since ReadText accepts all three. The secret
  // and the authentication method may be missing, because a public client has no secret.
  if (out.clientID.empty()) return base::Fail("oauth: registration response missing client_id");
  return out;
}

std::string GenerateState() {
  // A new value for each call, so a reply can be matched to the sign-in that sent it.
  return base::Base64URLEncode(base::RandomBytes(16));
}

// The caller must keep this value: the token request has to present the very text whose challenge
// was sent before.
std::string GenerateVerifier() {
  return base::Base64URLEncode(base::RandomBytes(32));
}

// The hash is taken over the verifier's text, its 43 characters, not over the 32 random bytes
// behind it. The 32-byte digest again encodes to 43 characters.
std::string S256Challenge(std::string_view verifier) {
  return base::Base64URLEncode(base::BytesView(base::Sha256(verifier)));
}

}  // namespace corvd::oauth
