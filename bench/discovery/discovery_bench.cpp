// Discovery over a populated HOME, and one rewrite of a large Claude Code file (clients keep
// their whole project history in it, so it can run to megabytes).
#include <benchmark/benchmark.h>

#include <string>

#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"
#include "discovery/discovery.hpp"
#include "fixtures/clients/client_home.hpp"

using namespace corvd;

namespace {

void PopulateHome(const testing::ClientHome& home) {
  for (const auto& [key, rel] : testing::ClientHomePaths()) {
    std::string servers;
    for (int i = 0; i < 20; ++i) {
      if (i) servers += ",";
      servers += "\"s" + std::to_string(i) + "\":{\"command\":\"npx\",\"args\":[\"-y\",\"pkg" + std::to_string(i) +
                 "\"],\"env\":{\"K\":\"v\"}}";
    }
    std::string member = key == "vscode" ? "servers" : "mcpServers";
    home.Write(rel, "{\"" + member + "\":{" + servers + "}}");
  }
}

// A file of about n megabytes: many projects with history, and a few servers.
std::string LargeClaudeFile(int n) {
  std::string projects;
  std::string history(1000, 'h');
  for (int i = 0; i < n * 1000; ++i) {
    if (i) projects += ",";
    projects += "\"/home/dev/p" + std::to_string(i) + "\":{\"history\":[\"" + history + "\"],\"allowedTools\":[]}";
  }
  return "{\"numStartups\":7,\"projects\":{" + projects + "},\"mcpServers\":{\"everything\":{\"command\":\"npx\"}}}";
}

void BM_RunDiscovery(benchmark::State& state) {
  testing::ClientHome home;
  PopulateHome(home);
  discovery::Logger quiet = [](const std::string&) {};
  for (auto _ : state) {
    auto r = discovery::RunDiscovery(quiet);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunDiscovery)->Unit(benchmark::kMillisecond);

void BM_InjectIntoLargeFile(benchmark::State& state) {
  testing::ClientHome home;
  std::string path = home.Write(".claude.json", LargeClaudeFile(static_cast<int>(state.range(0))));
  auto entry = configwriter::ShimEntry({.serverID = "id", .serverName = "everything", .clientID = "claude-code"});
  for (auto _ : state) {
    auto st = configwriter::InjectServer(path, "everything", "claude-code", entry);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_InjectIntoLargeFile)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
