#include "server/ops/probe.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "oauth/manager.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kAsyncDiagnosisWindow = 15s;
constexpr auto kAsyncStoreWindow = 5s;

std::vector<std::string> DecodeTextList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

std::vector<std::string> DecodeEnvEntries(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& m : v.get_object()) {
    if (!m.value().is_string()) return {};
    out.push_back(std::string(m.key()) + "=" + std::string(m.value().get_string()));
  }
  return out;
}

}  // namespace

LaunchTriple chooseLaunchTriple(const db::Server& row) {
  LaunchTriple t;
  if (row.orig_command.Valid && !row.orig_command.String.empty()) {
    t.command = row.orig_command.String;
    t.args = DecodeTextList(row.orig_args.Valid ? row.orig_args.String : row.args.String);
    t.env = DecodeEnvEntries(row.orig_env.Valid ? row.orig_env.String : row.env.String);
    return t;
  }
  t.command = row.command.String;
  t.args = DecodeTextList(row.args.String);
  t.env = DecodeEnvEntries(row.env.String);
  return t;
}

std::map<std::string, std::string> withOAuthHeader(Server& s, const std::string& serverId,
                                                   std::map<std::string, std::string> base) {
  oauth::OAuthManager* mgr = s.OAuth();
  if (mgr == nullptr) return base;
  auto refresher = mgr->GetRefresher(serverId, "");
  if (!refresher) return base;
  auto token = refresher->Token();
  if (!token || token->AccessToken.empty()) return base;
  base["Authorization"] = token->Type() + " " + token->AccessToken;
  return base;
}

void persistProbeResult(const base::Context& ctx, db::DB& database, const std::string& serverId,
                        const probe::DiagnosisResult& result) {
  db::UpdateServerProbeStatusParams p;
  p.id = serverId;
  p.probe_status = db::NullString::Of(result.status);
  p.probe_error_raw = db::NullString::FromNonEmpty(result.error_raw);
  p.probe_diagnosis = db::NullString::Of(result.diagnosis);
  if (!result.missing_secrets.empty()) {
    json::array a;
    for (const auto& name : result.missing_secrets) a.emplace_back(name);
    p.probe_missing_secrets = db::NullString::Of(base::json::Marshal(a));
  }
  p.probe_at = db::NullString::Of(base::FormatRFC3339(std::chrono::system_clock::now(), true));
  if (auto st = db::ServerQueries(database.Write()).UpdateServerProbeStatus(ctx, p); !st)
    base::log::Printf("persistProbeResult: update probe status for {}: {}", base::Quote(serverId),
                      st.error().Message());
}

base::Status persistToolsToDB(const base::Context& ctx, db::DB& database, const std::string& serverId,
                              const std::vector<mcp::Tool>& tools) {
  db::ServerQueries q(database.Write());
  if (auto st = q.DeleteToolsByServer(ctx, serverId); !st) return st;
  for (const auto& tool : tools) {
    db::InsertToolParams p;
    p.id = base::NewUUIDv4();
    p.server_id = serverId;
    p.name = std::string(tool.Name());
    p.description = db::NullString::FromNonEmpty(std::string(tool.Description()));
    if (const json::object* schema = tool.InputSchema())
      p.input_schema = db::NullString::Of(base::json::Marshal(*schema));
    p.classification = "unknown";
    p.class_source = "heuristic";
    (void)q.InsertTool(ctx, p);
  }
  return {};
}

void awaitGatewaySetUp(Server& s, const base::Context& ctx, const std::string& serverId) {
  gateway::Gateway* gw = s.Gateway();
  if (gw == nullptr) return;
  auto [wait, release] = base::WithTimeout(ctx, gateway::kSetupTimeout);
  gw->Upstreams().WaitSetUp(wait, serverId);
  release();
}

void probeServerAsync(Server& s, const std::string& serverId) {
  db::DB* database = s.Database();
  if (database == nullptr) return;
  s.Background().Go(std::nullopt, [&s, database, serverId](const base::Context& group) {
    awaitGatewaySetUp(s, group, serverId);
    std::optional<probe::DiagnosisResult> result;
    {
      auto [ctx, cancel] = base::WithTimeout(group, kAsyncDiagnosisWindow);
      auto row = db::ServerQueries(database->Read()).GetServer(ctx, serverId);
      if (!row) {
        base::log::Printf("probeServerAsync: get server {}: {}", base::Quote(serverId), row.error().Message());
        cancel();
        return;
      }
      if (row->transport == "http" && row->url.Valid && !row->url.String.empty()) {
        // The stored headers are not sent: only the server's own OAuth token.
        result = probe::DiagnoseHTTP(ctx, row->url.String, withOAuthHeader(s, serverId));
      } else if (row->transport == "stdio") {
        LaunchTriple t = chooseLaunchTriple(*row);
        if (!t.command.empty()) result = probe::DiagnoseStdio(ctx, t.command, t.args, t.env);
      }
      cancel();
    }
    if (!result) return;
    auto [ctx, cancel] = base::WithTimeout(group, kAsyncStoreWindow);
    persistProbeResult(ctx, *database, serverId, *result);
    base::log::Printf("probeServerAsync: server {} probe result: {}", base::Quote(serverId), result->status);
    cancel();
  });
}

}  // namespace corvd::server
