// What a session needs of the machine, checked before exec sets anything up, and by
// `corvd doctor`: each missing piece named with what gives it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/socket_guard.hpp"

namespace corvd::sandbox {

namespace {

// Only the exact value "1" waives checks; unset, empty or "true" leaves them on.
bool AllowPartial() {
  const char* v = std::getenv(kAllowPartialEnv);
  return v && std::strcmp(v, "1") == 0;
}

// One line, whatever the program printed.
std::string OneLine(std::string_view text) {
  // Lines are trimmed, blank ones dropped and the rest joined, so "a\n\n b\n" becomes "a; b".
  std::string out;
  for (const auto& line : base::Split(std::string(base::TrimSpace(text)), "\n")) {
    const auto t = base::TrimSpace(line);
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

// A throw-away sandbox with the namespaces a session uses: bwrap's own message says why
// they cannot be made (user namespaces switched off, a container without the rights, ...).
base::Status ProbeNamespaces(const std::string& bwrap) {
  base::ProcessOptions o;
  o.argv = {bwrap,
            "--ro-bind",
            "/",
            "/",
            "--proc",
            "/proc",
            "--dev",
            "/dev",
            "--unshare-pid",
            "--unshare-ipc",
            "--unshare-uts",
            "--unshare-user",
            "--unshare-net"};
  // The command is `true`, which does nothing and succeeds, so a failure speaks of the sandbox's
  // making and not of the program run in it.
  o.argv.insert(o.argv.end(), {"--die-with-parent", "--", "true"});
  o.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(p.error());
  // The output is read before the wait: a child blocked on a full pipe would never exit.
  auto out = (*p)->Communicate({}, 64 << 10);
  auto st = (*p)->Wait();
  if (st && st->Success()) return base::Ok();
  std::string why = out ? OneLine(out->err) : std::string();
  // When bwrap printed nothing, the exit status is the reason, or the wait's own error if there is
  // no status.
  if (why.empty()) why = st ? st->String() : st.error().Message();
  return std::unexpected(base::Error(why));
}

// Gives nothing when the file cannot be read or does not begin with a number. What follows the
// digits is ignored, so "1\n" reads as 1.
std::optional<long> ReadNumber(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str()) return std::nullopt;
  return v;
}

}  // namespace

// Picks the remedy from the first kernel setting found to block user namespaces. A setting that is
// absent must not be blamed, so each default is the value that permits: 0 for the AppArmor
// restriction, 1 for the other two. When none of them blocks, the general advice at the end is
// given.
std::string UserNamespaceRemedy(const std::string& procSys) {
  if (ReadNumber(procSys + "/kernel/apparmor_restrict_unprivileged_userns").value_or(0) == 1)
    return "allow unprivileged user namespaces: `sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0`, or an "
           "AppArmor profile that lets bwrap make them";
  if (ReadNumber(procSys + "/kernel/unprivileged_userns_clone").value_or(1) == 0)
    return "allow unprivileged user namespaces: `sudo sysctl -w kernel.unprivileged_userns_clone=1`";
  if (ReadNumber(procSys + "/user/max_user_namespaces").value_or(1) == 0)
    return "allow user namespaces: `sudo sysctl -w user.max_user_namespaces=15000`";
  return "allow unprivileged user namespaces on this machine (in a container, its host must grant them)";
}

// Tests the device by opening it for reading and writing, which covers its presence, its driver
// and this user's rights in one step. The descriptor is closed at once; only the outcome matters.
std::optional<Shortfall> TunShortfall(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Kept before the strings are built, since later calls may change errno.
  const int err = errno;
  const std::string why = "slirp4netns opens it for the sandbox's network";
  if (err == ENOENT || err == ENODEV || err == ENXIO)
    return Shortfall{device + " is missing", why + ": load the tun module with `sudo modprobe tun`"};
  if (err == EACCES || err == EPERM)
    return Shortfall{device + " is not readable and writable by this user",
                     why + ": `sudo chmod 0666 " + device +
                         "` gives it the usual mode, and a udev rule KERNEL==\"tun\", MODE=\"0666\" keeps it"};
  return Shortfall{device + ": " + std::strerror(err), why};
}

// Returns the first shortfall in a fixed order, or nothing when the machine will do. bwrap is
// looked up first because the namespace probe runs the path found. The checks down to the tun
// device hold in every case; those after AllowPartial are skipped when partial sandboxes are
// allowed.
std::optional<Shortfall> MissingPrerequisite() {
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return Shortfall{"bwrap not found on PATH", "install the bubblewrap package"};
  if (auto st = ProbeNamespaces(*bwrap); !st)
    return Shortfall{"bwrap cannot create the sandbox namespaces: " + st.error().Message(), UserNamespaceRemedy()};
  // Never without a network of its own, partial or not.
  if (!base::LookPath("slirp4netns"))
    return Shortfall{"slirp4netns not found on PATH",
                     "install the slirp4netns package; exec runs the agent in a network of its own and will not fall "
                     "back to the host's network"};
  // A variable set to the empty string counts as unset and gives the usual device.
  const char* tun = std::getenv(kTunDeviceEnv);
  if (auto missing = TunShortfall(tun && *tun ? tun : "/dev/net/tun")) return missing;
  if (AllowPartial()) return std::nullopt;
  // Added only to the remedies below, because the variable does not waive the checks above.
  const std::string partial = "or set CORVD_SANDBOX_ALLOW_PARTIAL=1 to run without it";
  if (LandlockABI() < 1)
    return Shortfall{"Landlock is not available (kernel without Landlock ABI 1 or later)",
                     "a kernel with Landlock enabled (lsm=landlock), " + partial};
  if (!SeccompAvailable())
    return Shortfall{"seccomp is not available in this kernel", "a kernel with seccomp, " + partial};
  if (!SocketGuardAvailable())
    return Shortfall{
        "this kernel cannot guard the sandbox's Unix sockets (seccomp user notification, pidfd_getfd, "
        "openat2)",
        "Linux 5.6 or later, " + partial};
  if (PtraceLockedDown())
    return Shortfall{
        "Yama's ptrace_scope is 3, so the guard of the sandbox's Unix sockets cannot take the agent's "
        "sockets",
        "kernel.yama.ptrace_scope 2 or lower (it can be lowered only at boot), " + partial};
  return std::nullopt;
}

// Reports one shortfall at a time: a machine that lacks both bwrap and slirp4netns hears of the
// second once the first is there.
base::Status checkPrerequisites() {
  if (auto missing = MissingPrerequisite()) return std::unexpected(base::Error(missing->Text()));
  return base::Ok();
}

}  // namespace corvd::sandbox
