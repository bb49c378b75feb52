// Scanning a 4 MiB tool result: throughput of the whole table (expressions and entropy) on
// prose, source code, JSON full of near-misses and crafted repetitions, and the cost of building
// the redacted copy against detection alone on the same text (one pair with two credentials near
// the end, one with thirty-two spread through it). Each case runs twice: "Reference"
// is the scan by RE2 alone over the plain texts and the whole JSON form (the baseline), the
// other the scanner as it runs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "scanner/scanner.hpp"

namespace {

constexpr std::size_t kSize = 4 << 20;

using corvd::scanner::Config;

Config Defaults() {
  return Config{.Enabled = true, .PatternActions = {}};
}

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

// Source code: indented lines of identifiers, calls, string literals, numbers and comments.
std::string SourceText() {
  std::mt19937 rng(43);
  const std::vector<std::string> words = {
      "const",   "auto",     "return", "if",      "for",        "std::string", "std::size_t", "nullptr",
      "true",    "false",    "int",    "void",    "static",     "namespace",   "struct",      "template",
      "result",  "value",    "count",  "index",   "buffer",     "options",     "request",     "response",
      "handler", "callback", "config", "timeout", "connection", "session",     "stream",      "items",
      "i",       "n",        "0",      "1",       "42",         "1024",        "==",          "!=",
      "=",       "+=",       "<",      "&&",      "||",         "->",          "::",          "sizeOf"};
  std::string s;
  s.reserve(kSize + 256);
  while (s.size() < kSize) {
    s.append(2 * (rng() % 4), ' ');
    switch (rng() % 6) {
      case 0:
        s += "// ";
        for (int i = 0, n = 3 + rng() % 8; i < n; ++i) s += words[rng() % 32] + " ";
        break;
      case 1:
        s += "log(\"" + words[rng() % words.size()] + " " + words[rng() % words.size()] + ": {}\", " +
             words[rng() % words.size()] + ");";
        break;
      default:
        for (int i = 0, n = 2 + rng() % 6; i < n; ++i) {
          s += words[rng() % words.size()];
          s += rng() % 3 == 0 ? "(" : " ";
        }
        s += rng() % 2 ? ");" : "{";
    }
    s += '\n';
  }
  s.resize(kSize);
  return s;
}

// Pretty-printed JSON records whose values begin like credentials but lack a valid tail.
std::string NearMissJson() {
  std::mt19937 rng(44);
  auto tail = [&](std::size_t n) {
    const std::string_view alphabet = "ABCXYZ0123";
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    return t;
  };
  std::string s = "[\n";
  s.reserve(kSize + 1024);
  for (int id = 0; s.size() < kSize; ++id) {
    s += "  {\n    \"id\": " + std::to_string(id) + ",\n";
    s += "    \"access_key\": \"AKIA" + tail(rng() % 15) + "\",\n";
    s += "    \"aws_secret\": \"" + tail(rng() % 30) + "\",\n";
    s += "    \"github\": \"ghp_" + tail(rng() % 35) + "\",\n";
    s += "    \"openai\": \"sk-" + tail(rng() % 47) + "\",\n";
    s += "    \"anthropic\": \"sk-ant-" + tail(rng() % 31) + "\",\n";
    s += "    \"stripe\": \"sk_live_" + tail(rng() % 23) + "\",\n";
    s += "    \"database\": \"postgres://db" + std::to_string(id % 7) + ".internal/app\",\n";
    s += "    \"replica\": \"mysql://replica.internal/app\",\n";
    s += "    \"card\": \"4111 1111 " + std::to_string(1000 + rng() % 9000) + "\",\n";
    s += "    \"pem\": \"-----BEGIN PUBLIC KEY-----\",\n";
    s += "    \"note\": \"rotated by ops, see ticket " + std::to_string(rng() % 100000) + "\"\n  },\n";
  }
  s.resize(kSize);
  return s;
}

// Crafted to make a backtracking search quadratic: 4 MiB of scheme prefixes without an "@".
std::string CraftedText() {
  std::string t;
  while (t.size() < kSize) t += "postgres://a sk-ant-";
  t.resize(kSize);
  return t;
}

// Bad input, 64 MiB: bytes that are no UTF-8, NUL bytes, Unicode spaces and crafted prefixes.
std::string BadInput64MiB() {
  std::string t;
  const std::string unit("\xff\0postgres://a\xc2\xa0sk-ant-\xe2\x80", 26);
  t.reserve((64 << 20) + unit.size());
  while (t.size() < (64 << 20)) t += unit;
  t.resize(64 << 20);
  return t;
}

// Prose with a database URL and a card number near its end.
std::string RedactText() {
  std::string t = CleanText();
  t.replace(t.size() - 200, 60, " postgres://app:pw@db.local/x 4111 1111 1111 1111 ");
  return t;
}

// Prose with sixteen database URLs and sixteen card numbers spread through it: each redacting
// step replaces many spans, and the next one reads the pass moved over them.
std::string RedactSpreadText() {
  std::string t = CleanText();
  for (std::size_t k = 1; k <= 16; ++k)
    t.replace(k * (t.size() / 17), 60, " postgres://app:pw@db.local/x 4111 1111 1111 1111 ");
  return t;
}

bool reference = false;  // set by the Reference cases while they run

void Run(benchmark::State& state, const std::string& text, const Config& cfg = Defaults()) {
  corvd::scanner::Scanner scanner(cfg);
  auto result = corvd::mcp::CallToolResult::Text(text);
  for (auto _ : state) {
    auto r = reference ? corvd::scanner::detail::referenceScan(cfg, &result) : scanner.Scan(result);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

template <void (*Case)(benchmark::State&)>
void Reference(benchmark::State& state) {
  reference = true;
  Case(state);
  reference = false;
}

const std::string& Clean() {
  static const std::string t = CleanText();
  return t;
}
const std::string& Source() {
  static const std::string t = SourceText();
  return t;
}
const std::string& NearMiss() {
  static const std::string t = NearMissJson();
  return t;
}
const std::string& Crafted() {
  static const std::string t = CraftedText();
  return t;
}
const std::string& BadInput() {
  static const std::string t = BadInput64MiB();
  return t;
}
const std::string& Redact() {
  static const std::string t = RedactText();
  return t;
}
const std::string& RedactSpread() {
  static const std::string t = RedactSpreadText();
  return t;
}
// The redacting patterns only recorded: detection alone on the redaction benchmark's text.
Config DetectOnly() {
  return Config{.Enabled = true, .PatternActions = {{"DB_CONNECTION_STRING", "log"}, {"CREDIT_CARD", "log"}}};
}

void BM_ScanClean4MiB(benchmark::State& state) {
  Run(state, Clean());
}
void BM_ScanSource4MiB(benchmark::State& state) {
  Run(state, Source());
}
void BM_ScanNearMiss4MiB(benchmark::State& state) {
  Run(state, NearMiss());
}
void BM_ScanCrafted4MiB(benchmark::State& state) {
  Run(state, Crafted());
}
void BM_ScanBadInput64MiB(benchmark::State& state) {
  Run(state, BadInput());
}
void BM_ScanRedact4MiB(benchmark::State& state) {
  Run(state, Redact());
}
void BM_ScanDetectOnly4MiB(benchmark::State& state) {
  Run(state, Redact(), DetectOnly());
}

void BM_ScanRedactSpread4MiB(benchmark::State& state) {
  Run(state, RedactSpread());
}
void BM_ScanDetectOnlySpread4MiB(benchmark::State& state) {
  Run(state, RedactSpread(), DetectOnly());
}

BENCHMARK(BM_ScanClean4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanClean4MiB>)->Name("BM_ScanClean4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSource4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanSource4MiB>)->Name("BM_ScanSource4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNearMiss4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanNearMiss4MiB>)->Name("BM_ScanNearMiss4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCrafted4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanCrafted4MiB>)->Name("BM_ScanCrafted4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBadInput64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanBadInput64MiB>)->Name("BM_ScanBadInput64MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanRedact4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanRedact4MiB>)->Name("BM_ScanRedact4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDetectOnly4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanDetectOnly4MiB>)->Name("BM_ScanDetectOnly4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanRedactSpread4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanRedactSpread4MiB>)->Name("BM_ScanRedactSpread4MiB/Reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanDetectOnlySpread4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference<BM_ScanDetectOnlySpread4MiB>)
    ->Name("BM_ScanDetectOnlySpread4MiB/Reference")
    ->Unit(benchmark::kMillisecond);

}  // namespace
