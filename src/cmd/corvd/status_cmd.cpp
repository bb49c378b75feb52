// corvd status: whether the daemon answers at the address its port file names, and its version;
// as a sentence or, with --json, as one JSON object, both on standard output.
#include <boost/json.hpp>
#include <string>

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
  std::string error;  // why the answer is not a running daemon's
};

Health Probe() {
  auto reply = DaemonClient{std::chrono::milliseconds(2000)}.Get("/api/health");
  if (!reply) return {false, "", "Corvendal is not running."};
  // The status code is not looked at: any JSON object with a version is a running daemon.
  auto body = base::json::Parse(reply->body);
  const boost::json::value* version = body ? JsonMember(*body, "version") : nullptr;
  if (!body || !body->is_object() || (version && !version->is_string() && !version->is_null()))
    return {true, "", "Corvendal is running but returned unexpected response."};
  return {true, version && version->is_string() ? std::string(version->get_string()) : std::string(), ""};
}

}  // namespace

int runStatusCmd(const Args& args) {
  base::FlagSet flags("status");
  bool& asJSON = flags.Bool("json", false, "Emit a JSON object instead of a sentence");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  const Health h = Probe();
  const std::string url = DaemonBaseURL() + "/";
  if (asJSON) {
    boost::json::object o{{"running", h.running}, {"version", h.version}, {"url", url}};
    if (!h.error.empty()) o["error"] = h.error;
    Out(base::json::MarshalIndent(o, "", "  ") + "\n");
    return h.error.empty() ? 0 : 1;
  }
  if (!h.error.empty()) {
    Out(h.error + "\n");
    return 1;
  }
  Out("Corvendal " + h.version + " running on " + url + "\n");
  return 0;
}

}  // namespace corvd::cmd
