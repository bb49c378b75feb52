#include "server/oauth_probe.hpp"

#include "server/ops/probe.hpp"
#include "server/server.hpp"

namespace corvd::server {

oauth::CompletionFunc ProbeOnAuthorized(Server& server, std::string serverId) {
  return [&server, id = std::move(serverId)](const std::optional<base::Error>& err) {
    if (!err) probeServerAsync(server, id);
  };
}

}  // namespace corvd::server
