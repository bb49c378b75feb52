#include "cmd/corvd/daemon/oauth.hpp"

#include "base/log.hpp"
#include "db/queries_servers.hpp"
#include "oauth/resource_discovery.hpp"
#include "platform/open_url.hpp"

namespace corvd::cmd {

base::Status OAuthComponent::Start(const base::Context&) {
  auto* secrets = vault_.SecretStore();
  if (!secrets) return base::Ok();
  tokens_ = std::make_unique<oauth::OAuthStore>(store_.DB().Write(), *secrets);
  manager_ = std::make_unique<oauth::OAuthManager>(*tokens_);
  // A stored token whose server asks for more scopes signs in again through the browser.
  manager_->SetBrowserOpener(platform::OpenURL);
  // Renewals name the server's URL as their resource, as the sign-in did.
  manager_->SetResourceLookup([&db = store_.DB()](std::string_view serverID) -> std::string {
    auto row = db::ServerQueries(db.Read()).GetServer(base::Context::Background(), serverID);
    if (!row || !row->url.Valid || row->url.String.empty()) return {};
    return oauth::CanonicalResource(row->url.String).value_or("");
  });
  // The refreshers live as long as the manager, not as long as the start-up's context.
  manager_->StartRefreshers(base::Context::Background(), std::nullopt);
  base::log::Line("corvd: oauth manager started");
  return base::Ok();
}

void OAuthComponent::CancelSignIns() {
  if (manager_) manager_->Shutdown();
}

}  // namespace corvd::cmd
