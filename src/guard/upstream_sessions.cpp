#include "guard/upstream_sessions.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "guard/ip_filter.hpp"

namespace corvd::guard {

namespace {

// An owner is kept as its digest: a caller's key holds its credential, as long as it came.
std::string OwnerDigest(std::string_view owner) {
  auto d = base::Sha256(owner);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Of the whole, callers that are not signed in may hold this share; the rest stays for the
// signed-in.
std::size_t AnonymousShare(std::size_t total) {
  return total - total / 4;
}

}  // namespace

UpstreamSessions::Place& UpstreamSessions::Place::operator=(Place&& o) noexcept {
  if (this == &o) return *this;
  Release();
  table_ = std::exchange(o.table_, nullptr);
  bucket_ = std::move(o.bucket_);
  signedIn_ = o.signedIn_;
  reclaimed = std::move(o.reclaimed);
  return *this;
}

void UpstreamSessions::Place::Release() {
  if (!table_) return;
  std::lock_guard lk(table_->mu_);
  table_->releaseLocked(bucket_, signedIn_);
  table_ = nullptr;
}

void UpstreamSessions::releaseLocked(const std::string& bucket, bool signedIn) {
  if (auto it = perBucket_.find(bucket); it != perBucket_.end() && --it->second == 0) perBucket_.erase(it);
  --held_;
  if (!signedIn) --anonymousHeld_;
}

void UpstreamSessions::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.kind == Kind::Kept) {
    if (auto k = kept_.find(e.key); k != kept_.end() && k->second == it->first) kept_.erase(k);
  }
  releaseLocked(e.bucket, e.signedIn);
  sessions_.erase(it);
}

std::optional<std::string> UpstreamSessions::reclaimableLocked(const std::string& bucket) const {
  const std::string* oldest = nullptr;
  std::chrono::steady_clock::time_point when{};
  for (const auto& [id, e] : sessions_) {
    if (e.bucket != bucket || e.kind != Kind::HandedBack || e.claimed || e.inUse > 0) continue;
    if (!oldest || e.lastUsed < when) {
      oldest = &id;
      when = e.lastUsed;
    }
  }
  return oldest ? std::optional<std::string>(*oldest) : std::nullopt;
}

std::expected<UpstreamSessions::Place, SessionRefusal> UpstreamSessions::Reserve(const SessionHolder& who) {
  Place place;
  const std::string bucket = AddressBucket(who.address);
  std::lock_guard lk(mu_);
  // A caller that never named the session handed to it (a client that keeps no session) makes
  // room for its own next one; nobody else's goes for it.
  while (bounds_.perAddress > 0 && perBucket_[bucket] >= bounds_.perAddress) {
    auto spare = reclaimableLocked(bucket);
    if (!spare) {
      if (perBucket_[bucket] == 0) perBucket_.erase(bucket);
      return std::unexpected(SessionRefusal{
          429, fmt::format("Corvendal Guard: this address holds {} upstream sessions, its limit; end one (DELETE) or "
                           "let one idle out",
                           bounds_.perAddress)});
    }
    place.reclaimed.push_back(*spare);
    eraseLocked(sessions_.find(*spare));
  }
  if (bounds_.total > 0 && held_ >= bounds_.total) {
    if (perBucket_[bucket] == 0) perBucket_.erase(bucket);
    return std::unexpected(
        SessionRefusal{503, fmt::format("Corvendal Guard: the guard holds {} upstream sessions, its limit; try again "
                                        "later",
                                        bounds_.total)});
  }
  if (!who.signedIn && bounds_.total > 0 && anonymousHeld_ >= AnonymousShare(bounds_.total)) {
    if (perBucket_[bucket] == 0) perBucket_.erase(bucket);
    return std::unexpected(SessionRefusal{
        503, fmt::format("Corvendal Guard: callers who are not signed in hold {} upstream sessions, their share; sign "
                         "in or try again later",
                         AnonymousShare(bounds_.total))});
  }
  ++perBucket_[bucket];
  ++held_;
  if (!who.signedIn) ++anonymousHeld_;
  place.table_ = this;
  place.bucket_ = bucket;
  place.signedIn_ = who.signedIn;
  return place;
}

bool UpstreamSessions::Add(Place& place, std::string_view id, Record what) {
  if (!place || place.table_ != this || id.empty() || id.size() > kMaxIDBytes) {
    place.Release();
    return false;
  }
  Entry e;
  e.kind = what.kind;
  if (what.kind != Kind::Kept) e.owner = OwnerDigest(what.owner);
  e.key = std::move(what.key);
  e.endsAt = what.endsAt;
  e.bucket = place.bucket_;
  e.signedIn = place.signedIn_;
  e.lastUsed = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  if (sessions_.contains(std::string(id))) {
    releaseLocked(place.bucket_, place.signedIn_);
    place.table_ = nullptr;
    return false;
  }
  if (e.kind == Kind::Kept) kept_[e.key] = std::string(id);
  sessions_.emplace(std::string(id), std::move(e));
  place.table_ = nullptr;  // the session holds the room now
  return true;
}

bool UpstreamSessions::Owns(std::string_view id, std::string_view owner) {
  const std::string digest = OwnerDigest(owner);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end() || it->second.kind == Kind::Kept || it->second.owner != digest) return false;
  it->second.claimed = true;
  it->second.lastUsed = std::chrono::steady_clock::now();
  return true;
}

bool UpstreamSessions::Knows(std::string_view id) const {
  std::lock_guard lk(mu_);
  return sessions_.contains(std::string(id));
}

std::optional<std::string> UpstreamSessions::KeptFor(std::string_view key) {
  std::lock_guard lk(mu_);
  auto k = kept_.find(std::string(key));
  if (k == kept_.end()) return std::nullopt;
  if (auto it = sessions_.find(k->second); it != sessions_.end())
    it->second.lastUsed = std::chrono::steady_clock::now();
  return k->second;
}

void UpstreamSessions::Forget(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) eraseLocked(it);
}

UpstreamSessions::Use UpstreamSessions::Using(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return {};
  ++it->second.inUse;
  it->second.lastUsed = std::chrono::steady_clock::now();
  return Use(this, std::string(id));
}

UpstreamSessions::Use::~Use() {
  if (!table_) return;
  std::lock_guard lk(table_->mu_);
  if (auto it = table_->sessions_.find(id_); it != table_->sessions_.end()) {
    --it->second.inUse;
    it->second.lastUsed = std::chrono::steady_clock::now();
  }
}

std::vector<std::string> UpstreamSessions::TakeIdle(std::chrono::steady_clock::time_point now, int64_t nowUnix) {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Entry& e = it->second;
    const bool over = (e.endsAt && *e.endsAt <= nowUnix) || now - e.lastUsed >= bounds_.idle;
    if (e.inUse > 0 || !over) {
      ++it;
      continue;
    }
    out.push_back(it->first);
    eraseLocked(it++);
  }
  return out;
}

std::vector<std::string> UpstreamSessions::TakeAll() {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  while (!sessions_.empty()) {
    out.push_back(sessions_.begin()->first);
    eraseLocked(sessions_.begin());
  }
  return out;
}

std::size_t UpstreamSessions::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::size_t UpstreamSessions::SizeOf(std::string_view address) const {
  std::lock_guard lk(mu_);
  auto it = perBucket_.find(AddressBucket(address));
  return it == perBucket_.end() ? 0 : it->second;
}

}  // namespace corvd::guard
