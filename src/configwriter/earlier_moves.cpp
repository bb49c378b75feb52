#include "configwriter/earlier_moves.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "configwriter/client_entries.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/entry_edits.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/place_edits.hpp"
#include "configwriter/writer.hpp"
#include "db/queries_client_entries.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_settings.hpp"
#include "discovery/client_json.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/reader.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace corvd::configwriter {
namespace {

std::string Normal(const std::string& path) {
  return fs::path(path).lexically_normal().string();
}

// The client's entry as the store kept it at protection: the entry of the kept form, or, as
// earlier versions kept it, the entry itself.
std::optional<json::object> KeptOriginal(const db::ClientEntry& place) {
  if (!place.original.Valid) return std::nullopt;
  auto v = base::json::Parse(place.original.String);
  if (!v || !v->is_object()) return std::nullopt;
  if (const auto* kept = v->get_object().if_contains("kept_entry")) {
    if (!kept->is_object()) return std::nullopt;
    return kept->get_object();
  }
  return v->get_object();
}

// A file's bytes, parsed: its entry under name and the member that entry follows ("" when first).
struct Found {
  json::object entry;
  std::string after;
};
std::optional<Found> EntryIn(const std::optional<std::string>& bytes, const std::string& client,
                             const std::string& name) {
  if (!bytes) return std::nullopt;
  auto doc = Document::Parse(*bytes, CommentsAllowed(client));
  if (!doc) return std::nullopt;
  const std::vector<std::string> path = ServersPath(client);
  auto raw = doc->RawAt(path, name);
  auto after = doc->PrecedingMember(path, name);
  if (!raw || !after) return std::nullopt;
  auto v = discovery::ParseClientJSON(*raw, CommentsAllowed(client));
  if (!v || !v->is_object()) return std::nullopt;
  return Found{std::move(v->get_object()), std::move(*after)};
}

// A global file and the copy of it that the last writer before this start kept, as they were at
// this start (read once: putting an entry back replaces the copy).
struct Snapshot {
  std::optional<std::string> file, backup;
  bool readable = false;
};
const Snapshot& SnapshotOf(std::map<std::string, Snapshot>& cache, const std::string& path) {
  auto [it, fresh] = cache.try_emplace(path);
  if (fresh) {
    const ConfigFile f = ClassifyConfigFile(path);
    auto file = ReadConfigFile(f);
    auto backup = ReadConfigBackup(f);
    it->second.readable = file && backup;
    if (file) it->second.file = std::move(*file);
    if (backup) it->second.backup = std::move(*backup);
  }
  return it->second;
}

// Where the place's entry came from: the client's other global file whose kept copy holds under
// the place's name the client's own entry for this server (isOwn), while the file itself holds no
// entry of that name and lists none of the store's there. nullopt when no file, or more than one,
// says so.
struct Source {
  std::string path;
  std::string after;
};
std::optional<Source> SourceOf(const db::ClientEntry& place, const std::function<bool(const json::object&)>& isOwn,
                               const std::set<std::tuple<std::string, std::string, std::string>>& known,
                               std::map<std::string, Snapshot>& cache) {
  auto d = discovery::GetDescriptor(place.client);
  if (!d) return std::nullopt;
  std::optional<Source> out;
  std::set<std::string> seen{Normal(place.config_path)};
  for (const auto& candidate : discovery::expandPaths(discovery::platformPaths(*d))) {
    const std::string path = Normal(candidate);
    if (!seen.insert(path).second || known.contains({place.client, path, place.name})) continue;
    const Snapshot& s = SnapshotOf(cache, path);
    if (!s.readable || !s.file || EntryIn(s.file, place.client, place.name)) continue;
    auto was = EntryIn(s.backup, place.client, place.name);
    if (!was || !isOwn(was->entry)) continue;
    if (out) return std::nullopt;                    // two files could have held it: none is certain
    out = Source{candidate, std::move(was->after)};  // as discovery names it
  }
  return out;
}

// Whether the entry starts or reaches the row's server, by the server's own launch data.
bool LaunchesServer(const db::Server& row, const db::ClientEntry& place, const json::object& entry,
                    const ResolveRef& resolve) {
  auto d = discovery::GetDescriptor(place.client);
  if (!d) return false;
  auto found = discovery::entryMapToServers(*d, json::object{{place.name, entry}}, place.config_path);
  return found.size() == 1 && SameServer(row, found.front(), resolve);
}

}  // namespace

void ReturnEarlierClientMoves(const base::Context& ctx, db::DB& database, const KeptAsWritten& asWritten,
                              const ResolveRef& resolve) {
  db::SettingsQueries settings(database.Read());
  if (settings.GetSetting(ctx, kEarlierClientMovesSetting).value_or("") == "done") return;
  auto places = db::ClientEntryQueries(database.Read()).ListClientEntries(ctx);
  if (!places) {
    base::log::Printf("corvd: earlier moves: list client entries (non-fatal): {}", places.error().Message());
    return;
  }
  std::set<std::tuple<std::string, std::string, std::string>> known;
  for (const auto& p : *places) known.insert({p.client, Normal(p.config_path), p.name});

  std::map<std::string, Snapshot> cache;
  bool failed = false;
  db::ServerQueries read(database.Read());
  for (const auto& place : *places) {
    if (!place.IsRouted() || place.IsMoved() || !IsGlobalFileOf(place.client, place.config_path)) continue;
    // The entry there must be ours for this server, and the file must not have held the user's
    // own entry of that name before it was written: taking ours out would then take theirs.
    const Snapshot& there = SnapshotOf(cache, Normal(place.config_path));
    auto ours = EntryIn(there.file, place.client, place.name);
    if (!ours || !IsGatewayEntry(ours->entry) ||
        ShimEntryServerID(ours->entry).value_or(place.server_id) != place.server_id)
      continue;
    if (auto before = EntryIn(there.backup, place.client, place.name); before && !IsGatewayEntry(before->entry))
      continue;
    auto row = read.GetServer(ctx, place.server_id);
    if (!row) continue;
    // The copy must hold the very entry the store kept as the client's own there (also with its
    // credentials as written); with none kept, an entry of the server's own launch.
    const auto own = KeptOriginal(place);
    const auto ownWritten = own && asWritten ? asWritten(*own) : std::nullopt;
    auto isOwn = [&](const json::object& was) {
      if (own) return was == *own || (ownWritten && was == *ownWritten);
      return LaunchesServer(*row, place, was, resolve);
    };
    auto source = SourceOf(place, isOwn, known, cache);
    if (!source) continue;

    PlaceEdits edits;
    edits.Remove(place.client, place.config_path, place.name);
    edits.PutBack(place.client, source->path, place.name, ours->entry,
                  source->after.empty() ? std::nullopt : std::optional(source->after));
    auto st = CommitWithFiles(ctx, database, edits, [&](db::DBTX& tx) -> base::Status {
      if (auto st = db::ClientEntryQueries(tx).MoveClientEntry(ctx, source->path, place.client, place.config_path,
                                                               place.name);
          !st)
        return st;
      if (row->client == place.client && Normal(row->config_path) == Normal(place.config_path))
        return db::ServerQueries(tx).UpdateServerConfigPath(ctx, row->id, place.client, source->path);
      return {};
    });
    if (!st) {
      failed = true;
      base::log::Printf("corvd: earlier moves: put {} back in {} (non-fatal): {}", base::Quote(place.name),
                        source->path, st.error().Message());
      continue;
    }
    known.insert({place.client, Normal(source->path), place.name});
    base::log::Printf("corvd: put {} back in {}: an earlier version had moved it into {}", base::Quote(place.name),
                      source->path, place.config_path);
  }
  if (!failed) (void)db::SettingsQueries(database.Write()).SetSetting(ctx, kEarlierClientMovesSetting, "done");
}

}  // namespace corvd::configwriter
