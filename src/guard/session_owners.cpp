/*
 * Remembers which owner each session id belongs to, in a map for lookup and a list ordered by last
 * use, both changed together under one mutex so that every entry points at its list node.
 */
#include "guard/session_owners.hpp"

#include "base/encoding.hpp"

namespace corvd::guard {

namespace {

// An owner is kept as its digest: a caller's key holds its credential, as long as it came.
std::string OwnerDigest(std::string_view owner) {
  auto d = base::Sha256(owner);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

void SessionOwners::Record(std::string_view id, std::string_view owner) {
  if (id.empty() || id.size() > kMaxIDBytes) return;
  std::string digest = OwnerDigest(owner);
  std::lock_guard lk(mu_);
  // The first owner stays: recording a known id again neither replaces its owner nor renews its
  // place.
  if (sessions_.contains(std::string(id))) return;
  recency_.emplace_front(id);
  sessions_.emplace(std::string(id), Entry{std::move(digest), recency_.begin()});
  if (sessions_.size() > capacity_) {
    // The map entry goes first, since its key is read from the list node.
    sessions_.erase(recency_.back());
    recency_.pop_back();
  }
}

bool SessionOwners::Owns(std::string_view id, std::string_view owner) {
  const std::string digest = OwnerDigest(owner);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end() || it->second.owner != digest) return false;
  // Moving the node keeps the stored iterator valid.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return true;
}

void SessionOwners::Forget(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return;
  recency_.erase(it->second.recency);
  sessions_.erase(it);
}

std::size_t SessionOwners::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace corvd::guard
