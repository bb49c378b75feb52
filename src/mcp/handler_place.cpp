/*
 * Carries a callback inside a Context under a private key, for code further down the call to run.
 */
#include "mcp/handler_place.hpp"

#include <memory>

namespace corvd::mcp {
namespace {
char kPlaceKey;
}  // namespace

base::Context WithHandlerPlace(const base::Context& ctx, std::function<bool()> giveUp) {
  return ctx.WithValue(&kPlaceKey, std::make_shared<const std::function<bool()>>(std::move(giveUp)));
}

bool GiveUpHandlerPlace(const base::Context& ctx) {
  const auto* fn = ctx.Value<std::shared_ptr<const std::function<bool()>>>(&kPlaceKey);
  // A missing entry and an empty function both give false.
  return fn != nullptr && *fn && **fn && (**fn)();
}

}  // namespace corvd::mcp
