#include "cmd/corvd/daemon_api.hpp"

#include <filesystem>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"

namespace corvd::cmd {

std::optional<int> DaemonPortFromFile() {
  auto dir = platform::DataDir();
  if (!dir) return std::nullopt;
  auto content = base::ReadFile((std::filesystem::path(*dir) / "corvd.port").string());
  if (!content) return std::nullopt;
  const std::string text(base::TrimSpace(*content));
  // Only what a daemon writes counts: decimal digits naming a port.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

int DaemonPort() {
  return DaemonPortFromFile().value_or(kDefaultDaemonPort);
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
  http::ClientOptions opts;
  opts.timeout = timeout;
  opts.connectTimeout = timeout;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = method;
  req.url = (base.empty() ? DaemonBaseURL() : base) + path;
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
