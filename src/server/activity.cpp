// The activity feed's live routes; the hub does the work.
#include "http/reply.hpp"
#include "hub/routes.hpp"
#include "server/server.hpp"

namespace corvd::server {

void Server::handleActivityWS(http::ResponseWriter& w, http::Request& r) {
  if (!hub_) {
    http::WriteError(w, 503, "hub not initialized");
    return;
  }
  hub::ServeActivityWS(hub_, w, r);
}

void Server::handleDevBroadcast(http::ResponseWriter& w, http::Request& r) { hub::HandleDevBroadcast(hub_.get(), w, r); }

}  // namespace corvd::server
