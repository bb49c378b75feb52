/*
 * Joins the route rows of the five server groups into one table and gives their handlers common
 * failures, project syncing and a way to run outside programs. The sync runs either within the
 * caller's context or as a background task. Running a program blocks the caller until it ends or
 * the context stops it.
 */
#include "server/api/servers_common.hpp"

#include "base/process.hpp"
#include "configwriter/project_sync.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

std::vector<Row> ServerRows() {
  std::vector<Row> all;
  for (auto group :
       {servers::InventoryRows, servers::ProbeRows, servers::ProtectRows, servers::RemovalRows, servers::ProxyRows}) {
    auto rows = group();
    all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return all;
}

namespace servers {

Failure MissingServerID() {
  return JSONText(base::ErrorKind::InvalidArgument, "missing server id");
}

Failure ServerNotFound() {
  return JSONText(base::ErrorKind::NotFound, "server not found");
}

void syncAllActiveProjects(Server& s, const base::Context& ctx) {
  if (auto* sync = s.ProjectFiles()) sync->syncAllActiveProjects(ctx);
}

void syncAllActiveProjectsAsync(Server& s) {
  if (s.ProjectFiles() == nullptr) return;
  // The task holds the server by reference, so the server must outlive its background tasks.
  s.Background().Go(std::nullopt, [&s](const base::Context& ctx) { syncAllActiveProjects(s, ctx); });
}

base::Result<std::string> RunProgram(const base::Context& ctx, const std::vector<std::string>& argv,
                                     std::string* combined) {
  base::ProcessOptions opts;
  opts.argv = argv;
  opts.stdoutMode = base::Stdio::Pipe;
  opts.stderrMode = base::Stdio::Pipe;
  auto proc = base::Process::Start(opts);
  if (!proc) return std::unexpected(proc.error());
  // A caller that goes away stops the program.
  auto stop = ctx.OnDone([p = proc->get()] { (void)p->Kill(); });
  auto out = (*proc)->Communicate();
  auto status = (*proc)->Wait();
  // The callback holds a bare pointer to the process, so it is released before any return can
  // destroy proc.
  stop.Release();
  if (!out) return std::unexpected(out.error());
  // This is filled before the checks below, so a caller can log the output of a failed run.
  if (combined) *combined = out->out + out->err;
  if (!status) return std::unexpected(status.error());
  // Checked before the exit status, so a program killed by cancellation reports the context's
  // error.
  if (ctx.Done()) return std::unexpected(*ctx.Err());
  if (!status->Success()) return base::Fail(status->String());
  return out->out;
}

std::string PackageOf(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.empty() || !a.starts_with("-")) return a;
  return "";
}

}  // namespace servers
}  // namespace corvd::server
