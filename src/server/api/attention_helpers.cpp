/*
 * Turns an OAuth token's state into a traffic-light colour, with the manager's status outranking
 * the stored expiry, and searches an environment map for a credential held in the clear.
 */
#include "server/api/attention_helpers.hpp"

#include <chrono>

#include "oauth/manager.hpp"
#include "scanner/scanner.hpp"
#include "server/vault_refs.hpp"

namespace corvd::server {

std::string oauthTokenColor(oauth::OAuthManager* manager, std::string_view serverID, std::string_view expiresAt) {
  if (manager) {
    const std::string status = manager->GetStatus(serverID, "").status;
    if (status == "authorized") return "green";
    if (status == "needs_reauth" || status == "error") return "red";
  }
  // Also reached when the manager reports a status not matched above, so an unfamiliar status is
  // judged by the expiry.
  return ExpiryColour(expiresAt, std::chrono::system_clock::now());
}

bool hasPlaintextEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    // The whole value must be the placeholder: "${TOKEN}" is skipped, while "${TOKEN}-x" still
    // goes to the scanner.
    const bool placeholder = value.starts_with("${") && value.ends_with("}");
    if (!placeholder && scanner::IsPlaintextCredential(name, value)) return true;
  }
  return false;
}

}  // namespace corvd::server
