#pragma once
// The calls the guard has in flight to its upstream (relayed requests and event streams, tool
// calls and tool lists, each from its admission until its reply has gone to the caller), bounded
// in total: each holds a worker thread and several descriptors. The last places are kept for
// signed-in callers, so that anonymous ones filling the rest leave them served; one signed-in
// account takes at most a quarter of them, so one person's long calls leave others served.
//
// Event streams (a relayed GET) last as long as their caller holds them: they have places of
// their own beside the calls', a quarter as many, so streams never take a call's place; of
// them too the last are kept for signed-in callers, and one holder (a signed-in account, else an
// address) may take only an eighth, so a few holders cannot shut everyone else out.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvd::guard {

class CallPlaces {
 public:
  // total: calls in flight at once (0: no limit, and none for streams either); reserved: of
  // them, the places only signed-in callers may take.
  CallPlaces(std::size_t total, std::size_t reserved);

  // One call's or stream's place; given back when destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept
        : owner_(std::move(o.owner_)), holder_(std::move(o.holder_)), stream_(o.stream_), reserve_(o.reserve_) {}
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class CallPlaces;
    struct State;
    Place(std::shared_ptr<State> owner, std::string holder, bool stream, bool reserve = false)
        : owner_(std::move(owner)), holder_(std::move(holder)), stream_(stream), reserve_(reserve) {}
    std::shared_ptr<State> owner_;
    std::string holder_;
    bool stream_ = false;
    bool reserve_ = false;  // a call's place taken from the reserve, counted for its account
  };

  // A place, or an empty one when the calls hold all they may: signedIn, the reserve too, of
  // which account (who signed in) takes at most ReservePerAccount.
  Place Take(bool signedIn, std::string_view account = {});
  // What one account may take of the reserve.
  std::size_t ReservePerAccount() const;
  // A stream's place for holder, or an empty one when the streams, or the holder's, hold all
  // they may.
  Place TakeStream(std::string_view holder, bool signedIn);
  std::size_t InFlight() const;
  std::size_t Streams() const;
  // The streams in all, those kept for signed-in callers, and what one holder may take.
  struct StreamShares {
    std::size_t total = 0, reserved = 0, perHolder = 0;
  };
  StreamShares StreamBounds() const;

 private:
  std::shared_ptr<Place::State> st_;
};

// The answer past the bound (503, Retry-After), in JSON-RPC terms.
inline constexpr std::string_view kTooManyCalls = "Corvendal Guard: too many calls in flight; try again later";
// The answer to a stream past the streams' bound or its holder's share (503, Retry-After).
inline constexpr std::string_view kTooManyStreams =
    "Corvendal Guard: too many event streams open; close one or try again later";

}  // namespace corvd::guard
