#pragma once
// Makes writes of this process fail past a file size, as a full disk would: RLIMIT_FSIZE for as
// long as the object lives, with SIGXFSZ ignored so that a write over the limit fails ("File too
// large") instead of ending the test. Children started meanwhile inherit both.
#include <sys/resource.h>

#include <csignal>

namespace corvd::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() { Lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // True when the limit is in force.
  bool Ok() const { return ok_; }
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int) = SIG_DFL;
  bool ok_ = false;
  bool lifted_ = false;
};

// The largest file size of another process (pid), set from outside as a full disk would act on
// its writes; 0 lifts it. The process must ignore SIGXFSZ (set before it was started).
inline bool LimitFileSizeOf(int pid, rlim_t bytes) {
  struct rlimit now {};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
  now.rlim_cur = bytes == 0 ? now.rlim_max : bytes;
  return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

}  // namespace corvd::testing
