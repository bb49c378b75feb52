// What the start-up records: the servers discovery found and the outcomes of the probes.
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "configwriter/client_entries.hpp"
#include "db/queries_servers.hpp"
#include "db/queries_watched_servers.hpp"
#include "probe/classify.hpp"
#include "registry/registry.hpp"
#include "secrets/resolve.hpp"

namespace corvd::registry {
namespace {

// Three outcomes: true gives 1, false gives 0, and a hint that is missing or not a boolean gives
// null. A tool that sends the text "true" is therefore stored as having said nothing.
db::NullInt64 Hint(const boost::json::object* annotations, std::string_view key) {
  if (annotations == nullptr) return db::NullInt64::Null();
  const auto* v = annotations->if_contains(key);
  if (v == nullptr || !v->is_bool()) return db::NullInt64::Null();
  return db::NullInt64::Of(v->get_bool() ? 1 : 0);
}

}  // namespace

// Each entry is handled on its own: a failure is logged and the loop goes on, so the returned
// status is a success even when entries were skipped. The steps build on each other: the shim
// check, the launch data as text, the match with a known server, the row, and last the headers and
// the place, which need the row's id.
base::Status Registry::SaveDiscoveredServers(const base::Context& ctx,
                                             const std::vector<discovery::DiscoveredServer>& found) {
  db::ServerQueries wServerQ(database_->Write());
  db::ServerQueries r(database_->Read());
  {
    // The list is built anew by each run, otherwise entries of an earlier one would pile up. The
    // lock is let go before the loop because saveShimEntry takes unknownMu_ itself.
    std::lock_guard lk(unknownMu_);
    unknown_.clear();
  }
  // A reference a row holds is the same as a file's value only when it stands for that value.
  const auto resolve = secrets::ResolverOf(ctx, secretStore_);
  for (const auto& s : found) {
    // True means the entry launches the shim and has been dealt with, even if that failed. It must
    // not go further, or the shim would be stored as a server of its own.
    if (saveShimEntry(ctx, s)) continue;
    // An entry without args and one with an empty list both end up as the empty text.
    auto args = marshalStringSlice(s.Args.value_or(std::vector<std::string>{}));
    if (!args) {
      base::log::Printf("registry: marshal args for {}: {} — skipping", base::Quote(s.Name), args.error().Message());
      continue;
    }
    auto env = marshalStringMap(s.Env.value_or(std::map<std::string, std::string>{}));
    if (!env) {
      base::log::Printf("registry: marshal env for {}: {} — skipping", base::Quote(s.Name), env.error().Message());
      continue;
    }
    // Three results: an error, a known server (perhaps with edited set), or no server, in which
    // case newName is the name for the new row.
    auto match = configwriter::MatchFoundEntry(ctx, database_->Read(), s, resolve);
    if (!match) {
      base::log::Printf("registry: look up the server of {} in {}: {} — skipping", base::Quote(s.Name), s.ConfigPath,
                        match.error().Message());
      continue;
    }
    std::string serverID;
    if (match->server) {
      serverID = match->server->id;
      // The user edited the entry of an unprotected server (its URL, command or arguments) while
      // the daemon was stopped: the row follows the file.
      if (match->edited) {
        // A failed update is only logged. The environment, headers and place are still tried,
        // since the row exists and serverID is valid.
        if (auto st = db::FoundServerQueries(database_->Write())
                          .UpdateFoundServerLaunch(ctx, s.Transport, db::NullString::FromNonEmpty(s.Command),
                                                   db::NullString::FromNonEmpty(*args),
                                                   db::NullString::FromNonEmpty(s.URL), serverID);
            !st)
          base::log::Printf("registry: update changed server {}: {}", base::Quote(s.Name), st.error().Message());
        // When the file no longer has an environment this is empty, so the row's old variables are
        // cleared too. The launch update above does not carry the environment, hence the separate
        // write, made only when the text differs.
        const std::string envText = s.Env && !s.Env->empty() ? *env : std::string();
        if (envText != match->server->env.String)
          if (auto st = wServerQ.UpdateServerEnv(ctx, db::NullString::FromNonEmpty(envText), serverID); !st)
            base::log::Printf("registry: update the environment of {}: {}", base::Quote(s.Name), st.error().Message());
      }
    } else {
      db::InsertServerParams p;
      p.id = base::NewUUIDv4();
      // This may differ from the name in the file. The place linked at the end is built from s,
      // the entry itself.
      p.name = match->newName;
      p.client = s.Client;
      p.config_path = s.ConfigPath;
      p.transport = s.Transport;
      p.command = db::NullString::FromNonEmpty(s.Command);
      p.args = db::NullString::FromNonEmpty(*args);
      p.env = db::NullString::FromNonEmpty(*env);
      p.url = db::NullString::FromNonEmpty(s.URL);
      // Stays so until SaveProbeResults writes "connected" or "disconnected".
      p.conn_status = "unknown";
      // The client still reaches the server on its own, remote or not, until it is protected.
      p.route_status = std::string(db::kRouteDirect);
      if (auto st = wServerQ.InsertServer(ctx, p); !st) {
        base::log::Printf("registry: insert server {}: {} — skipping", base::Quote(s.Name), st.error().Message());
        continue;
      }
      // A good status from the insert does not prove that the row is there: when the name was
      // taken in the meantime, only reading back the new id shows it. Without this check the
      // headers and the place would be written for an id that has no row.
      if (!r.GetServer(ctx, p.id)) {
        base::log::Printf("registry: insert server {}: another server took its name — skipping", base::Quote(p.name));
        continue;
      }
      if (p.name != s.Name)
        base::log::Printf("registry: {} in {} starts another program than the server of that name; stored as {}",
                          base::Quote(s.Name), s.ConfigPath, base::Quote(p.name));
      serverID = p.id;
    }
    // A remote entry's headers are part of its launch data: kept as the file has them while the
    // client reaches the server on its own (protection moves their credentials into the vault).
    const db::Server* known = match->server ? &*match->server : nullptr;
    // A row inserted just now has known null and takes the headers at once. A known server takes
    // them only from the client and file its row names: the same server found in a second client's
    // file leaves them alone.
    if (s.Headers && (!known || (known->route_status == db::kRouteDirect && known->client == s.Client &&
                                 known->config_path == s.ConfigPath))) {
      auto headers = marshalStringMap(*s.Headers);
      // Headers present but empty clear the stored ones, while an entry with no headers at all
      // never gets here and leaves the row as it is.
      const std::string text = headers && !s.Headers->empty() ? *headers : std::string();
      if (headers && text != (known ? known->headers : std::string()))
        if (auto st = wServerQ.UpdateServerHeaders(ctx, text, serverID); !st)
          base::log::Printf("registry: headers of {}: {}", base::Quote(s.Name), st.error().Message());
    }
    // Done for known and new servers alike, so a server found in two files is linked for both. The
    // false marks the place as not routed; saveShimEntry passes true.
    if (auto st = configwriter::LinkPlace(ctx, database_->Write(), s, serverID, false); !st)
      base::log::Printf("registry: record the place of {} in {}: {}", base::Quote(s.Name), s.ConfigPath,
                        st.error().Message());
  }
  return {};
}

// For each probe the status is written first, then the old tools are deleted and the new ones
// inserted. A failure in the first two steps ends the work for that server only, and the returned
// status is a success regardless.
base::Status Registry::SaveProbeResults(const base::Context& ctx, const std::vector<probe::ProbeOutput>& outputs) {
  db::ServerQueries w(database_->Write());
  for (const auto& out : outputs) {
    std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), true);
    // Only a probe that connected has a time to give; a failed one passes null.
    db::UpdateServerConnStatusParams p{out.Connected ? "connected" : "disconnected",
                                       out.Connected ? db::NullString::Of(now) : db::NullString::Null(), out.ServerID};
    if (auto st = w.UpdateServerConnStatus(ctx, p); !st) {
      base::log::Printf("registry: update conn_status for {}: {}", base::Quote(out.ServerID), st.error().Message());
      continue;
    }
    if (!out.Connected) continue;  // a failed probe says nothing about the tools
    // The list is replaced, not merged: tools the server dropped disappear, and a connected server
    // that reports none ends with none. If the delete fails, inserting anyway would list the tools
    // twice, so the server is skipped.
    if (auto st = w.DeleteToolsByServer(ctx, out.ServerID); !st) {
      base::log::Printf("registry: delete tools for {}: {}", base::Quote(out.ServerID), st.error().Message());
      continue;
    }
    for (const auto& tool : out.Tools) {
      db::InsertToolParams t;
      // A tool gets a new id at each successful probe, so an id kept from before the probe no
      // longer finds it.
      t.id = base::NewUUIDv4();
      t.server_id = out.ServerID;
      t.name = std::string(tool.Name());
      t.description = db::NullString::FromNonEmpty(std::string(tool.Description()));
      if (const auto* schema = tool.Json().if_contains("inputSchema")) {
        t.input_schema = db::NullString::Of(base::json::Marshal(*schema));
      }
      // May be null when the tool has no annotations; Hint tests for that.
      const boost::json::object* annotations = tool.Annotations();
      auto [cls, source] = probe::ClassifyTool(tool.Name(), annotations);
      t.classification = cls;
      t.class_source = source;
      // The tool's own hints are kept beside the classification, so a hint that was false can
      // still be told from one that was not given.
      t.readonly_hint = Hint(annotations, "readOnlyHint");
      t.destructive_hint = Hint(annotations, "destructiveHint");
      // Only this tool is lost; the rest are still inserted.
      if (auto st = w.InsertTool(ctx, t); !st) {
        base::log::Printf("registry: insert tool {} for server {}: {}", base::Quote(t.name), base::Quote(out.ServerID),
                          st.error().Message());
      }
    }
  }
  return {};
}

}  // namespace corvd::registry
