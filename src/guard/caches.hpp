#pragma once
// The engine's two cache ports. The engine starts with ones that never find anything; the
// guard command puts adapters over the store's caches in their place.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvd::guard {

struct CachedSchema {
  std::string toolsJSON;  // the JSON array of the tool list
  std::string hash;
};

class SchemaCachePort {
 public:
  virtual ~SchemaCachePort() = default;
  virtual std::optional<CachedSchema> GetCached(std::string_view serverId) = 0;
};

// Results are kept per owner: the caller they were made for and the upstream session they
// were made in (ResultOwner). One owner's entry never answers another's call.
class ResultCachePort {
 public:
  virtual ~ResultCachePort() = default;
  // The stored "result" of owner's call, by the hash of its arguments text.
  virtual std::optional<boost::json::value> Get(std::string_view owner, std::string_view serverId,
                                                std::string_view tool, std::string_view argsHash) = 0;
  virtual void Set(std::string_view owner, std::string_view serverId, std::string_view tool, std::string_view argsHash,
                   const boost::json::value& result) = 0;
};

class NoopSchemaCache : public SchemaCachePort {
 public:
  std::optional<CachedSchema> GetCached(std::string_view) override { return std::nullopt; }
};

class NoopResultCache : public ResultCachePort {
 public:
  std::optional<boost::json::value> Get(std::string_view, std::string_view, std::string_view,
                                        std::string_view) override {
    return std::nullopt;
  }
  void Set(std::string_view, std::string_view, std::string_view, std::string_view, const boost::json::value&) override {
  }
};

}  // namespace corvd::guard
