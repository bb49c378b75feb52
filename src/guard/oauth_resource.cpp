/*
 * Decides whether a request must sign in first, and writes the 401 reply that points an OAuth
 * client to the metadata from which it finds the sign-in.
 */
#include "guard/oauth_resource.hpp"

#include "base/json.hpp"
#include "guard/engine.hpp"

namespace corvd::guard {

void WriteSignInChallenge(http::ResponseWriter& w, std::string_view publicBaseURL) {
  w.Header().Set("WWW-Authenticate", "Bearer resource_metadata=\"" + std::string(publicBaseURL) +
                                         "/.well-known/oauth-protected-resource\"");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(401);
  (void)w.Write(base::json::MarshalLine(
      boost::json::object{{"error", "invalid_token"}, {"error_description", "Bearer token required"}}));
}

// At a minimum tier of 0 nobody is asked. Otherwise a request passes with an accepted bearer
// token, or as the initialize call let through below.
bool GuardEngine::requiresSignIn(const http::Request& req, const boost::json::object* message) const {
  if (cfg_.MinAccountabilityTier < 1) return false;
  // A ZAZA initialize makes its own tier check and answers with its own refusal.
  if (message) {
    // Each level is checked for presence and type before the next is read, since message is the
    // caller's own JSON. An empty version string does not count.
    const auto* method = message->if_contains("method");
    const auto* params = message->if_contains("params");
    const auto* zaza = params && params->is_object() ? params->as_object().if_contains("_zaza") : nullptr;
    const auto* version = zaza && zaza->is_object() ? zaza->as_object().if_contains("version") : nullptr;
    if (method && method->is_string() && method->as_string() == "initialize" && version && version->is_string() &&
        !version->as_string().empty())
      return false;
  }
  auto token = BearerToken(req.headers.Get("Authorization"));
  return !token || !AcceptedToken(*token).has_value();
}

}  // namespace corvd::guard
