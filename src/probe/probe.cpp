/*
 * Launches servers and asks each one, over MCP, to initialize and list its tools. ProbeServer runs
 * that conversation once; ProbeOne puts a time-out around it and labels the outcome with the
 * server's id. ProbeEach feeds inputs to a bounded pool of workers and reports as it goes, while
 * ProbeAll gives each input its own thread and collects outputs by position. Failures travel
 * inside the results.
 */
#include "probe/probe.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "mcp/client.hpp"
#include "mcp/stdio_client.hpp"

namespace corvd::probe {

ProbeResult ProbeServer(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  mcp::StdioClientOptions opts;
  opts.command = command;
  opts.args = args;
  for (const auto& e : env) {
    // The first "=" splits name from value: "A=b=c" gives "A" and "b=c", and an entry without one
    // becomes a name with an empty value.
    auto eq = e.find('=');
    opts.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  opts.closeTimeout = kProbeCloseWait;
  mcp::Client client(std::make_unique<mcp::StdioClientTransport>(std::move(opts)));
  ProbeResult result;
  // Shared by the success and failure exits. A close error is just logged, so it doesn't replace
  // the outcome already in result.
  auto close = [&] {
    if (auto st = client.Close(); !st) base::log::Printf("probe: close client: {}", st.error().Message());
  };
  if (auto st = client.Start(ctx); !st) {
    result.Error = base::Wrap("probe: start client", st.error());
    close();
    return result;
  }
  if (auto init = client.Initialize(ctx, {"quillmere", "0.1.0"}, "2025-06-18"); !init) {
    result.Error = base::Wrap("probe: initialize", init.error());
    close();
    return result;
  }
  auto tools = client.ListTools(ctx);
  if (!tools) {
    result.Error = base::Wrap("probe: list tools", tools.error());
    close();
    return result;
  }
  result.Tools = std::move(tools->tools);
  result.Connected = true;
  close();
  return result;
}

namespace {

ProbeOutput ProbeOne(const base::Context& ctx, const ServerProbeInput& in, std::chrono::nanoseconds perServer) {
  auto [probeCtx, cancel] = base::WithTimeout(ctx, perServer);
  std::vector<std::string> env;
  env.reserve(in.Env.size());
  for (const auto& [k, v] : in.Env) env.push_back(fmt::format("{}={}", k, v));
  ProbeResult r = ProbeServer(probeCtx, in.Command, in.Args, env);
  cancel();
  if (!r.Connected) {
    base::log::Printf("probe: server {} ({}) disconnected: {}", base::Quote(in.ID), in.Command,
                      r.Error ? r.Error->Message() : "");
  }
  return {in.ID, std::move(r.Tools), r.Connected, std::move(r.Error)};
}

}  // namespace

void ProbeEach(const base::Context& ctx, const std::vector<ServerProbeInput>& inputs,
               std::chrono::nanoseconds perServer, std::size_t maxParallel,
               const std::function<void(ProbeOutput)>& onDone,
               const std::function<void(const ServerProbeInput&)>& before) {
  if (inputs.empty()) return;
  // 0 becomes 1, and 8 with 3 inputs becomes 3. The empty check above keeps the upper bound from
  // falling below the lower one.
  const std::size_t workers = std::clamp<std::size_t>(maxParallel, 1, inputs.size());
  std::atomic<std::size_t> next{0};
  std::mutex doneMu;  // onDone sees one output at a time
  std::vector<std::jthread> tasks;
  tasks.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    tasks.emplace_back([&] {
      // The atomic counter hands each index to one worker. With 3 inputs and 2 workers, indexes 0
      // to 2 are probed, and each worker stops on drawing 3 or 4.
      for (std::size_t i = next++; i < inputs.size(); i = next++) {
        // A cancelled start leaves the rest unprobed rather than starting programs after it.
        if (ctx.Done()) return;
        if (before) before(inputs[i]);
        // The hook may have waited a long time, so cancellation is checked again before a program
        // starts.
        if (ctx.Done()) return;
        ProbeOutput out = ProbeOne(ctx, inputs[i], perServer);
        std::lock_guard lk(doneMu);
        onDone(std::move(out));
      }
    });
  }
  // The workers hold references to next, doneMu and the parameters, so they must end before this
  // function returns.
  tasks.clear();  // joins every worker
}

std::vector<ProbeOutput> ProbeAll(const base::Context& ctx, const std::vector<ServerProbeInput>& inputs,
                                  std::chrono::nanoseconds perServer) {
  // Sized before any thread starts, so the slots stay put while the tasks write to them.
  std::vector<ProbeOutput> outputs(inputs.size());
  if (inputs.empty()) return outputs;
  std::vector<std::jthread> tasks;
  tasks.reserve(inputs.size());
  // Each task writes only its own slot.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    tasks.emplace_back([&, i] { outputs[i] = ProbeOne(ctx, inputs[i], perServer); });
  tasks.clear();  // joins every task
  return outputs;
}

}  // namespace corvd::probe
