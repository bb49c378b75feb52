#pragma once
// The open exec sessions of `corvd exec` that the daemon knows, shared by the REST routes, the
// agent path and the tools-governance check.
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/timefmt.hpp"
#include "db/dbtx.hpp"

namespace corvd::gateway {

struct ExecSessionRecord {
  std::string ID;
  std::string Profile;
  std::string ProjectRoot;
  std::string RulesetID;
  // nullopt is the zero time (a stored time that did not parse).
  std::optional<base::TimePoint> RegisteredAt;
};

// {"id","profile","project_root","ruleset_id" (left out when empty),"registered_at"}.
boost::json::object ExecSessionJSON(const ExecSessionRecord& r);

// Safe for use from any thread without further locking.
class ExecSessionRegistry {
 public:
  // Stores the record under its ID, replacing one with the same id.
  void Register(const ExecSessionRecord& record);
  std::optional<ExecSessionRecord> Get(std::string_view id) const;
  void Deregister(std::string_view id);
  // Calls visit with every record, in no fixed order, until it returns false.
  void Range(const std::function<bool(const std::string&, const ExecSessionRecord&)>& visit) const;
  // Registers each record in order.
  void LoadFromDB(const std::vector<ExecSessionRecord>& records);

 private:
  mutable std::mutex mu_;
  std::map<std::string, ExecSessionRecord, std::less<>> records_;
};

// Reloads the sessions still open (ended_at NULL) from the read pool into the registry.
// Failures are logged as warnings; the registry keeps whatever was registered.
void loadExecSessionsFromDB(const base::Context& ctx, db::DBTX* readPool, ExecSessionRegistry& registry);

}  // namespace corvd::gateway
