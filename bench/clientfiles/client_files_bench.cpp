// Protect and Restore over several client files: fifty entries in five files, protected in one
// request (protect-all) and given back by each client's Restore. Each iteration starts a daemon in
// a fresh home; only the requests are timed. CORVD_BENCH_PROGRAM names another build to measure
// beside this one in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/daemon.hpp"

using namespace corvd::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Times protecting and restoring fifty client entries through the HTTP interface of a real daemon
// process. Each iteration writes five client files into a new temporary home, starts the daemon
// there, waits for its port, sends the requests and stops the process again. The files must exist
// before the start, and the port must be known before a request can go out. Only the span between
// the two clock readings around the requests is handed to the library as the iteration's time. The
// restore benchmark first sends an untimed protect request, so that there is something to give
// back.
std::string Program() {
  const char* other = std::getenv("CORVD_BENCH_PROGRAM");
  return other && *other ? std::string(other) : CorvdPath();
}

struct ClientFile {
  std::string client;
  std::string path;  // below the home folder
};

// A file's position here becomes part of its entry names, and the client name goes into the
// restore URL. The claude-desktop path lies under .config, which Start passes as XDG_CONFIG_HOME.
const std::vector<ClientFile> kFiles = {{"claude-code", ".claude.json"},
                                        {"claude-desktop", ".config/Claude/claude_desktop_config.json"},
                                        {"cursor", ".cursor/mcp.json"},
                                        {"gemini-cli", ".gemini/settings.json"},
                                        {"windsurf", ".codeium/windsurf/mcp_config.json"}};

void WriteFiles(const std::string& home) {
  for (std::size_t f = 0; f < kFiles.size(); ++f) {
    std::string servers;
    for (int i = 0; i < 10; ++i) {
      if (i > 0) servers += ",\n";
      // File number and entry number together keep the fifty names distinct across all files:
      // entry 7 of the third file is "s2-7".
      const std::string name = "s" + std::to_string(f) + "-" + std::to_string(i);
      servers += "    \"" + name + "\": {\"command\": \"/nonexistent/" + name + "\", \"args\": [\"--stdio\"]}";
    }
    const std::string path = home + "/" + kFiles[f].path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "{\n  \"mcpServers\": {\n" << servers << "\n  }\n}\n";
  }
}

// Members are destroyed in reverse order, so the daemon object goes before the home folder it was
// started in.
struct Started {
  TempHome home;
  std::unique_ptr<Daemon> daemon;
  int port = 0;
};

std::unique_ptr<Started> Start() {
  auto s = std::make_unique<Started>();
  WriteFiles(s->home.Path());
  // Port 0 lets the system pick a free port; WaitListening then gives the real one, or 0 if the
  // daemon did not come up.
  s->daemon = std::make_unique<Daemon>(
      s->home.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"},
      std::vector<std::pair<std::string, std::string>>{{"XDG_CONFIG_HOME", s->home.Path() + "/.config"}}, Program());
  s->port = s->daemon->WaitListening();
  return s;
}

Reply Post(int port, const std::string& path) {
  return Call(port, "POST", path, {}, {}, {}, std::chrono::milliseconds(120000));
}

// Waiting for the exit keeps a daemon that is shutting down from overlapping the next iteration's
// measurement.
void Stop(Started& s) {
  s.daemon->Signal(SIGTERM);
  s.daemon->WaitExit();
}

void BM_ProtectFiftyEntriesInFiveFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto s = Start();
    if (s->port == 0) state.SkipWithError("daemon did not start");
    auto start = Clock::now();
    auto r = Post(s->port, "/api/servers/protect-all");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // A 200 status alone is not enough: the body is also searched for a single entry that reports
    // failure.
    if (r.status != 200 || r.body.find("\"success\":false") != std::string::npos) state.SkipWithError(r.body.c_str());
    Stop(*s);
  }
}
BENCHMARK(BM_ProtectFiftyEntriesInFiveFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RestoreFiftyEntriesInFiveFiles(benchmark::State& state) {
  for (auto _ : state) {
    auto s = Start();
    if (s->port == 0) state.SkipWithError("daemon did not start");
    if (Post(s->port, "/api/servers/protect-all").status != 200) state.SkipWithError("protect failed");
    auto start = Clock::now();
    // The five restores run one after another, and their sum is one iteration's time. Each reply
    // must report ten entries, the number WriteFiles put in each file.
    for (const auto& f : kFiles) {
      auto r = Post(s->port, "/api/clients/" + f.client + "/eject");
      if (r.status != 200 || r.body.find("\"ejected\":10") == std::string::npos) state.SkipWithError(r.body.c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    Stop(*s);
  }
}
BENCHMARK(BM_RestoreFiftyEntriesInFiveFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
