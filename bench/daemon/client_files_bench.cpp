// Protecting and restoring the user's client files against the real daemon: fifty stdio entries in
// five clients' files, protected in one request (protect-all) and given back by each client's
// Restore. Set CORVD_BENCH_PROGRAM to another build to measure a baseline in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_program.hpp"

using namespace corvd::testing;
using Clock = std::chrono::steady_clock;

namespace {

// The five clients and where each keeps its file under HOME.
const std::vector<std::pair<std::string, std::string>>& Clients() {
  // Built on the first call and shared afterwards, so the files written and the clients restored
  // come from the same list. The reference stays valid until the program ends.
  static const std::vector<std::pair<std::string, std::string>> clients = {
      {"cursor", ".cursor/mcp.json"},
      {"windsurf", ".codeium/windsurf/mcp_config.json"},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json"},
      {"gemini-cli", ".gemini/settings.json"},
      {"amazon-q", ".aws/amazonq/mcp.json"},
  };
  return clients;
}

// Ten hand-written entries per file, with a few kilobytes of the user's other settings.
void WriteFiles(const std::string& home) {
  for (const auto& [client, rel] : Clients()) {
    // The 4096-character theme stands before the servers, so each file carries about 4 KB that
    // does not belong to any entry.
    std::string text = "{\n  \"theme\": \"" + std::string(4096, 't') + "\",\n  \"mcpServers\": {\n";
    for (int i = 0; i < 10; ++i) {
      // Each entry gets its own port argument, so "cursor-3" has 9003. The "&&" and "<in"
      // arguments put characters into the file that some JSON writers escape.
      text += "    \"" + client + "-" + std::to_string(i) + "\": {\n      \"command\": \"/nonexistent/" + client +
              "\",\n      \"args\": [\"--port\", \"" + std::to_string(9000 + i) + "\", \"&&\", \"<in\"]\n    }";
      // JSON allows no comma after the last member, so the tenth entry ends with a bare newline.
      text += i < 9 ? ",\n" : "\n";
    }
    text += "  }\n}\n";
    // An ofstream does not create missing folders, so the parents must be there before the file is
    // opened.
    std::filesystem::create_directories(std::filesystem::path(home + "/" + rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon is started.
    std::ofstream(home + "/" + rel) << text;
  }
}

// The daemon is declared after the home and so is destroyed before it.
struct Running {
  TempHome home;
  std::unique_ptr<Daemon> daemon;
  int port = 0;
};

std::unique_ptr<Running> StartWithFiles() {
  auto r = std::make_unique<Running>();
  WriteFiles(r->home.Path());
  // getenv gives null when PATH is unset, and a std::string cannot be built from null; the
  // fallback keeps the usual system folders.
  const char* path = std::getenv("PATH");
  r->daemon = std::make_unique<Daemon>(
      r->home.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"},
      std::vector<std::pair<std::string, std::string>>{{"PATH", path ? path : "/usr/bin:/bin"},
                                                       {"XDG_CONFIG_HOME", r->home.Path() + "/.config"}},
      BenchProgram());
  // Waits up to two minutes for the listening line. A result of 0 means no port, which the
  // benchmarks test before they measure.
  r->port = r->daemon->WaitListening(std::chrono::seconds(120));
  return r;
}

void Stop(Running& r) {
  r.daemon->Signal(SIGTERM);
  r.daemon->WaitExit();
}

constexpr auto kLong = std::chrono::milliseconds(120000);

void BM_ProtectFiftyEntriesInFiveFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto r = StartWithFiles();
    if (r->port == 0) state.SkipWithError("daemon did not start");
    // The clock starts only once the daemon listens, so writing the files and starting the process
    // stay out of the result.
    auto start = Clock::now();
    auto reply = Call(r->port, "POST", "/api/servers/protect-all", {}, {}, {}, kLong);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (reply.status != 200 || reply.body.find("\"success\":false") != std::string::npos)
      state.SkipWithError("protect-all failed");
    Stop(*r);
  }
}
BENCHMARK(BM_ProtectFiftyEntriesInFiveFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RestoreFiftyEntriesInFiveFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto r = StartWithFiles();
    // The port is tested first, so no request is sent to port 0. The protect request runs before
    // the clock starts and only prepares the entries for the restores.
    if (r->port == 0 || Call(r->port, "POST", "/api/servers/protect-all", {}, {}, {}, kLong).status != 200)
      state.SkipWithError("protect-all failed");
    auto start = Clock::now();
    for (const auto& [client, rel] : Clients()) {
      auto reply = Call(r->port, "POST", "/api/clients/" + client + "/eject", {}, {}, {}, kLong);
      // Every file was written with ten entries, so a reply with another count means the restore
      // was incomplete. The message names the client and carries the reply, since five requests
      // share this check.
      if (reply.status != 200 || reply.body.find("\"ejected\":10") == std::string::npos)
        state.SkipWithError(("restore of " + client + " failed: " + reply.body).c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Stop(*r);
  }
}
BENCHMARK(BM_RestoreFiftyEntriesInFiveFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
