// What the token optimizer saves and what it costs. Sizes (bytes and estimated tokens, raw JSON
// against shaped) for server-everything's tool list (lazy loading, description limit 200), two
// of its results and a 1 MiB uniform array; the throughput of the compact encoding and of null
// stripping on 1 and 4 MiB against a plain parse-and-write of the same text; and the time the
// shaping adds to a 2 KiB result, against the same road with every switch off.
// An npm TOON encoder would sit beside ours as a size reference; none is in the offline npm
// cache here, so its column is absent (the label says so).
#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>

#include "base/json.hpp"
#include "gateway/shaping_layer.hpp"
#include "mcp/client.hpp"
#include "mcp/stdio_client.hpp"
#include "optimizer/schema_cache.hpp"
#include "optimizer/strip_null.hpp"
#include "optimizer/token_optimizer.hpp"
#include "optimizer/tool_list_shaping.hpp"
#include "optimizer/toon.hpp"
#include "policy/context.hpp"
#include "support/road_fakes.hpp"

using namespace corvd;

namespace {

const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr std::string_view kNoNpmEncoder = "npm TOON encoder: not in the offline npm cache";

// server-everything's list and two results, read once.
struct Everything {
  bool ready = false;
  std::vector<mcp::Tool> tools;
  mcp::CallToolResult env, structured;

  Everything() {
    const std::string main =
        std::string(CORVD_BENCH_NODE_MODULES) + "/@modelcontextprotocol/server-everything/dist/index.js";
    auto t = std::make_unique<mcp::StdioClientTransport>(
        mcp::StdioClientOptions{.command = "node", .args = {main, "stdio"}});
    mcp::Client c(std::move(t));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    if (!c.Initialize(ctx, {"bench", "1"})) return;
    auto list = c.ListTools(ctx);
    auto e = c.CallTool(ctx, mcp::CallToolRequest::Make("get-env"));
    auto s = c.CallTool(ctx, mcp::CallToolRequest::Make("get-structured-content", {{"location", "New York"}}));
    (void)c.Close();
    if (!list || !e || !s) return;
    tools = list->tools;
    env = *e;
    structured = *s;
    ready = true;
  }
};

Everything& Shared() {
  static Everything e;
  return e;
}

// A uniform array of objects, at least n bytes of JSON.
std::string UniformArray(std::size_t n) {
  std::string out = "[";
  for (int i = 0; out.size() < n; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"id":{},"name":"user {}","email":"user{}@example.com","active":{},"score":{}.5,"team":null,"tags":[]}})",
        i, i, i, i % 2 ? "true" : "false", i % 97);
  }
  out += ']';
  return out;
}

// The shaping layer's text steps: null stripping when shorter, then the compact encoding.
std::string ShapeText(std::string_view text) {
  std::string t(text);
  if (auto s = optimizer::StripNullEmptyJSON(t); s && s->shorter) t = s->text;
  return optimizer::EncodeTOON(t);
}

mcp::CallToolResult ShapeResult(mcp::CallToolResult r) {
  for (auto& c : r.MutableContent()) {
    if (!c.is_object()) continue;
    auto* text = c.get_object().if_contains("text");
    if (text && text->is_string()) *text = ShapeText(std::string_view(text->get_string()));
  }
  return r;
}

void Report(benchmark::State& state, std::size_t raw, std::size_t shaped) {
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["shaped_bytes"] = static_cast<double>(shaped);
  state.counters["raw_tokens"] = static_cast<double>(raw / 4);
  state.counters["shaped_tokens"] = static_cast<double>(shaped / 4);
  state.SetLabel(std::string(kNoNpmEncoder));
}

void BM_Size_EverythingToolsList(benchmark::State& state) {
  auto& e = Shared();
  if (!e.ready) return state.SkipWithError("server-everything could not be started (node, tests/node_modules)");
  std::size_t shaped = 0;
  for (auto _ : state) {
    auto tools = optimizer::TruncateDescriptions(optimizer::RewriteTools(e.tools), 200);
    shaped = optimizer::ToolListJSON(tools).size();
  }
  Report(state, optimizer::ToolListJSON(e.tools).size(), shaped);
}

void BM_Size_EverythingResult(benchmark::State& state) {
  auto& e = Shared();
  if (!e.ready) return state.SkipWithError("server-everything could not be started (node, tests/node_modules)");
  const mcp::CallToolResult& r = state.range(0) == 0 ? e.env : e.structured;
  std::size_t shaped = 0;
  for (auto _ : state) shaped = base::json::Marshal(ShapeResult(r).Json()).size();
  Report(state, base::json::Marshal(r.Json()).size(), shaped);
}

void BM_Size_UniformArray1MiB(benchmark::State& state) {
  const std::string text = UniformArray(1 << 20);
  std::size_t shaped = 0;
  for (auto _ : state) shaped = base::json::Marshal(ShapeResult(mcp::CallToolResult::Text(text)).Json()).size();
  Report(state, base::json::Marshal(mcp::CallToolResult::Text(text).Json()).size(), shaped);
}

// Throughput, with a plain parse and write of the same text as the baseline.
void BM_EncodeTOON(benchmark::State& state) {
  const std::string text = UniformArray(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(optimizer::EncodeTOON(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_StripNullEmptyJSON(benchmark::State& state) {
  const std::string text = UniformArray(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(optimizer::StripNullEmptyJSON(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BaselineParseAndWrite(benchmark::State& state) {
  const std::string text = UniformArray(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto v = base::json::Parse(text, {.maxBytes = std::size_t(1) << 30, .maxDepth = 1000});
    benchmark::DoNotOptimize(base::json::Marshal(*v));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every result switch on but the budget and the cache (which need the store).
struct ShapingOn : optimizer::TokenOptimizer {
  optimizer::TokenOptimizerSettings Settings(std::string_view rulesetId) override {
    optimizer::TokenOptimizerSettings s;
    if (rulesetId.empty()) return s;
    s.NullStripEnabled = true;
    s.NullStripThresholdTokens = 0;
    s.ToonEnabled = true;
    return s;
  }
};

// One tools/call through the shaping layer and the policy step (fakes for the ports), with a
// 2 KiB uniform-array result; range 0 = every switch off (baseline), 1 = shaping on.
void BM_ShapeCall2KiB(benchmark::State& state) {
  corvd::testing::FakeRoad road;
  std::shared_ptr<optimizer::Optimizer> opt;
  if (state.range(0) == 0) {
    opt = std::make_shared<optimizer::Optimizer>();
  } else {
    opt = std::make_shared<ShapingOn>();
  }
  gateway::RoadPorts ports{road.modes,  road.desk,     road.audit,   road.scanner,
                           road.events, road.sessions, road.secrets, *opt};
  gateway::ShapingLayer layer("srv", ports);
  const auto reply = mcp::CallToolResult::Text(UniformArray(2048));
  mcp::ToolHandler next = [&](const base::Context&, const mcp::CallToolRequest&) -> base::Result<mcp::CallToolResult> {
    return reply;
  };
  const auto req = mcp::CallToolRequest::Make("read", {{"q", 1}});
  const base::Context ctx = policy::WithRulesetID(base::Context::Background(), "rs");
  for (auto _ : state) {
    benchmark::DoNotOptimize(layer.Handle(ctx, req, next));
    road.audit.queued.clear();
  }
  state.SetLabel(state.range(0) == 0 ? "switches off (baseline)" : "null strip + compact encoding");
}

}  // namespace

BENCHMARK(BM_Size_EverythingToolsList)->Iterations(20);
BENCHMARK(BM_Size_EverythingResult)->Arg(0)->Arg(1)->ArgNames({"env0_structured1"})->Iterations(20);
BENCHMARK(BM_Size_UniformArray1MiB)->Iterations(3);
BENCHMARK(BM_EncodeTOON)->Arg(1)->Arg(4)->ArgNames({"MiB"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripNullEmptyJSON)->Arg(1)->Arg(4)->ArgNames({"MiB"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineParseAndWrite)->Arg(1)->Arg(4)->ArgNames({"MiB"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeCall2KiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"shaping"})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
