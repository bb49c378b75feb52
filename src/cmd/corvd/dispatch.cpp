#include "cmd/corvd/dispatch.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "cmd/corvd/commands.hpp"
#include "cmd/corvd/datadir.hpp"
#include "cmd/corvd/serve.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr const char* kShimAlias = "quillmere-agent";

int Dispatch(int argc, char** argv) {
  // The legacy copy runs for every face of the program, before anything else touches the folder.
  if (auto home = platform::HomeDir()) {
    migrateDataDirIfNeeded((fs::path(*home) / ".corvd").string(), (fs::path(*home) / ".quillmere").string());
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string progName = argc > 0 ? fs::path(argv[0]).filename().string() : "";
  if (progName == kShimAlias) return runShimCmd(args);

  if (!args.empty() && args[0] == "_sandbox-init") {
    runSandboxInit(Args(args.begin() + 1, args.end()));
    return 1;
  }
  if (!args.empty()) {
    if (args[0] == "serve") {
      args.erase(args.begin());
    } else if (const Command* c = FindCommand(args[0])) {
      return c->run(Args(args.begin() + 1, args.end()));
    }
  }

  DaemonFlags flags;
  base::FlagSet fs("corvd");
  bool& version = fs.Bool("version", false, "Print version and exit");
  int64_t& port = fs.Int("port", 8765, "Port to listen on");
  std::string& bindAddr =
      fs.String("bind-addr", "", "Override gateway bind address (default: 127.0.0.1, 0.0.0.0 on WSL2)");
  bool& noBrowser = fs.Bool("no-browser", false, "Skip opening browser on start");
  bool& noTray = fs.Bool("no-tray", false, "Skip starting the tray helper (the desktop shell passes this)");
  bool& installService = fs.Bool("install-service", false, "Install Corvendal as a login service and exit");
  bool& uninstallService = fs.Bool("uninstall-service", false, "Remove Corvendal login service and exit");
  if (auto outcome = fs.Parse(args); outcome != base::FlagSet::Outcome::Ok) return fs.Report(outcome);

  if (version) {
    std::fprintf(stderr, "corvd %s\n", CORVD_VERSION);
    return 0;
  }
  if (installService) {
    int rc = runServiceInstall();
    return rc == 0 ? 0 : rc;
  }
  if (uninstallService) {
    int rc = runServiceUninstall();
    return rc == 0 ? 0 : rc;
  }
  flags.port = static_cast<int>(port);
  flags.bindAddr = bindAddr;
  flags.noBrowser = noBrowser;
  flags.noTray = noTray;
  return RunDaemon(flags);
}

}  // namespace

int Main(int argc, char** argv) {
  try {
    return Dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvd: panic: %s\nHaving trouble? %s\n", e.what(), CORVD_SUPPORT_CONTACT);
  } catch (...) {
    std::fprintf(stderr, "corvd: panic: unknown fault\nHaving trouble? %s\n", CORVD_SUPPORT_CONTACT);
  }
  return 1;
}

}  // namespace corvd::cmd
