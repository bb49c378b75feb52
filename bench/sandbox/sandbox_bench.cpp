// Launch time of `true` in the exec sandbox (bwrap, then _sandbox-init with Landlock and
// seccomp) against starting `true` directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/process.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd {
namespace {

void Run(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    base::ProcessOptions o;
    o.argv = argv;
    o.env = {{"CORVD_SANDBOX_ALLOW_PARTIAL", ""}};
    auto p = base::Process::Start(o);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    auto st = (*p)->Wait();
    if (!st || !st->Success()) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

void BM_TrueDirect(benchmark::State& state) {
  Run(state, {"true"});
}

void BM_TrueInSandbox(benchmark::State& state) {
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return state.SkipWithError("bwrap not installed");
  char cwd[4096];
  sandbox::Confinement c;
  c.writable = {::getcwd(cwd, sizeof cwd)};
  std::vector<std::string> argv = {*bwrap};
  auto a = sandbox::BwrapArgs(CORVD_PROGRAM, "true", {}, cwd, c);
  argv.insert(argv.end(), a.begin(), a.end());
  Run(state, argv);
}

BENCHMARK(BM_TrueDirect)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrueInSandbox)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvd
