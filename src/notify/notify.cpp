#include "notify/notify.hpp"

#include "base/process.hpp"

namespace corvd::notify {

base::Status Notify(const std::string& title, const std::string& message, const std::string& icon) {
  auto sender = base::LookPath("notify-send");
  if (!sender) return {};
  base::ProcessOptions opts;
  opts.argv = {*sender, "--app-name=corvd"};
  if (!icon.empty()) opts.argv.push_back("--icon=" + icon);
  // "--" keeps a title that begins with a dash from being read as an option.
  opts.argv.insert(opts.argv.end(), {"--", title, message});
  opts.endWithUs = false;  // a notification shown may outlive us
  auto proc = base::Process::Start(opts);
  if (!proc) return base::WrapFail("notify", proc.error());
  (*proc)->Detach();
  return {};
}

}  // namespace corvd::notify
