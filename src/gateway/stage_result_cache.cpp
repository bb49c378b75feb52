// The result cache of a cacheable tool on the enabled road: a hit is the call's answer. It is
// audited like a call sent upstream (an audit log that misses calls fails its purpose), and its
// key holds the call's ruleset and credentials.
#include "base/json.hpp"
#include "gateway/call_audit.hpp"
#include "gateway/stages.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::gateway {

StageStatus ResultCacheStage::Run(ToolCall& call) {
  if (call.road != Road::Enabled) return StageStatus::Continue;
  optimizer::Optimizer& opt = optimizer_;
  if (!opt.HasResultCache() || !opt.IsToolCacheable(call.Tool())) return StageStatus::Continue;
  if (!opt.Settings(call.RulesetId()).ResultCacheEnabled) return StageStatus::Continue;
  // The key is over the arguments as the client sent them, without a correlation member.
  const auto* args = call.original.Arguments();
  const std::string scope = secrets_.CredentialScope(call.ctx, call.serverId, call.RulesetId());
  call.cacheKey = opt.CallCacheKey(call.serverId, call.RulesetId(), scope, call.Tool(),
                                   args && args->is_object() ? &args->get_object() : nullptr);
  auto hit = opt.CachedResult(call.ctx, call.cacheKey);
  if (!hit) return StageStatus::Continue;
  const std::size_t bytes = base::json::Marshal(hit->Json()).size();
  if (bytes > 3) {
    const auto n = static_cast<int64_t>(bytes / 4);
    opt.Record(call.serverId, optimizer::kUsageSaveResultCache, n);
    opt.Record(call.serverId, optimizer::kUsageTokensSaved, n);
    opt.Record(call.serverId, optimizer::kUsageTokensRouted, n);
    opt.Record(call.serverId, optimizer::kUsageToolCalls, 1);
  }
  audit::AuditEntry row = CallEntry(call, kDecisionAllow, call.mode);
  row.DenyReason = std::string(kServedFromCacheReason);
  audit_.Queue(std::move(row));
  events_.ToolEvent(call.serverId, call.Tool(), "ALLOW");
  call.Respond(std::move(*hit), Road::Cached);
  return StageStatus::Respond;
}

}  // namespace corvd::gateway
