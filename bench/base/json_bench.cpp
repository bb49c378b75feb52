// The JSON writer and parser on a typical REST reply: a server row with about twenty
// members, a nested list of tools and strings that need escaping.
#include <benchmark/benchmark.h>

#include "base/json.hpp"

namespace {

// Measures how fast a server row is written as JSON text and read back from it. This builder
// supplies one fixed value to both benchmarks: the writer serializes that value again on each
// turn, while the parser serializes it once up front and then parses the same text on each turn.
// Neither times the building of the value, and both report bytes per second counted on the JSON
// text.
boost::json::value ServerReply() {
  boost::json::array tools;
  // Twelve tools, to agree with the tool_count of 12 in the row below. The mode is "approve" where
  // i divides by 3, so for 0, 3, 6 and 9, and "enabled" for the other eight.
  for (int i = 0; i < 12; ++i) {
    tools.push_back(boost::json::object{
        {"name", "tool_" + std::to_string(i)},
        {"description", "Reads <files> & folders\nwith \"quotes\" \xe2\x80\xa8 and caf\xc3\xa9"},
        {"mode", i % 3 == 0 ? "approve" : "enabled"},
        {"inputSchema", boost::json::object{{"type", "object"},
                                            {"properties", boost::json::object{{"path", {{"type", "string"}}}}},
                                            {"required", boost::json::array{"path"}}}},
    });
  }
  // The members mix strings with null, booleans, doubles and an integer too large for 32 bits, so
  // several number and literal paths are run as well. The tools array is moved in, so its twelve
  // objects are not copied.
  return boost::json::object{
      {"id", "8c9ddcb0-8084-5a7f-a988-1095ab18b5df"},
      {"name", "filesystem"},
      {"display_name", "File system <local>"},
      {"transport", "stdio"},
      {"command", "npx"},
      {"args", boost::json::array{"-y", "@modelcontextprotocol/server-filesystem", "/home/user/projects"}},
      {"env", boost::json::object{{"NODE_ENV", "production"}, {"TOKEN", "vault://default/token"}}},
      {"url", nullptr},
      {"enabled", true},
      {"protected", false},
      {"status", "connected"},
      {"tool_count", 12},
      {"error", "spawn failed: exit status 1 & retrying <later>"},
      {"created_at", "2026-01-02 15:04:05"},
      {"updated_at", "2026-01-02T15:04:05.123Z"},
      {"last_seen_at", "2026-01-02T20:34:05+05:30"},
      {"latency_ms", 12.5},
      {"success_rate", 0.999},
      {"bytes_total", 1234567890123LL},
      {"source", "claude_desktop"},
      {"tools", std::move(tools)},
  };
}

void BM_MarshalReply(benchmark::State& state) {
  boost::json::value v = ServerReply();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = corvd::base::json::MarshalLine(v);
    // The input never changes, so the size from the last turn stands for every turn in the total
    // below.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MarshalReply);

void BM_ParseReply(benchmark::State& state) {
  const std::string text = corvd::base::json::Marshal(ServerReply());
  for (auto _ : state) {
    auto v = corvd::base::json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseReply);

}  // namespace
