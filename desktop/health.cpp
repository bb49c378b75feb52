/*
 * Asks a daemon on the loopback address for its health, and reads the kernel's TCP tables to learn
 * which user listens on a port. The probe judges the reply, the ownership check judges whose
 * socket it is, and neither keeps state between calls.
 */
#include "desktop/health.hpp"

#include <boost/json.hpp>
#include <vector>

#include "http/client.hpp"
#include "platform/socket_peer.hpp"

namespace corvd::desktop {
namespace {

bool IsDaemonReply(const std::string& body) {
  boost::system::error_code ec;
  // The error-code overload turns malformed JSON into a plain false instead of an exception.
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  auto* status = o.if_contains("status");
  auto* version = o.if_contains("version");
  return status && status->is_string() && status->as_string() == "ok" && version && version->is_string();
}

}  // namespace

HealthProbe ProbeHealth(uint16_t port) {
  http::ClientOptions opts;
  opts.connectTimeout = std::chrono::seconds(30);
  opts.timeout = std::chrono::seconds(10);
  opts.followRedirects = true;
  opts.maxRedirects = 5;
  opts.maxBodyBytes = 64 << 10;
  http::Client client(opts);
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  auto resp = client.Do(base::Context::Background(), req);
  HealthProbe probe;
  if (!resp) return probe;
  if (resp->status >= 200 && resp->status < 300) {
    probe.status = HealthStatus::Healthy;
    probe.daemonReply = IsDaemonReply(resp->body);
  } else if (resp->status >= 300 && resp->status < 400) {
    probe.status = HealthStatus::Unhealthy;
  }
  // A 404 or 503 arrives here with the defaults untouched, exactly like a failed connection.
  return probe;
}

bool ListenerOwnedBy(uint16_t port, uint32_t uid, const std::string& procNet) {
  char portHex[8];
  // Port 8080 becomes ":1F90", the upper-case form that ends a local address in these tables.
  std::snprintf(portHex, sizeof portHex, ":%04X", port);
  bool found = false;
  for (const char* name : {"tcp", "tcp6"}) {
    for (const auto& row : platform::ReadProcNetTCP(procNet + "/" + name)) {
      // 0A is LISTEN.
      if (row.state != "0A" || !row.local.ends_with(portHex)) continue;
      // One listener of another user decides the answer, even after a matching row.
      if (row.uid != uid) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace corvd::desktop
