/*
 * Builds the policy engine and the ruleset resolver from the store's read pool, so the store must
 * be open before Start runs. Each of the five loads is tried whatever became of the one before: a
 * failure is only logged, and Start returns Ok all the same.
 */
#include "cmd/corvd/daemon/policy.hpp"

#include "base/log.hpp"

namespace corvd::cmd {
namespace {

void LogFailure(const base::Status& st, std::string_view what) {
  if (!st) base::log::Printf("corvd: {} (non-fatal): {}", what, st.error().Message());
}

}  // namespace

base::Status PolicyComponent::Start(const base::Context& ctx) {
  auto& readPool = store_.DB().Read();
  engine_ = std::make_shared<policy::PolicyEngine>();
  LogFailure(engine_->LoadFromDB(ctx, readPool), "policy engine load");
  LogFailure(engine_->LoadRulesetsFromDB(ctx, readPool), "policy engine ruleset load");
  LogFailure(engine_->LoadToolOverridesFromDB(ctx, readPool), "policy engine tool overrides load");

  resolver_ = std::make_shared<policy::RulesetResolver>();
  LogFailure(resolver_->LoadFromDB(ctx, readPool), "ruleset resolver load");
  LogFailure(resolver_->LoadBindingsFromDB(ctx, readPool), "resolver bindings load");
  return base::Ok();
}

}  // namespace corvd::cmd
