/*
 * Keeps the exec sessions in a map behind one mutex, renders a record as JSON and refills the map
 * from the database. Get and Range hand out copies, so what a caller holds does not follow a later
 * Register or Deregister. On reload, loadExecSessionsFromDB turns the stored rows into records,
 * and LoadFromDB passes them one by one to Register.
 */
#include "gateway/exec_sessions.hpp"

#include "base/log.hpp"
#include "db/queries_exec_sessions.hpp"
#include "db/types.hpp"

namespace corvd::gateway {

boost::json::object ExecSessionJSON(const ExecSessionRecord& r) {
  boost::json::object o;
  o["id"] = r.ID;
  o["profile"] = r.Profile;
  o["project_root"] = r.ProjectRoot;
  if (!r.RulesetID.empty()) o["ruleset_id"] = r.RulesetID;
  o["registered_at"] = r.RegisteredAt ? base::FormatRFC3339Nano(*r.RegisteredAt, true) : "0001-01-01T00:00:00Z";
  return o;
}

void ExecSessionRegistry::Register(const ExecSessionRecord& record) {
  std::lock_guard lk(mu_);
  records_[record.ID] = record;
}

std::optional<ExecSessionRecord> ExecSessionRegistry::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void ExecSessionRegistry::Deregister(std::string_view id) {
  std::lock_guard lk(mu_);
  if (auto it = records_.find(id); it != records_.end()) records_.erase(it);
}

// Visits a copy taken under the lock, so visit may itself call Register or Deregister: mu_ is not
// recursive and would deadlock if still held. Changes made meanwhile do not show in the running
// pass.
void ExecSessionRegistry::Range(const std::function<bool(const std::string&, const ExecSessionRecord&)>& visit) const {
  std::map<std::string, ExecSessionRecord, std::less<>> copy;
  {
    std::lock_guard lk(mu_);
    copy = records_;
  }
  for (const auto& [id, r] : copy)
    if (!visit(id, r)) return;
}

void ExecSessionRegistry::LoadFromDB(const std::vector<ExecSessionRecord>& records) {
  for (const auto& r : records) Register(r);
}

void loadExecSessionsFromDB(const base::Context& ctx, db::DBTX* readPool, ExecSessionRegistry& registry) {
  if (!readPool) return;
  auto rows = db::ExecSessionQueries(*readPool).ListOpenExecSessions(ctx);
  if (!rows) {
    base::log::Record(base::log::Level::Warn, "exec sessions: failed to load open sessions from DB",
                      {{"error", boost::json::value(rows.error().Message())}});
    return;
  }
  // A row that cannot be read costs only itself; the readable ones are still loaded below.
  for (const auto& err : rows->unreadable)
    base::log::Record(base::log::Level::Warn, "exec sessions: failed to scan row",
                      {{"error", boost::json::value(err.Message())}});
  std::vector<ExecSessionRecord> records;
  for (auto& row : rows->rows) {
    ExecSessionRecord r;
    r.ID = std::move(row.id);
    r.Profile = std::move(row.profile);
    r.ProjectRoot = std::move(row.project_root);
    r.RulesetID = std::move(row.ruleset_id.String);
    // A time that does not parse leaves RegisteredAt empty and keeps the session; ExecSessionJSON
    // then prints year 1.
    if (auto t = base::ParseRFC3339(row.registered_at)) r.RegisteredAt = *t;
    records.push_back(std::move(r));
  }
  if (records.empty()) return;
  registry.LoadFromDB(records);
  base::log::Record(base::log::Level::Info, "exec sessions: reloaded open sessions from DB",
                    {{"count", boost::json::value(static_cast<int64_t>(records.size()))}});
}

}  // namespace corvd::gateway
