// The guard engine's cache ports over the store's result and schema caches.
#include "cmd/corvd/guard_caches.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "optimizer/optimizer.hpp"
#include "optimizer/result_cache.hpp"
#include "optimizer/schema_cache.hpp"

namespace corvd::cmd {

namespace {

constexpr int64_t kResultLifetimeSeconds = 300;

// The owner is part of the key, hashed with the rest: who called is not stored in the clear.
std::string ResultKey(std::string_view owner, std::string_view serverId, std::string_view tool,
                      std::string_view argsHash) {
  boost::json::object o;
  o["_hash"] = argsHash;
  o["_owner"] = owner;
  return optimizer::CanonicalArgsHash(serverId, tool, &o);
}

// Stores results on a writer thread of its own: a tool call never waits for the store's one
// write connection, and under a load that outruns it the surplus is simply not cached. A result
// waiting to be written already answers Get.
class ResultCacheAdapter : public guard::ResultCachePort {
 public:
  explicit ResultCacheAdapter(db::DB& database) : rc_(&database), writer_([this] { writeLoop(); }) {}
  ~ResultCacheAdapter() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }

  std::optional<boost::json::value> Get(std::string_view owner, std::string_view serverId, std::string_view tool,
                                        std::string_view argsHash) override {
    std::string key = ResultKey(owner, serverId, tool, argsHash);
    {
      std::lock_guard lk(mu_);
      if (auto it = pending_.find(key); it != pending_.end()) return boost::json::value(it->second.result.Json());
    }
    auto hit = rc_.Get(base::Context::Background(), key);
    if (!hit) return std::nullopt;
    return boost::json::value(hit->Json());
  }
  void Set(std::string_view owner, std::string_view serverId, std::string_view tool, std::string_view argsHash,
           const boost::json::value& result) override {
    auto r = mcp::CallToolResult::FromJson(result);
    if (!r) return;
    std::lock_guard lk(mu_);
    if (pending_.size() >= kMaxPending) return;
    std::string key = ResultKey(owner, serverId, tool, argsHash);
    if (pending_.insert_or_assign(key, Pending{std::string(serverId), std::move(*r)}).second) order_.push_back(key);
    cv_.notify_one();
  }

 private:
  struct Pending {
    std::string serverId;
    mcp::CallToolResult result;
  };
  static constexpr std::size_t kMaxPending = 4096;

  // Writes what is pending, oldest first; at the end, what is left before returning.
  void writeLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !order_.empty(); });
      if (order_.empty()) return;
      std::string key = std::move(order_.front());
      order_.pop_front();
      auto it = pending_.find(key);
      if (it == pending_.end()) continue;
      Pending p = it->second;
      lk.unlock();
      (void)rc_.Set(base::Context::Background(), p.serverId, key, p.result, kResultLifetimeSeconds);
      lk.lock();
      pending_.erase(key);
    }
  }

  optimizer::ResultCache rc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Pending> pending_;
  std::deque<std::string> order_;
  bool stop_ = false;
  std::thread writer_;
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
  optimizer::SchemaCache sc_;
};

}  // namespace

void InstallGuardCaches(guard::GuardEngine& engine, db::DB& database) {
  engine.SetSchemaCache(std::make_unique<SchemaCacheAdapter>(database));
  engine.SetResultCache(std::make_unique<ResultCacheAdapter>(database));
}

}  // namespace corvd::cmd
