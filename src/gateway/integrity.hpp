#pragma once
// Tool integrity pinning: the definition hash of a tool and the in-memory mirror of the review
// statuses in tool_integrity, which tool lists and calls consult without a database read.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/rows_integrity.hpp"
#include "mcp/types.hpp"

namespace corvd::gateway {

inline constexpr std::string_view kIntegrityApproved = "approved";
inline constexpr std::string_view kIntegrityPending = "pending";
inline constexpr std::string_view kIntegrityChanged = "changed";
inline constexpr std::string_view kIntegrityRejected = "rejected";

// Whether a tool of this status is kept from sessions (pending, changed or rejected).
bool IntegrityBlocks(std::string_view status);

// 64 lower-case hex digits of SHA-256 over name, description and schema JSON, back to back.
std::string computeToolHash(std::string_view name, std::string_view description, std::string_view schemaJSON);

// The tool's input schema as it is pinned and stored: {"$defs" (when present),
// "additionalProperties" (when present), "properties" ({} when absent), "required" ([] when
// absent), "type"}, compact, members in byte order of their names at every level, with <, >
// and & escaped.
std::string InputSchemaJSON(const mcp::Tool& tool);

class IntegrityStore {
 public:
  // The empty text for a pair the store lacks.
  std::string GetStatus(std::string_view serverId, std::string_view toolName) const;
  // "pending", "changed" and "rejected" are blocked; "approved" and unknown pairs are not.
  bool IsBlocked(std::string_view serverId, std::string_view toolName) const;
  void SetStatus(std::string_view serverId, std::string_view toolName, std::string_view status);
  // Replaces the whole map with the rows.
  void LoadAll(const std::vector<db::LoadAllIntegrityStatusRow>& rows);

 private:
  using ToolStatuses = std::map<std::string, std::string, std::less<>>;
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolStatuses, std::less<>> statuses_;
};

}  // namespace corvd::gateway
