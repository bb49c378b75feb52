// Shim entries found by discovery: a client's entry that launches the shim stands for a server
// of the store, not for a server of its own. When the store no longer knows that server (it was
// lost or reset), the entry is all that is left of it.
#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/document.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_credential_bindings.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "registry/registry.hpp"

namespace corvd::registry {
namespace {

constexpr std::string_view kProjectLocalClient = "project-local";

// The server a shim entry launches: its "--server" argument, else its CORVD_SERVER_ID.
std::optional<std::string> LaunchedServer(const discovery::DiscoveredServer& s) {
  auto id = configwriter::ShimEntryServerID(s.Command, s.Args.value_or(std::vector<std::string>{}));
  if (!id) return std::nullopt;
  if (id->empty() && s.Env) {
    if (auto it = s.Env->find("CORVD_SERVER_ID"); it != s.Env->end()) *id = it->second;
  }
  if (id->empty()) return std::nullopt;
  return id;
}

// Whether the client's file still holds the entry, launching the same server.
bool StillHeld(const UnknownShimEntry& e) {
  auto data = base::ReadFile(e.config_path);
  if (!data) return false;
  auto doc = configwriter::DecodeDocument(*data, configwriter::CommentsAllowed(e.client));
  if (!doc) return false;
  std::vector<std::string> path = configwriter::WriteServersKeyPath(e.client);
  if (path.empty()) path = {configwriter::serversKeyForClient(e.client)};
  const boost::json::object* servers = &*doc;
  for (const auto& key : path) {
    const auto* v = servers->if_contains(key);
    if (v == nullptr || !v->is_object()) return false;
    servers = &v->get_object();
  }
  const auto* entry = servers->if_contains(e.name);
  if (entry == nullptr || !entry->is_object()) return false;
  discovery::DiscoveredServer s;
  const auto& o = entry->get_object();
  if (const auto* c = o.if_contains("command"); c && c->is_string()) s.Command = c->get_string();
  if (const auto* a = o.if_contains("args"); a && a->is_array()) {
    s.Args.emplace();
    for (const auto& x : a->get_array()) s.Args->push_back(x.is_string() ? std::string(x.get_string()) : "");
  }
  if (const auto* env = o.if_contains("env"); env && env->is_object()) {
    s.Env.emplace();
    for (const auto& kv : env->get_object())
      if (kv.value().is_string()) s.Env->emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return LaunchedServer(s) == e.server_id;
}

}  // namespace

bool Registry::saveShimEntry(const base::Context& ctx, const discovery::DiscoveredServer& s) {
  auto id = LaunchedServer(s);
  if (!id) return false;
  db::ServerQueries read(database_->Read());
  // The entry there is ours: its place is recorded as routed.
  auto link = [&] {
    // In a client's own file the record follows the entry, renamed or copied while corvd was stopped.
    auto st = configwriter::IsGlobalFileOf(s.Client, s.ConfigPath)
                  ? configwriter::FollowShimPlace(ctx, *database_, s, *id)
                  : configwriter::LinkPlace(ctx, database_->Write(), s, *id, true);
    if (!st)
      base::log::Printf("registry: record the place of {} in {}: {}", base::Quote(s.Name), s.ConfigPath,
                        st.error().Message());
  };
  if (auto known = read.GetServer(ctx, *id); known) {
    link();
    return true;
  } else if (!known.error().Is(base::ErrorKind::NotFound)) {
    base::log::Printf("registry: look up server {} of shim entry {}: {}", base::Quote(*id), base::Quote(s.Name),
                      known.error().Message());
    return true;
  }

  // Only a client's own file, which the user keeps, may bring a server back; a project's file
  // may come with a cloned repository, and the protection writes none there.
  auto original = s.Env && s.Client != kProjectLocalClient ? configwriter::OriginalLaunchOf(*s.Env) : std::nullopt;
  if (!original || original->command.empty()) {
    base::log::Printf("registry: {} in {} launches the shim for server {}, which the store does not know",
                      base::Quote(s.Name), s.ConfigPath, base::Quote(*id));
    std::lock_guard lk(unknownMu_);
    unknown_.push_back({s.Name, s.Client, s.ConfigPath, *id});
    return true;
  }
  // Found again as it was: protected, launched as the entry says it was before.
  const std::string args = original->argsJSON.empty() ? "[]" : original->argsJSON;
  db::InsertServerParams p;
  p.id = *id;
  // Another server may hold the entry's name by now (listed anew by another client): this one is
  // stored under a free name, and its place keeps the entry's name.
  p.name = configwriter::UniqueServerName(ctx, database_->Read(), s.Name, s.Client);
  p.client = s.Client;
  p.config_path = s.ConfigPath;
  p.transport = "stdio";
  p.command = db::NullString::Of(original->command);
  p.args = db::NullString::FromNonEmpty(args == "[]" ? "" : args);
  p.conn_status = "unknown";
  p.route_status = "shim";
  db::ServerQueries write(database_->Write());
  if (auto st = write.InsertServer(ctx, p); !st) {
    base::log::Printf("registry: insert server {}: {} — skipping", base::Quote(s.Name), st.error().Message());
    return true;
  }
  if (auto row = read.GetServer(ctx, *id); !row) {
    // Another server took the name in between.
    base::log::Printf("registry: {} in {} launches the shim for server {}, whose name another server holds",
                      base::Quote(s.Name), s.ConfigPath, base::Quote(*id));
    std::lock_guard lk(unknownMu_);
    unknown_.push_back({s.Name, s.Client, s.ConfigPath, *id});
    return true;
  }
  if (auto st = write.UpdateServerOrigConfig(
          ctx, {db::NullString::Of(original->command), db::NullString::Of(args), db::NullString::Of("{}"), *id});
      !st)
    base::log::Printf("registry: keep original launch of {}: {}", base::Quote(s.Name), st.error().Message());
  link();
  // The entry never holds the server's environment (its credentials stay out of client files):
  // the user is asked to give it back.
  rememberFoundWithoutEnv(ctx, *id);
  base::log::Printf("registry: {} found again from its shim entry in {} (protected, without its environment){}",
                    base::Quote(s.Name), s.ConfigPath,
                    p.name == s.Name ? std::string() : "; stored as " + base::Quote(p.name) + ", its name being taken");
  return true;
}

namespace {

std::vector<std::string> ReadIds(db::DBTX& pool, const base::Context& ctx) {
  return db::SettingsQueries(pool).GetTextList(ctx, kFoundWithoutEnvSetting);
}

void WriteIds(db::DBTX& pool, const base::Context& ctx, const std::vector<std::string>& ids) {
  if (auto st = db::SettingsQueries(pool).SetTextList(ctx, kFoundWithoutEnvSetting, ids); !st)
    base::log::Printf("registry: keep the servers found without their environment: {}", st.error().Message());
}

bool NoEnvironment(const db::Server& row) {
  if (!row.env.Valid || row.env.String.empty()) return true;
  auto v = base::json::Parse(row.env.String);
  return v && v->is_object() && v->as_object().empty();
}

}  // namespace

void Registry::rememberFoundWithoutEnv(const base::Context& ctx, const std::string& id) {
  std::lock_guard lk(unknownMu_);
  auto ids = ReadIds(database_->Write(), ctx);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  WriteIds(database_->Write(), ctx, ids);
}

std::vector<db::Server> Registry::FoundWithoutEnvironment(const base::Context& ctx) {
  std::vector<db::Server> out;
  std::lock_guard lk(unknownMu_);
  const auto ids = ReadIds(database_->Read(), ctx);
  std::vector<std::string> kept;
  db::ServerQueries servers(database_->Read());
  db::CredentialBindingQueries bindings(database_->Read());
  for (const auto& id : ids) {
    auto row = servers.GetServer(ctx, id);
    if (!row) {
      // Removed since; a failed read keeps it for the next time.
      if (!row.error().Is(base::ErrorKind::NotFound)) kept.push_back(id);
      continue;
    }
    auto bound = bindings.ListCredentialBindingsByServer(ctx, id);
    // Given an environment or a binding since: done with.
    if (!NoEnvironment(*row) || (bound && *bound && !(*bound)->empty())) continue;
    kept.push_back(id);
    out.push_back(std::move(*row));
  }
  if (kept.size() != ids.size()) WriteIds(database_->Write(), ctx, kept);
  return out;
}

std::vector<UnknownShimEntry> Registry::UnknownShimEntries(const base::Context& ctx) {
  std::vector<UnknownShimEntry> out;
  {
    std::lock_guard lk(unknownMu_);
    out = unknown_;
  }
  // Gone from the list: an entry removed or rewritten since (also by the start-up's own
  // cleaning), and a server known again (installed anew under the same id).
  db::ServerQueries read(database_->Read());
  std::erase_if(
      out, [&](const UnknownShimEntry& e) { return read.GetServer(ctx, e.server_id).has_value() || !StillHeld(e); });
  return out;
}

}  // namespace corvd::registry
