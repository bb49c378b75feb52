// The upstream call: through the proxy server's forwarding handler, with the call's request
// (which may carry the correlation member the call context added).
#include "gateway/stages.hpp"

namespace corvd::gateway {

base::Result<mcp::CallToolResult> CallUpstream(ToolCall& call) {
  return call.next(call.ctx, call.request);
}

StageStatus UpstreamStage::Run(ToolCall& call) {
  call.upstream = CallUpstream(call);
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
