// The README extraction rules over a text built to make a backtracking parser explode (a long
// run of "{" in a JSON block and of "|" in a table row), at two sizes, against an ordinary
// README of the same size as the baseline. A linear parse keeps the pathological figure within
// a small factor of the baseline at both sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "mcpregistry/scraper.hpp"

using namespace corvd;

namespace {

std::string Pathological(size_t kib) {
  return "```json\n" + std::string(kib * 1024 * 9 / 16, '{') + "\n```\n| " + std::string(kib * 1024 * 7 / 16, '|') +
         "\n";
}

std::string Ordinary(size_t kib) {
  const std::string para =
      "## Setup\n\nRun the server with `npx -y acme-tool` and set ACME_TOKEN.\n\n| Name | Meaning |\n|---|---|\n"
      "| ACME_TOKEN | The token |\n\n```bash\nexport ACME_TOKEN=<token>\nnpx -y acme-tool\n```\n\n";
  std::string out;
  while (out.size() < kib * 1024) out += para;
  return out;
}

void RunRules(benchmark::State& state, const std::string& readme) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(mcpregistry::extractMCPServersBlocks(readme));
    benchmark::DoNotOptimize(mcpregistry::extractEnvVarTable(readme));
    benchmark::DoNotOptimize(mcpregistry::extractShellExports(readme));
    benchmark::DoNotOptimize(mcpregistry::extractNpxFromBashBlocks(readme));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * readme.size()));
}

void BM_ReadmeRulesOrdinary(benchmark::State& state) {
  RunRules(state, Ordinary(static_cast<size_t>(state.range(0))));
}
void BM_ReadmeRulesPathological(benchmark::State& state) {
  RunRules(state, Pathological(static_cast<size_t>(state.range(0))));
}

}  // namespace

BENCHMARK(BM_ReadmeRulesOrdinary)->Arg(112)->Arg(450)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadmeRulesPathological)->Arg(112)->Arg(450)->Unit(benchmark::kMillisecond);
