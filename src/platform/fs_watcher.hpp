#pragma once
// FsWatcher: changes inside single folders, not recursive (inotify). Each event names the
// affected path and what happened to it. Saving by writing a temporary file and renaming it
// over the old one is seen as "created" on the final name, so editors that save that way are
// noticed like editors that write in place.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace corvd::platform {

// What happened to a path; an event may carry several.
enum FsOp : uint32_t {
  kFsCreate = 1u << 0,  // created or moved into the folder
  kFsWrite = 1u << 1,   // modified, or closed after writing
  kFsRemove = 1u << 2,
  kFsRename = 1u << 3,  // moved out of the folder
  kFsChmod = 1u << 4,   // attributes changed
};

struct FsEvent {
  std::string Path;  // the watched folder joined with the file's name
  uint32_t Op = 0;
  bool Has(FsOp op) const { return (Op & op) != 0; }
};

// One batch from Next: the events read, or a watcher error (the kernel's queue overflowed).
struct FsBatch {
  std::vector<FsEvent> events;
  std::string error;  // empty when none
  bool closed = false;
};

class FsWatcher {
 public:
  static base::Result<std::unique_ptr<FsWatcher>> Create();
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Watches one folder (its direct entries). A missing folder or an exhausted watch limit
  // is an error; adding a folder twice is harmless.
  base::Status Add(const std::string& dir);
  // Blocks until events arrive, an error is read, or Close was called (closed set).
  FsBatch Next();
  // Wakes a waiting Next and makes every later Next answer closed. Safe from any thread.
  void Close();

 private:
  FsWatcher(int inotifyFd, int wakeFd) : fd_(inotifyFd), wake_(wakeFd) {}
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // dirs_
  std::unordered_map<int, std::string> dirs_;
};

}  // namespace corvd::platform
