/*
 * Turns inotify records into batches of path events. Add registers a folder and files its watch
 * number in dirs_, where Next looks it up to join a record's name to its folder. Next sleeps in
 * poll on two descriptors, the inotify queue and an eventfd that Close writes to, so a waiting
 * thread can be woken from another one. mu_ guards the map that Add and Next share.
 */
#include "platform/fs_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace corvd::platform {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;

uint32_t OpsOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kFsCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) op |= kFsWrite;
  if (mask & IN_DELETE) op |= kFsRemove;
  if (mask & IN_MOVED_FROM) op |= kFsRename;
  if (mask & IN_ATTRIB) op |= kFsChmod;
  return op;
}

base::Error Errno(std::string_view what, int err) {
  return base::Fail(std::string(what) + ": " + std::strerror(err)).error();
}

}  // namespace

base::Result<std::unique_ptr<FsWatcher>> FsWatcher::Create() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(Errno("inotify_init1", errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // close may change errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return std::unexpected(Errno("eventfd", err));
  }
  return std::unique_ptr<FsWatcher>(new FsWatcher(fd, wake));
}

FsWatcher::~FsWatcher() {
  ::close(fd_);
  ::close(wake_);
}

base::Status FsWatcher::Add(const std::string& dir) {
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return std::unexpected(Errno("inotify_add_watch", errno));
  std::lock_guard lk(mu_);
  dirs_[wd] = dir;
  return base::Ok();
}

void FsWatcher::Close() {
  // The flag is set before the write, so a Next woken by the eventfd finds it set.
  closed_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

FsBatch FsWatcher::Next() {
  FsBatch batch;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    if (closed_.load()) {
      batch.closed = true;
      return batch;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      batch.error = Errno("poll", errno).Message();
      return batch;
    }
    if (closed_.load()) continue;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      batch.error = Errno("read", errno).Message();
      return batch;
    }
    // Taken only after poll and read, so Add need not wait for a sleeping Next.
    std::lock_guard lk(mu_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // len counts the name with its padding nulls, so p lands on the next record.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        batch.error = "event queue overflow";
        continue;
      }
      // The kernel has dropped this watch, so its number no longer stands for a folder.
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        continue;
      }
      auto it = dirs_.find(ev->wd);
      uint32_t op = OpsOf(ev->mask);
      if (it == dirs_.end() || op == 0) continue;
      std::string path = it->second;
      // Without a name the event concerns the folder itself. Otherwise "/srv" and "a" give
      // "/srv/a", and "/" gives "/a".
      if (ev->len > 0 && ev->name[0] != '\0') {
        if (path.empty() || path.back() != '/') path += '/';
        path += ev->name;
      }
      batch.events.push_back({std::move(path), op});
    }
    // When every record was skipped, wait again rather than return an empty batch.
    if (!batch.events.empty() || !batch.error.empty()) return batch;
  }
}

}  // namespace corvd::platform
