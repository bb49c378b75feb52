#pragma once
// One plain-text log file per upstream MCP server, rotated by size with three old files kept.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::serverlog {

// The rotation size the gateway opens every server's log with.
inline constexpr int64_t kDefaultMaxSize = int64_t{5} * 1024 * 1024;

class ServerLogger {
 public:
  ~ServerLogger();
  ServerLogger(const ServerLogger&) = delete;
  ServerLogger& operator=(const ServerLogger&) = delete;

  // "[<local RFC 3339 time>] EVENT k=v k=v"
  base::Status LogEvent(const std::string& event, const std::map<std::string, std::string>& fields);
  // "[<local RFC 3339 time>] EVENT text": a line that is no set of pairs (a program's own output).
  base::Status LogText(const std::string& event, std::string_view text);
  base::Status Write(std::string line);
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<ServerLogger>> openWithSize(const std::string&, const std::string&, int64_t);
  ServerLogger(std::string path, int fd, int64_t size, int64_t maxSize)
      : path_(std::move(path)), fd_(fd), size_(size), maxSize_(maxSize) {}
  base::Status rotate();

  std::mutex mu_;
  std::string path_;
  int fd_;
  int64_t size_;
  int64_t maxSize_;
};

// Opens (appending) the log of one server in dir, creating dir (0700) and the file (0600).
base::Result<std::unique_ptr<ServerLogger>> openWithSize(const std::string& dir, const std::string& name,
                                                         int64_t maxSize);
// The file name's stem: every byte outside A-Z a-z 0-9 _ - becomes "_".
std::string CleanName(const std::string& name);

}  // namespace corvd::serverlog
