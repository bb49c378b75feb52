#include "cmd/corvd/startup_repair.hpp"

#include <filesystem>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_projects.hpp"
#include "db/queries_rulesets.hpp"
#include "db/queries_servers.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr const char* kControlPlaneID = "corvendal";
constexpr const char* kControlPlaneEntry = "Corvendal";
// Project .mcp.json files belong to Claude Code's rules (servers under "mcpServers").
constexpr const char* kProjectClient = "claude-code";

// The client's file as a JSON object, read as its client reads it; nullopt when it cannot be
// read or is not one.
std::optional<boost::json::object> ReadObject(const std::string& path, const std::string& clientID) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  auto doc = configwriter::DecodeDocument(*data, configwriter::CommentsAllowed(clientID));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The servers object of a client's global file, where the writer puts entries.
const boost::json::object* ClientServers(const boost::json::object& doc, const std::string& clientID) {
  std::vector<std::string> path = configwriter::WriteServersKeyPath(clientID);
  if (path.empty()) path = {configwriter::serversKeyForClient(clientID)};
  const boost::json::object* cur = &doc;
  for (const auto& key : path) {
    const auto* v = cur->if_contains(key);
    if (v == nullptr || !v->is_object()) return nullptr;
    cur = &v->get_object();
  }
  return cur;
}

std::string_view TextMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// The entry launches the shim for serverID with exactly the command and arguments this daemon
// writes now; an older form (another folder, a package runner) is rewritten.
bool IsCurrentShimEntry(const boost::json::object& have, const boost::json::object& want, const std::string& serverID) {
  if (configwriter::ShimEntryServerID(have) != serverID) return false;
  const auto* a = have.if_contains("args");
  const auto* b = want.if_contains("args");
  return TextMember(have, "command") == TextMember(want, "command") && a != nullptr && b != nullptr && *a == *b;
}

bool IsInstalled(const std::string& state) {
  return state != discovery::kStateNotInstalled;
}

// The global file of an installed client whose files are written (a display-only client's
// never are); "" for any other client.
std::string WrittenGlobalFile(const std::string& client, const std::string& state) {
  if (!IsInstalled(state)) return {};
  if (auto d = discovery::GetDescriptor(client); d && !d->IsWritable()) return {};
  return discovery::GlobalConfigPath(client);
}

// "http://<ip>:<digits>/mcp/...": an entry that points at this gateway, whatever port the
// daemon had when it was written (the listener's port is not known yet at this step).
bool PointsAtGateway(std::string_view url, const std::string& gatewayIP) {
  std::string head = "http://" + gatewayIP + ":";
  if (!base::HasPrefix(url, head)) return false;
  std::string_view rest = url.substr(head.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 0 && base::HasPrefix(rest.substr(digits), "/mcp/");
}

}  // namespace

void demoteUnroutedServers(const base::Context& ctx, db::DB& database,
                           const std::vector<discovery::DiscoveredServer>& found) {
  auto rows = db::ServerQueries(database.Read()).ListServers(ctx);
  if (!rows) {
    base::log::Printf("corvd: route check: list servers (non-fatal): {}", rows.error().Message());
    return;
  }
  for (const auto& row : *rows) {
    if (row.route_status != "proxied" || row.config_path.empty()) continue;
    for (const auto& e : found) {
      if (e.Name != row.name || e.Client != row.client) continue;
      if (configwriter::IsOwnedServer(e.URL, e.Command, e.Args.value_or(std::vector<std::string>{}))) continue;
      if (auto st = db::ServerQueries(database.Write()).UpdateRouteStatus(ctx, "direct", row.id); !st) {
        base::log::Printf("corvd: route check: mark {} direct (non-fatal): {}", base::Quote(row.name),
                          st.error().Message());
      } else {
        base::log::Printf("corvd: route check: {} in {} reaches its server directly; marked unprotected",
                          base::Quote(row.name), row.client);
      }
      break;
    }
  }
}

void ensureProtectedServersShimmed(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates) {
  auto shimmed = db::ServerQueries(database.Read()).ListShimmedServers(ctx);
  if (!shimmed) {
    base::log::Printf("corvd: protection guarantee: list shimmed servers (non-fatal): {}", shimmed.error().Message());
    return;
  }
  if (!*shimmed) return;
  for (const auto& [client, state] : clientStates) {
    // A display-only client is never written, so it holds no shim entry to restore.
    const std::string path = WrittenGlobalFile(client, state);
    if (path.empty()) continue;
    auto doc = ReadObject(path, client);
    if (!doc) continue;
    const boost::json::object* servers = ClientServers(*doc, client);
    if (servers == nullptr) continue;
    for (const auto& s : **shimmed) {
      const auto* entry = servers->if_contains(s.name);
      if (entry == nullptr || !entry->is_object()) continue;
      boost::json::object shim = configwriter::ReducedShimEntry(s.id);
      // The command decides: any older form (a package runner, another folder) is rewritten.
      if (TextMember(entry->get_object(), "command") == TextMember(shim, "command")) continue;
      if (auto st = configwriter::InjectServer(path, s.name, client, shim); !st) {
        base::log::Printf("corvd: protection guarantee: restore shim for {} in {} (non-fatal): {}", base::Quote(s.name),
                          client, st.error().Message());
      } else {
        base::log::Printf("corvd: protection guarantee: restored shim for {} in {}", base::Quote(s.name), client);
      }
    }
  }
}

namespace {

// Where the project part put each ruleset server: its name and the project files that hold its
// current shim entry (written now or already up to date).
using Placements = std::map<std::string, std::vector<std::string>>;

// What a staged write does, logged once its file is written: (file, line).
using Done = std::vector<std::pair<std::string, std::string>>;

// Stages the writes of the project files of the folders whose rulesets use servers: their shim
// entries, the control-plane entry, and the removal of entries written earlier that are no
// longer wanted.
Placements InjectIntoProjects(const base::Context& ctx, db::DB& database, configwriter::FileBatch& batch, Done& done) {
  Placements placed;
  auto projects = db::ProjectQueries(database.Read()).ListProjectPaths(ctx);
  if (!projects) {
    base::log::Printf("corvd: ruleset injection: list project paths (non-fatal): {}", projects.error().Message());
    return placed;
  }
  if (!*projects) return placed;
  const std::string gatewayIP = platform::GatewayIP();

  for (const auto& p : **projects) {
    if (p.path.empty()) continue;
    auto servers = db::ProjectQueries(database.Read()).ListProjectRulesetServers(ctx, p.id);
    if (!servers) {
      base::log::Printf("corvd: ruleset injection: list servers for project {} (non-fatal): {}", base::Quote(p.path),
                        servers.error().Message());
      continue;
    }
    if (!*servers) continue;
    std::string file = (fs::path(p.path) / ".mcp.json").string();
    boost::json::object current;
    if (auto doc = ReadObject(file, kProjectClient)) {
      if (const auto* v = doc->if_contains("mcpServers"); v && v->is_object()) current = v->get_object();
    }
    std::set<std::string> wanted;
    for (const auto& s : **servers) wanted.insert(s.name);

    // Entries we wrote earlier for servers the project no longer uses. The control-plane
    // entry is spared: it is wanted in every project with ruleset servers.
    std::vector<std::string> stale;
    for (const auto& kv : current) {
      std::string name(kv.key());
      if (wanted.contains(name) || name == kControlPlaneEntry || !kv.value().is_object()) continue;
      const auto& entry = kv.value().get_object();
      if (configwriter::ShimEntryServerID(entry).has_value() || PointsAtGateway(TextMember(entry, "url"), gatewayIP))
        stale.push_back(name);
    }
    for (const auto& name : stale) {
      batch.RemoveServer(file, name, kProjectClient,
                         fmt::format("remove stale {} from project {}", base::Quote(name), p.path));
      done.emplace_back(
          file, fmt::format("corvd: ruleset injection: removed stale {} from project {}", base::Quote(name), p.path));
      current.erase(name);
    }

    boost::json::object plane = configwriter::ReducedShimEntry(kControlPlaneID);
    const auto* havePlane = current.if_contains(kControlPlaneEntry);
    if (havePlane == nullptr || !havePlane->is_object() ||
        !IsCurrentShimEntry(havePlane->get_object(), plane, kControlPlaneID)) {
      batch.InjectServer(file, kControlPlaneEntry, kProjectClient, plane,
                         fmt::format("seed Corvendal shim in project {}", p.path));
      done.emplace_back(file, fmt::format("corvd: ruleset injection: seeded Corvendal shim in project {}", p.path));
      current[kControlPlaneEntry] = plane;
    }

    for (const auto& s : **servers) {
      if (s.id == kControlPlaneID) continue;
      boost::json::object shim = configwriter::ReducedShimEntry(s.id);
      if (const auto* have = current.if_contains(s.name); have && have->is_object()) {
        if (IsCurrentShimEntry(have->get_object(), shim, s.id)) {  // up to date
          placed[s.name].push_back(file);
          continue;
        }
      }
      batch.InjectServer(file, s.name, kProjectClient, shim,
                         fmt::format("inject {} into {}", base::Quote(s.name), file));
      done.emplace_back(file, fmt::format("corvd: ruleset injection: updated {} ({}) in project {}",
                                          base::Quote(s.name), s.route_status, p.path));
      current[s.name] = shim;
      placed[s.name].push_back(file);
    }
  }
  return placed;
}

}  // namespace

void ensureRulesetServersAvailable(const base::Context& ctx, db::DB& database,
                                   const std::map<std::string, std::string>& clientStates, int port) {
  db::RulesetQueries q(database.Read());
  auto listed = q.ListRulesetServers(ctx);
  if (!listed) {
    base::log::Printf("corvd: ruleset injection: list servers (non-fatal): {}", listed.error().Message());
    return;
  }
  if (!*listed) return;
  (void)port;  // entries at any port of this gateway count as ours, see PointsAtGateway

  // The projects first: a server leaves a client's global file only for a project file that
  // now holds it, so no entry is ever out of both (a kill in between leaves it in both, and the
  // next start takes it out). One used only by the default ruleset, or by rulesets bound to no
  // folder, is written nowhere, so its client keeps it where it is.
  configwriter::FileBatch projects(configwriter::FileBatch::Settle::Before,
                                   configwriter::FileBatch::OnEditFailure::SkipFile);
  Done done;
  Placements placed = InjectIntoProjects(ctx, database, projects, done);
  (void)projects.Commit();
  projects.Finish();
  std::set<std::string> failed;
  for (const auto& f : projects.Failures()) {
    failed.insert(f.path);
    base::log::Printf("corvd: ruleset injection: {} (non-fatal): {}", f.label, f.message);
  }
  for (const auto& [file, line] : done)
    if (!failed.contains(file)) base::log::Printf("{}", line);
  for (auto it = placed.begin(); it != placed.end();) {
    std::erase_if(it->second, [&](const std::string& file) { return failed.contains(file); });
    it = it->second.empty() ? placed.erase(it) : std::next(it);
  }
  if (placed.empty()) return;

  configwriter::FileBatch globals(configwriter::FileBatch::Settle::Before,
                                  configwriter::FileBatch::OnEditFailure::SkipFile);
  Done moved;
  for (const auto& [client, state] : clientStates) {
    const std::string path = WrittenGlobalFile(client, state);
    if (path.empty()) continue;
    auto doc = ReadObject(path, client);
    const boost::json::object* servers = doc ? ClientServers(*doc, client) : nullptr;
    if (servers == nullptr) continue;
    for (const auto& s : **listed) {
      auto where = placed.find(s.name);
      if (s.id == kControlPlaneID || where == placed.end() || !servers->contains(s.name)) continue;
      globals.RemoveServer(path, s.name, client, fmt::format("cleanup {} from {} global", base::Quote(s.name), client));
      moved.emplace_back(path, fmt::format("corvd: ruleset injection: moved {} from {} to {}", base::Quote(s.name),
                                           path, base::Join(where->second, ", ")));
    }
  }
  (void)globals.Commit();
  globals.Finish();
  failed.clear();
  for (const auto& f : globals.Failures()) {
    failed.insert(f.path);
    base::log::Printf("corvd: ruleset injection: {} (non-fatal): {}", f.label, f.message);
  }
  for (const auto& [file, line] : moved)
    if (!failed.contains(file)) base::log::Printf("{}", line);
}

}  // namespace corvd::cmd
