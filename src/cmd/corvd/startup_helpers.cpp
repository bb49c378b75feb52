/*
 * Prepares what the daemon needs around its start: the address to listen on, the database row for
 * its own server entry, the tray program and the browser page. The tray and browser steps are
 * optional, so their failures are logged and the start goes on, while the row's failure is handed
 * back to the caller. The port is passed into each step that needs it, and the tray's stop
 * function is the one thing the caller has to keep.
 */
#include "cmd/corvd/startup_helpers.hpp"

#include <filesystem>

#include "base/log.hpp"
#include "base/process.hpp"
#include "db/queries_servers.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

std::string computeBindAddr(const std::string& overrideHost, int port, bool wsl2) {
  if (!overrideHost.empty()) return overrideHost + ":" + std::to_string(port);
  return (wsl2 ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(port);
}

base::Status ensureCorvendalServer(const base::Context& ctx, db::DB& database, const std::string& executable) {
  db::InsertServerParams p;
  p.id = "corvendal";
  p.name = "Corvendal";
  p.client = "corvendal";
  p.config_path = "";
  p.transport = "stdio";
  p.command = db::NullString::Of(executable);
  p.args = db::NullString::Of("[\"mcp\"]");
  p.conn_status = "unknown";
  p.route_status = "active";
  // The insert comes first and its failure skips the command update. Both steps carry the same
  // executable and arguments, so keep the two "[\"mcp\"]" literals equal.
  if (auto st = db::ServerQueries(database.Write()).InsertServer(ctx, p); !st) return st;
  return db::ServerQueries(database.Write()).SetCorvendalServerCommand(ctx, executable, "[\"mcp\"]");
}

std::function<void()> startTrayHelper(int port) {
  auto exe = base::ExecutablePath();
  if (!exe) {
    base::log::Printf("corvd-tray: could not determine executable path (non-fatal): {}", exe.error().Message());
    return {};
  }
  fs::path dir = fs::path(*exe).parent_path();
  std::string candidate = (dir / "corvd-tray").string();
  std::error_code ec;
  // A failed check (ec set) does not count as absence: the start is still tried, and its error is
  // logged if it fails. For /opt/bin/corvd the order is /opt/bin/corvd-tray, then
  // /opt/bin/quillmere-tray.
  if (!fs::exists(candidate, ec) && !ec) {
    std::string legacy = (dir / "quillmere-tray").string();
    if (!fs::exists(legacy, ec) && !ec) {
      // No target builds a tray program; its absence is the usual case, not news.
      return {};
    }
    candidate = legacy;
  }
  base::ProcessOptions opts;
  opts.argv = {candidate, "--port", std::to_string(port)};
  opts.stderrMode = base::Stdio::Inherit;
  auto proc = base::Process::Start(opts);
  if (!proc) {
    base::log::Printf("corvd-tray: start failed (non-fatal): {}", proc.error().Message());
    return {};
  }
  base::log::Printf("corvd: tray helper started (pid {})", (*proc)->Pid());
  // Its own exit goes unnoticed; the daemon kills it when the stop signal fires.
  return [p = std::shared_ptr<base::Process>(std::move(*proc))] {
    (void)p->Kill();
    (void)p->Wait();
  };
}

void openBrowserAfterDelay(const base::Context& ctx, int port) {
  // A false result means ctx ended during the wait, so no browser opens during a shutdown.
  if (!base::SleepFor(ctx, std::chrono::milliseconds(200))) return;
  std::string url = "http://localhost:" + std::to_string(port) + "/ui/";
  auto opener = base::LookPath("xdg-open");
  if (!opener) {
    base::log::Printf("corvd: could not open browser (non-fatal): {}", opener.error().Message());
    return;
  }
  base::ProcessOptions opts;
  opts.argv = {*opener, url};
  opts.endWithUs = false;  // the browser outlives the daemon
  auto proc = base::Process::Start(opts);
  if (!proc) {
    base::log::Printf("corvd: could not open browser (non-fatal): {}", proc.error().Message());
    return;
  }
  // The browser outlives the daemon; the reaper collects xdg-open's exit.
  (*proc)->Detach();
}

}  // namespace corvd::cmd
