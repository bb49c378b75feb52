// Decisions per second of the policy engine: one per tool call and one per tool of every tool
// list, so it must stay a handful of map look-ups under a shared lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "policy/engine.hpp"

using corvd::policy::PolicyEngine;

namespace {

// 20 rulesets x 50 servers with a whole-server mode and 20 tool modes each.
void Fill(PolicyEngine& e) {
  for (int r = 0; r < 20; ++r)
    for (int s = 0; s < 50; ++s) {
      std::string rs = "ruleset-" + std::to_string(r), srv = "server-" + std::to_string(s);
      e.SetToolOverride(rs, srv, "", "approval");
      for (int t = 0; t < 20; ++t)
        e.SetToolOverride(rs, srv, "tool_" + std::to_string(t), t % 2 ? "enabled" : "disabled");
    }
  for (int s = 0; s < 50; s += 7) e.SetMode("server-" + std::to_string(s), "read-only");
}

void Decisions(benchmark::State& state) {
  static PolicyEngine engine;
  static bool filled = (Fill(engine), true);
  (void)filled;
  const std::string rs = "ruleset-" + std::to_string(state.thread_index() % 20);
  const std::string srv = "server-17";
  std::vector<std::string> tools;
  for (int t = 0; t < 25; ++t) tools.push_back("tool_" + std::to_string(t));  // some without their own mode
  std::size_t i = 0;
  for (auto _ : state) {
    auto mode = engine.GetToolMode(rs, srv, tools[i++ % tools.size()]);
    benchmark::DoNotOptimize(mode);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Decisions)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
