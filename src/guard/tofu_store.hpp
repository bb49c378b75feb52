#pragma once
// TOFUStore: trust on first use of gateway identities. A gateway key fingerprint seen for the
// first time in a ZAZA initialize is recorded as pending (memory only); the operator trusts it
// (operator routes, `corvd guard trust`) and it is kept in known_cgps.json. Nothing becomes
// trusted on its own.
//
// One read-write lock guards both maps; the file is written under the write lock, so it always
// matches one consistent trusted set of this process. Processes do not lock each other out:
// the last writer wins, and a running guard learns of the commands' changes through Reload.
#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::guard {

struct TOFUEntry {
  std::string fingerprint;
  std::string claimed_identity;
  // UTC, RFC 3339 with as many fraction digits as needed; the zero time for a pending entry.
  std::string trusted_at = "0001-01-01T00:00:00Z";
  std::string trusted_by;
  // A pending entry's alone (never in the file): when it was first seen (UTC, RFC 3339) and the
  // client address its initialize came from, which tell apart keys that claim one label.
  std::string first_seen;
  std::string seen_from;
};

class TOFUStore {
 public:
  // Loads the file; a missing one is an empty store. Errors: "tofu: load <path>: …" (a parse
  // failure's cause reads "tofu: parse <path>: …").
  static base::Result<std::unique_ptr<TOFUStore>> New(std::string path);

  bool IsTrusted(std::string_view fingerprint) const;
  // The trusted fingerprint whose entry claims this identity under another fingerprint;
  // nullopt when there is none.
  std::optional<std::string> TrustedUnderOtherFingerprint(std::string_view claimedIdentity,
                                                          std::string_view fingerprint) const;
  // Trusts (replacing an earlier entry, leaving pending) and writes the file; the entry stays
  // in memory when the write fails.
  base::Status Trust(std::string_view fingerprint, std::string_view claimedIdentity, std::string_view by);
  // Removes a trusted fingerprint (an unknown one is no error) and writes the file.
  base::Status Revoke(std::string_view fingerprint);
  // Pending entries kept at most from one client address (an IPv6 /64) and in all: an address
  // cannot fill the operator's list with keys of its making, nor push out another's.
  static constexpr std::size_t kPendingPerAddress = 8;
  static constexpr std::size_t kPendingTotal = 256;
  // Records a pending entry (first seen now, from entry.seen_from) unless the fingerprint is
  // trusted or pending already; false when it is not recorded, past the bounds included.
  bool AddPending(std::string_view fingerprint, const TOFUEntry& entry);
  // The other pending fingerprints whose entries claim this label.
  std::vector<std::string> PendingClaiming(std::string_view claimedIdentity, std::string_view except) const;
  void RemovePending(std::string_view fingerprint);
  // Oldest "trusted_at" first.
  std::vector<TOFUEntry> ListTrusted() const;
  std::vector<TOFUEntry> ListPending() const;
  // Reads the file again; the trusted set stays as it was when that fails.
  base::Status Reload();

  const std::string& Path() const { return path_; }

 private:
  explicit TOFUStore(std::string path) : path_(std::move(path)) {}
  base::Status writeLocked();
  std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, TOFUEntry, std::less<>> trusted_;
  std::map<std::string, TOFUEntry, std::less<>> pending_;
};

// The entry's JSON; "first_seen" and "seen_from" only when set (pending entries).
boost::json::object ToJSON(const TOFUEntry& e);

// A verified gateway identity assertion ("X-ZAZA-Identity").
struct GatewayIdentity {
  std::string fingerprint;
  std::string claimedIdentity;
};
// Verifies the assertion against the key its "gate_fingerprint" names: the keys recovered from
// its ES256 signature, one of which must have that fingerprint and verify it; "exp" must lie
// in the future. The claimed identity is "gate_identity", else "iss", else "".
base::Result<GatewayIdentity> FingerprintFromJWT(std::string_view token);
// The "gate_fingerprint" an assertion claims, read without any check; "" when none.
std::string ClaimedFingerprint(std::string_view token);

}  // namespace corvd::guard
