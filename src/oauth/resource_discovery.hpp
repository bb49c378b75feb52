#pragma once
// Finding the authorization server of an MCP server the way today's servers publish it: the
// Bearer challenge of an unauthenticated request names the protected-resource metadata
// (RFC 9728), which names the authorization servers, whose metadata sits at the RFC 8414 or
// OpenID Connect locations. Servers that publish none of it keep the single-document
// discovery of Discover as the last resort.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "oauth/discovery.hpp"

namespace corvd::oauth {

// One "Bearer" challenge of a WWW-Authenticate header.
struct BearerChallenge {
  bool present = false;  // the header holds a Bearer challenge
  std::string error;     // "insufficient_scope", "invalid_token", ...
  std::string scope;     // blank-separated scopes the resource asks for
  std::string resourceMetadata;
};

// Reads the first Bearer challenge of the given header values (auth-params quoted or not;
// other schemes skipped).
BearerChallenge ParseBearerChallenge(const std::vector<std::string_view>& headerValues);

struct ProtectedResourceMetadata {
  std::string Resource;
  std::vector<std::string> AuthorizationServers;
  std::vector<std::string> ScopesSupported;
};

// What a sign-in to an MCP server needs.
struct ServerDiscovery {
  AuthServerMetadata metadata;
  // The canonical MCP URL, sent as the "resource" of the authorization and token requests.
  std::string resource;
  // The challenge's scopes, else the resource metadata's scopes_supported, else none.
  std::vector<std::string> scopes;
  // Where the authorization server metadata came from (for the log); empty for the last resort.
  std::string metadataURL;
};

// The MCP URL as a resource indicator: scheme and host in lower case, no fragment, no user
// information, the path kept (a lone "/" dropped).
base::Result<std::string> CanonicalResource(std::string_view serverURL);

// The well-known locations of the protected-resource metadata of serverURL: path-inserted
// first, then the root one.
std::vector<std::string> ResourceMetadataURLs(std::string_view serverURL);
// The metadata locations of an authorization server (its issuer URL): with a path, the RFC 8414
// and OpenID Connect path-inserted forms, then the OpenID Connect path-appended one; without,
// the two root documents.
std::vector<std::string> AuthServerMetadataURLs(std::string_view issuer);

// Discovery in order, stopping at the first that answers: the challenge's resource metadata,
// the well-known resource metadata, the metadata of its first authorization server, and last
// Discover (the single document at the origin, with its fallback endpoints). client may be
// null: then one without a time-out of its own is used, so only ctx bounds the requests.
base::Result<ServerDiscovery> DiscoverServer(const base::Context& ctx, std::string_view serverURL,
                                             const http::Client* client);

// The token endpoint authentication to register with: "none" when the server takes it or names
// no list, else "client_secret_basic", else "client_secret_post".
std::string RegistrationAuthMethod(const std::vector<std::string>& supported);
// The method to use at the token endpoint for a client with or without a secret, from the
// server's list; "" when the list says nothing usable (then Basic is tried, then the form).
std::string ChooseAuthMethod(const std::vector<std::string>& supported, bool hasSecret);

}  // namespace corvd::oauth
