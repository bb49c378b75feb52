#pragma once
// The outer layer of every proxy server's tool-call middleware: it answers the gateway's
// synthetic tools, runs the policy step, stores results of the enabled road in the result
// cache and shapes the answer for the model (budget, null stripping, compact encoding),
// counting routed and saved tokens.
#include <memory>
#include <string>

#include "gateway/policy_step.hpp"
#include "mcp/server.hpp"

namespace corvd::gateway {

class ShapingLayer {
 public:
  // The policy step's stages take their ports from ports; the layer itself uses the optimizer.
  ShapingLayer(std::string serverId, const RoadPorts& ports);
  base::Result<mcp::CallToolResult> Handle(const base::Context& ctx, const mcp::CallToolRequest& req,
                                           const mcp::ToolHandler& next) const;

 private:
  base::Result<mcp::CallToolResult> shape(const base::Context& ctx, const ToolCall& call,
                                          mcp::CallToolResult result) const;

  // Whether the calling session's tool list holds the tool (not held for review, not disabled).
  bool visibleTo(const base::Context& ctx, std::string_view tool) const;

  optimizer::Optimizer& optimizer_;
  ModePort& modes_;
  std::string serverId_;
  PolicyStep policy_;
};

// Total byte length of the result's text contents.
std::size_t TextBytes(const mcp::CallToolResult& r);

}  // namespace corvd::gateway
