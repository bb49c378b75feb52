// Two switches of the policy engine outside any ruleset: a server's own access mode (stored,
// so it survives a restart) and the global override, "safe" or "lockdown" (memory only, so
// every start begins with none).
#include "policy/engine.hpp"
#include "registry/registry.hpp"
#include "server/api/groups.hpp"
#include "server/api/rules_shared.hpp"
#include "server/helpers.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

using base::ErrorKind;

// The text is checked against the known modes in the handler, before the store or the engine sees
// it.
struct SetAccessModeRequest {
  std::string access_mode;
};
BOOST_DESCRIBE_STRUCT(SetAccessModeRequest, (), (access_mode))

struct SetAccessModeReply {
  std::string id;
  std::string access_mode;
};
BOOST_DESCRIBE_STRUCT(SetAccessModeReply, (), (id, access_mode))

struct OverrideReply {
  std::string override;
};
BOOST_DESCRIBE_STRUCT(OverrideReply, (), (override))

Result<Reply> handleSetAccessMode(const Ctx& c, const SetAccessModeRequest& body) {
  const std::string id(c.Param("id"));
  if (id.empty()) return std::unexpected(JSONText(ErrorKind::InvalidArgument, "missing server id"));
  // Checked before the inventory is touched, so an unknown mode changes nothing.
  if (!rules::IsAccessMode(body.access_mode))
    return std::unexpected(
        JSONText(ErrorKind::InvalidArgument,
                 "invalid access_mode; valid values: full-access, read-write, read-only, no-access"));
  auto* inventory = c.server.Inventory();
  if (!inventory) return std::unexpected(JSONText(ErrorKind::Internal, "failed to update access mode"));
  // The store comes first: if the write fails, the handler returns and the engine keeps enforcing
  // the mode it had.
  if (auto st = inventory->SetAccessMode(c.Context(), id, body.access_mode); !st) {
    // An unknown id is told apart from a store failure, which keeps its cause attached to the
    // general message.
    if (isNotFoundError(st.error())) return std::unexpected(JSONText(ErrorKind::NotFound, "server not found"));
    return std::unexpected(JSONText(ErrorKind::Internal, "failed to update access mode").Because(st.error()));
  }
  // Brings the running engine in line with the stored mode. Without an engine the stored mode is
  // the only change.
  if (auto* policy = rules::Policy(c)) policy->SetMode(id, body.access_mode);
  return Reply::JSON(SetAccessModeReply{id, body.access_mode});
}

// Common path of the three routes that change the override. The reply names the value passed in;
// it is not read back from the engine.
Result<Reply> SetOverride(const Ctx& c, uint32_t value) {
  if (auto* policy = rules::Policy(c)) policy->SetOverride(value);
  return Reply::JSON(OverrideReply{std::string(policy::OverrideName(value))});
}

// Without an engine the reply carries the name that belongs to 0.
Result<Reply> handleGetOverride(const Ctx& c, NoBody) {
  auto* policy = rules::Policy(c);
  return Reply::JSON(OverrideReply{std::string(policy::OverrideName(policy ? policy->Override() : 0))});
}

Result<Reply> handleSetSafeOverride(const Ctx& c, NoBody) {
  return SetOverride(c, policy::kOverrideSafe);
}

Result<Reply> handleSetLockdownOverride(const Ctx& c, NoBody) {
  return SetOverride(c, policy::kOverrideLockdown);
}

// Clearing is one more SetOverride, so the DELETE answers with the same JSON shape as the GET.
Result<Reply> handleClearOverride(const Ctx& c, NoBody) {
  return SetOverride(c, policy::kOverrideNone);
}

}  // namespace

// Only the access-mode route takes a typed body, so it alone supplies the failure for one that
// cannot be decoded.
std::vector<Row> OverrideRows() {
  return {
      {"PUT", "/api/servers/{id}/access-mode", "handleSetAccessMode",
       Typed(handleSetAccessMode, JSONText(ErrorKind::InvalidArgument, "invalid request body"))},
      {"GET", "/api/override", "handleGetOverride", Typed(handleGetOverride)},
      {"POST", "/api/override/safe", "handleSetSafeOverride", Typed(handleSetSafeOverride)},
      {"POST", "/api/override/lockdown", "handleSetLockdownOverride", Typed(handleSetLockdownOverride)},
      {"DELETE", "/api/override", "handleClearOverride", Typed(handleClearOverride)},
  };
}

}  // namespace corvd::server
