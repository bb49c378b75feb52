#pragma once
// A log file that is rotated by size: "name" is current, "name.1" the newest old file,
// up to "name.<maxBackups>". Files are created private (mode 0600) from the start.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::base {

class RotatingFile {
 public:
  // Rotation happens before a write that would take the file past maxBytes.
  RotatingFile(std::string path, int64_t maxBytes, int maxBackups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(std::string_view data);
  const std::string& Path() const { return path_; }

 private:
  Status OpenLocked();
  Status RotateLocked();

  std::mutex mu_;
  std::string path_;
  int64_t maxBytes_;
  int maxBackups_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace corvd::base
