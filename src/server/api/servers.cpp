// Servers: the inventory's list, registration by hand, and one server's tools, counters,
// projects, rulesets and installation facts; the warnings of the start-up discovery.
#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_server_cards.hpp"
#include "db/queries_servers.hpp"
#include "discovery/discovery.hpp"
#include "gateway/gateway.hpp"
#include "gateway/server_configs.hpp"
#include "registry/registry.hpp"
#include "server/api/servers_common.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server::servers {

namespace {

namespace json = boost::json;

// Apart from the check for an empty name, handleRegisterServer passes these values to the registry
// as they came; it does not check that the transport fits the command or the url.
struct RegisterServerBody {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
};
// Boost.Describe reports just the members listed here, so a field added to the struct has to be
// added to this list as well. The same holds for the other described structs below.
BOOST_DESCRIBE_STRUCT(RegisterServerBody, (), (name, transport, command, args, env, url))

struct CreatedReply {
  std::string status = "created";
};
BOOST_DESCRIBE_STRUCT(CreatedReply, (), (status))

struct ProjectPath {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ProjectPath, (), (path))

struct RulesetRefItem {
  std::string id;
  std::string name;
  bool is_default = false;
};
BOOST_DESCRIBE_STRUCT(RulesetRefItem, (), (id, name, is_default))

struct InstallInfoReply {
  // config_path and client are copied from the stored row, while the other fields are worked out
  // from the launch command. A field that cannot be worked out stays an empty string, and the
  // request still succeeds.
  std::string runtime;
  std::string package_name;
  std::string full_command;
  std::string install_path;
  std::string config_path;
  std::string client;
};
BOOST_DESCRIBE_STRUCT(InstallInfoReply, (), (runtime, package_name, full_command, install_path, config_path, client))

// Where the running gateway's set-up of the server stands, when it is not plainly done:
// "setup_status" "starting" (its first start may download a package) or "failed" with
// "setup_error", why it did not start.
void AddSetupState(json::object& item, const gateway::SetupState& state) {
  // Unknown and Ready add no key, so a reader of the list cannot tell the two apart by
  // setup_status. Waiting is reported as "starting" too.
  switch (state.phase) {
    case gateway::SetupPhase::Waiting:
    case gateway::SetupPhase::Starting:
      item["setup_status"] = "starting";
      break;
    case gateway::SetupPhase::Failed:
      item["setup_status"] = "failed";
      item["setup_error"] = state.error;
      break;
    case gateway::SetupPhase::Unknown:
    case gateway::SetupPhase::Ready:
      break;
  }
}

Failure Internal(std::string message) {
  return JSONText(base::ErrorKind::Internal, std::move(message));
}

// The list comes from the inventory, and the gateway only adds to it. Without a gateway the
// servers are still listed, just without set-up keys.
Result<Reply> handleListServers(const Ctx& c, NoBody) {
  registry::Registry* inventory = c.server.Inventory();
  if (inventory == nullptr) return std::unexpected(Internal("failed to list servers"));
  auto list = inventory->ListServers(c.Context());
  if (!list) return std::unexpected(Internal("failed to list servers").Because(list.error()));
  gateway::Gateway* gw = c.server.Gateway();
  json::array out;
  for (const auto& s : *list) {
    json::object item = registry::ToJson(s);
    if (gw != nullptr) AddSetupState(item, gw->Upstreams().StateOf(s.id));
    out.push_back(std::move(item));
  }
  return Reply::JSON(std::move(out));
}

// The running gateway serves a server registered by hand at once, at /mcp/{id} and to the
// shim, as it does an installed or protected one. A name registered before keeps its set-up.
void OfferNewRowToGateway(const Ctx& c, const std::string& name) {
  gateway::Gateway* gw = c.server.Gateway();
  db::DB* database = c.server.Database();
  if (gw == nullptr || database == nullptr) return;
  // The registration returned only a status, so the row is read back by name to get its id, which
  // the gateway's states are looked up by. If this read fails the function just returns, because
  // the registration itself has already succeeded.
  auto row = db::ServerQueries(database->Read()).GetServerByName(c.Context(), name);
  if (!row) return;
  // Any phase but Unknown means the gateway already holds this id. That includes Failed, so
  // registering the same name again does not start a failed set-up anew.
  if (gw->Upstreams().StateOf(row->id).phase != gateway::SetupPhase::Unknown) return;
  // One row goes in, but the result may be empty, and front() on an empty vector is undefined
  // behaviour, hence the check before it.
  auto configs = gateway::BuildGatewayConfigs({*row});
  if (!configs.empty()) gw->Upstreams().AddServer(c.Context(), configs.front());
}

// Registration must come before the offer to the gateway, which reads the new row from the
// database. The offer reports nothing back, so the answer is 201 whether or not the gateway took
// the server.
Result<Reply> handleRegisterServer(const Ctx& c, const RegisterServerBody& body) {
  if (body.name.empty()) return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "server name is required"));
  registry::Registry* inventory = c.server.Inventory();
  if (inventory == nullptr) return std::unexpected(Internal("failed to register server"));
  registry::RegisterServerRequest req{body.name, body.transport, body.command, body.args, body.env, body.url};
  if (auto st = inventory->RegisterServer(c.Context(), req); !st) {
    // The registry's refusal of a name is recognised by its message text alone. If that wording
    // changes there, the caller gets an internal error here instead of an invalid argument.
    if (base::Contains(st.error().Message(), "server name is required"))
      return std::unexpected(JSONText(base::ErrorKind::InvalidArgument, "server name is required"));
    return std::unexpected(Internal("failed to register server").Because(st.error()));
  }
  OfferNewRowToGateway(c, body.name);
  return Reply::JSON(CreatedReply{}, 201);
}

Result<Reply> handleGetServerTools(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  registry::Registry* inventory = c.server.Inventory();
  if (inventory == nullptr) return std::unexpected(Internal("failed to list tools"));
  auto tools = inventory->GetServerTools(c.Context(), id);
  if (!tools) {
    // An unknown server is told apart from a failed read here, so the page can show "server not
    // found" instead of a general listing failure.
    if (isNotFoundError(tools.error())) return std::unexpected(ServerNotFound());
    return std::unexpected(Internal("failed to list tools").Because(tools.error()));
  }
  json::array out;
  for (const auto& t : *tools) out.push_back(registry::ToJson(t));
  return Reply::JSON(std::move(out));
}

Result<Reply> handleGetServerStats(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(Internal("failed to get server stats"));
  auto stats = db::ServerCardQueries(database->Read()).GetServerStats(c.Context(), id);
  // A failed read gives the same internal error whatever its cause; the cause travels along
  // through Because and does not replace the message.
  if (!stats) return std::unexpected(Internal("failed to get server stats").Because(stats.error()));
  return Reply::JSON(*stats);
}

Result<Reply> handleGetServerProjects(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(Internal("failed to get server projects"));
  auto rows = db::ServerCardQueries(database->Read()).GetServerProjects(c.Context(), id);
  if (!rows) return std::unexpected(Internal("failed to get server projects").Because(rows.error()));
  std::vector<ProjectPath> out;
  // The paths can be moved out because rows is local and is not read again after this loop.
  for (auto& r : *rows) out.push_back({std::move(r.path)});
  return Reply::JSON(out);
}

Result<Reply> handleGetServerRulesetRefs(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  if (database == nullptr) return std::unexpected(Internal("failed to get profile refs"));
  auto rows = db::ServerCardQueries(database->Read()).GetServerRulesetRefs(c.Context(), id);
  if (!rows) return std::unexpected(Internal("failed to get profile refs").Because(rows.error()));
  std::vector<RulesetRefItem> out;
  bool hasDefault = false;
  for (const auto& r : *rows) {
    // The database holds the flag as a number, and just the value 1 counts as default, both for
    // the reply and for hasDefault.
    out.push_back({r.id, r.name, r.is_default == 1});
    hasDefault = hasDefault || r.is_default == 1;
  }
  // If the server's own references are A and B, neither of them the default, and the default is D,
  // the reply is D, A, B. If A is already the default, the list stays as the query ordered it, so
  // no ruleset appears twice. When the default cannot be read, the references go out without it.
  if (!hasDefault) {
    // The default ruleset applies to every server, so it is always named, first.
    if (auto def = db::RulesetQueries(database->Read()).GetDefaultRuleset(c.Context()))
      out.insert(out.begin(), RulesetRefItem{def->id, def->name, true});
  }
  return Reply::JSON(out);
}

// The install folder a package manager reports, trimmed; "" when it fails.
std::string PackageManagerDir(const Ctx& c, const std::vector<std::string>& argv) {
  // The program runs under the request's context, so a caller who disconnects also ends the wait
  // for the package manager.
  auto out = RunProgram(c.Context(), argv);
  if (!out) return "";
  return std::string(base::TrimSpace(*out));
}

Result<Reply> handleGetServerInstallInfo(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(MissingServerID());
  db::DB* database = c.server.Database();
  // Without a database, and on any failed read of the row just below, the answer is "server not
  // found" and not an internal error.
  if (database == nullptr) return std::unexpected(ServerNotFound());
  auto row = db::ServerQueries(database->Read()).GetServer(c.Context(), id);
  if (!row) return std::unexpected(ServerNotFound());

  InstallInfoReply info;
  info.config_path = row->config_path;
  info.client = row->client;
  std::vector<std::string> args;
  // The column can hold the JSON text "null" as well as an SQL null. Both leave args empty, so the
  // code below sees a launch without arguments.
  if (row->args.Valid && row->args.String != "null") args = row->ArgList();
  const std::string command = row->command.String;
  std::vector<std::string> words;
  if (!command.empty()) words.push_back(command);
  words.insert(words.end(), args.begin(), args.end());
  // Command "npx" with arguments "-y" and "pkg" gives "npx -y pkg". Nothing is quoted, so an
  // argument containing a space cannot be recognised in the result; it is text for display, not
  // for running.
  info.full_command = base::Join(words, " ");
  const std::string package = PackageOf(args);

  // A launch through npm is reported under the runtime "npx" too.
  if (command == "npx" || command == "npm") {
    info.runtime = "npx";
    info.package_name = package;
    // npm is asked only when there is a package to look for. With the prefix "/usr/local" and the
    // package "pkg", the path becomes "/usr/local/lib/node_modules/pkg". It is put together from
    // its parts and not checked on disk.
    if (!package.empty()) {
      std::string prefix = PackageManagerDir(c, {"npm", "config", "get", "prefix"});
      if (!prefix.empty()) info.install_path = prefix + "/lib/node_modules/" + package;
    }
  } else if (command == "uvx" || command.starts_with("uv")) {
    info.runtime = "uvx";
    info.package_name = package;
    // Unlike the npm branch, this one asks for the folder even without a package, and then reports
    // the tool folder itself.
    std::string dir = PackageManagerDir(c, {"uv", "tool", "dir"});
    if (!dir.empty()) info.install_path = package.empty() ? dir : dir + "/" + package;
  } else if (command.starts_with("/") || command.starts_with("./") || command.starts_with("~")) {
    info.runtime = "binary";
    // The path is given as it is stored: a leading "~" or "./" is not expanded.
    info.install_path = command;
  } else {
    // Any other command, such as "docker", names its own runtime, and the package and install path
    // stay empty.
    info.runtime = command;
  }
  return Reply::JSON(info);
}

// What the client files say now (read again, quietly: the page asks every few seconds), then the
// start's other warnings.
Result<Reply> handleGetDiscoveryWarnings(const Ctx& c, NoBody) {
  if (!c.server.LiveDiscovery()) return Reply::JSON(c.server.DiscoveryWarnings());
  auto found = discovery::RunDiscovery([](const std::string&) {});
  // A failed discovery counts as one without warnings, so the warnings held since the start still
  // reach the page.
  std::vector<std::string> out = found ? std::move(found->Warnings) : std::vector<std::string>{};
  const auto& held = c.server.DiscoveryWarnings();
  out.insert(out.end(), held.begin(), held.end());
  return Reply::JSON(out);
}

}  // namespace

std::vector<Row> InventoryRows() {
  // Registration is the one route here whose handler takes a body; the others take NoBody and need
  // no such answer.
  const Failure badBody = JSONText(base::ErrorKind::InvalidArgument, "invalid request body");
  return {
      {"GET", "/api/servers", "handleListServers", Typed(handleListServers)},
      {"POST", "/api/servers", "handleRegisterServer", Typed(handleRegisterServer, badBody)},
      {"GET", "/api/servers/{id}/tools", "handleGetServerTools", Typed(handleGetServerTools)},
      {"GET", "/api/servers/{id}/stats", "handleGetServerStats", Typed(handleGetServerStats)},
      {"GET", "/api/servers/{id}/projects", "handleGetServerProjects", Typed(handleGetServerProjects)},
      {"GET", "/api/servers/{id}/profile-refs", "handleGetServerRulesetRefs", Typed(handleGetServerRulesetRefs)},
      {"GET", "/api/servers/{id}/install-info", "handleGetServerInstallInfo", Typed(handleGetServerInstallInfo)},
      {"GET", "/api/clients/warnings", "handleGetDiscoveryWarnings", Typed(handleGetDiscoveryWarnings)},
  };
}

}  // namespace corvd::server::servers
