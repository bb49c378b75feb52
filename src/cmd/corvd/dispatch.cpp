#include "cmd/corvd/dispatch.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/commands.hpp"
#include "cmd/corvd/datadir.hpp"
#include "cmd/corvd/serve.hpp"
#include "platform/paths.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/door.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

constexpr const char* kShimAlias = "quillmere-agent";

// The legacy copy runs for every face of the program that may use the data folder, before
// anything else touches the folder.
void MigrateLegacyFolder() {
  if (auto home = platform::HomeDir()) {
    migrateDataDirIfNeeded((fs::path(*home) / ".corvd").string(), (fs::path(*home) / ".quillmere").string());
  }
}

struct DaemonFlagSet {
  base::FlagSet fs{"corvd"};
  bool& version = fs.Bool("version", false, "Print version and exit");
  int64_t& port = fs.Port("port", 8765, "Port to listen on");
  std::string& bindAddr =
      fs.String("bind-addr", "", "Override gateway bind address (default: 127.0.0.1, 0.0.0.0 on WSL2)");
  bool& noBrowser = fs.Bool("no-browser", false, "Skip opening browser on start");
  bool& noTray = fs.Bool("no-tray", false, "Skip starting the tray helper (the desktop shell passes this)");
  bool& installService = fs.Bool("install-service", false, "Install Corvendal as a login service and exit");
  bool& uninstallService = fs.Bool("uninstall-service", false, "Remove Corvendal login service and exit");
};

std::string DaemonFlagDefaults() {
  DaemonFlagSet flags;
  return flags.fs.Defaults();
}

// A word that names nothing must not start the daemon: it is reported with the usage, and
// nothing is created or bound.
int UnknownCommand(const std::string& word) {
  std::string text = "corvd: unknown command " + base::Quote(word) + "\n";
  if (auto near = NearestCommand(word)) text += "Did you mean " + base::Quote(*near) + "?\n";
  text += "\n" + ProgramUsage(DaemonFlagDefaults());
  std::fputs(text.c_str(), stderr);
  return 2;
}

// `corvd help [command [subcommand]]`.
int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(ProgramUsage(DaemonFlagDefaults()).c_str(), stdout);
    return 0;
  }
  if (args[0] == "serve") {
    std::fputs(("Usage: corvd serve [flags]\n\nRun the gateway daemon (the default)\n\nFlags:\n" + DaemonFlagDefaults())
                   .c_str(),
               stdout);
    return 0;
  }
  const Command* c = FindCommand(args[0]);
  if (!c) return UnknownCommand(args[0]);
  std::fputs(UsageFor(*c, Args(args.begin() + 1, args.end())).c_str(), stdout);
  return 0;
}

int Daemon(const std::vector<std::string>& args, bool afterServe) {
  DaemonFlagSet flags;
  auto outcome = flags.fs.Parse(args);
  if (outcome == base::FlagSet::Outcome::Help) {
    return Help(afterServe ? std::vector<std::string>{"serve"} : std::vector<std::string>{});
  }
  if (outcome != base::FlagSet::Outcome::Ok) return flags.fs.Report(outcome);
  // Flags before a word: the word must be "serve" (as the desktop shell may put it), else it is
  // a command in the wrong place or a slip, not a reason to start the daemon.
  if (!afterServe && !flags.fs.Args().empty() && flags.fs.Args().front() != "serve")
    return UnknownCommand(flags.fs.Args().front());

  MigrateLegacyFolder();
  if (flags.version) {
    std::fprintf(stderr, "corvd %s\n", CORVD_VERSION);
    return 0;
  }
  if (flags.installService) {
    int rc = runServiceInstall();
    return rc == 0 ? 0 : rc;
  }
  if (flags.uninstallService) {
    int rc = runServiceUninstall();
    return rc == 0 ? 0 : rc;
  }
  DaemonFlags d;
  d.port = static_cast<int>(flags.port);
  d.bindAddr = flags.bindAddr;
  d.noBrowser = flags.noBrowser;
  d.noTray = flags.noTray;
  return RunDaemon(d);
}

int Dispatch(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string progName = argc > 0 ? fs::path(argv[0]).filename().string() : "";
  if (progName == kShimAlias) {
    MigrateLegacyFolder();
    return runShimCmd(args);
  }
  if (args.empty() || base::HasPrefix(args[0], "-")) return Daemon(args, false);

  const std::string word = args[0];
  Args rest(args.begin() + 1, args.end());
  if (word == "_sandbox-init") {
    MigrateLegacyFolder();
    // The relayed agent's status when a terminal was relayed; 1 on any failure.
    return runSandboxInit(rest);
  }
  if (word == "_exec-door") return sandbox::RunDoorRelay(rest);
  if (word == "_sandbox-cache") return sandbox::RunCachePrep(rest);
  if (word == "serve") return Daemon(rest, true);
  if (word == "help") return Help(rest);
  const Command* c = FindCommand(word);
  if (!c) return UnknownCommand(word);
  if (AnswerHelp(*c, rest)) return 0;
  MigrateLegacyFolder();
  return c->run(rest);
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
