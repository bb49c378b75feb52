#include "probe/probe.hpp"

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
    auto eq = e.find('=');
    opts.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  opts.closeTimeout = kProbeCloseWait;
  mcp::Client client(std::make_unique<mcp::StdioClientTransport>(std::move(opts)));
  ProbeResult result;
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

std::vector<ProbeOutput> ProbeAll(const base::Context& ctx, const std::vector<ServerProbeInput>& inputs,
                                  std::chrono::nanoseconds perServer) {
  std::vector<ProbeOutput> outputs(inputs.size());
  if (inputs.empty()) return outputs;
  std::vector<std::jthread> tasks;
  tasks.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Each task writes only its own slot.
    tasks.emplace_back([&, i] {
      const ServerProbeInput& in = inputs[i];
      auto [probeCtx, cancel] = base::WithTimeout(ctx, perServer);
      std::vector<std::string> env;
      env.reserve(in.Env.size());
      for (const auto& [k, v] : in.Env) env.push_back(fmt::format("{}={}", k, v));
      ProbeResult r = ProbeServer(probeCtx, in.Command, in.Args, env);
      if (!r.Connected) {
        base::log::Printf("probe: server {} ({}) disconnected: {}", base::Quote(in.ID), in.Command,
                          r.Error ? r.Error->Message() : "");
      }
      outputs[i] = {in.ID, std::move(r.Tools), r.Connected, std::move(r.Error)};
      cancel();
    });
  }
  tasks.clear();  // joins every task
  return outputs;
}

}  // namespace corvd::probe
