#include "gateway/server_logs.hpp"

#include "base/strings.hpp"
#include "gateway/sinks.hpp"
#include "gateway/upstream.hpp"
#include "serverlog/serverlog.hpp"

namespace corvd::gateway {

ServerLogs::ServerLogs(std::string folder, LineLogger log) : folder_(std::move(folder)), log_(std::move(log)) {}

std::shared_ptr<serverlog::ServerLogger> ServerLogs::getServerLogger(std::string_view serverId) {
  std::lock_guard lk(mu_);
  if (folder_.empty()) return nullptr;
  if (auto it = loggers_.find(serverId); it != loggers_.end()) return it->second;
  auto opened = serverlog::openWithSize(folder_, std::string(serverId), serverlog::kDefaultMaxSize);
  if (!opened) {
    WriteLine(log_, fmt::format("gateway: serverlog open {}: {}", base::Quote(serverId), opened.error().Message()));
    return nullptr;
  }
  std::shared_ptr<serverlog::ServerLogger> logger = std::move(*opened);
  loggers_.emplace(std::string(serverId), logger);
  return logger;
}

std::function<void(const std::string&)> ServerLogs::upstreamStreamNotice(const ServerConfig& cfg) {
  // Only remote upstreams have event streams to give up; local ones get no log file for it.
  if (ChooseTransport(cfg) != UpstreamKind::Remote) return {};
  // The logger is held by the callback, so the transport may outlive this lookup.
  return [logger = getServerLogger(cfg.ID)](const std::string& reason) {
    if (logger) (void)logger->LogEvent("STREAM", {{"event", "reconnect given up"}, {"reason", reason}});
  };
}

void ServerLogs::logToolEvent(std::string_view serverId, std::string_view toolName, std::string_view decision) {
  if (auto l = getServerLogger(serverId))
    (void)l->LogEvent("TOOL", {{"tool", std::string(toolName)}, {"decision", std::string(decision)}});
}

void ServerLogs::logScannerEvent(std::string_view serverId, std::string_view toolName, std::string_view action,
                                 const std::vector<std::string>& patterns) {
  if (auto l = getServerLogger(serverId)) {
    (void)l->LogEvent(
        "SCANNER",
        {{"tool", std::string(toolName)}, {"action", std::string(action)}, {"patterns", base::Join(patterns, ",")}});
  }
}

}  // namespace corvd::gateway
