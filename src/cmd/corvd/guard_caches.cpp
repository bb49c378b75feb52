// The guard engine's cache ports over the store's result and schema caches.
#include "cmd/corvd/guard_caches.hpp"

#include "gateway/optimizer.hpp"
#include "gateway/result_cache.hpp"
#include "gateway/schema_cache.hpp"

namespace corvd::cmd {

namespace {

constexpr int64_t kResultLifetimeSeconds = 300;

std::string ResultKey(std::string_view serverId, std::string_view tool, std::string_view argsHash) {
  boost::json::object o;
  o["_hash"] = argsHash;
  return gateway::CanonicalArgsHash(serverId, tool, &o);
}

class ResultCacheAdapter : public guard::ResultCachePort {
 public:
  explicit ResultCacheAdapter(db::DB& database) : rc_(&database) {}
  std::optional<boost::json::value> Get(std::string_view serverId, std::string_view tool,
                                        std::string_view argsHash) override {
    auto hit = rc_.Get(base::Context::Background(), ResultKey(serverId, tool, argsHash));
    if (!hit) return std::nullopt;
    return boost::json::value(hit->Json());
  }
  void Set(std::string_view serverId, std::string_view tool, std::string_view argsHash,
           const boost::json::value& result) override {
    auto r = mcp::CallToolResult::FromJson(result);
    if (!r) return;
    (void)rc_.Set(base::Context::Background(), serverId, ResultKey(serverId, tool, argsHash), *r,
                  kResultLifetimeSeconds);
  }

 private:
  gateway::ResultCache rc_;
};

class SchemaCacheAdapter : public guard::SchemaCachePort {
 public:
  explicit SchemaCacheAdapter(db::DB& database) : sc_(&database) {}
  std::optional<guard::CachedSchema> GetCached(std::string_view serverId) override {
    auto c = sc_.GetCache(serverId);
    if (!c) return std::nullopt;
    return guard::CachedSchema{c->json, c->hash};
  }

 private:
  gateway::SchemaCache sc_;
};

}  // namespace

void InstallGuardCaches(guard::GuardEngine& engine, db::DB& database) {
  engine.SetSchemaCache(std::make_unique<SchemaCacheAdapter>(database));
  engine.SetResultCache(std::make_unique<ResultCacheAdapter>(database));
}

}  // namespace corvd::cmd
