#pragma once
// The tool schema cache: each upstream's complete tool list as it was last listed, kept in the
// store with a lifetime, so that shim sessions can be answered without the upstream and a
// lazily loaded list can hand out one full definition on demand. Usable by anything that holds
// the store (the remote guard reads it too).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/types.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::optimizer {

// 64 lower-case hexadecimal digits of SHA-256.
std::string sha256Hash(std::string_view bytes);

// The lifetime every set-up writes with.
inline constexpr int64_t kSchemaCacheLifetimeSeconds = 3600;

struct CachedToolList;

class SchemaCache {
 public:
  // database may be null: then nothing is stored and nothing found.
  explicit SchemaCache(db::DB* database) : db_(database) {}

  // Replaces the server's row with the list, its hash and count, expiring lifetime from now.
  base::Status UpsertCache(std::string_view serverId, const std::vector<mcp::Tool>& tools, int64_t lifetimeSeconds);
  // The server's unexpired list; any read error is a miss.
  std::optional<CachedToolList> GetCache(std::string_view serverId) const;
  // Deletes the server's row; errors are ignored.
  void InvalidateCache(std::string_view serverId);
  // A counter kept in the settings under "topt_stat_<server>_<name>".
  void IncrStat(const base::Context& ctx, std::string_view serverId, std::string_view name);
  int64_t GetStatValue(const base::Context& ctx, std::string_view serverId, std::string_view name) const;

 private:
  db::DB* db_;
};

// The JSON array of a tool list.
std::string ToolListJSON(const std::vector<mcp::Tool>& tools);

}  // namespace corvd::optimizer
