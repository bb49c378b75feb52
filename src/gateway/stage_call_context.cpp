// Call context: the arguments text, the LLM correlation id of an exec session's call, the
// organisation. Who calls is the call's origin, built where the message came in.
#include <boost/json.hpp>

#include "gateway/agent_session.hpp"
#include "gateway/call_audit.hpp"
#include "gateway/stages.hpp"

namespace corvd::gateway {

namespace {

constexpr std::chrono::seconds kCorrelationLimit{3};
constexpr std::string_view kCorrelationMember = "_corvd_correlation_id";

}  // namespace

StageStatus CallContextStage::Run(ToolCall& call) {
  if (const auto* args = call.original.Arguments(); args && !args->is_null()) call.argsText = ArgumentsText(*args);

  if (!call.ExecSessionId().empty()) {
    auto [ctx, release] = base::WithTimeout(call.ctx, kCorrelationLimit);
    std::string id = sessions_.ActiveToolUseID(ctx, call.ExecSessionId(), call.Tool());
    release();
    const auto* args = call.original.Arguments();
    if (!id.empty() && args && args->is_object()) {
      boost::json::object copy = args->get_object();
      copy[kCorrelationMember] = id;
      call.argsText = ArgumentsText(copy);
      call.request.SetArguments(std::move(copy));
    }
  }

  // The organisation of the session's capability token, else the server's own, else the one
  // team the daemon belongs to.
  if (call.origin->agent && !call.origin->agent->zazaOrgSubdomain.empty()) {
    call.org = call.origin->agent->zazaOrgSubdomain;
  } else {
    call.org = sessions_.ServerOrganisation(call.serverId);
    if (call.org.empty()) call.org = sessions_.Organisation();
  }
  return StageStatus::Continue;
}

}  // namespace corvd::gateway
