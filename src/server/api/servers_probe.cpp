// Probing one server on request: the diagnosis stored on its row and, after a healthy start
// of a stdio server, its tool list refreshed.
#include <boost/json.hpp>
#include <chrono>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "registry/registry.hpp"
#include "server/api/servers_common.hpp"
#include "server/ops/probe.hpp"
#include "server/server.hpp"

namespace corvd::server::servers {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kDiagnosisWindow = 10s;
constexpr auto kToolListingWindow = 15s;
// How long the button waits for the gateway's set-up of the server under way (which goes on).
constexpr auto kSetUpWait = 15s;

Result<Reply> handleProbeServer(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());
  if (row->transport == "http" && (!row->url.Valid || row->url.String.empty()))
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "no URL configured for this server"));
  if (row->transport == "stdio" && chooseLaunchTriple(*row).command.empty())
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "no command configured for this server"));
  if (row->transport != "http" && row->transport != "stdio")
    return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "unsupported transport for probe"));

  // One start of the program at a time: the gateway's set-up of it answers, or the probe's own
  // start runs while no set-up may begin.
  auto run = probeOnce(c.server, c.Context(), *row, kDiagnosisWindow, true, kToolListingWindow, kSetUpWait);
  if (!run) return std::unexpected(JSONText(base::ErrorKind::Internal, "probe ended before the server was reached"));
  const probe::DiagnosisResult& result = run->result;
  // A set-up still under way has no verdict yet: the row keeps its last one.
  if (!run->stillStarting) persistProbeResult(c.Context(), *database, id, result);
  // A healthy answer is a connection: the card's badge says what the probe just saw.
  if (result.status == "healthy") {
    db::UpdateServerConnStatusParams p{
        "connected", db::NullString::Of(base::FormatRFC3339(std::chrono::system_clock::now(), true)), id};
    if (auto st = db::ServerQueries(database->Write()).UpdateServerConnStatus(c.Context(), p); !st)
      base::log::Printf("handleProbeServer: update state of {}: {}", base::Quote(id), st.error().Message());
  }
  // A failed listing keeps the tools stored before; the set-up recorded its own.
  if (run->tools) {
    if (gateway::Gateway* gw = c.server.Gateway()) {
      gw->Tools().persistTools(id, *run->tools);
    } else if (auto st = persistToolsToDB(c.Context(), *database, id, *run->tools); !st) {
      base::log::Printf("handleProbeServer: persist tools for {}: {}", base::Quote(id), st.error().Message());
    }
  }

  json::object reply = probe::ToJson(result);
  json::array tools;
  if (registry::Registry* inventory = c.server.Inventory()) {
    if (auto stored = inventory->GetServerTools(c.Context(), id))
      for (const auto& tool : *stored) tools.push_back(registry::ToJson(tool));
  }
  reply["tools"] = std::move(tools);
  return Reply::JSON(std::move(reply));
}

}  // namespace

std::vector<Row> ProbeRows() {
  return {
      {"GET", "/api/servers/{id}/probe", "handleProbeServer", Typed(handleProbeServer)},
  };
}

}  // namespace corvd::server::servers
