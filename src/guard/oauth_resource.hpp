#pragma once
// The guard's MCP endpoint as an OAuth protected resource: at a minimum tier above 0 a caller
// without a guard token is told where to sign in (RFC 9728).
#include <string_view>

#include "http/response_writer.hpp"

namespace corvd::guard {

// 401 with WWW-Authenticate: Bearer resource_metadata="<base>/.well-known/oauth-protected-resource".
void WriteSignInChallenge(http::ResponseWriter& w, std::string_view publicBaseURL);

}  // namespace corvd::guard
