#include "platform/open_url.hpp"

#include "base/process.hpp"

namespace corvd::platform {

base::Status OpenURL(const std::string& url) {
  auto opener = base::LookPath("xdg-open");
  if (!opener) return base::WrapFail("open url", opener.error());
  base::ProcessOptions opts;
  opts.argv = {*opener, url};
  opts.stdoutMode = base::Stdio::Null;
  opts.stderrMode = base::Stdio::Null;
  opts.endWithUs = false;  // the browser it opens is the user's, and outlives us
  auto proc = base::Process::Start(opts);
  if (!proc) return base::WrapFail("open url", proc.error());
  // The browser outlives the request; the reaper collects the opener's exit.
  (*proc)->Detach();
  return base::Ok();
}

}  // namespace corvd::platform
