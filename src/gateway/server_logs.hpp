#pragma once
// ServerLogs: the event log of each upstream server (tool decisions, scanner findings, set-ups,
// what a local program writes on standard error, given-up event streams), one file per server
// under the log folder, opened on first use and closed when the server is removed.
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
  // Writes what a connection to the server reports to that server's own log: a local
  // program's standard error ("STDERR <line>"), a remote upstream's given-up event stream.
  UpstreamNotices upstreamNotices(const ServerConfig& cfg);
  // Closes the server's log (a removed server): the file goes once the connections that still
  // write to it have ended; a later event opens it again.
  void Close(std::string_view serverId);
  // One line about a set-up of the server: "SETUP <text>".
  void logSetup(std::string_view serverId, std::string_view text);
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
