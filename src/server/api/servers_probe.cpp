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
#include "probe/probe.hpp"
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

Result<Reply> handleProbeServer(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());
  // One start of the program at a time: the gateway's own set-up ends first.
  awaitGatewaySetUp(c.server, c.Context(), id);

  probe::DiagnosisResult result;
  {
    auto [ctx, cancel] = base::WithTimeout(c.Context(), kDiagnosisWindow);
    if (row->transport == "http") {
      if (!row->url.Valid || row->url.String.empty()) {
        cancel();
        return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "no URL configured for this server"));
      }
      std::map<std::string, std::string> headers;
      if (!row->headers.empty() && row->headers != "null")
        headers = gateway::DecodeStringMap(row->headers).value_or(std::map<std::string, std::string>{});
      result = probe::DiagnoseHTTP(ctx, row->url.String, withOAuthHeader(c.server, id, std::move(headers)));
    } else if (row->transport == "stdio") {
      LaunchTriple t = chooseLaunchTriple(*row);
      if (t.command.empty()) {
        cancel();
        return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "no command configured for this server"));
      }
      result = probe::DiagnoseStdio(ctx, t.command, t.args, t.env);
    } else {
      cancel();
      return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "unsupported transport for probe"));
    }
    cancel();
  }
  persistProbeResult(c.Context(), *database, id, result);
  // A healthy answer is a connection: the card's badge says what the probe just saw.
  if (result.status == "healthy") {
    db::UpdateServerConnStatusParams p{
        "connected", db::NullString::Of(base::FormatRFC3339(std::chrono::system_clock::now(), true)), id};
    if (auto st = db::ServerQueries(database->Write()).UpdateServerConnStatus(c.Context(), p); !st)
      base::log::Printf("handleProbeServer: update state of {}: {}", base::Quote(id), st.error().Message());
  }

  if (result.status == "healthy" && row->transport == "stdio") {
    auto [ctx, cancel] = base::WithTimeout(c.Context(), kToolListingWindow);
    LaunchTriple t = chooseLaunchTriple(*row);
    probe::ProbeResult listed = probe::ProbeServer(ctx, t.command, t.args, t.env);
    cancel();
    // A failed listing keeps the tools stored before.
    if (listed.Connected) {
      if (gateway::Gateway* gw = c.server.Gateway()) {
        gw->Tools().persistTools(id, listed.Tools);
      } else if (auto st = persistToolsToDB(c.Context(), *database, id, listed.Tools); !st) {
        base::log::Printf("handleProbeServer: persist tools for {}: {}", base::Quote(id), st.error().Message());
      }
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
