// The scanner on hostile tool results, against the scan by RE2 alone over the whole text: the
// same findings, the same action and the same redacted copy, with every pattern detecting and
// with every pattern redacting. The first byte splits the input into two text items, so that
// matches near an item's edge and the moved second pass over replacements are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "scanner/patterns.hpp"
#include "scanner/scanner.hpp"

namespace {

using corvd::scanner::Config;
using corvd::scanner::ScanResult;

const Config& Detecting() {
  static const Config cfg{.Enabled = true, .PatternActions = {}};
  return cfg;
}

const Config& Redacting() {
  static const Config cfg = [] {
    Config c{.Enabled = true, .PatternActions = {}};
    for (const auto& p : corvd::scanner::BuiltinPatterns()) c.PatternActions[p.Type] = "redact";
    return c;
  }();
  return cfg;
}

std::string Summary(const ScanResult& r) {
  std::string s = r.action + ":";
  for (const auto& d : r.detections) s += d.PatternType + "/" + d.Action + ",";
  if (r.redacted) s += corvd::base::json::Marshal(r.redacted->Json());
  return s;
}

void Compare(const Config& cfg, const corvd::mcp::CallToolResult& result) {
  static const corvd::scanner::Scanner* detecting = new corvd::scanner::Scanner(Detecting());
  static const corvd::scanner::Scanner* redacting = new corvd::scanner::Scanner(Redacting());
  const auto* scanner = &cfg == &Detecting() ? detecting : redacting;
  if (Summary(scanner->Scan(result)) != Summary(corvd::scanner::detail::referenceScan(cfg, &result))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (64 << 10)) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  boost::json::array items;
  for (std::string_view part : {rest.substr(0, cut), rest.substr(cut)}) {
    items.push_back(boost::json::object{{"type", "text"}, {"text", std::string(part)}});
  }
  const corvd::mcp::CallToolResult one = corvd::mcp::CallToolResult::Text(std::string(rest));
  const corvd::mcp::CallToolResult two(boost::json::object{{"content", std::move(items)}});
  for (const auto* result : {&one, &two}) {
    Compare(Detecting(), *result);
    Compare(Redacting(), *result);
  }
  return 0;
}
