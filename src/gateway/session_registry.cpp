#include "gateway/session_registry.hpp"

#include <mutex>
#include <thread>
#include <vector>

namespace corvd::gateway {

void SessionRegistry::Store(const std::string& sessionId, std::shared_ptr<UpstreamConn> conn) {
  {
    std::unique_lock lk(mu_);
    if (!closed_) {
      conns_[sessionId] = std::move(conn);
      return;
    }
  }
  if (conn) (void)conn->Close();
}

std::shared_ptr<UpstreamConn> SessionRegistry::Get(std::string_view sessionId) const {
  std::shared_lock lk(mu_);
  auto it = conns_.find(sessionId);
  return it == conns_.end() ? nullptr : it->second;
}

std::shared_ptr<UpstreamConn> SessionRegistry::Delete(std::string_view sessionId) {
  std::unique_lock lk(mu_);
  auto it = conns_.find(sessionId);
  if (it == conns_.end()) return nullptr;
  auto conn = std::move(it->second);
  conns_.erase(it);
  return conn;
}

void SessionRegistry::CloseAll() {
  std::unique_lock lk(mu_);
  closed_ = true;
  // Each close may wait for a program to end; closing them side by side keeps the whole
  // shutdown within one close's bound.
  std::vector<std::jthread> closers;
  closers.reserve(conns_.size());
  for (auto& [id, conn] : conns_) {
    if (conn) closers.emplace_back([c = conn] { (void)c->Close(); });
  }
  closers.clear();  // joins
  conns_.clear();
}

std::size_t SessionRegistry::Size() const {
  std::shared_lock lk(mu_);
  return conns_.size();
}

}  // namespace corvd::gateway
