#pragma once
// The upstream sessions the guard holds for callers, each one caller's alone. Three kinds:
//   Opened:     a caller opened it with its own initialize, relayed;
//   HandedBack: the guard opened it on the first call of an anonymous caller that brought none
//               and handed it back in the reply (that caller's own MCP session with the guard);
//   Kept:       the guard opened it for a caller it knows by its credential (a signed-in
//               person's identity, another ZAZA caller's capability session) and never hands
//               it out: that caller's requests without a session go within it.
// Only the caller that opened an Opened or HandedBack session may name it; a Kept one nobody
// may name. The table is bounded per client address and in total, and callers that are not
// signed in may take only part of the total, so a crowd of them leaves signed-in callers room.
// A session nothing has used for the idle time (a Kept one also once its capability session
// has ended) is taken out for the owner to end upstream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvd::guard {

struct SessionBounds {
  std::size_t perAddress = 32;
  std::size_t total = 1024;
  std::chrono::milliseconds idle = std::chrono::minutes(10);
};

// Who a new session would be counted for: the client's address (an IPv6 address counts as its
// /64) and whether the caller is signed in (a person or a trusted gateway).
struct SessionHolder {
  std::string address;
  bool signedIn = false;
};

// Why no new session: 429 past the address's bound, 503 past the guard's; the text says which.
struct SessionRefusal {
  int status = 0;
  std::string why;
};

class UpstreamSessions {
 public:
  enum class Kind { Opened, HandedBack, Kept };
  // A longer id is no session a caller can hold through the guard.
  static constexpr std::size_t kMaxIDBytes = 1024;

  explicit UpstreamSessions(SessionBounds bounds = {}) : bounds_(bounds) {}
  UpstreamSessions(const UpstreamSessions&) = delete;
  UpstreamSessions& operator=(const UpstreamSessions&) = delete;

  // Room held for one session while it is opened; given back unless Record takes it.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept { *this = std::move(o); }
    Place& operator=(Place&& o) noexcept;
    ~Place() { Release(); }
    void Release();
    explicit operator bool() const { return table_ != nullptr; }
    // Sessions the address held unclaimed, let go to make this room: the owner ends them upstream.
    std::vector<std::string> reclaimed;

   private:
    friend class UpstreamSessions;
    UpstreamSessions* table_ = nullptr;
    std::string bucket_;
    bool signedIn_ = false;
  };
  std::expected<Place, SessionRefusal> Reserve(const SessionHolder& who);

  // What Record keeps with a session.
  struct Record {
    Kind kind = Kind::Opened;
    std::string owner;  // the caller key of an Opened or HandedBack session
    std::string key;    // the caller a Kept session is kept for
    // When a Kept session ends whatever its use (its capability session's expiry), Unix seconds.
    std::optional<int64_t> endsAt;
  };
  // The session the place was held for. false (the place given back) when the id is empty, too
  // long, or known already: a reply naming a known session gives it to nobody else.
  bool Add(Place& place, std::string_view id, Record what);

  // Whether owner may name session id (an Opened or HandedBack one of its own); naming it counts
  // as a use, and claims a handed-back one.
  bool Owns(std::string_view id, std::string_view owner);
  // Whether the table holds session id, of whatever kind.
  bool Knows(std::string_view id) const;
  // The session kept for key, counted as used; nullopt when none.
  std::optional<std::string> KeptFor(std::string_view key);
  // The session ended (its caller ended it, or the upstream no longer knows it).
  void Forget(std::string_view id);

  // A request under way within a session: it is not idle meanwhile.
  class Use {
   public:
    Use() = default;
    Use(UpstreamSessions* table, std::string id) : table_(table), id_(std::move(id)) {}
    Use(Use&& o) noexcept : table_(std::exchange(o.table_, nullptr)), id_(std::move(o.id_)) {}
    Use& operator=(Use&&) = delete;
    ~Use();

   private:
    UpstreamSessions* table_ = nullptr;
    std::string id_;
  };
  Use Using(std::string_view id);

  // Takes out the sessions idle past the bound (and Kept ones past their end) with nothing
  // under way; the owner ends them upstream.
  std::vector<std::string> TakeIdle(std::chrono::steady_clock::time_point now, int64_t nowUnix);

  // Takes out every session (the guard is stopping); the owner ends them upstream.
  std::vector<std::string> TakeAll();

  std::size_t Size() const;
  std::size_t SizeOf(std::string_view address) const;
  const SessionBounds& Bounds() const { return bounds_; }

 private:
  struct Entry {
    Kind kind = Kind::Opened;
    std::string owner;  // SHA-256 of the owner's key
    std::string key;
    std::string bucket;
    bool signedIn = false;
    bool claimed = false;
    std::optional<int64_t> endsAt;
    std::chrono::steady_clock::time_point lastUsed;
    int inUse = 0;
  };
  void releaseLocked(const std::string& bucket, bool signedIn);
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);
  // The address's unclaimed handed-back session used least recently with nothing under way.
  std::optional<std::string> reclaimableLocked(const std::string& bucket) const;

  const SessionBounds bounds_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
  std::unordered_map<std::string, std::string> kept_;       // key → id
  std::unordered_map<std::string, std::size_t> perBucket_;  // sessions and places
  std::size_t held_ = 0;                                    // sessions and places
  std::size_t anonymousHeld_ = 0;                           // of them, callers not signed in
};

}  // namespace corvd::guard
