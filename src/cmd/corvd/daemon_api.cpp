/*
 * Finds the running daemon and sends it one request at a time. The port and the door are looked up
 * again for each request, so a DaemonClient keeps working after the daemon restarts on another
 * port. The verb methods all end in the Send that takes a context, which builds a new HTTP client
 * for every call.
 */
#include "cmd/corvd/daemon_api.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"
#include "sandbox/door.hpp"

namespace corvd::cmd {

namespace {

// Only what a daemon writes counts: decimal digits naming a port; 0 otherwise.
int PortOf(std::string_view text) {
  text = base::TrimSpace(text);
  // At most five digits are let through, so stoi cannot overflow or throw: "123456" stops here,
  // while "70000" passes and is turned down by the range check below. A sign is refused too.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535 ? port : 0;
}

bool InSession() {
  const char* sandbox = std::getenv("CORVD_SANDBOX");
  return sandbox && std::string_view(sandbox) == "1";
}

}  // namespace

std::optional<int> DaemonPortFromFile() {
  auto dir = platform::DataDir();
  if (!dir) return std::nullopt;
  auto content = base::ReadFile((std::filesystem::path(*dir) / "corvd.port").string());
  if (!content) return std::nullopt;
  if (const int port = PortOf(*content)) return port;
  return std::nullopt;
}

int DaemonPort() {
  if (auto port = DaemonPortFromFile()) return *port;
  // The variable counts only inside a session; elsewhere a leftover value is ignored. Text that is
  // no valid port falls through to the default.
  if (const char* given = std::getenv(sandbox::kDaemonPortEnv); given && InSession())
    if (const int port = PortOf(given)) return port;
  return kDefaultDaemonPort;
}

std::string SessionDoor() {
  const char* door = std::getenv("CORVD_SOCKET_PATH");
  // A door whose path does not exist is treated as no door, so the result is either "" or a path
  // that was there a moment ago.
  if (!InSession() || !door || !*door || ::access(door, F_OK) != 0) return "";
  return door;
}

http::ClientOptions DaemonClientOptions(http::ClientOptions o) {
  // Replaces whatever socket path the caller had set, with "" outside a session.
  o.unixSocketPath = SessionDoor();
  return o;
}

std::string DaemonBaseURL() {
  return "http://localhost:" + std::to_string(DaemonPort());
}

base::Result<http::Response> DaemonClient::Send(const std::string& method, const std::string& path,
                                                const std::string& body) const {
  return Send(base::Context::Background(), method, path, body);
}

base::Result<http::Response> DaemonClient::Send(const base::Context& ctx, const std::string& method,
                                                const std::string& path, const std::string& body) const {
  http::ClientOptions opts = DaemonClientOptions();
  opts.timeout = timeout;
  opts.connectTimeout = timeout;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = (base.empty() ? DaemonBaseURL() : base) + path;
  // POST and PUT are marked as JSON even with an empty body; GET and DELETE carry the header only
  // when there is a body to send.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  return client.Do(ctx, req);
}

base::Result<http::Response> DaemonClient::Get(const std::string& path) const {
  return Send("GET", path, "");
}
base::Result<http::Response> DaemonClient::PostJSON(const std::string& path, const std::string& body) const {
  return Send("POST", path, body);
}
base::Result<http::Response> DaemonClient::PutJSON(const std::string& path, const std::string& body) const {
  return Send("PUT", path, body);
}
base::Result<http::Response> DaemonClient::Delete(const std::string& path) const {
  return Send("DELETE", path, "");
}

}  // namespace corvd::cmd
