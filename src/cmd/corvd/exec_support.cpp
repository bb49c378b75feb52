// The store and daemon calls of `corvd exec`. The store is opened once for the whole process, at
// its first use, and every step after it uses that one opening.
#include <boost/json.hpp>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/queries_exec_sessions.hpp"
#include "db/queries_settings.hpp"
#include "gateway/server_configs.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"

namespace corvd::cmd {

namespace {

// Registering and deregistering a session both build their addresses on this, so they reach the
// same loopback daemon as long as DaemonPort gives the same port.
std::string DaemonBase() {
  return "http://127.0.0.1:" + std::to_string(DaemonPort());
}

// The process's one opening of the store; a failed opening is tried again at the next use.
base::Result<std::shared_ptr<db::DB>> OpenWithin(std::chrono::seconds limit) {
  static std::mutex mu;
  static std::shared_ptr<db::DB> opened;
  // The lock is held through the whole opening, so two threads at first use cannot open the store
  // twice: the second waits and then takes the first one's handle. Its own limit does not count
  // that wait.
  std::lock_guard lk(mu);
  // Once the store is open, the limit no longer matters: a caller with 2 s and one with 5 s get
  // the same handle at once.
  if (opened) return opened;
  auto dataDir = platform::DataDir();
  if (!dataDir) return std::unexpected(dataDir.error());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto d = OpenStore(ctx, *dataDir + "/corvd.db");
  cancel();
  if (!d) return std::unexpected(d.error());
  opened = std::move(*d);
  return opened;
}

// A setting that holds a JSON array of texts; nullopt when it is missing or not such an array.
std::optional<std::vector<std::string>> TextListSetting(const std::string& key) {
  // The opening and the read have two seconds each, so the first call may take about four, a later
  // one about two.
  auto d = OpenWithin(std::chrono::seconds(2));
  if (!d) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto raw = db::SettingsQueries((*d)->Read()).GetSetting(ctx, key);
  cancel();
  if (!raw) return std::nullopt;
  return db::DecodeTextList(*raw);
}

// Nothing is returned, so the caller goes on whether or not the value was written; `warn` only
// decides if a failure is logged.
void SetPrimitive(const std::string& value, bool warn) {
  auto d = OpenWithin(std::chrono::seconds(2));
  if (!d) {
    if (warn)
      base::log::Printf("corvd exec: warning — could not write sandbox.active_primitive: {}", d.error().Message());
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto st = db::SettingsQueries((*d)->Write()).SetSetting(ctx, "sandbox.active_primitive", value);
  cancel();
  if (!st && warn)
    base::log::Printf("corvd exec: warning — could not write sandbox.active_primitive: {}", st.error().Message());
}

}  // namespace

std::vector<std::string> DefaultExcludedCommands() {
  return {"docker", "docker-compose", "watchman"};
}

// A stored list replaces the default one and is not added to it: a setting that holds only
// "podman" leaves docker inside the sandbox.
std::vector<std::string> getExcludedCommands() {
  return TextListSetting("sandbox.excluded_commands").value_or(DefaultExcludedCommands());
}

// A store that cannot be opened, a missing setting and an unreadable one all come out as no extra
// writable paths.
std::vector<std::string> getSandboxWritablePaths() {
  return TextListSetting("sandbox.writable_paths").value_or(std::vector<std::string>{});
}

// An empty list may mean no recorded roots, a store that did not open or a failed query; the
// caller cannot tell which.
std::vector<std::string> RecordedProjectRoots() {
  auto d = OpenWithin(std::chrono::seconds(2));
  if (!d) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto roots = db::ExecSessionQueries((*d)->Read()).ListRecordedProjectRoots(ctx);
  cancel();
  // A store without a record (none made yet) leaves the project to its markers.
  return roots ? std::move(*roots) : std::vector<std::string>{};
}

// Unlike the helpers above, this hands the error to the caller. The five seconds count only if
// this call is the one that opens the store.
base::Result<std::shared_ptr<db::DB>> openExecSettingsDB() {
  return OpenWithin(std::chrono::seconds(5));
}

void writeSandboxActivePrimitive(const std::string& value) {
  SetPrimitive(value, true);
}

// Writes an empty text over the value, and stays silent when that fails.
void clearSandboxActivePrimitive() {
  SetPrimitive("", false);
}

base::Status registerExecSession(const std::string& id, const std::string& profile, const std::string& projectRoot) {
  http::Client client;
  http::ClientRequest req;
  req.method = "POST";
  req.url = DaemonBase() + "/api/exec-sessions";
  req.headers.Set("Content-Type", "application/json");
  // Built as a JSON value and not by joining texts, so a quote or backslash in the project path is
  // escaped.
  req.body = base::json::Marshal(boost::json::object{{"id", id}, {"profile", profile}, {"project_root", projectRoot}});
  auto r = client.Do(base::Context::Background(), req);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Best effort: the outcome is dropped. The id goes into the path unescaped, which suits the hex
// ids of generateExecSessionID.
void deregisterExecSession(const std::string& id) {
  http::Client client;
  http::ClientRequest req;
  req.method = "DELETE";
  req.url = DaemonBase() + "/api/exec-sessions/" + id;
  (void)client.Do(base::Context::Background(), req);
}

// Ends the session's record straight in the store, without the daemon; a failure is dropped here
// too.
void endStoredExecSession(const std::string& id) {
  auto d = OpenWithin(std::chrono::seconds(2));
  if (!d) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  (void)db::ExecSessionQueries((*d)->Write()).EndExecSession(ctx, id);
  cancel();
}

std::string generateExecSessionID() {
  return base::RandomHex(16);
}

// The match is exact, and any other text, an empty one or "Team" included, gets the personal
// ruleset.
std::string ProfileRulesetID(const std::string& profile) {
  if (profile == "team") return "corvd-team";
  if (profile == "enterprise-compliance") return "corvd-enterprise-compliance";
  return "corvd-personal";
}

}  // namespace corvd::cmd
