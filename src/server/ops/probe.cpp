/*
 * Finds out whether a registered server can be started or reached, and stores the verdict and the
 * tool list in the database. probeOnce does the choosing: with a running gateway it takes the
 * outcome of the gateway's own set-up, and otherwise it builds launch data from the row.
 * DiagnoseLaunch does the probing for both paths, while FromFailedSetUp turns a gateway failure
 * into the same kind of diagnosis. probeServerAsync reads the row, calls probeOnce in the
 * background and hands a settled verdict to persistProbeResult.
 */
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
#include "gateway/server_configs.hpp"
#include "oauth/manager.hpp"
#include "probe/probe.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Two separate windows: a diagnosis that uses up its 15 s still leaves the full 5 s for storing
// its verdict.
constexpr auto kAsyncDiagnosisWindow = 15s;
constexpr auto kAsyncStoreWindow = 5s;

// Decodes a JSON array of strings. Empty text, malformed JSON and other JSON types give an empty
// list.
std::vector<std::string> DecodeTextList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& e : v.get_array()) {
    // One element of another type discards the whole list: ["-y", 3] gives no arguments, not just
    // "-y", so a program is not started with part of its arguments.
    if (!e.is_string()) return {};
    out.emplace_back(e.get_string());
  }
  return out;
}

// Flattens a JSON object of strings, so {"A":"1","B":"x=y"} gives "A=1" and "B=x=y". As with the
// argument list, one value that is not a string empties the result.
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
  // A saved command decides for the whole triple; the row's present command is then not used.
  if (row.orig_command.Valid && !row.orig_command.String.empty()) {
    t.command = row.orig_command.String;
    // The fallback goes by column and only for NULL: a NULL orig_args takes args, but an orig_args
    // holding empty text or "[]" means no arguments.
    t.args = DecodeTextList(row.orig_args.Valid ? row.orig_args.String : row.args.String);
    t.env = DecodeEnvEntries(row.orig_env.Valid ? row.orig_env.String : row.env.String);
    return t;
  }
  t.command = row.command.String;
  t.args = DecodeTextList(row.args.String);
  t.env = DecodeEnvEntries(row.env.String);
  return t;
}

// Without a manager, a refresher or a usable token, base comes back unchanged and nothing is
// reported; the request then goes out with the row's own headers.
std::map<std::string, std::string> withOAuthHeader(Server& s, const std::string& serverId,
                                                   std::map<std::string, std::string> base) {
  oauth::OAuthManager* mgr = s.OAuth();
  if (mgr == nullptr) return base;
  auto refresher = mgr->GetRefresher(serverId, "");
  if (!refresher) return base;
  auto token = refresher->Token();
  if (!token || token->AccessToken.empty()) return base;
  // Replaces an "Authorization" already in base, so the token wins over a configured header. Type
  // "Bearer" and token "abc" give "Bearer abc".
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
  // The names are stored as one JSON array of strings, such as ["A","B"].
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
  // The delete has to come first: run after the inserts, it would remove the new rows too.
  if (auto st = q.DeleteToolsByServer(ctx, serverId); !st) return st;
  for (const auto& tool : tools) {
    db::InsertToolParams p;
    // Each stored tool gets a new id, so a tool's id does not survive a replacement even when its
    // name is the same.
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

namespace {

// The inverse of the split at the end of probeOnce; entries come out sorted by name, as the map
// holds them.
std::vector<std::string> EnvEntries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(std::string(k).append("=").append(v));
  return out;
}

// A diagnosis of the launch data (or of why there is none); with listTools, a healthy stdio
// server's tools are listed too, by a second start after the first has ended.
ProbeRun DiagnoseLaunch(Server& s, const base::Context& ctx, const std::string& serverId, const std::string& transport,
                        const base::Result<gateway::ServerConfig>& launch, std::chrono::nanoseconds diagnosisWindow,
                        bool listTools, std::chrono::nanoseconds listingWindow) {
  ProbeRun run;
  if (!launch) {
    // A secret the vault lacks: nothing is started with the reference's text.
    run.result = {"missing_credentials", launch.error().Message(), launch.error().Message(), {}};
    return run;
  }
  {
    // The listing below opens a window of its own, so a slow diagnosis takes no time from it.
    auto [window, cancel] = base::WithTimeout(ctx, diagnosisWindow);
    if (transport == "http")
      run.result = probe::DiagnoseHTTP(window, launch->URL, withOAuthHeader(s, serverId, launch->Headers));
    else
      run.result = probe::DiagnoseStdio(window, launch->Command, launch->Args, EnvEntries(launch->Env));
    cancel();
  }
  if (listTools && transport == "stdio" && run.result.status == "healthy") {
    auto [window, cancel] = base::WithTimeout(ctx, listingWindow);
    probe::ProbeResult listed = probe::ProbeServer(window, launch->Command, launch->Args, EnvEntries(launch->Env));
    cancel();
    // tools stays nullopt when the second start does not connect, which keeps a failed listing
    // apart from a server that listed an empty set of tools. The healthy diagnosis stands either
    // way.
    if (listed.Connected) run.tools = std::move(listed.Tools);
  }
  return run;
}

// Why the gateway's set-up of the server failed, as a diagnosis.
probe::DiagnosisResult FromFailedSetUp(const gateway::ProbeTurn& turn) {
  // The deadline is tested before the error text, so a set-up that ran out of time is a timeout
  // whatever its message says.
  if (turn.deadline)
    return {"timeout",
            "Server did not respond within the timeout. It may be hanging or waiting for required credentials.",
            turn.error,
            {}};
  // The cause is recognised by the wording of the error. probeOnce tests for the same words, so
  // both places have to change together with the message.
  if (base::Contains(turn.error, "but it is not set in the vault")) {
    return {"missing_credentials", turn.error, turn.error, {}};
  }
  return probe::classifyStderr(turn.stderrText, base::Error(turn.error));
}

}  // namespace

std::optional<ProbeRun> probeOnce(Server& s, const base::Context& ctx, const db::Server& row,
                                  std::chrono::nanoseconds diagnosisWindow, bool listTools,
                                  std::chrono::nanoseconds listingWindow, std::chrono::nanoseconds joinWait) {
  const bool http = row.transport == "http";
  // Another transport is turned away before the gateway is asked.
  if (!http && row.transport != "stdio") return std::nullopt;
  // Each path through this branch returns, so the row's own launch data further down is used only
  // without a gateway.
  if (gateway::Gateway* gw = s.Gateway()) {
    auto configs = gateway::BuildGatewayConfigs({row});
    if (configs.empty()) return std::nullopt;
    const gateway::ServerConfig& cfg = configs.front();
    // A program that cannot be found starts nowhere: nothing to share.
    if (!http)
      if (auto missing = probe::MissingRuntime(cfg.Command)) return ProbeRun{*missing, false, false, std::nullopt};
    // Filled only if Probe runs the callback. The callback borrows this and other locals by
    // reference, so it must not be kept beyond the call.
    std::optional<ProbeRun> own;
    gateway::ProbeTurn turn =
        gw->Upstreams().Probe(ctx, cfg, joinWait, [&](const base::Result<gateway::ServerConfig>& launch) {
          own = DiagnoseLaunch(s, ctx, row.id, row.transport, launch, diagnosisWindow, listTools, listingWindow);
        });
    switch (turn.phase) {
      case gateway::SetupPhase::Ready:
        // No tools are attached here, even with listTools.
        return ProbeRun{{"healthy", "Connected successfully.", "", {}}, true, false, std::nullopt};
      case gateway::SetupPhase::Failed:
        // A request is no second start: a remote server's refusal is asked again, for its kind.
        if (http && !turn.deadline && !base::Contains(turn.error, "but it is not set in the vault")) {
          // The launch data is fetched anew; if that fails, DiagnoseLaunch reports missing
          // credentials without sending a request.
          auto launch = gw->Upstreams().LaunchFor(ctx, cfg);
          ProbeRun run = DiagnoseLaunch(s, ctx, row.id, row.transport, launch, diagnosisWindow, false, {});
          // A healthy answer now does not undo the failed set-up: it is dropped, and the set-up's
          // own error is reported below.
          if (run.result.status != "healthy") {
            run.fromSetUp = true;
            return run;
          }
        }
        return ProbeRun{FromFailedSetUp(turn), true, false, std::nullopt};
      case gateway::SetupPhase::Starting:
        return ProbeRun{
            {"timeout",
             "Server did not respond within the timeout. It may be hanging or waiting for required "
             "credentials.",
             "the server is still starting (its first start may be downloading it); see corvd logs " + row.name,
             {}},
            true,
            true,
            std::nullopt};
      // No set-up answered: the result is the callback's diagnosis, or nullopt if it never ran.
      default:
        return own;
    }
  }
  // No gateway: the row's own launch data, as the client starts it.
  gateway::ServerConfig cfg;
  if (http) {
    if (!row.url.Valid || row.url.String.empty()) return std::nullopt;
    cfg.URL = row.url.String;
    // Both empty text and the JSON text "null" stand for no headers.
    if (!row.headers.empty() && row.headers != "null") cfg.Headers = row.HeaderMap();
  } else {
    LaunchTriple t = chooseLaunchTriple(row);
    if (t.command.empty()) return std::nullopt;
    cfg.Command = t.command;
    cfg.Args = t.args;
    for (const auto& e : t.env) {
      // Splits at the first '=' only, so "B=x=y" becomes B with "x=y". An entry without one
      // becomes a name with an empty value.
      auto eq = e.find('=');
      cfg.Env[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
  }
  return DiagnoseLaunch(s, ctx, row.id, row.transport, cfg, diagnosisWindow, listTools, listingWindow);
}

void probeServerAsync(Server& s, const std::string& serverId) {
  db::DB* database = s.Database();
  if (database == nullptr) return;
  // serverId is copied because the caller's string may be gone when the task runs; s and database
  // are only borrowed and must outlive it.
  s.Background().Go(std::nullopt, [&s, database, serverId](const base::Context& group) {
    std::optional<ProbeRun> run;
    {
      auto row = db::ServerQueries(database->Read()).GetServer(group, serverId);
      if (!row) {
        base::log::Printf("probeServerAsync: get server {}: {}", base::Quote(serverId), row.error().Message());
        return;
      }
      // A set-up under way (an install's first start may download for minutes) is waited for
      // within its own bound; only a start of the probe's own has the window.
      run = probeOnce(s, group, *row, kAsyncDiagnosisWindow, false, {}, gateway::kSetupTimeout);
    }
    // Returning here leaves the diagnosis already on the row untouched.
    if (!run || run->stillStarting) return;
    auto [ctx, cancel] = base::WithTimeout(group, kAsyncStoreWindow);
    persistProbeResult(ctx, *database, serverId, run->result);
    base::log::Printf("probeServerAsync: server {} probe result: {}", base::Quote(serverId), run->result.status);
    cancel();
  });
}

}  // namespace corvd::server
