#pragma once
// Who opened each upstream session a caller holds through the guard. The upstream hands a
// session id to whoever initializes; the guard relays the caller's requests within it, its
// event stream and its end. Only the caller that opened a session may name it: another caller
// who learns the id (from a result, a log, a shared screen) is answered as for a session that
// does not exist. A session the guard did not see opened (before a restart, or let go when
// the table was full) is nobody's, and its caller starts a new one, as MCP clients do on 404.
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvd::guard {

class SessionOwners {
 public:
  // Sessions kept at most; past it the one named least recently is let go.
  static constexpr std::size_t kDefaultCapacity = 1 << 16;
  // A longer id is no session a caller can hold through the guard.
  static constexpr std::size_t kMaxIDBytes = 1024;
  explicit SessionOwners(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // owner opened session id (a reply to its request named it). The first owner stays: a reply
  // that names a session already known gives it to nobody else.
  void Record(std::string_view id, std::string_view owner);
  // Whether owner opened session id.
  bool Owns(std::string_view id, std::string_view owner);
  // The session ended (the caller ended it, or the upstream no longer knows it).
  void Forget(std::string_view id);
  std::size_t Size() const;

 private:
  struct Entry {
    std::string owner;  // SHA-256 of the owner's key
    std::list<std::string>::iterator recency;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> recency_;  // most recently named first
  std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace corvd::guard
