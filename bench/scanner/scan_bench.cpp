// Scanning a 4 MiB tool result: throughput of the whole table (expressions and entropy).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "scanner/scanner.hpp"

namespace {

constexpr std::size_t kSize = 4 << 20;

// Prose-like text: short lower-case words, digits and punctuation, no credential in it, so
// every expression reads to the end.
std::string CleanText() {
  std::mt19937 rng(42);
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
  std::string s;
  s.reserve(kSize);
  while (s.size() < kSize) {
    std::size_t len = 1 + rng() % 9;
    for (std::size_t i = 0; i < len; ++i) s.push_back(letters[rng() % 8 + (rng() % 4 == 0 ? 8 : 0)]);
    switch (rng() % 12) {
      case 0:
        s += ", ";
        break;
      case 1:
        s += ".\n";
        break;
      case 2:
        s += " 42 ";
        break;
      default:
        s += ' ';
    }
  }
  s.resize(kSize);
  return s;
}

void Run(benchmark::State& state, const std::string& text) {
  corvd::scanner::Scanner scanner(corvd::scanner::Config{.Enabled = true, .PatternActions = {}});
  auto result = corvd::mcp::CallToolResult::Text(text);
  for (auto _ : state) {
    auto r = scanner.Scan(result);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ScanClean4MiB(benchmark::State& state) {
  static const std::string text = CleanText();
  Run(state, text);
}
BENCHMARK(BM_ScanClean4MiB)->Unit(benchmark::kMillisecond);

// The same text with a database URL and a card number near its end: redaction is built.
void BM_ScanRedact4MiB(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = CleanText();
    t.replace(t.size() - 200, 60, " postgres://app:pw@db.local/x 4111 1111 1111 1111 ");
    return t;
  }();
  Run(state, text);
}
BENCHMARK(BM_ScanRedact4MiB)->Unit(benchmark::kMillisecond);

// Crafted to make a backtracking search quadratic: 4 MiB of scheme prefixes without an "@".
void BM_ScanCrafted4MiB(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    while (t.size() < kSize) t += "postgres://a sk-ant-";
    t.resize(kSize);
    return t;
  }();
  Run(state, text);
}
BENCHMARK(BM_ScanCrafted4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
