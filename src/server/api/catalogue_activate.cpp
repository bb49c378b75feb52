// The slower road from the catalogue to a working server: registration records a catalogue
// package as a "pending" server without touching any client; the requirement check tells what
// the server still needs here (its runtime on the path, its credentials in the vault);
// activation, once every required item is met, installs the package globally, routes the
// server through the shim in every client, hands it to the gateway and marks it "active".
//
// A server registered from a project's own files ("project-local") is activated without an
// install and without any client's global file: it belongs to that project only.
#include "server/api/catalogue_activate.hpp"

#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/queries_catalogue_servers.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_servers.hpp"
#include "gateway/gateway.hpp"
#include "mcpregistry/store.hpp"
#include "secrets/store.hpp"
#include "server/api/catalogue_common.hpp"
#include "server/api/groups.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// Upper bound for one global install during activation, which the request waits for.
constexpr auto kInstallTimeout = std::chrono::seconds(300);
// Client value of a row that came from a project's own files. Activation compares the row's client
// with it to skip the install, the credential extraction and the client files.
constexpr std::string_view kProjectLocalClient = "project-local";

struct RegisterRequest {
  std::string registry_id;
  std::string server_name;
};
BOOST_DESCRIBE_STRUCT(RegisterRequest, (), (registry_id, server_name))

Failure ServerNotFound() {
  return Plain(base::ErrorKind::NotFound, "server not found");
}

// Reads a stored argument list, all or nothing. A null element becomes an empty string, so the
// positions of the others hold: ["a",null] gives "a" and "". An element of another type drops the
// whole list: ["a",1] gives no arguments, as does text that is not a JSON array.
std::vector<std::string> DecodeArgs(const std::string& text) {
  std::vector<std::string> out;
  auto v = base::json::Parse(text);
  if (!v || !v->is_array()) return {};
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.get_string());
    } else {
      return {};
    }
  }
  return out;
}

// Reads a stored JSON object of strings, such as an environment or headers. One value that is not
// a string, null included, yields an empty map instead of a partial one; this is stricter than
// DecodeArgs, which accepts null.
std::map<std::string, std::string> DecodeTextMap(std::string_view text) {
  std::map<std::string, std::string> out;
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return {};
  for (const auto& m : v->get_object()) {
    if (!m.value().is_string()) return {};
    out[std::string(m.key())] = std::string(m.value().get_string());
  }
  return out;
}

// Records a catalogue entry as a pending server: find the entry, pick its package, derive the
// launch line, then insert the row. Nothing is installed and no client file is written;
// handleServerActivate does that later from the stored command and arguments.
Result<Reply> handleRegistryRegister(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  if (!store) return std::unexpected(NotInitialized());
  RegisterRequest req;
  // The body is decoded here and not by the route's wrapper, so a catalogue that is not
  // initialized is answered before a malformed body.
  if (!DecodeBody(c.HTTP().Body(), req)) return std::unexpected(BadBody());
  if (req.registry_id.empty() || req.server_name.empty())
    return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "registry_id and server_name are required"));
  const auto& ctx = c.Context();

  auto row = CatalogueEntry(*store, ctx, req.registry_id, true);
  if (!row) return std::unexpected(row.error());

  // The packages stored with the cached row are preferred, and the first one is taken as it is.
  // The detail lookup below runs when that text is absent, cannot be decoded or lists nothing.
  std::optional<mcpregistry::Package> pkg;
  if (mcpregistry::HasPackagesText(row->packages_json)) {
    if (auto pkgs = mcpregistry::DecodePackages(row->packages_json.String); pkgs && !pkgs->empty()) pkg = pkgs->front();
  }
  if (!pkg) {
    if (auto detail = store->GetDetail(ctx, req.registry_id); detail && *detail && (*detail)->Packages) {
      for (const auto& p : *(*detail)->Packages) {
        // In the detail's list, a package with neither identifier nor name is passed over, as it
        // would give no argument to launch or install.
        if (!p.Identifier.empty() || !p.Name.empty()) {
          pkg = p;
          break;
        }
      }
    }
  }
  // Without a package there is no launch line to store, so registration stops before the database
  // is touched.
  if (!pkg)
    return std::unexpected(Failure(JSONText(base::ErrorKind::InvalidArgument,
                                            "no package metadata \u2014 cannot determine how to install this server"))
                               .WithStatus(422));

  std::string command = pkg->RuntimeCmd();
  // A package that names no runtime is launched through npx.
  if (command.empty()) command = "npx";
  const std::string name = pkg->PackageName();
  // The package name becomes the sole argument, stored as JSON text: a package "foo" gives
  // ["foo"], an empty name gives []. Activation installs the first argument as the package, so an
  // empty list also means that no install runs.
  const std::string args = name.empty() ? "[]" : base::json::Marshal(boost::json::array{boost::json::value(name)});

  db::DB* database = c.server.Database();
  if (!database) return std::unexpected(Plain(base::ErrorKind::Internal, "failed to register server: no database"));
  // A name that is taken would leave the caller with an id that names no row.
  if (auto existing = db::ServerQueries(database->Read()).GetServerByName(ctx, req.server_name); existing)
    return std::unexpected(Plain(base::ErrorKind::AlreadyExists, "a server with that name already exists"));
  // The id is made before the insert, so that the read-back below can tell this row from another
  // one holding the same name.
  const std::string id = newUUID();
  if (auto st = db::CatalogueServerQueries(database->Write())
                    .InsertRegisteredServer(ctx, id, req.server_name, command, args, req.registry_id);
      !st)
    return std::unexpected(Plain(base::ErrorKind::Internal, "failed to register server: " + st.error().Message()));
  // Reads the row back by its new id. An insert that reports success but leaves no such row is
  // answered as a name conflict, so the caller does not receive an id that leads nowhere.
  if (auto mine = db::ServerQueries(database->Write()).GetServer(ctx, id); !mine)
    return std::unexpected(Plain(base::ErrorKind::AlreadyExists, "a server with that name already exists"));
  (void)db::ServerQueries(database->Write()).UpdateServerRegistryInfo(ctx, id, req.registry_id, pkg->Version);

  boost::json::object out;
  out["server_id"] = id;
  out["activation_status"] = "pending";
  return Reply::JSON(std::move(out), 201);
}

// What installing a catalogue entry needs here before anything is written: the runtime of its
// first package on the daemon's PATH ("uvx" for PyPI, "npx" for npm).
Result<Reply> handleRegistryRequirements(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  if (!store) return std::unexpected(NotInitialized());
  const std::string id = c.Query("id");
  if (id.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "missing registry id"));
  auto row = CatalogueEntry(*store, c.Context(), id, false);
  if (!row) return std::unexpected(row.error());
  RequirementsResponse resp;
  // An entry without readable packages, or whose command has no known runtime, leaves the items
  // empty and all_required_green at its default of true.
  if (mcpregistry::HasPackagesText(row->packages_json)) {
    if (auto pkgs = mcpregistry::DecodePackages(row->packages_json.String); pkgs && !pkgs->empty()) {
      if (auto rt = runtimeBinary(pkgs->front().RuntimeCmd())) {
        auto item = runtimeRequirement(*rt);
        // Amber counts as unmet here too: whatever is not green clears the overall flag.
        if (item.status != "green") resp.all_required_green = false;
        resp.items.push_back(std::move(item));
      }
    }
  }
  // Borrows the reply shape of the server check. There is no server row yet, so server_id is
  // replaced by the registry id that was asked for.
  auto out = ToJson(resp).as_object();
  out.erase("server_id");
  out["registry_id"] = id;
  return Reply::JSON(std::move(out));
}

Result<Reply> handleServerRequirements(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "missing server id"));
  auto resp = checkRequirements(c.server, c.Context(), id);
  // A failed check is answered as 404 whatever the cause, a row that could not be read included.
  if (!resp) return std::unexpected(ServerNotFound());
  return Reply::JSON(ToJson(*resp));
}

// Binds each met variable to the secret that met it, unless the server has a binding for it.
void BindGreenVariables(const Server& s, const base::Context& ctx, const std::string& serverID,
                        const RequirementsResponse& req) {
  // Bindings point into the vault, so without a secrets store, or without a database, none are
  // written.
  db::DB* database = s.Database();
  if (!database || !s.Secrets()) return;
  // Variables that already have a binding, which the loop below must leave alone. When the list
  // cannot be read the set stays empty and an insert is tried for each met variable.
  std::set<std::string> bound;
  if (auto rows = db::CredentialBindingQueries(database->Read()).ListCredentialBindingsByServer(ctx, serverID);
      rows && *rows)
    for (const auto& b : **rows) bound.insert(b.env_var);
  db::CredentialBindingQueries write(database->Write());
  for (const auto& item : req.items) {
    // Runtime items and variables that are amber or red are skipped. A met variable is bound to
    // the secret of the same name: API_KEY gets the reference prefix followed by API_KEY.
    if (item.kind != "env_var" || item.status != "green" || bound.contains(item.name)) continue;
    (void)write.InsertCredentialBinding(ctx, newUUID(), serverID, db::NullString::Null(), item.name,
                                        std::string(secrets::kRefPrefix) + item.name);
  }
}

// Brings a registered server into use. The order matters: requirements are checked first, then the
// package is installed, then the row and the client files change, and last the gateway is told. A
// refusal in the first two steps therefore leaves the row and the clients as they were.
// Project-local servers go straight from the check to the bindings.
Result<Reply> handleServerActivate(const Ctx& c, NoBody) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "missing server id"));
  const auto& ctx = c.Context();
  auto check = checkRequirements(c.server, ctx, id);
  if (!check) return std::unexpected(ServerNotFound());
  // The 409 carries the full requirement list, so the caller can show what is still unmet without
  // asking again.
  if (!check->all_required_green) return Reply::JSON(ToJson(*check), 409);
  db::DB* database = c.server.Database();
  // The check returns requirements and not the row, so the row is read here for its launch line,
  // client and headers.
  auto row = db::ServerQueries(database->Read()).GetServer(ctx, id);
  if (!row) return std::unexpected(ServerNotFound());

  // A null column reads as an empty JSON list, because this text is also stored as the original
  // configuration below, where it has to be valid JSON.
  const std::string argsText = row->args.Valid ? row->args.String : "[]";
  const std::vector<std::string> args = DecodeArgs(argsText);
  const std::string command = row->command.Valid ? row->command.String : "";
  const bool projectLocal = row->client == kProjectLocalClient;

  if (!projectLocal) {
    // With no arguments there is no package name, so the install is skipped and the server is
    // still routed and activated.
    if (!args.empty()) {
      // The limit hangs on the request's context, so the install ends when the request ends or
      // after 300 seconds, whichever comes first.
      auto [installCtx, cancel] = base::WithTimeout(ctx, kInstallTimeout);
      std::string version = row->installed_version.Valid ? row->installed_version.String : "";
      // The first argument is taken as the package; further arguments belong to the launch line
      // and are not passed to the installer. An empty version means that none is requested.
      auto [output, err] = runGlobalInstall(installCtx, command, args.front(), version);
      cancel();
      if (err) {
        base::log::Printf("handleServerActivate: install {} failed: {}\n{}", base::Quote(args.front()), *err, output);
        // Returns before any client file or row is changed, with the installer's output in the
        // reply so the user can see why it failed. The explicit 422 replaces the status of the
        // error kind.
        return std::unexpected(
            JSONObject(base::ErrorKind::InvalidArgument, "install failed", {{"output", output}}).WithStatus(422));
      }
      base::log::Printf("handleServerActivate: installed {} globally", base::Quote(args.front()));
    }

    const auto entry = CatalogueShimEntry(c.server, id, row->name, command, args);
    // A failure here ends the activation before the route status or a client file changes, so no
    // client is pointed at the shim for a server whose credentials could not be moved.
    if (auto st = ExtractCredsOnProtect(c.server, ctx, id, row->name, argsText, "{}", row->headers); !st)
      return std::unexpected(Plain(base::ErrorKind::Internal, "activate: " + st.error().Message()));
    db::ServerQueries write(database->Write());
    (void)write.UpdateServerOrigConfig(
        ctx, {db::NullString::FromNonEmpty(command), db::NullString::Of(argsText), db::NullString::Of("{}"), id});
    (void)write.UpdateRouteStatus(ctx, "shim", id);
    auto targets = DefaultTargets(c.server, ctx);
    // With no client to write, the route status above is still stored and activation goes on.
    if (!targets.empty()) {
      auto results = WriteClientEntries(c.server, ctx, targets, row->name, entry);
      // The entries just written are shim entries, so the places are recorded as routed.
      RecordEntryPlaces(c.server, ctx, id, row->name, results, true);
      if (const auto* rec = EntryRecord(results))
        (void)write.UpdateServerConfigPath(ctx, id, rec->Client, rec->ConfigPath);
    }
  }
  // Runs for project-local servers as well, and uses the check made at the start, so a secret
  // added since then is not bound by this call.
  BindGreenVariables(c.server, ctx, id, *check);
  if (auto st = db::ServerQueries(database->Write()).UpdateServerActivationStatus(ctx, "active", id); !st)
    base::log::Printf("handleServerActivate: update activation_status for {}: {} (non-fatal)", base::Quote(id),
                      st.error().Message());

  // The gateway gets the real launch command and arguments, not the shim entry written to the
  // clients: the shim leads to the gateway, which starts the server itself.
  if (auto* gw = c.server.Gateway()) {
    gateway::ServerConfig cfg;
    cfg.ID = id;
    cfg.Name = row->name;
    cfg.Client = row->client;
    cfg.Transport = row->transport;
    cfg.Command = command;
    cfg.Args = args;
    // For other servers the environment, address and headers are left empty in this configuration.
    // A stored map that cannot be decoded also ends up empty.
    if (projectLocal) {
      // The project's own entry: its stored environment, address and headers as found.
      if (row->env.Valid) cfg.Env = DecodeTextMap(row->env.String);
      if (row->url.Valid) cfg.URL = row->url.String;
      if (!row->headers.empty()) cfg.Headers = DecodeTextMap(row->headers);
    }
    // Uses a background context so that the end of this request does not cancel the upstream.
    gw->Upstreams().AddServer(base::Context::Background(), cfg);
  }
  // Probe and project sync are started last, after the row's new state has been stored, and their
  // outcome is not part of the reply.
  StartProbe(c.server, id);
  StartProjectSync(c.server);

  boost::json::object out;
  out["activated"] = true;
  out["server_id"] = id;
  return Reply::JSON(std::move(out));
}

}  // namespace

std::vector<Row> CatalogueActivationRows() {
  return {
      {"POST", "/api/registry/register", "handleRegistryRegister", Typed(handleRegistryRegister)},
      {"GET", "/api/registry/requirements", "handleRegistryRequirements", Typed(handleRegistryRequirements)},
      {"GET", "/api/servers/{id}/requirements", "handleServerRequirements", Typed(handleServerRequirements)},
      {"POST", "/api/servers/{id}/activate", "handleServerActivate", Typed(handleServerActivate)},
  };
}

}  // namespace corvd::server
