#pragma once
// ServerLogs: the event log of each upstream server (tool decisions, scanner findings, given-up
// event streams), one file per server under the log folder, opened on first use.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.hpp"

namespace corvd::serverlog {
class ServerLogger;
}

namespace corvd::gateway {

class ServerLogs {
 public:
  // An empty folder writes no logs; log takes the lines of files that fail to open.
  ServerLogs(std::string folder, LineLogger log);
  ServerLogs(const ServerLogs&) = delete;
  ServerLogs& operator=(const ServerLogs&) = delete;

  // The server's logger, opened once; null without a folder or when it cannot be opened (the
  // next call tries again).
  std::shared_ptr<serverlog::ServerLogger> getServerLogger(std::string_view serverId);
  // Writes a remote upstream's given-up event stream to that server's own log; empty for a
  // local upstream.
  std::function<void(const std::string&)> upstreamStreamNotice(const ServerConfig& cfg);
  void logToolEvent(std::string_view serverId, std::string_view toolName, std::string_view decision);
  void logScannerEvent(std::string_view serverId, std::string_view toolName, std::string_view action,
                       const std::vector<std::string>& patterns);

 private:
  const std::string folder_;
  const LineLogger log_;
  std::mutex mu_;  // loggers_
  std::map<std::string, std::shared_ptr<serverlog::ServerLogger>, std::less<>> loggers_;
};

}  // namespace corvd::gateway
