/*
 * Answers health, status and service requests with small JSON objects. The health reply needs only
 * the version captured when its handler is made, while the status reply also reads one setting
 * from the database. Installing and uninstalling go through installer_ and answer 500 with the
 * error's text when a step fails.
 */
#include <boost/json.hpp>

#include "base/process.hpp"
#include "db/queries.hpp"
#include "http/reply.hpp"
#include "platform/platform.hpp"
#include "server/handlers.hpp"
#include "server/server.hpp"

namespace corvd::server {

http::Handler HealthHandler(std::string version) {
  return [version = std::move(version)](http::ResponseWriter& w, http::Request&) {
    boost::json::object o;
    o["status"] = "ok";
    o["version"] = version;
    http::WriteJSON(w, 200, o);
  };
}

void Server::handleGetStatus(http::ResponseWriter& w, http::Request& r) {
  boost::json::object o;
  o["status"] = "ok";
  o["version"] = cfg_.Version;
  // The setting is optional: with no database, a failed read or an empty value the member is left
  // out and the reply is still 200.
  if (database_) {
    db::Queries q(database_->Read());
    auto primitive = q.GetSetting(r.Context(), "sandbox.active_primitive");
    if (primitive && !primitive->empty()) o["sandbox_primitive"] = *primitive;
  }
  http::WriteJSON(w, 200, o);
}

void Server::handleServiceStatus(http::ResponseWriter& w, http::Request&) {
  // Members in alphabetical order, as the reply was built from a map.
  boost::json::object o;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order in the
  // reply.
  o["installed"] = installer_->Installed();
  o["platform"] = platform::kPlatformName;
  o["running"] = true;
  http::WriteJSON(w, 200, o);
}

void Server::handleServiceInstall(http::ResponseWriter& w, http::Request&) {
  auto exe = base::ExecutablePath();
  if (!exe) {
    http::WriteJSONError(w, 500, "could not determine executable path: " + exe.error().Message());
    return;
  }
  if (auto st = installer_->Install(*exe); !st) {
    http::WriteJSONError(w, 500, st.error().Message());
    return;
  }
  http::WriteJSON(w, 200, boost::json::object{{"installed", true}});
}

void Server::handleServiceUninstall(http::ResponseWriter& w, http::Request&) {
  if (auto st = installer_->Uninstall(); !st) {
    http::WriteJSONError(w, 500, st.error().Message());
    return;
  }
  http::WriteJSON(w, 200, boost::json::object{{"installed", false}});
}

}  // namespace corvd::server
