#pragma once
// What the attention lists and the diagnostics both judge: how urgent an OAuth token is, and
// whether a server's stored environment holds plain-text values.
#include <map>
#include <string>
#include <string_view>

namespace corvd::oauth {
class OAuthManager;
}

namespace corvd::server {

// "green", "yellow" or "red". With a manager, its status of the server's whole-server token
// decides first ("authorized": green; "needs_reauth" or "error": red); otherwise the expiry
// (RFC 3339): passed is red, within 7 days yellow, anything else (also none) green.
std::string oauthTokenColor(oauth::OAuthManager* manager, std::string_view serverID, std::string_view expiresAt);

// True when an entry holds a credential in the clear by the scanner's test (a name or value that
// looks like one, not a vault reference) and is no "${...}" placeholder: a setting such as
// LOG_LEVEL=debug is not one, and neither is an empty value.
bool hasPlaintextEnv(const std::map<std::string, std::string>& env);

}  // namespace corvd::server
