/*
 * Builds, signs and stores receipts, and reads them back from the database. Issue fills in a
 * receipt under its session's lock, signs the JSON of all its other fields, and queues it for
 * WriteGroup, which one of the waiting callers runs for all of them. Only after the row is stored
 * does the signature become the link for the session's next receipt. The session lock is taken
 * before mu_ and held across the wait, so a session has at most one receipt in the queue, and a
 * group holds receipts of different sessions. A background thread deletes expired rows meanwhile.
 */
#include "guard/receipts.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/conn.hpp"
#include "db/queries_guard_zaza.hpp"
#include "db/tx.hpp"
#include "guard/zaza_keys.hpp"

namespace corvd::guard {

namespace json = boost::json;

namespace {

constexpr auto kCleanupEvery = std::chrono::hours(24);

std::string UTCSeconds(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), true);
}

// Rebuilds the value recursively, inserting object members in byte order of their names, while
// arrays keep their order. With floats set, integers become doubles, so 1 and 1.0 hash alike, and
// so do integers beyond 2^53 that round to the same double.
json::value Sorted(const json::value& v, bool floats) {
  switch (v.kind()) {
    case json::kind::object: {
      std::vector<std::pair<std::string_view, const json::value*>> members;
      for (const auto& kv : v.as_object()) members.emplace_back(kv.key(), &kv.value());
      // Stable, so that equal names stay in their original order and the last one written is the
      // last in the text.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      json::object o;
      // A repeated name keeps its last value, as a decoder into a map would.
      for (const auto& [k, val] : members) o[k] = Sorted(*val, floats);
      return o;
    }
    case json::kind::array: {
      json::array a;
      for (const auto& e : v.as_array()) a.push_back(Sorted(e, floats));
      return a;
    }
    case json::kind::int64:
    case json::kind::uint64:
      return floats ? json::value(v.to_number<double>()) : v;
    default:
      return v;
  }
}

// The value as the generic JSON a decoder without integer types gives: members sorted at
// every level, every number a 64-bit float.
json::value Canonical(const json::value& v) {
  return Sorted(v, true);
}

Receipt FromRow(db::ZAZAReceiptRow row) {
  Receipt r;
  r.receipt_id = std::move(row.receipt_id);
  r.session_id = std::move(row.session_id);
  r.prev_hash = std::move(row.prev_hash);
  r.timestamp = std::move(row.timestamp);
  r.caller = std::move(row.caller);
  int64_t tier = 0;
  // The tier is stored as text. If it does not start with a number, from_chars leaves tier
  // untouched, and the receipt gets 0.
  std::from_chars(row.caller_tier.data(), row.caller_tier.data() + row.caller_tier.size(), tier);
  r.caller_accountability_tier = tier;
  r.agent_depth = row.agent_depth;
  r.tool = std::move(row.tool);
  r.arguments_hash = std::move(row.arguments_hash);
  r.decision = std::move(row.decision);
  r.decided_by = std::move(row.decided_by);
  if (row.decided_at.Valid) r.decided_at = row.decided_at.String;
  if (row.approval_token_id.Valid) r.approval_token_id = row.approval_token_id.String;
  r.signature = std::move(row.signature);
  return r;
}

db::ZAZAReceiptRow RowOf(const Receipt& r) {
  db::ZAZAReceiptRow row;
  row.receipt_id = r.receipt_id;
  row.session_id = r.session_id;
  row.prev_hash = r.prev_hash;
  row.timestamp = r.timestamp;
  row.caller = r.caller;
  row.caller_tier = std::to_string(r.caller_accountability_tier);
  row.agent_depth = r.agent_depth;
  row.tool = r.tool;
  row.arguments_hash = r.arguments_hash;
  row.decision = r.decision;
  row.decided_by = r.decided_by;
  if (r.decided_at) row.decided_at = db::NullString::Of(*r.decided_at);
  if (r.approval_token_id) row.approval_token_id = db::NullString::Of(*r.approval_token_id);
  row.signature = r.signature;
  return row;
}

}  // namespace

json::value SortedMembers(const json::value& v) {
  return Sorted(v, false);
}

std::string ReceiptTime(std::chrono::system_clock::time_point t) {
  return UTCSeconds(t);
}

// The order of these assignments is the order of the members in the signed text. Renaming, moving
// or adding one changes the bytes, and signatures of receipts already stored would no longer
// match.
json::object ToJSON(const Receipt& r, bool withSignature) {
  json::object o;
  o["receipt_id"] = r.receipt_id;
  o["session_id"] = r.session_id;
  o["prev_hash"] = r.prev_hash;
  o["timestamp"] = r.timestamp;
  o["caller"] = r.caller;
  o["caller_accountability_tier"] = r.caller_accountability_tier;
  o["agent_depth"] = r.agent_depth;
  o["tool"] = r.tool;
  o["arguments_hash"] = r.arguments_hash;
  o["decision"] = r.decision;
  // An optional field is left out altogether, not written as null or "", so whoever checks a
  // signature must leave it out too.
  if (!r.decided_by.empty()) o["decided_by"] = r.decided_by;
  if (r.decided_at) o["decided_at"] = *r.decided_at;
  if (r.approval_token_id) o["approval_token_id"] = *r.approval_token_id;
  if (withSignature) o["signature"] = r.signature;
  return o;
}

std::string SignableJSON(const Receipt& r) {
  return base::json::Marshal(ToJSON(r, false));
}

std::string CanonicalArgsHash(const json::object* args) {
  std::string text = !args || args->empty() ? std::string("{}") : base::json::Marshal(Canonical(*args));
  return "sha256:" + base::Sha256Hex(text);
}

ReceiptStore::ReceiptStore(db::Pool& db, const ZAZAKeyStore& keys) : db_(db), keys_(keys) {
  cleanup_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is constantly false, so the wait ends only by the timeout or a stop request,
    // and the second test tells the two apart.
    while (!cv.wait_for(lk, stop, kCleanupEvery, [] { return false; }) && !stop.stop_requested()) {
      (void)DeleteExpired(base::Context::Background());
    }
  });
}

ReceiptStore::~ReceiptStore() {
  // The join follows when cleanup_ is destroyed. It is the last member declared, so it goes first,
  // while the rest of the store still exists.
  cleanup_.request_stop();
}

void ReceiptStore::WriteGroup(const std::vector<Pending*>& group) {
  // A group carries receipts of several callers, so no single caller's context governs the write.
  const base::Context ctx = base::Context::Background();
  if (group.size() > 1) {
    auto tx = db_.BeginTx(ctx);
    if (tx) {
      db::GuardZAZAQueries q(**tx);
      bool ok = true;
      for (const Pending* p : group) {
        if (!q.InsertZAZAReceipt(ctx, RowOf(*p->receipt))) {
          ok = false;
          break;
        }
      }
      // A failed commit is treated like a refused row: the code goes on to the single inserts. A
      // group of one starts there, without a transaction.
      if (ok && (*tx)->Commit()) return;
    }
    // The group failed as a whole (one refused row rolls all back): each row on its own, so
    // that each caller learns its own outcome.
  }
  db::GuardZAZAQueries q(db_);
  for (Pending* p : group) {
    // Only a failure is recorded; result otherwise keeps the value it was given in Issue.
    if (auto st = q.InsertZAZAReceipt(ctx, RowOf(*p->receipt)); !st)
      p->result = base::WrapFail("zaza_receipts: insert", st.error());
  }
}

base::Status ReceiptStore::DeleteExpired(const base::Context& ctx) {
  return db::GuardZAZAQueries(db_).DeleteExpiredZAZAReceipts(ctx);
}

std::shared_ptr<ReceiptStore::Chain> ReceiptStore::chainOf(std::string_view sessionID) {
  std::lock_guard lk(sigsMu_);
  auto it = lastSigs_.find(sessionID);
  if (it == lastSigs_.end()) it = lastSigs_.emplace(std::string(sessionID), std::make_shared<Chain>()).first;
  // Returned as a shared pointer, so the caller can lock the chain after sigsMu_ is released, and
  // a wait on one session does not block the lookup of others.
  return it->second;
}

base::Result<Receipt> ReceiptStore::Issue(const base::Context& ctx, const IssueRequest& req) {
  auto chain = chainOf(req.sessionID);
  std::lock_guard lk(chain->mu);
  Receipt r;
  r.receipt_id = base::NewUUIDv4();
  r.session_id = req.sessionID;
  // The hash covers the whole signature text, its "ES256:" prefix included. The first receipt of a
  // chain has no signature before it and carries kSessionStart.
  r.prev_hash = chain->lastSig.empty() ? std::string(kSessionStart) : "sha256:" + base::Sha256Hex(chain->lastSig);
  r.timestamp = UTCSeconds(std::chrono::system_clock::now());
  r.caller = req.caller.empty() ? "anonymous" : req.caller;
  r.caller_accountability_tier = req.tier;
  r.agent_depth = req.agentDepth;
  r.tool = req.tool;
  r.arguments_hash = CanonicalArgsHash(&req.arguments);
  r.decision = req.decision;
  r.decided_by = req.decidedBy;
  r.decided_at = req.decidedAt;
  if (!req.approvalRequestID.empty()) r.approval_token_id = req.approvalRequestID;

  // Signing comes after every other field is set, since a field changed later would no longer
  // match the signature.
  auto der = keys_.SignDER(SignableJSON(r));
  if (!der) return base::WrapFail("zaza_receipts: sign", der.error());
  r.signature = "ES256:" + base::Base64URLEncode(*der);

  // Stored with the next group; the session's chain waits for the outcome.
  Pending pending{.receipt = &r, .done = false, .result = {}};
  {
    std::unique_lock lk(mu_);
    // waiting_ holds pointers to locals of this call. They stay valid because the call does not
    // leave the loop until done is set, which happens after the writer's last use of them.
    waiting_.push_back(&pending);
    while (!pending.done) {
      if (writing_) {
        changed_.wait(lk);
        continue;
      }
      // No group is being written: this caller writes what waits, its own receipt included.
      writing_ = true;
      std::vector<Pending*> group;
      // The swap takes everything waiting and leaves the list empty for newcomers. If A is writing
      // when B and C arrive, both queue up, and whichever wakes first writes the two as one group.
      group.swap(waiting_);
      // Unlocked during the write so that others can queue; writing_ keeps them from starting a
      // second group.
      lk.unlock();
      WriteGroup(group);
      lk.lock();
      for (Pending* p : group) p->done = true;
      writing_ = false;
      // Wakes all waiters: those in this group find done set and leave, and one of the others
      // becomes the next writer.
      changed_.notify_all();
    }
  }
  (void)ctx;
  // Returning here leaves lastSig as it was, so the next receipt links to the last one stored.
  if (!pending.result) return std::unexpected(pending.result.error());
  chain->lastSig = r.signature;
  return r;
}

base::Result<Receipt> ReceiptStore::Get(const base::Context& ctx, std::string_view receiptID) {
  auto row = db::GuardZAZAQueries(db_).GetZAZAReceipt(ctx, receiptID);
  if (!row) {
    // An unknown id gets its own message, apart from a failing database.
    if (db::IsNoRows(row.error())) return base::Fail("zaza_receipts: receipt " + base::Quote(receiptID) + " not found");
    return base::WrapFail("zaza_receipts: get", row.error());
  }
  return FromRow(std::move(*row));
}

base::Result<std::vector<Receipt>> ReceiptStore::ListBySession(const base::Context& ctx, std::string_view sessionID) {
  auto rows = db::GuardZAZAQueries(db_).ListZAZAReceiptsBySession(ctx, sessionID);
  if (!rows) return base::WrapFail("zaza_receipts: list by session", rows.error());
  std::vector<Receipt> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(FromRow(std::move(row)));
  return out;
}

}  // namespace corvd::guard
