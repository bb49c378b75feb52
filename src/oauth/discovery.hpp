#pragma once
// Finding the authorization server of an MCP server (RFC 8414 metadata, with fixed default
// endpoints when none is published) and registering the gateway as a public client (RFC 7591).
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace corvd::oauth {

struct AuthServerMetadata {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
  std::vector<std::string> ScopesSupported;
  std::vector<std::string> CodeChallengeMethodsSupported;
  std::vector<std::string> GrantTypesSupported;
  // How the token endpoint lets clients authenticate; empty when the document says nothing.
  std::vector<std::string> TokenEndpointAuthMethodsSupported;
};

// Reads "/.well-known/oauth-authorization-server" at the origin of serverURL. A 404 gives the
// endpoints "/authorize" and "/token" under the origin. client may be null: then a client
// without a time-out of its own is used, so only ctx bounds the request.
base::Result<AuthServerMetadata> Discover(const base::Context& ctx, std::string_view serverURL,
                                          const http::Client* client);

struct RegisteredClient {
  std::string clientID;
  std::string clientSecret;  // empty when the server issued none
  // The reply's "token_endpoint_auth_method"; empty when it names none.
  std::string tokenEndpointAuthMethod;
};

// Registers a client for redirectURI with the grants the flow uses (authorization code and
// refresh token) and the given token endpoint authentication ("none": a public client). client
// may be null: then one with a 10 s time-out is used.
base::Result<RegisteredClient> RegisterClient(const base::Context& ctx, std::string_view registrationEndpoint,
                                              std::string_view redirectURI, const http::Client* client,
                                              std::string_view authMethod = "none");

// An authorization server metadata document; members it lacks stay empty.
base::Result<AuthServerMetadata> DecodeMetadata(std::string_view body);

// 16 random bytes, base64url without padding (22 characters).
std::string GenerateState();

// The scheme and host (with port) of rawURL: "https://h:8443"; empty for a URL without either.
base::Result<std::string> baseURL(std::string_view rawURL);

// PKCE (RFC 7636): a verifier of 32 random bytes in base64url without padding (43 characters),
// and its S256 challenge.
std::string GenerateVerifier();
std::string S256Challenge(std::string_view verifier);

}  // namespace corvd::oauth
