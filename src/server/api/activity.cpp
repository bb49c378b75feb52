// The activity feed's live routes; the hub does the work. Both are raw: one upgrades to a
// WebSocket, the other checks for a hub before it reads the body.
#include "http/reply.hpp"
#include "hub/routes.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

void handleActivityWS(const Ctx& c, http::ResponseWriter& w) {
  if (!c.server.ActivityHub()) return AnswerFailure(c, w, Plain(base::ErrorKind::Unavailable, "hub not initialized"));
  hub::ServeActivityWS(c.server.ActivityHub(), w, c.HTTP());
}

void handleDevBroadcast(const Ctx& c, http::ResponseWriter& w) {
  hub::HandleDevBroadcast(c.server.ActivityHub().get(), w, c.HTTP());
}

}  // namespace

std::vector<Row> ActivityRows() {
  return {
      {"GET", "/api/ws/activity", "handleActivityWS", Raw(handleActivityWS)},
      {"POST", "/api/dev/broadcast", "handleDevBroadcast", Raw(handleDevBroadcast)},
  };
}

}  // namespace corvd::server
