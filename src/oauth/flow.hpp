#pragma once
// One authorization-code flow with PKCE (S256) for the gateway as a native application: a
// loopback listener on 127.0.0.1 at a port the system picks receives the browser's redirect.
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/client.hpp"
#include "oauth/token.hpp"

namespace corvd::oauth {

// Opens a URL with the desktop's default handler.
using OpenBrowserFunc = std::function<base::Status(const std::string& url)>;

struct FlowResult {
  Token token;
  std::string clientID;  // the registered one when the flow registered, else the given one
  // The registered client's secret (empty without a registration or a secret): it serves this
  // run's renewals and is never stored.
  std::string clientSecret;
  std::string authMethod;  // how the client authenticated at the token endpoint ("" tries both)
};

// Runs the flow on a copy of cfg: registers a client first when cfg has no client id and a
// registration endpoint is given, opens the browser at the authorization URL, waits (without a
// time-out of its own) for the callback or the end of ctx, and exchanges the code. The listener
// is closed on every way out. client serves the registration and may be null.
base::Result<FlowResult> runPKCEFlow(const base::Context& ctx, std::string_view registrationEndpoint,
                                     const ClientConfig& cfg, const OpenBrowserFunc& openBrowser,
                                     const http::Client* client);

}  // namespace corvd::oauth
