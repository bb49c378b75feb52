// Call context: the MCP session (and the shim session and exec session behind it), the
// arguments text, the LLM correlation id of an exec session's call, the organisation.
#include <boost/json.hpp>

#include "gateway/agent_handler.hpp"
#include "gateway/call_audit.hpp"
#include "gateway/correlation.hpp"
#include "gateway/gateway.hpp"
#include "gateway/stages.hpp"

namespace corvd::gateway {

namespace {

constexpr std::chrono::seconds kCorrelationLimit{3};
constexpr std::string_view kCorrelationMember = "_corvd_correlation_id";

}  // namespace

StageStatus CallContextStage::Run(ToolCall& call) {
  if (auto session = mcp::SessionFromContext(call.ctx)) {
    call.sessionId = session->SessionId();
    if (!call.sessionId.empty()) {
      call.agent = gw_.Agents().Registry().get(call.sessionId);
      if (call.agent) call.execSessionId = call.agent->execSessionID;
    }
  }
  if (const auto* args = call.original.Arguments(); args && !args->is_null()) call.argsText = ArgumentsText(*args);

  if (!call.execSessionId.empty() && gw_.Database()) {
    auto [ctx, release] = base::WithTimeout(call.ctx, kCorrelationLimit);
    auto id = GetActiveToolUseIDForSession(ctx, gw_.Database()->Read(), call.execSessionId, call.Tool());
    release();
    const auto* args = call.original.Arguments();
    if (id && !id->empty() && args && args->is_object()) {
      boost::json::object copy = args->get_object();
      copy[kCorrelationMember] = *id;
      call.argsText = ArgumentsText(copy);
      call.request.SetArguments(std::move(copy));
    }
  }

  call.org = gw_.resolveOrgSubdomain();
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
