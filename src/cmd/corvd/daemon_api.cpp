#include "cmd/corvd/daemon_api.hpp"

#include "base/context.hpp"
#include "http/client.hpp"

namespace corvd::cmd {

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
  req.url = std::string(kDaemonBaseURL) + path;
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
