#include "guard/call_places.hpp"

namespace corvd::guard {

struct CallPlaces::Place::State {
  std::mutex mu;
  std::size_t total = 0;
  std::size_t reserved = 0;
  std::size_t inFlight = 0;
};

CallPlaces::CallPlaces(std::size_t total, std::size_t reserved) : st_(std::make_shared<Place::State>()) {
  st_->total = total;
  st_->reserved = reserved < total ? reserved : total;
}

CallPlaces::Place& CallPlaces::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Place gone(std::move(*this));
    owner_ = std::move(o.owner_);
  }
  return *this;
}

CallPlaces::Place::~Place() {
  if (!owner_) return;
  std::lock_guard lk(owner_->mu);
  --owner_->inFlight;
}

CallPlaces::Place CallPlaces::Take(bool signedIn) {
  std::lock_guard lk(st_->mu);
  if (st_->total != 0) {
    const std::size_t mine = signedIn ? st_->total : st_->total - st_->reserved;
    if (st_->inFlight >= mine) return Place();
  }
  ++st_->inFlight;
  return Place(st_);
}

std::size_t CallPlaces::InFlight() const {
  std::lock_guard lk(st_->mu);
  return st_->inFlight;
}

}  // namespace corvd::guard
