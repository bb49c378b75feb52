#include "shim/transport.hpp"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <map>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace corvd::shim {

namespace json = boost::json;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> AgentHeaders(const ShimHeaders& h) {
  std::map<std::string, std::string> out{{"X-CORVD-Session", h.sessionId}, {"X-CORVD-PWD", h.pwd}};
  if (!h.token.empty()) out["Authorization"] = "Bearer " + h.token;
  if (!h.execSessionId.empty()) out["X-CORVD-Exec-Session"] = h.execSessionId;
  return out;
}

}  // namespace

EnvFn ProcessEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
}

Transport DetectTransport(std::string_view gatewayURL, const EnvFn& env,
                          const std::function<std::string()>& daemonSocketPath) {
  if (std::string p = env("CORVD_SOCKET_PATH"); Exists(p)) return {"unix", "http://corvd", p};
  if (daemonSocketPath) {
    if (std::string p = daemonSocketPath(); Exists(p)) return {"unix", "http://corvd", p};
  }
  return {"tcp", std::string(gatewayURL), ""};
}

ShimConfig fetchShimConfig(const base::Context& ctx, const MinClient& client, std::string_view serverId,
                           const std::function<void(std::string_view)>& errLine) {
  ShimConfig cfg;
  auto r = client.Do(ctx, "GET", "/api/shim/config/" + std::string(serverId), {}, {});
  if (!r) {
    errLine("shim: config fetch error (defaulting to standard): " + r.error().Message());
    return cfg;
  }
  if (r->status != 200) {
    errLine(fmt::format("shim: config fetch returned {} (defaulting to standard)", r->status));
    return cfg;
  }
  auto parsed = base::json::Parse(r->body);
  if (!parsed || !parsed->is_object()) {
    errLine("shim: config fetch decode error (defaulting to standard): " +
            (parsed ? std::string("json: cannot unmarshal into the shim configuration") : parsed.error().Message()));
    return cfg;
  }
  // Members are taken as they are; an absent one is empty.
  cfg.routingMode.clear();
  const auto& o = parsed->get_object();
  if (const auto* m = o.if_contains("routing_mode"); m && m->is_string())
    cfg.routingMode = std::string(m->get_string());
  if (const auto* w = o.if_contains("worker_url"); w && w->is_string()) cfg.workerURL = std::string(w->get_string());
  return cfg;
}

base::Result<std::optional<std::string>> forwardToGateway(const base::Context& ctx, const MinClient& client,
                                                          std::string_view serverId, const ShimHeaders& h,
                                                          std::string_view line,
                                                          std::optional<std::chrono::milliseconds> exchangeLimit,
                                                          std::optional<int64_t>* approvalTimeout) {
  auto headers = AgentHeaders(h);
  headers["Content-Type"] = "application/json";
  auto r = client.Do(ctx, "POST", "/agent/" + std::string(serverId), headers, line, exchangeLimit);
  if (!r) return std::unexpected(r.error());
  if (approvalTimeout && r->approvalTimeoutSeconds) *approvalTimeout = r->approvalTimeoutSeconds;
  if (r->status == 204) return std::optional<std::string>();
  if (r->status != 200) return base::Fail(fmt::format("gateway returned {}: {}", r->status, r->body));
  return std::optional<std::string>(std::move(r->body));
}

base::Result<int> postKeepAlive(const base::Context& ctx, const MinClient& client, std::string_view serverId,
                                std::string_view kind, const ShimHeaders& h, std::optional<int64_t>* approvalTimeout) {
  auto r = client.Do(ctx, "POST", "/agent/" + std::string(serverId) + "/" + std::string(kind), AgentHeaders(h), {});
  if (!r) return std::unexpected(r.error());
  if (approvalTimeout && r->approvalTimeoutSeconds) *approvalTimeout = r->approvalTimeoutSeconds;
  return r->status;
}

base::Result<int> endGatewaySession(const base::Context& ctx, const MinClient& client, std::string_view serverId,
                                    const ShimHeaders& h, std::chrono::milliseconds exchangeLimit) {
  auto r = client.Do(ctx, "DELETE", "/agent/" + std::string(serverId), AgentHeaders(h), {}, exchangeLimit);
  if (!r) return std::unexpected(r.error());
  return r->status;
}

base::Status forwardToWorker(std::string_view, std::string_view, std::string_view) {
  return base::Fail("Audited MCP routing requires the full corvd binary, not corvd-shim");
}

std::string friendlyShimError(const base::Error& err) {
  const std::string& text = err.Message();
  if (base::Contains(text, "connection refused")) {
    return "corvd: gateway not running on localhost:8765\n       Start it: corvd service start\n       Or run:   corvd "
           "serve";
  }
  if (base::Contains(text, "no such host") || base::Contains(text, "network is unreachable"))
    return "Corvendal gateway is unreachable (network error). Check that corvd serve is running.";
  if (base::Contains(text, "i/o timeout") || base::Contains(text, "context deadline exceeded"))
    return "Corvendal gateway timed out. It may be overloaded or not running.";
  if (base::Contains(text, "connection reset"))
    return "Corvendal gateway closed the connection unexpectedly. Try restarting: corvd serve";
  return "Corvendal: " + text;
}

std::string jsonRPCErrorLine(std::string_view line, const base::Error& err) {
  json::value id = nullptr;
  if (auto parsed = base::json::Parse(line); parsed && parsed->is_object()) {
    if (const auto* v = parsed->get_object().if_contains("id")) id = *v;
  } else if (auto recovered = base::json::RecoverTopLevelMember(line, "id")) {
    id = std::move(*recovered);  // a line that cannot be read still gets its reply matched
  }
  json::object e;
  e["code"] = -32603;
  e["message"] = friendlyShimError(err);
  json::object resp;
  resp["jsonrpc"] = "2.0";
  resp["id"] = std::move(id);
  resp["error"] = std::move(e);
  return base::json::MarshalLine(resp);
}

std::string envWithFallback(const EnvFn& env, const std::string& name, const std::string& legacy,
                            const std::function<void(std::string_view)>& errLine) {
  if (std::string v = env(name); !v.empty()) return v;
  std::string v = env(legacy);
  if (!v.empty()) errLine("corvd shim: DEPRECATION: " + legacy + " is deprecated; use " + name + " instead");
  return v;
}

std::string teamConfigPath(const EnvFn& env) {
  std::string home = env("HOME");
  if (home.empty()) {
    auto h = base::HomeDir();
    if (!h) return {};
    home = *h;
  }
  return home + "/.corvd/team.json";
}

std::string readTeamToken(const std::string& path) {
  if (path.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  const auto* t = parsed->get_object().if_contains("token");
  return t && t->is_string() ? std::string(t->get_string()) : std::string();
}

}  // namespace corvd::shim
