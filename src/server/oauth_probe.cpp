#include "server/oauth_probe.hpp"

#include "server/server.hpp"

namespace corvd::server {

oauth::CompletionFunc ProbeOnAuthorized(Server& server, std::string serverId) {
  return [&server, id = std::move(serverId)](const std::optional<base::Error>& err) {
    if (err) return;
    (void)server;
    (void)id;  // PENDING-MERGE: probeServerAsync
  };
}

}  // namespace corvd::server
