#pragma once
// The calls the guard has in flight to its upstream (relayed requests and event streams, tool
// calls and tool lists, each from its admission until its reply has gone to the caller), bounded
// in total: each holds a worker thread and several descriptors. The last places are kept for
// signed-in callers, so that anonymous ones filling the rest leave them served.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace corvd::guard {

class CallPlaces {
 public:
  // total: calls in flight at once (0: no limit); reserved: of them, the places only signed-in
  // callers may take.
  CallPlaces(std::size_t total, std::size_t reserved);

  // One call's place; given back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : owner_(std::move(o.owner_)) {}
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class CallPlaces;
    struct State;
    explicit Place(std::shared_ptr<State> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<State> owner_;
  };

  // A place, or an empty one when the calls hold all they may (signedIn: the reserve too).
  Place Take(bool signedIn);
  std::size_t InFlight() const;

 private:
  std::shared_ptr<Place::State> st_;
};

// The answer past the bound (503, Retry-After), in JSON-RPC terms.
inline constexpr std::string_view kTooManyCalls = "Corvendal Guard: too many calls in flight; try again later";

}  // namespace corvd::guard
