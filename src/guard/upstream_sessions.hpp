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
// signed in may take only part of the total, so a crowd of them leaves signed-in callers room;
// of each address's bound too, so signed-in colleagues behind one address keep room. One
// signed-in account may take only part of the room kept for the signed-in, from however many
// addresses. The total is the guard's own bound or the upstream's, whichever is smaller: the
// operator may tell it (or the guard knows it of the daemon), and an upstream's refusal of a new
// session that says it holds as many as it may, while the guard holds some, teaches it; what was
// learnt grows back a place at a time, so a limit that was passing is not kept.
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
  // The sessions the upstream keeps for the guard's callers at most (0: not known).
  std::size_t upstreamLimit = 0;
  // How long the guard waits for the upstream to open a session: as long as its set-up may take.
  std::chrono::milliseconds openTimeout = std::chrono::seconds(150);
  // A limit learnt from the upstream's refusal grows back a place each this long.
  std::chrono::milliseconds growBack = std::chrono::seconds(30);
};

// Who a new session would be counted for: the client's address (an IPv6 address counts as its
// /64), whether the caller is signed in (a person or a trusted gateway) and, when it is, who.
struct SessionHolder {
  std::string address;
  bool signedIn = false;
  std::string account;
};

// Why no new session: 429 past the address's bound, 503 past the guard's, 502 or 503 when the
// upstream could not open one; the text says which, retryAfter when to come back (seconds).
struct SessionRefusal {
  int status = 0;
  std::string why;
  int retryAfter = 60;
  // Sessions let go before the refusal came (UpstreamSessions::Reserve): the owner ends them
  // upstream.
  std::vector<std::string> reclaimed;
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
    std::string account_;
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
  // The guard's own name of the record it holds for session id, never the same for two records
  // (an upstream may hand the same id out again once it forgot the first); "" when none.
  std::string RecordOf(std::string_view id) const;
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

  // The upstream refused a new session saying it holds as many as it may: the sessions held now
  // are taken as its limit (never fewer than kLeastLearned, so a quarter stays for signed-in
  // callers), one more place each SessionBounds::growBack until the guard's own bound is reached
  // again. With no session held the refusal speaks of others' sessions, and nothing is learnt.
  void UpstreamFull();
  static constexpr std::size_t kLeastLearned = 4;

  // The room there is in all, and of it what callers not signed in, one address, the callers
  // of one address not signed in, and one signed-in account may take.
  struct Shares {
    std::size_t total = 0, anonymous = 0, perAddress = 0, anonymousPerAddress = 0, perAccount = 0;
  };
  Shares SharesNow() const;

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
    std::string account;
    bool claimed = false;
    std::optional<int64_t> endsAt;
    std::chrono::steady_clock::time_point lastUsed;
    int inUse = 0;
    std::string record;
  };
  void releaseLocked(const std::string& bucket, bool signedIn, const std::string& account);
  void eraseLocked(std::unordered_map<std::string, Entry>::iterator it);
  // The unclaimed handed-back session of a caller not signed in (of the address, or of any when
  // empty) used least recently with nothing under way; with claimed, any session of a caller not
  // signed in with nothing under way.
  std::optional<std::string> reclaimableLocked(const std::string& bucket, bool claimed = false) const;
  Shares sharesLocked(std::chrono::steady_clock::time_point now) const;
  // A refusal, the address's count tidied; reclaimed: sessions let go on the way, for the owner to
  // end upstream all the same.
  std::unexpected<SessionRefusal> refuseLocked(const std::string& bucket, int status, std::string why,
                                               std::vector<std::string> reclaimed);

  const SessionBounds bounds_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
  std::unordered_map<std::string, std::string> kept_;           // key → id
  std::unordered_map<std::string, std::size_t> perBucket_;      // sessions and places
  std::unordered_map<std::string, std::size_t> anonPerBucket_;  // of them, callers not signed in
  std::unordered_map<std::string, std::size_t> perAccount_;     // of signed-in accounts
  std::size_t held_ = 0;                                        // sessions and places
  std::size_t anonymousHeld_ = 0;                               // of them, callers not signed in
  std::size_t learned_ = 0;                                     // the upstream's limit, as learnt
  std::chrono::steady_clock::time_point learnedAt_{};
};

}  // namespace corvd::guard
