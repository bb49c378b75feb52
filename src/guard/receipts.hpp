#pragma once
// Signed receipts of tool calls. Every tools/call of a ZAZA session gets one: who called which
// tool with which arguments (as a canonical hash) and what was decided, signed with the guard's
// key (DER, "ES256:" + base64url) and chained to the session's previous receipt by the hash of
// its signature. Anyone holding the key set can check a session's chain offline.
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/pool.hpp"

namespace corvd::guard {

class ZAZAKeyStore;

inline constexpr std::string_view kSessionStart = "sha256:SESSION_START";

struct Receipt {
  std::string receipt_id;
  std::string session_id;
  std::string prev_hash;
  std::string timestamp;
  std::string caller;
  int64_t caller_accountability_tier = 0;
  int64_t agent_depth = 0;
  std::string tool;
  std::string arguments_hash;
  std::string decision;
  std::string decided_by;                        // left out when empty
  std::optional<std::string> decided_at;         // left out when absent
  std::optional<std::string> approval_token_id;  // left out when absent
  std::string signature;
};
// Members in the order above; "signature" left out for the signable form.
boost::json::object ToJSON(const Receipt& r, bool withSignature = true);
// The bytes that are signed: the compact JSON of the signable form.
std::string SignableJSON(const Receipt& r);

// "sha256:" + hex SHA-256 of the arguments written with members sorted by name at every level,
// numbers as 64-bit floating-point values in their shortest form, no white space; absent or
// empty arguments hash "{}".
std::string CanonicalArgsHash(const boost::json::object* args);

// The value with object members sorted by name at every level (numbers as they are).
boost::json::value SortedMembers(const boost::json::value& v);
// Time in UTC, RFC 3339 in whole seconds.
std::string ReceiptTime(std::chrono::system_clock::time_point t);
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

struct IssueRequest {
  std::string sessionID;
  std::string caller;
  int64_t tier = 0;
  int64_t agentDepth = 1;
  std::string tool;
  boost::json::object arguments;
  std::string decision;
  std::string decidedBy;
  std::optional<std::string> decidedAt;  // UTC, RFC 3339 in whole seconds
  std::string approvalRequestID;
};

// Receipts are signed and linked on the call's path; their rows are written in groups, one
// transaction for every group of receipts that came while the previous group was written, so
// that concurrent calls share a commit instead of queueing for the single write connection one
// insert each. The first caller that finds no group being written writes the waiting ones, its
// own included; the others wait for it. Issue returns once its group has committed: an answered
// call's receipt is stored, whenever the process dies afterwards, and a refused row is reported
// to its own caller.
class ReceiptStore {
 public:
  // Starts the daily clean-up of receipts older than 90 days (first run a day after start).
  ReceiptStore(db::Pool& db, const ZAZAKeyStore& keys);
  ~ReceiptStore();

  // Signs, links and stores one receipt. The session's chain moves on only once the row is
  // stored, so a failed insert leaves the next receipt linked to the last stored one.
  base::Result<Receipt> Issue(const base::Context& ctx, const IssueRequest& req);
  // "zaza_receipts: receipt %q not found" for an unknown id.
  base::Result<Receipt> Get(const base::Context& ctx, std::string_view receiptID);
  base::Result<std::vector<Receipt>> ListBySession(const base::Context& ctx, std::string_view sessionID);

  // The clean-up statement (what the daily task runs).
  base::Status DeleteExpired(const base::Context& ctx);

 private:
  // One session's chain: its lock is held from reading the last signature until the new row
  // is stored, so a session's receipts are stored in chain order and a failed insert does not
  // move the chain. Other sessions do not wait for it.
  struct Chain {
    std::mutex mu;
    std::string lastSig;
  };
  std::shared_ptr<Chain> chainOf(std::string_view sessionID);

  // One receipt waiting for the writer, and its outcome.
  struct Pending {
    const Receipt* receipt;
    bool done = false;
    base::Status result;
  };
  void WriteGroup(const std::vector<Pending*>& group);

  db::Pool& db_;
  const ZAZAKeyStore& keys_;
  std::mutex sigsMu_;
  std::map<std::string, std::shared_ptr<Chain>, std::less<>> lastSigs_;

  std::mutex mu_;
  std::condition_variable changed_;  // a group was written
  std::vector<Pending*> waiting_;
  bool writing_ = false;  // a caller is writing a group
  std::jthread cleanup_;
};

}  // namespace corvd::guard
