// corvd mcp: the control-plane server over standard input and output, on the shared store and
// without any engine (standalone mode). The daemon starts it as the upstream of the row
// "corvendal"; an AI client may also run it directly.
#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/corvd/commands.hpp"
#include "cmd/corvd/stop_signal.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "controlplane/server.hpp"
#include "db/db.hpp"
#include "mcp/stdio_server.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

namespace {

int Failed(const std::string& message) {
  std::fprintf(stderr, "%s\nHaving trouble? %s\n", message.c_str(), CORVD_SUPPORT_CONTACT);
  return 1;
}

}  // namespace

int runMCPCmd(const Args&) {
  // Before any other thread: an interrupt or termination ends the serving as a failure.
  StopSignal signal;
  const base::Context& ctx = signal.Context();

  auto home = platform::HomeDir();
  if (!home) return Failed("corvd mcp: home dir: " + home.error().Message());
  auto database = OpenStore(ctx, (fs::path(*home) / ".corvd" / "corvd.db").string());
  if (!database) return Failed("corvd mcp: " + database.error().Message());

  auto server = controlplane::Server::New(database->get(), nullptr, nullptr, CORVD_VERSION);
  base::Status served = mcp::ServeStdio(ctx, server->MCP());
  if (served && ctx.Done()) served = base::Fail(ctx.Err() ? ctx.Err()->Message() : "context canceled");
  if (!served) {
    (void)(*database)->Close();
    return Failed("corvd mcp: " + served.error().Message());
  }
  (void)(*database)->Close();
  return 0;
}

}  // namespace corvd::cmd
