/*
 * Hands out one shared logger per server and writes the gateway's events through it. The event
 * methods and the connection callbacks get their logger from the same lookup, which opens it on
 * first use under the mutex. Logging is best effort: without a logger the event is dropped, and
 * write errors are ignored.
 */
#include "gateway/server_logs.hpp"

#include "base/strings.hpp"
#include "gateway/sinks.hpp"
#include "gateway/upstream.hpp"
#include "serverlog/serverlog.hpp"

namespace corvd::gateway {

ServerLogs::ServerLogs(std::string folder, LineLogger log) : folder_(std::move(folder)), log_(std::move(log)) {}

std::shared_ptr<serverlog::ServerLogger> ServerLogs::getServerLogger(std::string_view serverId) {
  // Held across the open as well, so two first callers for one server cannot both open its file.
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

void ServerLogs::Close(std::string_view serverId) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // logger goes away with the mutex already released.
  std::shared_ptr<serverlog::ServerLogger> closing;
  std::lock_guard lk(mu_);
  if (auto it = loggers_.find(serverId); it != loggers_.end()) {
    closing = std::move(it->second);
    loggers_.erase(it);
  }
}

UpstreamNotices ServerLogs::upstreamNotices(const ServerConfig& cfg) {
  const UpstreamKind kind = ChooseTransport(cfg);
  // Returns before the logger lookup, so a configuration without a usable transport opens no log.
  if (kind == UpstreamKind::Unknown) return {};
  // The logger is held by the callbacks, so the transport may outlive this lookup.
  auto logger = getServerLogger(cfg.ID);
  // Default notices carry no callbacks; the connection is made all the same, just without a log.
  if (!logger) return {};
  UpstreamNotices out;
  if (kind == UpstreamKind::Remote) {
    out.streamGivenUp = [logger](const std::string& reason) {
      (void)logger->LogEvent("STREAM", {{"event", "reconnect given up"}, {"reason", reason}});
    };
  } else {
    // What a program says while it starts (a download, a missing credential) is where the user
    // looks first when it does not start.
    out.stderrLine = [logger](std::string_view line) { (void)logger->LogText("STDERR", line); };
  }
  return out;
}

void ServerLogs::logSetup(std::string_view serverId, std::string_view text) {
  if (auto l = getServerLogger(serverId)) (void)l->LogText("SETUP", text);
}

void ServerLogs::logToolEvent(std::string_view serverId, std::string_view toolName, std::string_view decision) {
  if (auto l = getServerLogger(serverId))
    (void)l->LogEvent("TOOL", {{"tool", std::string(toolName)}, {"decision", std::string(decision)}});
}

void ServerLogs::logScannerEvent(std::string_view serverId, std::string_view toolName, std::string_view action,
                                 const std::vector<std::string>& patterns) {
  // The pattern names go into one field, so AWS_ACCESS_KEY and CREDIT_CARD are written as
  // "AWS_ACCESS_KEY,CREDIT_CARD".
  if (auto l = getServerLogger(serverId)) {
    (void)l->LogEvent(
        "SCANNER",
        {{"tool", std::string(toolName)}, {"action", std::string(action)}, {"patterns", base::Join(patterns, ",")}});
  }
}

}  // namespace corvd::gateway
