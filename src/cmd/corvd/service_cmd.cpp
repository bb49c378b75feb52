// corvd service: registers the daemon as a login service through the platform's installer (a
// systemd user unit here), starts and stops it, and reports whether the gateway answers.
#include <boost/json.hpp>
#include <deque>
#include <fstream>
#include <string>

#include "autostart/autostart.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "platform/paths.hpp"
#include "platform/platform.hpp"

namespace corvd::cmd {
namespace {

// Turns a `corvd service` word into a call on the platform's autostart object or a look at the
// daemon, and the result into an exit status. runServiceCmd picks the handler; start, stop and
// restart pass the status of their call through RunOperation, while install and uninstall judge
// theirs themselves. The status report asks autostart and the daemon's health endpoint separately,
// so either can hold without the other. The logs handler reads corvd.log straight from the data
// folder, so it works with the daemon stopped.
constexpr std::size_t kMaxLogLine = 64 << 10;

void printServiceUsage() {
  Err("Usage: corvd service <subcommand> [flags]\n"
      "\n"
      "Subcommands:\n"
      "  install    Register corvd as a login service (auto-start on login)\n"
      "  uninstall  Remove the login service registration\n"
      "  start      Start the service\n"
      "  stop       Stop the service\n"
      "  restart    Restart the service\n"
      "  status     Show service and gateway status [--json]\n"
      "  logs       Tail the gateway log [--n N]\n"
      "\n"
      "Examples:\n"
      "  corvd service install\n"
      "  corvd service status --json\n"
      "  corvd service logs --n 100\n");
}

// start, stop and restart share their handling: "not supported" is a warning, not a failure.
int RunOperation(base::Status st, const std::string& verb, const std::string& done) {
  if (!st) {
    // The case is recognised by the error text alone, so an autostart error must keep the words
    // "not supported" to end in status 0 here.
    if (base::Contains(st.error().Message(), "not supported")) {
      Err("corvd: warning: service management not supported on this platform\n");
      return 0;
    }
    Err("corvd: " + verb + " service: " + st.error().Message() + "\n");
    return 1;
  }
  Err("corvd: service " + done + "\n");
  return 0;
}

int runServiceStart() {
  return RunOperation(autostart::New()->Start(), "start", "started");
}
int runServiceStop() {
  return RunOperation(autostart::New()->Stop(), "stop", "stopped");
}
int runServiceRestart() {
  return RunOperation(autostart::New()->Restart(), "restart", "restarted");
}

int runServiceStatus(const Args& args) {
  base::FlagSet flags("service status");
  // Refers to storage that Parse fills in, so the value counts only after Parse has returned Ok.
  bool& asJSON = flags.Bool("json", false, "Output JSON");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  // Half a second bounds the wait; no reply, or a reply other than 200, counts as not running.
  auto reply = DaemonClient{std::chrono::milliseconds(500)}.Get("/api/health");
  const bool running = reply && reply->status == 200;
  const bool installed = autostart::New()->Installed();
  if (asJSON) {
    Out(base::json::Marshal(boost::json::object{
            {"installed", installed}, {"platform", platform::kPlatformName}, {"running", running}}) +
        "\n");
  } else {
    Out(installed ? "Service: installed (systemd user unit)\n" : "Service: not installed\n");
    Out(running ? "Gateway: running on :" + std::to_string(DaemonPort()) + "\n" : "Gateway: not running\n");
    if (!installed) Out("Run 'corvd service install' to auto-start at login.\n");
  }
  // The exit status tells scripts the state: 2 when not installed, even if a daemon started by
  // hand answers, 0 when installed and answering, 1 when installed but silent.
  if (!installed) return 2;
  return running ? 0 : 1;
}

int runServiceLogs(const Args& args) {
  base::FlagSet flags("service logs");
  int64_t& n = flags.Int("n", 50, "Number of lines to show");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);
  // Refused here because the cast to size_t below would turn -1 into a huge limit and keep the
  // whole log in memory.
  if (n < 0) {
    Err("invalid value \"" + std::to_string(n) + "\" for flag -n: must not be negative\n" + flags.Usage());
    return 2;
  }
  auto data = platform::DataDir();
  if (!data) {
    Err("corvd: home dir: " + data.error().Message() + "\n");
    return 1;
  }
  const std::string path = *data + "/corvd.log";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!base::FileExists(path)) {
      Err("corvd: no gateway log at ~/.corvd/corvd.log — service may not be installed\n");
      return 1;
    }
    Err("corvd: open log: open " + path + ": permission denied\n");
    return 1;
  }
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    // The length is checked before a trailing carriage return is dropped: 65536 bytes pass, 65537
    // end the command. Printing waits until the loop is over, so such a failure shows no lines at
    // all.
    if (line.size() > kMaxLogLine) {
      Err("corvd: read log: bufio.Scanner: token too long\n");
      return 1;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With -n 0 the file is still read to its end, so an overlong line or a read error is reported
    // just the same.
    if (n == 0) continue;
    // A sliding window that holds at most n lines between rounds: with n = 2 and lines a, b, c,
    // pushing c makes three and a is dropped. getline clears the moved-from string before it fills
    // it again.
    kept.push_back(std::move(line));
    if (kept.size() > static_cast<std::size_t>(n)) kept.pop_front();
  }
  // Reaching the end also ends the loop but does not set the bad bit, so only a real read error
  // lands here.
  if (in.bad()) {
    Err("corvd: read log: input/output error\n");
    return 1;
  }
  std::string out;
  for (const auto& l : kept) out += l + "\n";
  Out(out);
  return 0;
}

}  // namespace

int runServiceInstall() {
  std::string exe = platform::ExecutableFile();
  if (exe.empty()) {
    Err("corvd: could not determine executable path: readlink /proc/self/exe: no such file or directory\n");
    return 1;
  }
  if (auto st = autostart::New()->Install(exe); !st) {
    Err("corvd: install service: " + st.error().Message() + "\n");
    return 1;
  }
  Err("corvd: auto-start service installed successfully\n");
  // Only a hint after a successful install; the exit status stays 0.
  if (platform::LookPath("corvd").empty()) {
    Err("warning: corvd is not on your PATH — 'corvd doctor' and 'corvd logs' won't work from the terminal.\n");
    Err("         Add ~/.local/bin to your PATH, or run commands via the full path.\n");
  }
  return 0;
}

// Does not go through RunOperation, so an unsupported platform is a failure with status 1 here, as
// it is for install.
int runServiceUninstall() {
  if (auto st = autostart::New()->Uninstall(); !st) {
    Err("corvd: uninstall service: " + st.error().Message() + "\n");
    return 1;
  }
  Err("corvd: auto-start service removed successfully\n");
  return 0;
}

int runServiceCmd(const Args& args) {
  if (args.empty()) {
    printServiceUsage();
    return 1;
  }
  const std::string& sub = args[0];
  // Only status and logs receive the remaining words; the other subcommands ignore them.
  Args rest(args.begin() + 1, args.end());
  if (sub == "install") return runServiceInstall();
  if (sub == "uninstall") return runServiceUninstall();
  if (sub == "start") return runServiceStart();
  if (sub == "stop") return runServiceStop();
  if (sub == "restart") return runServiceRestart();
  if (sub == "status") return runServiceStatus(rest);
  if (sub == "logs") return runServiceLogs(rest);
  Err("corvd service: unknown subcommand " + base::Quote(sub) + "\n\n");
  printServiceUsage();
  return 1;
}

}  // namespace corvd::cmd
