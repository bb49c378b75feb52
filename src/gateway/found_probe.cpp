// Servers found in the AI clients' own files while the daemon runs are probed as start-up probes
// the servers it finds, so their cards say whether they start rather than "unknown": a server
// that Restore gave back to its client, or one the user added, included.
#include <chrono>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "configwriter/owned.hpp"
#include "db/queries_servers.hpp"
#include "gateway/project_watch.hpp"
#include "gateway/server_configs.hpp"
#include "probe/probe.hpp"
#include "secrets/store.hpp"

namespace corvd::gateway {

namespace {

constexpr auto kFoundProbeTimeout = std::chrono::seconds(30);
constexpr std::size_t kFoundProbeParallel = 4;

}  // namespace

void ProjectWatch::probeFoundServers(const std::vector<std::string>& ids) {
  if (!database_ || ids.empty()) return;
  const auto ctx = base::Context::Background();
  db::ServerQueries read(database_->Read());
  std::vector<probe::ServerProbeInput> inputs;
  for (const auto& id : ids) {
    auto row = read.GetServer(ctx, id);
    if (!row || row->transport != "stdio" || !row->command.Valid || row->command.String.empty()) continue;
    const std::string& command = row->command.String;
    auto args = row->ArgList();
    // An entry that starts the system itself is no server of its own to probe.
    if (configwriter::IsOwnedServer("", command, args) || command == "corvd" || command == "quillmere-agent") continue;
    auto env = row->EnvMap();
    // Probed as its client starts it, so never when that would start it with a reference's text.
    if (!secrets::LaunchRefs(env, args, {}).empty()) continue;
    inputs.push_back({id, command, std::move(args), std::move(env)});
  }
  if (inputs.empty()) return;
  probeTasks_.Go(std::nullopt, [this, inputs = std::move(inputs)](const base::Context& taskCtx) {
    db::ServerQueries write(database_->Write());
    for (const auto& in : inputs) (void)write.MarkServerChecking(taskCtx, in.ID);
    probe::ProbeEach(taskCtx, inputs, kFoundProbeTimeout, kFoundProbeParallel, [&](const probe::ProbeOutput& o) {
      // A probe cut short by the daemon's stop says nothing about the server.
      if (taskCtx.Done()) return;
      const std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), true);
      db::UpdateServerConnStatusParams p{o.Connected ? "connected" : "disconnected",
                                         o.Connected ? db::NullString::Of(now) : db::NullString::Null(), o.ServerID};
      if (auto st = write.UpdateServerConnStatus(base::Context::Background(), p); !st)
        base::log::Printf("found servers: record the probe of {}: {}", base::Quote(o.ServerID), st.error().Message());
    });
  });
}

}  // namespace corvd::gateway
