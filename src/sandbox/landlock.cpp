// Landlock by its system calls: a rule set that handles the write rights, so that only the
// listed paths can be changed, whatever the mount view allows.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

namespace {

// Rights of later ABIs, spelled out for older kernel headers.
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
// ABI 6: the domain may not connect to abstract Unix sockets or signal processes outside it.
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The rule set's attributes as ABI 6 has them; older kernels are given only the part they know.
struct RulesetAttr {
  uint64_t handledAccessFs = 0;
  uint64_t handledAccessNet = 0;  // ABI 4
  uint64_t scoped = 0;            // ABI 6
};

uint64_t WriteRights(int abi) {
  uint64_t r = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
               LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
               LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) r |= kRefer;
  if (abi >= 3) r |= kTruncate;
  return r;
}

base::Error Errno(const std::string& what) {
  return base::Error("landlock: " + what + ": " + std::strerror(errno));
}

}  // namespace

int LandlockABI() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

base::Status ApplyLandlock(const std::vector<std::string>& writable) {
  const int abi = LandlockABI();
  if (abi < 1) return std::unexpected(base::Error("landlock: not supported by this kernel"));
  const uint64_t handled = WriteRights(abi);
  RulesetAttr attr;
  attr.handledAccessFs = handled;
  size_t size = sizeof attr.handledAccessFs;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  base::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (!ruleset) return std::unexpected(Errno("create rule set"));
  for (const auto& path : writable) {
    base::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) continue;  // a path that does not exist cannot be written anyway
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) continue;
    landlock_path_beneath_attr rule{};
    rule.parent_fd = fd.Get();
    // Files take only the rights that apply to files.
    rule.allowed_access = S_ISDIR(st.st_mode) ? handled : handled & (LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate);
    if (::syscall(SYS_landlock_add_rule, ruleset.Get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      return std::unexpected(Errno("add rule for " + path));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(Errno("no_new_privs"));
  if (::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) return std::unexpected(Errno("restrict self"));
  return base::Ok();
}

}  // namespace corvd::sandbox
