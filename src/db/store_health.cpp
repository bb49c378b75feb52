/*
 * Keeps one state and one damage reason behind a mutex. Damaged is final: both writers test for it
 * under the lock, so a late Set(Intact) changes nothing.
 */
#include "db/store_health.hpp"

namespace corvd::db {

StoreHealth::State StoreHealth::Get() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::string StoreHealth::Damage() const {
  std::lock_guard lk(mu_);
  return damage_;
}

void StoreHealth::Set(State state) {
  std::lock_guard lk(mu_);
  if (state_ != State::Damaged) state_ = state;
}

void StoreHealth::MarkDamaged(const std::string& reason) {
  std::vector<std::function<void(const std::string&)>> tell;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Damaged) return;
    state_ = State::Damaged;
    damage_ = reason;
    // Copied under the lock and called after its release, so a listener may call Get or Damage
    // without deadlocking on the non-recursive mutex.
    tell = listeners_;
  }
  for (auto& f : tell) f(reason);
}

void StoreHealth::OnDamage(std::function<void(const std::string&)> listener) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(listener));
}

const char* StoreHealth::Name(State state) {
  switch (state) {
    case State::Unchecked:
      return "ok";
    case State::Checking:
      return "checking";
    case State::Intact:
      return "intact";
    case State::Damaged:
      return "damaged";
  }
  return "ok";
}

}  // namespace corvd::db
