// corvd feedback: opens a mail to the support address with the version and platform filled in.
#include <string>

#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "http/url.hpp"
#include "platform/open_url.hpp"
#include "platform/platform.hpp"

namespace corvd::cmd {

int runFeedbackCmd(const Args&) {
  const std::string version = CORVD_VERSION;
  const std::string platformName = platform::kPlatformName;
  std::string subject = "Corvendal Feedback (v" + version + ", " + platformName + ")";
  std::string body = "Version: " + version + "\nPlatform: " + platformName + "\n\n";
  std::string url = std::string("mailto:") + CORVD_SUPPORT_CONTACT + "?subject=" + http::QueryEscape(subject) +
                    "&body=" + http::QueryEscape(body);
  if (!platform::OpenURL(url))
    Out(std::string("Could not open mail client. Email us: ") + CORVD_SUPPORT_CONTACT + "\n");
  return 0;
}

}  // namespace corvd::cmd
