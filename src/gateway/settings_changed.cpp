/*
 * Keeps listeners in a map under rising ids and gives each subscriber a move-only handle that
 * erases its entry when destroyed or overwritten.
 */
#include "gateway/settings_changed.hpp"

#include <mutex>
#include <utility>

namespace corvd::gateway {

// The source is left with a null signal, so only the new handle drops the listener.
SettingsChanged::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

SettingsChanged::Subscription& SettingsChanged::Subscription::operator=(Subscription&& other) noexcept {
  // Without this check a self-move would drop the handle's own listener.
  if (this != &other) {
    if (signal_) signal_->drop(id_);
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

SettingsChanged::Subscription::~Subscription() {
  if (signal_) signal_->drop(id_);
}

SettingsChanged::Subscription SettingsChanged::Listen(Listener listener) {
  std::unique_lock lk(mu_);
  // Ids rise from 1 without reuse, so the map's key order is the order of subscription.
  const uint64_t id = next_++;
  listeners_.emplace(id, std::move(listener));
  return {this, id};
}

void SettingsChanged::Notify(const base::Context& ctx, const SettingsChange& change) const {
  std::shared_lock lk(mu_);
  for (const auto& [id, listener] : listeners_) listener(ctx, change);
}

void SettingsChanged::drop(uint64_t id) {
  std::unique_lock lk(mu_);
  listeners_.erase(id);
}

}  // namespace corvd::gateway
