#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "sandbox/network.hpp"
#include "sandbox/sandbox.hpp"

namespace corvd::sandbox {

namespace {

bool AllowPartial() {
  const char* v = std::getenv(kAllowPartialEnv);
  return v && std::strcmp(v, "1") == 0;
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
  o.argv.insert(o.argv.end(), {"--die-with-parent", "--", "true"});
  o.stderrMode = base::Stdio::Pipe;
  auto p = base::Process::Start(o);
  if (!p) return std::unexpected(p.error());
  auto out = (*p)->Communicate({}, 64 << 10);
  auto st = (*p)->Wait();
  if (st && st->Success()) return base::Ok();
  std::string why = out ? std::string(base::TrimSpace(out->err)) : std::string();
  if (why.empty()) why = st ? st->String() : st.error().Message();
  return std::unexpected(base::Error(why));
}

}  // namespace

base::Status checkPrerequisites() {
  auto bwrap = base::LookPath("bwrap");
  if (!bwrap) return std::unexpected(base::Error("bwrap not found on PATH (install the bubblewrap package)"));
  if (auto st = ProbeNamespaces(*bwrap); !st)
    return std::unexpected(base::Error("bwrap cannot create the sandbox namespaces: " + st.error().Message()));
  // Never without a network of its own, partial or not.
  if (auto st = NetworkPrerequisite(); !st) return st;
  const bool partial = AllowPartial();
  if (LandlockABI() < 1 && !partial)
    return std::unexpected(base::Error(
        "Landlock is not available (kernel without Landlock ABI 1 or later); set CORVD_SANDBOX_ALLOW_PARTIAL=1 to run "
        "without it"));
  if (!SeccompAvailable() && !partial)
    return std::unexpected(
        base::Error("seccomp is not available in this kernel; set CORVD_SANDBOX_ALLOW_PARTIAL=1 to run without it"));
  return base::Ok();
}

}  // namespace corvd::sandbox
