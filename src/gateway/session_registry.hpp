#pragma once
// SessionRegistry: the upstream connection of each MCP client session of the proxy servers.
// One entry per session; whoever takes a connection out closes it.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "gateway/upstream.hpp"

namespace corvd::gateway {

class SessionRegistry {
 public:
  // Puts the connection under the id, replacing (without closing) an entry already there.
  // Once CloseAll has run, the connection is closed at once instead: nothing may outlive the
  // gateway's shutdown.
  void Store(const std::string& sessionId, std::shared_ptr<UpstreamConn> conn);
  std::shared_ptr<UpstreamConn> Get(std::string_view sessionId) const;
  // Removes the entry and returns what it held (null for none); closing is the caller's.
  std::shared_ptr<UpstreamConn> Delete(std::string_view sessionId);
  // Closes every connection (at once, each within its own bounded close; errors ignored) and
  // forgets them. Lookups wait until it is done.
  void CloseAll();
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<UpstreamConn>, std::less<>> conns_;
  bool closed_ = false;
};

}  // namespace corvd::gateway
