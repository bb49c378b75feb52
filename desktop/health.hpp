#pragma once
// One probe of the daemon's health endpoint, and the checks made before attaching to a daemon the
// shell did not start.
#include <cstdint>
#include <optional>
#include <string>

namespace corvd::desktop {

// The order indexes the tray's icon table.
enum class HealthStatus { Healthy = 0, Unreachable = 1, Unhealthy = 2 };

struct HealthProbe {
  HealthStatus status = HealthStatus::Unreachable;
  // The reply was the daemon's own: a JSON object with "status" "ok" and a "version" text.
  bool daemonReply = false;
};

// GET http://127.0.0.1:<port>/api/health on a connection of its own: 2xx Healthy, 3xx that reaches
// us Unhealthy, 4xx/5xx or no reply Unreachable. Up to 5 redirects are followed; the connection
// attempt gets 30 s and the whole probe 10 s, so a silent peer cannot hold a caller for ever.
HealthProbe ProbeHealth(uint16_t port);
inline HealthStatus CheckHealth(uint16_t port) {
  return ProbeHealth(port).status;
}

// True when every TCP socket listening on this port (IPv4 and IPv6) belongs to uid, and one does.
bool ListenerOwnedBy(uint16_t port, uint32_t uid, const std::string& procNet = "/proc/net");

}  // namespace corvd::desktop
