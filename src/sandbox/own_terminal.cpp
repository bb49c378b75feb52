// Inside the sandbox: the agent's terminal is one of the sandbox's own (its /dev/pts is a new
// instance). _sandbox-init makes it and hands its main side out to the launcher, which relays
// it to the user's terminal; the user's terminal itself never comes in.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "sandbox/pass_descriptors.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

namespace {

base::Error Errno(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

}  // namespace

base::Result<std::string> HandTerminalOut(int fd) {
  base::UniqueFd main(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!main) return std::unexpected(Errno("cannot open a terminal"));
  char name[128];
  if (::grantpt(main.Get()) != 0 || ::unlockpt(main.Get()) != 0 || ::ptsname_r(main.Get(), name, sizeof name) != 0)
    return std::unexpected(Errno("cannot open a terminal"));
  if (!SendDescriptors(fd, {main.Get()})) return std::unexpected(Errno("cannot hand the terminal out"));
  // Only the launcher keeps the main side: nothing inside can read what is typed before the agent.
  return std::string(name);
}

base::Status TakeTerminal(const std::string& side, const std::vector<int>& streams) {
  if (::setsid() < 0) return std::unexpected(Errno("setsid"));
  base::UniqueFd fd(::open(side.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(Errno("cannot open " + side));
  if (::ioctl(fd.Get(), TIOCSCTTY, 0) != 0) return std::unexpected(Errno("cannot take the terminal"));
  // dup2 leaves the copies open across exec.
  for (int s : streams)
    if (::dup2(fd.Get(), s) < 0) return std::unexpected(Errno("cannot take the terminal"));
  return base::Ok();
}

}  // namespace corvd::sandbox
