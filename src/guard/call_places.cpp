/*
 * Counts calls and event streams under way against fixed shares and hands out a place for each one
 * admitted. Take and TakeStream check and count under one lock, and the Place they return takes
 * its count back when destroyed. Places share ownership of the state, so one may outlive the
 * CallPlaces it came from.
 */
#include "guard/call_places.hpp"

#include <algorithm>

namespace corvd::guard {

struct CallPlaces::Place::State {
  std::mutex mu;
  std::size_t total = 0;
  std::size_t reserved = 0;
  std::size_t inFlight = 0;
  StreamShares streams;
  std::size_t streaming = 0;
  std::map<std::string, std::size_t, std::less<>> perHolder;
  std::size_t reservePerAccount = 0;
  std::map<std::string, std::size_t, std::less<>> reserveHeld;  // by account
};

// The reserve is capped at the total so that total - reserved in Take can't wrap. With 32 places
// and 8 reserved, one account gets 8 / 4 = 2 of the reserve, and streams get 8 places, 2 of them
// reserved and 1 per holder. A total of 0 leaves the stream shares at 0, which TakeStream reads as
// no limit.
CallPlaces::CallPlaces(std::size_t total, std::size_t reserved) : st_(std::make_shared<Place::State>()) {
  st_->total = total;
  st_->reserved = reserved < total ? reserved : total;
  st_->reservePerAccount = std::max<std::size_t>(st_->reserved / 4, 1);
  if (total != 0) {
    st_->streams.total = std::max<std::size_t>(total / 4, 2);
    st_->streams.reserved = st_->streams.total / 4;
    st_->streams.perHolder = std::max<std::size_t>(st_->streams.total / 8, 1);
  }
}

CallPlaces::Place& CallPlaces::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    // The place held so far moves into gone, which gives it back at the end of this block. That
    // locks the state's mutex, so code holding the mutex must not assign over a held place.
    Place gone(std::move(*this));
    owner_ = std::move(o.owner_);
    holder_ = std::move(o.holder_);
    stream_ = o.stream_;
    reserve_ = o.reserve_;
  }
  return *this;
}

CallPlaces::Place::~Place() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu);
  if (!stream_) {
    --owner_->inFlight;
    if (auto it = owner_->reserveHeld.find(holder_); reserve_ && it != owner_->reserveHeld.end() && --it->second == 0)
      owner_->reserveHeld.erase(it);
    return;
  }
  --owner_->streaming;
  if (auto it = owner_->perHolder.find(holder_); it != owner_->perHolder.end() && --it->second == 0)
    owner_->perHolder.erase(it);
}

CallPlaces::Place CallPlaces::Take(bool signedIn, std::string_view account) {
  std::lock_guard lk(st_->mu);
  bool reserve = false;
  if (st_->total != 0) {
    const std::size_t mine = signedIn ? st_->total : st_->total - st_->reserved;
    if (st_->inFlight >= mine) return Place();
    // Past the others' places, one account's share of the reserve.
    reserve = st_->inFlight >= st_->total - st_->reserved;
    // With 32 places and 8 reserved, a signed-in call that finds 24 in flight counts against its
    // account, and does so until it ends, even if other places free up meanwhile.
    if (reserve) {
      auto it = st_->reserveHeld.find(account);
      if (it != st_->reserveHeld.end() && it->second >= st_->reservePerAccount) return Place();
      if (it == st_->reserveHeld.end()) it = st_->reserveHeld.emplace(std::string(account), 0).first;
      ++it->second;
    }
  }
  ++st_->inFlight;
  return Place(st_, reserve ? std::string(account) : std::string(), false, reserve);
}

std::size_t CallPlaces::ReservePerAccount() const {
  std::lock_guard lk(st_->mu);
  return st_->reservePerAccount;
}

CallPlaces::Place CallPlaces::TakeStream(std::string_view holder, bool signedIn) {
  std::lock_guard lk(st_->mu);
  const StreamShares& sh = st_->streams;
  auto it = st_->perHolder.find(holder);
  if (sh.total != 0) {
    const std::size_t mine = signedIn ? sh.total : sh.total - sh.reserved;
    if (st_->streaming >= mine) return Place();
    if (it != st_->perHolder.end() && it->second >= sh.perHolder) return Place();
  }
  ++st_->streaming;
  if (it == st_->perHolder.end()) it = st_->perHolder.emplace(std::string(holder), 0).first;
  ++it->second;
  return Place(st_, std::string(holder), true);
}

std::size_t CallPlaces::InFlight() const {
  std::lock_guard lk(st_->mu);
  return st_->inFlight;
}

std::size_t CallPlaces::Streams() const {
  std::lock_guard lk(st_->mu);
  return st_->streaming;
}

CallPlaces::StreamShares CallPlaces::StreamBounds() const {
  std::lock_guard lk(st_->mu);
  return st_->streams;
}

}  // namespace corvd::guard
