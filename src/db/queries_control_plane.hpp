#pragma once
// The control plane's own statements (queries/control_plane.sql).
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"

namespace corvd::db {

class ControlPlaneQueries {
 public:
  using Ctx = base::Context;
  using sv = std::string_view;

  explicit ControlPlaneQueries(DBTX& db) : db_(&db) {}

  // A ruleset created through the control plane (source "mcp"); every other column takes its
  // default. A taken name fails with the store's "UNIQUE constraint" error.
  base::Status CreateMCPRuleset(const Ctx& ctx, sv id, sv name);
  // A tool mode row, unless the (ruleset, server, tool) row exists; that one is kept.
  base::Status InsertToolOverrideIfMissing(const Ctx& ctx, sv id, sv rulesetId, sv serverId, sv toolName, sv mode);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
