// corvd status: whether the daemon answers at its fixed address, and its version.
#include <string>

#include "base/json.hpp"
#include "cmd/corvd/cli_json.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"

namespace corvd::cmd {

int runStatusCmd(const Args&) {
  auto reply = DaemonClient{std::chrono::milliseconds(2000)}.Get("/api/health");
  if (!reply) return Fail1("Corvendal is not running.");
  // The status code is not looked at: any JSON object with a version is a running daemon.
  auto body = base::json::Parse(reply->body);
  const boost::json::value* version = body ? JsonMember(*body, "version") : nullptr;
  if (!body || !body->is_object() || (version && !version->is_string() && !version->is_null()))
    return Fail1("Corvendal is running but returned unexpected response.");
  std::string v = version && version->is_string() ? std::string(version->get_string()) : std::string();
  ErrLine("Corvendal " + v + " running on http://localhost:8765/");
  return 0;
}

}  // namespace corvd::cmd
