#pragma once
// Results of read-only tools kept in the store for a while, so that a repeated call with the
// same arguments is answered without the upstream. Usable by anything that holds the store
// (the remote guard keeps its own results this way).
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/types.hpp"

namespace corvd::db {
class DB;
}

namespace corvd::optimizer {

// False when the lower-cased name contains a word that marks a tool that changes something
// ("write", "create", "update", "delete", "send", "post", "patch", "remove", "destroy",
// "insert"), anywhere in the name.
bool IsToolCacheable(std::string_view toolName);

// SHA-256 (64 hex digits) of server|tool|arguments, the arguments as compact JSON with the
// members of every object in byte order (so member order does not matter); none is null.
std::string CanonicalArgsHash(std::string_view serverId, std::string_view toolName, const boost::json::object* args);

// The key of a call on the tool-call road: the call's ruleset and the credentials its
// upstream connection runs with are part of it, so that a result fetched under one ruleset's
// credentials never answers another's call.
std::string RoadCacheKey(std::string_view serverId, std::string_view rulesetId, std::string_view credentialScope,
                         std::string_view toolName, const boost::json::object* args);

class ResultCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // database may be null: nothing is stored and nothing found. clock gives the time of a write
  // (the expiry is counted from it); the store's clock decides what has expired.
  explicit ResultCache(db::DB* database, Clock clock = {});

  // The key's unexpired result; every failure is a miss.
  std::optional<mcp::CallToolResult> Get(const base::Context& ctx, std::string_view key) const;
  // Stores the result under the key for ttlSeconds from now.
  base::Status Set(const base::Context& ctx, std::string_view serverId, std::string_view key,
                   const mcp::CallToolResult& result, int64_t ttlSeconds) const;
  // Deletes expired results and read-more pages older than pageLifetime.
  base::Status Sweep(const base::Context& ctx, std::chrono::seconds pageLifetime) const;

 private:
  db::DB* db_;
  Clock clock_;
};

}  // namespace corvd::optimizer
