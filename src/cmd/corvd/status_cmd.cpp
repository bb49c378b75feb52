// corvd status: whether the daemon answers at the address its port file names, and its version,
// with the servers its gateway is still starting or could not start; as sentences or, with
// --json, as one JSON object, both on standard output.
#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "cmd/corvd/cli_json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"

namespace corvd::cmd {

namespace {

struct Health {
  bool running = false;
  std::string version;
  std::string error;       // why the answer is not a running daemon's
  std::string store;       // what the daemon knows of its store's pages ("" from an older daemon)
  std::string storeError;  // the damage found, when it stopped the writes
  // Audit entries the store refused and that wait to be written, why, and those dropped.
  int64_t auditWaiting = 0;
  std::string auditWaitingReason;
  int64_t auditDropped = 0;
};

int64_t IntMember(const boost::json::value& body, std::string_view key) {
  const boost::json::value* v = JsonMember(body, key);
  return v && v->is_int64() ? v->get_int64() : 0;
}

Health Probe() {
  auto reply = DaemonClient{std::chrono::milliseconds(2000)}.Get("/api/health");
  if (!reply) return {false, "", "Corvendal is not running."};
  // The status code is not looked at: any JSON object with a version is a running daemon.
  auto body = base::json::Parse(reply->body);
  const boost::json::value* version = body ? JsonMember(*body, "version") : nullptr;
  if (!body || !body->is_object() || (version && !version->is_string() && !version->is_null()))
    return {true, "", "Corvendal is running but returned unexpected response."};
  Health h{true, version && version->is_string() ? std::string(version->get_string()) : std::string(), "",
           JsonText(*body, "store"), JsonText(*body, "store_error")};
  h.auditWaiting = IntMember(*body, "audit_waiting");
  h.auditWaitingReason = JsonText(*body, "audit_waiting_reason");
  h.auditDropped = IntMember(*body, "audit_dropped");
  return h;
}

struct Setups {
  std::vector<std::string> starting;                        // names
  std::vector<std::pair<std::string, std::string>> failed;  // name, why
};

// The servers whose set-up is under way or failed, as the server list says; none when it cannot
// be read.
Setups ReadSetups() {
  Setups out;
  auto reply = DaemonClient{std::chrono::milliseconds(3000)}.Get("/api/servers");
  if (!reply || reply->status != 200) return out;
  auto list = base::json::Parse(reply->body);
  if (!list || !list->is_array()) return out;
  for (const auto& s : list->get_array()) {
    const std::string state = JsonText(s, "setup_status");
    if (state == "starting") out.starting.push_back(JsonText(s, "name"));
    if (state == "failed") out.failed.emplace_back(JsonText(s, "name"), JsonText(s, "setup_error"));
  }
  return out;
}

}  // namespace

int runStatusCmd(const Args& args) {
  base::FlagSet flags("status");
  bool& asJSON = flags.Bool("json", false, "Emit a JSON object instead of a sentence");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  const Health h = Probe();
  const std::string url = DaemonBaseURL() + "/";
  const Setups setups = h.error.empty() ? ReadSetups() : Setups{};
  if (asJSON) {
    boost::json::object o{{"running", h.running}, {"version", h.version}, {"url", url}};
    if (!h.error.empty()) o["error"] = h.error;
    if (!h.store.empty()) o["store"] = h.store;
    if (!h.storeError.empty()) o["store_error"] = h.storeError;
    if (h.auditWaiting > 0) {
      o["audit_waiting"] = h.auditWaiting;
      o["audit_waiting_reason"] = h.auditWaitingReason;
    }
    if (h.auditDropped > 0) o["audit_dropped"] = h.auditDropped;
    if (!setups.starting.empty()) {
      boost::json::array names;
      for (const auto& n : setups.starting) names.emplace_back(n);
      o["starting"] = std::move(names);
    }
    if (!setups.failed.empty()) {
      boost::json::array failed;
      for (const auto& [name, why] : setups.failed) failed.push_back({{"name", name}, {"error", why}});
      o["failed"] = std::move(failed);
    }
    Out(base::json::MarshalIndent(o, "", "  ") + "\n");
    return h.error.empty() ? 0 : 1;
  }
  if (!h.error.empty()) {
    Out(h.error + "\n");
    return 1;
  }
  Out("Corvendal " + h.version + " running on " + url + "\n");
  if (!h.storeError.empty()) Out("Writes stopped: " + h.storeError + "\n");
  if (h.auditWaiting > 0) {
    std::string line = "Audit entries waiting for the store: " + std::to_string(h.auditWaiting);
    if (!h.auditWaitingReason.empty()) line += " (" + h.auditWaitingReason + ")";
    Out(line + "\n");
  }
  if (h.auditDropped > 0) Out("Audit entries dropped: " + std::to_string(h.auditDropped) + "\n");
  for (const auto& name : setups.starting) Out("Starting: " + name + "\n");
  for (const auto& [name, why] : setups.failed)
    Out(std::string("Did not start: ").append(name).append(": ").append(why).append("\n"));
  return 0;
}

}  // namespace corvd::cmd
