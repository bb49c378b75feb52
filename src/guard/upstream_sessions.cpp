/*
 * Keeps the table of upstream sessions and the counts that bound them by address, by account, for
 * anonymous callers and in total. Room is taken in two steps: Reserve raises the counts before a
 * session is opened, then Add ties that room to the session's id, and a Place that never gets that
 * far gives it back. The table opens and ends nothing upstream; ids it drops to make room, or for
 * idleness, are returned for the caller to end there. One mutex guards all of it, and functions
 * ending in Locked expect it held.
 */
#include "guard/upstream_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "guard/ip_filter.hpp"

namespace corvd::guard {

namespace {

// An owner is kept as its digest: a caller's key holds its credential, as long as it came.
std::string OwnerDigest(std::string_view owner) {
  auto d = base::Sha256(owner);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Of a whole, callers that are not signed in may hold this share; the rest stays for the
// signed-in.
std::size_t AnonymousShare(std::size_t total) {
  // The division rounds down: of 10 places 8 may be anonymous, and of 3 all 3, so a total below 4
  // keeps none back.
  return total - total / 4;
}

template <typename Map>
void Decrement(Map& m, const std::string& key) {
  // An entry goes at zero, so the map holds no address or account that has left. A missing key is
  // ignored.
  if (auto it = m.find(key); it != m.end() && --it->second == 0) m.erase(it);
}

template <typename Map>
std::size_t CountOf(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

UpstreamSessions::Place& UpstreamSessions::Place::operator=(Place&& o) noexcept {
  if (this == &o) return *this;
  // The room this Place already holds goes back first, or its counts would stay raised for good.
  // Emptying o.table_ then leaves one holder for the room that moved.
  Release();
  table_ = std::exchange(o.table_, nullptr);
  bucket_ = std::move(o.bucket_);
  signedIn_ = o.signedIn_;
  account_ = std::move(o.account_);
  reclaimed = std::move(o.reclaimed);
  return *this;
}

void UpstreamSessions::Place::Release() {
  // Clearing table_ makes a second call do nothing. This takes the table's mutex, so code that
  // already holds it calls releaseLocked and clears table_ itself, as Add does.
  if (!table_) return;
  std::lock_guard lk(table_->mu_);
  table_->releaseLocked(bucket_, signedIn_, account_);
  table_ = nullptr;
}

// The exact reverse of the increments at the end of Reserve. A count added there must be lowered
// here, with the same bucket, signedIn and account.
void UpstreamSessions::releaseLocked(const std::string& bucket, bool signedIn, const std::string& account) {
  Decrement(perBucket_, bucket);
  --held_;
  if (!signedIn) {
    --anonymousHeld_;
    Decrement(anonPerBucket_, bucket);
  }
  if (!account.empty()) Decrement(perAccount_, account);
}

void UpstreamSessions::eraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  const Entry& e = it->second;
  if (e.kind == Kind::Kept) {
    // Add may have pointed this key at a newer session since; that mapping must survive the
    // removal of the older one.
    if (auto k = kept_.find(e.key); k != kept_.end() && k->second == it->first) kept_.erase(k);
  }
  // Must come before the erase, since e refers into the entry.
  releaseLocked(e.bucket, e.signedIn, e.account);
  sessions_.erase(it);
}

// Picks the least recently used session of an anonymous caller with no request under way; an empty
// bucket means any address. Without claimed, only HandedBack sessions whose owner never came back
// with the id qualify. With it, any kind does.
std::optional<std::string> UpstreamSessions::reclaimableLocked(const std::string& bucket, bool claimed) const {
  const std::string* oldest = nullptr;
  std::chrono::steady_clock::time_point when{};
  for (const auto& [id, e] : sessions_) {
    if ((!bucket.empty() && e.bucket != bucket) || e.signedIn || e.inUse > 0) continue;
    if (!claimed && (e.kind != Kind::HandedBack || e.claimed)) continue;
    if (!oldest || e.lastUsed < when) {
      oldest = &id;
      when = e.lastUsed;
    }
  }
  // A copy of the id, because Reserve still needs it after erasing the entry.
  return oldest ? std::optional<std::string>(*oldest) : std::nullopt;
}

// Works the limits out afresh at each call, as the total may shrink and grow back. With a total of
// 40 and 16 per address: 30 anonymous, min(12, 15) = 12 anonymous per address, and min(16, 10 / 2)
// = 5 per account.
UpstreamSessions::Shares UpstreamSessions::sharesLocked(std::chrono::steady_clock::time_point now) const {
  Shares sh;
  sh.total = bounds_.total;
  if (bounds_.upstreamLimit > 0) sh.total = std::min(sh.total, bounds_.upstreamLimit);
  if (learned_ > 0) {
    // What was learnt grows back a place each growBack.
    const auto step = std::max<std::chrono::steady_clock::duration>(bounds_.growBack, std::chrono::milliseconds(1));
    // Whole steps only: 10 learnt with a growBack of 60 s allows 12 after 150 s, until the
    // configured bounds cap it.
    const auto grown = static_cast<std::size_t>((now - learnedAt_) / step);
    sh.total = std::min(sh.total, learned_ + grown);
  }
  sh.anonymous = AnonymousShare(sh.total);
  sh.perAddress = std::min(bounds_.perAddress, sh.total);
  // One address's anonymous callers leave a quarter of its room to signed-in colleagues, and
  // half of the anonymous share to other addresses.
  sh.anonymousPerAddress = std::min(AnonymousShare(sh.perAddress), std::max<std::size_t>(sh.anonymous / 2, 1));
  // One account takes at most half of what is kept for the signed-in, or one address's bound.
  sh.perAccount = std::min(sh.perAddress, std::max<std::size_t>((sh.total - sh.anonymous) / 2, 1));
  return sh;
}

UpstreamSessions::Shares UpstreamSessions::SharesNow() const {
  std::lock_guard lk(mu_);
  return sharesLocked(std::chrono::steady_clock::now());
}

void UpstreamSessions::UpstreamFull() {
  std::lock_guard lk(mu_);
  // With nothing recorded there is no number to learn from. Reserved places do not count below
  // either, since the open just refused holds one.
  if (sessions_.empty()) return;
  learned_ = std::max(sessions_.size(), kLeastLearned);
  learnedAt_ = std::chrono::steady_clock::now();
}

std::unexpected<SessionRefusal> UpstreamSessions::refuseLocked(const std::string& bucket, int status, std::string why,
                                                               std::vector<std::string> reclaimed) {
  // Reserve's check through operator[] may have put in a zero entry; a refused address should
  // leave none behind.
  if (perBucket_[bucket] == 0) perBucket_.erase(bucket);
  return std::unexpected(SessionRefusal{.status = status, .why = std::move(why), .reclaimed = std::move(reclaimed)});
}

// Checks and increments run under one lock, so two callers cannot both take the last place. Counts
// rise only once every limit has passed. Sessions reclaimed on the way are gone even if a later
// limit refuses, so their ids travel with the refusal too.
std::expected<UpstreamSessions::Place, SessionRefusal> UpstreamSessions::Reserve(const SessionHolder& who) {
  Place place;
  const std::string bucket = AddressBucket(who.address);
  const std::string account = who.signedIn ? who.account : std::string();
  std::lock_guard lk(mu_);
  const Shares sh = sharesLocked(std::chrono::steady_clock::now());
  // A caller that never named the session handed to it (a client that keeps no session) makes
  // room for its own next one; nobody else's goes for it.
  auto reclaim = [&](const std::string& from) {
    auto spare = reclaimableLocked(from);
    if (!spare) return false;
    place.reclaimed.push_back(*spare);
    eraseLocked(sessions_.find(*spare));
    return true;
  };
  // A loop, because the limit may have narrowed since the sessions were opened: with 5 held and a
  // limit now 3, three must go before a new one fits.
  while (perBucket_[bucket] >= sh.perAddress) {
    if (!reclaim(bucket))
      return refuseLocked(bucket, 429,
                          fmt::format("Corvendal Guard: this address holds {} upstream sessions, its limit; end one "
                                      "(DELETE) or let one idle out",
                                      sh.perAddress),
                          std::move(place.reclaimed));
  }
  while (!who.signedIn && CountOf(anonPerBucket_, bucket) >= sh.anonymousPerAddress) {
    if (!reclaim(bucket))
      return refuseLocked(bucket, 429,
                          fmt::format("Corvendal Guard: callers of this address who are not signed in hold {} "
                                      "upstream sessions, their limit; sign in, end one (DELETE) or let one idle out",
                                      sh.anonymousPerAddress),
                          std::move(place.reclaimed));
  }
  // Nothing is reclaimed here: only anonymous sessions can be, and those count towards no account.
  if (!account.empty() && CountOf(perAccount_, account) >= sh.perAccount)
    return refuseLocked(bucket, 429,
                        fmt::format("Corvendal Guard: this account holds {} upstream sessions, its limit; end one "
                                    "(DELETE) or let one idle out",
                                    sh.perAccount),
                        std::move(place.reclaimed));
  // The whole is full: a signed-in caller is given a place that callers not signed in hold past
  // their share (as when the upstream's own limit was learnt late), one left unclaimed first,
  // else the one used least recently with nothing under way: signed-in callers are never left
  // without a place.
  auto reclaimAny = [&] {
    auto spare = reclaimableLocked({}, true);
    if (!spare) return false;
    place.reclaimed.push_back(*spare);
    eraseLocked(sessions_.find(*spare));
    return true;
  };
  while (held_ >= sh.total) {
    // Anonymous sessions within their share are left alone. With a total of 8 and a share of 6, 7
    // anonymous and 1 signed-in lose one to a signed-in caller; 6 and 2 lose none, and the caller
    // gets a 503.
    if (!who.signedIn || anonymousHeld_ <= sh.anonymous || (!reclaim({}) && !reclaimAny()))
      return refuseLocked(
          bucket, 503,
          fmt::format("Corvendal Guard: the guard holds {} upstream sessions, its limit; try again later", sh.total),
          std::move(place.reclaimed));
  }
  if (!who.signedIn && anonymousHeld_ >= sh.anonymous)
    return refuseLocked(bucket, 503,
                        fmt::format("Corvendal Guard: callers who are not signed in hold {} upstream sessions, their "
                                    "share; sign in or try again later",
                                    sh.anonymous),
                        std::move(place.reclaimed));
  ++perBucket_[bucket];
  ++held_;
  if (!who.signedIn) {
    ++anonymousHeld_;
    ++anonPerBucket_[bucket];
  }
  if (!account.empty()) ++perAccount_[account];
  // Set only after the counts are raised, since a Place with a table gives room back on Release.
  place.table_ = this;
  place.bucket_ = bucket;
  place.signedIn_ = who.signedIn;
  place.account_ = account;
  return place;
}

// Uses up the place whether it succeeds or not, so another try needs a new Reserve.
bool UpstreamSessions::Add(Place& place, std::string_view id, Record what) {
  if (!place || place.table_ != this || id.empty() || id.size() > kMaxIDBytes) {
    place.Release();
    return false;
  }
  Entry e;
  e.kind = what.kind;
  // Kept sessions are found by key and have no owner; Owns turns them down.
  if (what.kind != Kind::Kept) e.owner = OwnerDigest(what.owner);
  e.key = std::move(what.key);
  e.endsAt = what.endsAt;
  e.bucket = place.bucket_;
  e.signedIn = place.signedIn_;
  e.account = place.account_;
  e.lastUsed = std::chrono::steady_clock::now();
  // New for each Add, so an id the upstream hands out again later gets a different record.
  e.record = base::NewUUIDv4();
  std::lock_guard lk(mu_);
  // The first holder of an id keeps it. Release would lock mu_ a second time, hence the direct
  // call.
  if (sessions_.contains(std::string(id))) {
    releaseLocked(place.bucket_, place.signedIn_, place.account_);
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
  // More than a lookup: from here on the session is no longer unclaimed, and its idle time starts
  // over.
  it->second.claimed = true;
  it->second.lastUsed = std::chrono::steady_clock::now();
  return true;
}

bool UpstreamSessions::Knows(std::string_view id) const {
  std::lock_guard lk(mu_);
  return sessions_.contains(std::string(id));
}

std::string UpstreamSessions::RecordOf(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? std::string() : it->second.record;
}

// Asking counts as use, which puts off TakeIdle for the session about to be used.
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

// While the returned Use lives, neither TakeIdle nor Reserve drops the session; Forget and TakeAll
// still do.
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
  // Looked up again by id, as the session may have been erased during the request. Idle time then
  // runs from the request's end, not its start.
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
    // Two clocks: endsAt is in Unix seconds, while idleness is measured on the steady clock, which
    // changes to the system time do not move.
    const bool over = (e.endsAt && *e.endsAt <= nowUnix) || now - e.lastUsed >= bounds_.idle;
    if (e.inUse > 0 || !over) {
      ++it;
      continue;
    }
    out.push_back(it->first);
    // The iterator steps on before its entry is erased and becomes invalid.
    eraseLocked(it++);
  }
  return out;
}

// Takes sessions in use as well. Room reserved but not yet added stays counted until its Place
// lets go.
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

// Unlike Size, this includes places reserved for sessions still being opened, and covers the whole
// bucket the address falls in.
std::size_t UpstreamSessions::SizeOf(std::string_view address) const {
  std::lock_guard lk(mu_);
  auto it = perBucket_.find(AddressBucket(address));
  return it == perBucket_.end() ? 0 : it->second;
}

}  // namespace corvd::guard
