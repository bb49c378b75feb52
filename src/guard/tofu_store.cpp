/*
 * Keeps two maps keyed by fingerprint: the trusted one is mirrored to a JSON file, the pending one
 * lives in memory. AddPending fills the second; Trust puts a fingerprint in the first and clears
 * it from the second, and Revoke takes it out of the first, both rewriting the whole file before
 * the lock is released. New and Reload parse the file into a fresh map and install it only once
 * all of it has parsed. Lookups hold the lock shared and return copies, so no result points into
 * the maps.
 */
#include "guard/tofu_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "guard/ip_filter.hpp"
#include "team/jwt_claims.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

// The file's text: null is an empty store, anything but an object of entries fails.
base::Result<std::map<std::string, TOFUEntry, std::less<>>> ParseStore(const std::string& path, std::string_view text) {
  auto fail = [&](std::string_view why) { return base::Fail("tofu: parse " + path + ": " + std::string(why)); };
  auto v = base::json::Parse(text, {.maxBytes = 16 << 20, .maxDepth = 16});
  if (!v) return fail(v.error().Message());
  std::map<std::string, TOFUEntry, std::less<>> out;
  if (v->is_null()) return out;
  if (!v->is_object()) return fail("json: cannot unmarshal into an object of entries");
  for (const auto& kv : v->as_object()) {
    // A null entry is skipped, while another non-object fails the whole load: {"a":null,"b":{}}
    // yields just b, {"b":5} yields an error.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_object()) return fail("json: an entry is not an object");
    const auto& e = kv.value().as_object();
    TOFUEntry entry{team::ClaimText(e, "fingerprint"), team::ClaimText(e, "claimed_identity"),
                    team::ClaimText(e, "trusted_at"), team::ClaimText(e, "trusted_by")};
    if (entry.trusted_at.empty()) entry.trusted_at = "0001-01-01T00:00:00Z";
    // Lookups go by this member name, not by the "fingerprint" inside the entry.
    out[std::string(kv.key())] = std::move(entry);
  }
  return out;
}

std::vector<TOFUEntry> Values(const std::map<std::string, TOFUEntry, std::less<>>& m) {
  std::vector<TOFUEntry> out;
  out.reserve(m.size());
  for (const auto& [fp, e] : m) out.push_back(e);
  return out;
}

}  // namespace

json::object ToJSON(const TOFUEntry& e) {
  json::object o{{"fingerprint", e.fingerprint},
                 {"claimed_identity", e.claimed_identity},
                 {"trusted_at", e.trusted_at},
                 {"trusted_by", e.trusted_by}};
  if (!e.first_seen.empty()) o["first_seen"] = e.first_seen;
  if (!e.seen_from.empty()) o["seen_from"] = e.seen_from;
  return o;
}

base::Result<std::unique_ptr<TOFUStore>> TOFUStore::New(std::string path) {
  std::unique_ptr<TOFUStore> s(new TOFUStore(std::move(path)));
  if (!base::FileExists(s->path_)) return s;
  auto text = base::ReadFile(s->path_);
  if (!text) return base::WrapFail("tofu: load " + s->path_, text.error());
  auto parsed = ParseStore(s->path_, *text);
  if (!parsed) return base::WrapFail("tofu: load " + s->path_, parsed.error());
  // No lock is needed: nobody else holds the store yet.
  s->trusted_ = std::move(*parsed);
  return s;
}

bool TOFUStore::IsTrusted(std::string_view fingerprint) const {
  std::shared_lock lk(mu_);
  return trusted_.contains(fingerprint);
}

std::optional<std::string> TOFUStore::TrustedUnderOtherFingerprint(std::string_view claimedIdentity,
                                                                   std::string_view fingerprint) const {
  // Entries without a label would otherwise all count as claiming the same identity.
  if (claimedIdentity.empty()) return std::nullopt;
  std::shared_lock lk(mu_);
  // The map is ordered, so among several matches the smallest fingerprint is returned.
  for (const auto& [fp, e] : trusted_)
    if (fp != fingerprint && e.claimed_identity == claimedIdentity) return fp;
  return std::nullopt;
}

// The caller must hold mu_ exclusively: trusted_ is read here, and the temporary name is fixed, so
// two writers at once would collide on it.
base::Status TOFUStore::writeLocked() {
  if (auto st = base::MkdirAll(base::Dir(path_), 0700); !st) return base::WrapFail("tofu: mkdir", st.error());
  json::object o;
  for (const auto& [fp, e] : trusted_) o[fp] = ToJSON(e);
  std::string text = base::json::Marshal(o);
  // Written beside the file and renamed over it, so a reader never sees half a store.
  std::string tmp = path_ + ".tmp";
  if (auto st = base::WriteFileAtomic(tmp, text, 0600); !st) return base::WrapFail("tofu: write temp", st.error());
  if (std::rename(tmp.c_str(), path_.c_str()) != 0)
    return base::Fail(std::string("tofu: rename: ") + std::strerror(errno));
  return base::Ok();
}

base::Status TOFUStore::Trust(std::string_view fingerprint, std::string_view claimedIdentity, std::string_view by) {
  std::unique_lock lk(mu_);
  // Built afresh rather than copied from the pending entry, so first_seen and seen_from stay empty
  // and ToJSON leaves them out of the file.
  TOFUEntry e{std::string(fingerprint), std::string(claimedIdentity),
              base::FormatRFC3339Nano(std::chrono::system_clock::now(), true), std::string(by)};
  trusted_[std::string(fingerprint)] = std::move(e);
  if (auto it = pending_.find(fingerprint); it != pending_.end()) pending_.erase(it);
  return writeLocked();
}

base::Status TOFUStore::Revoke(std::string_view fingerprint) {
  std::unique_lock lk(mu_);
  // The file is rewritten even when nothing was removed.
  if (auto it = trusted_.find(fingerprint); it != trusted_.end()) trusted_.erase(it);
  return writeLocked();
}

bool TOFUStore::AddPending(std::string_view fingerprint, const TOFUEntry& entry) {
  const std::string bucket = AddressBucket(entry.seen_from);
  std::unique_lock lk(mu_);
  // Checked under the same exclusive lock as the insertion, so two simultaneous requests cannot
  // both take the last place.
  if (trusted_.contains(fingerprint) || pending_.contains(fingerprint) || pending_.size() >= kPendingTotal)
    return false;
  std::size_t fromThere = 0;
  // Each comparison adds 0 or 1. With eight entries already in the bucket, a ninth is refused even
  // if the total is far below its bound; the scan covers fewer than 256 entries.
  for (const auto& [fp, e] : pending_) fromThere += AddressBucket(e.seen_from) == bucket;
  if (fromThere >= kPendingPerAddress) return false;
  TOFUEntry& added = pending_[std::string(fingerprint)] = entry;
  // Overwrites whatever first_seen the caller passed in.
  added.first_seen = base::FormatRFC3339Nano(std::chrono::system_clock::now(), true);
  return true;
}

std::vector<std::string> TOFUStore::PendingClaiming(std::string_view claimedIdentity, std::string_view except) const {
  std::vector<std::string> out;
  std::shared_lock lk(mu_);
  // An empty label is not special here, unlike in TrustedUnderOtherFingerprint: it lists the
  // pending entries that claim none.
  for (const auto& [fp, e] : pending_)
    if (fp != except && e.claimed_identity == claimedIdentity) out.push_back(fp);
  return out;
}

void TOFUStore::RemovePending(std::string_view fingerprint) {
  std::unique_lock lk(mu_);
  if (auto it = pending_.find(fingerprint); it != pending_.end()) pending_.erase(it);
}

std::vector<TOFUEntry> TOFUStore::ListTrusted() const {
  std::vector<TOFUEntry> out;
  {
    // Only the copy needs the lock; parsing dates and sorting happen after it is released, so
    // writers are not held up.
    std::shared_lock lk(mu_);
    out = Values(trusted_);
  }
  auto key = [](const TOFUEntry& e) {
    auto t = base::ParseRFC3339(e.trusted_at);
    // A date that does not parse sorts as the earliest, and the stable sort keeps equal times in
    // fingerprint order.
    return t ? *t : base::TimePoint::min();
  };
  std::stable_sort(out.begin(), out.end(), [&](const TOFUEntry& a, const TOFUEntry& b) { return key(a) < key(b); });
  return out;
}

// Ordered by fingerprint, not by age.
std::vector<TOFUEntry> TOFUStore::ListPending() const {
  std::shared_lock lk(mu_);
  return Values(pending_);
}

base::Status TOFUStore::Reload() {
  // Taken before the read, so no Trust or Revoke in this process can fall between reading the file
  // and replacing the map, which would drop its change from memory.
  std::unique_lock lk(mu_);
  auto text = base::ReadFile(path_);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseStore(path_, *text);
  if (!parsed) return std::unexpected(parsed.error());
  // Pending entries are left untouched.
  trusted_ = std::move(*parsed);
  return base::Ok();
}

}  // namespace corvd::guard
