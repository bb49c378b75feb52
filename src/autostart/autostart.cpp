/*
 * Registers the daemon as a systemd user unit by writing a unit file and running systemctl as a
 * child process. New picks the systemd installer when both systemctl and a home directory are
 * found, otherwise one whose operations fail. The unit file's presence on disk is the sole record
 * of registration, so nothing is cached between calls. Each systemctl run blocks the caller until
 * the process has ended.
 */
#include "autostart/autostart.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/process.hpp"

namespace fs = std::filesystem;

namespace corvd::autostart {
namespace {

constexpr const char* kUnitName = "corvd.service";

class NoopInstaller : public Installer {
 public:
  base::Status Install(const std::string&) override { return base::Fail(kNotSupported); }
  base::Status Uninstall() override { return base::Fail(kNotSupported); }
  base::Status Start() override { return base::Fail(kNotSupported); }
  base::Status Stop() override { return base::Fail(kNotSupported); }
  base::Status Restart() override { return base::Fail(kNotSupported); }
  bool Installed() const override { return false; }
};

// A systemd user unit in $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user).
class SystemdInstaller : public Installer {
 public:
  SystemdInstaller(std::string systemctl, std::string unitDir)
      : systemctl_(std::move(systemctl)),
        unitPath_((fs::path(unitDir) / kUnitName).string()),
        unitDir_(std::move(unitDir)) {}

  base::Status Install(const std::string& executable) override {
    if (auto st = base::MkdirAll(unitDir_, 0700); !st)
      return base::WrapFail("autostart: create unit folder", st.error());
    std::string unit = "[Unit]\nDescription=corvd MCP gateway\n\n[Service]\nExecStart=" + Escape(executable) +
                       " serve --no-browser\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n";
    if (auto st = base::WriteFileAtomic(unitPath_, unit, 0644); !st)
      return base::WrapFail("autostart: write unit", st.error());
    // systemd works from the units it has loaded, so it must reread the folder before enable.
    // Enabling arranges the start at login and does not start the daemon now.
    if (auto st = Systemctl({"daemon-reload"}); !st) return st;
    return Systemctl({"enable", kUnitName});
  }
  base::Status Uninstall() override {
    // Removing what was never installed counts as success, so a repeated call does no harm.
    if (!Installed()) return {};
    (void)Systemctl({"disable", kUnitName});
    std::error_code ec;
    // An already missing file sets no error here, so only a real failure to delete stops the
    // reload.
    fs::remove(unitPath_, ec);
    if (ec) return base::Fail("autostart: remove unit: " + ec.message());
    return Systemctl({"daemon-reload"});
  }
  base::Status Start() override { return Systemctl({"start", kUnitName}); }
  base::Status Stop() override { return Systemctl({"stop", kUnitName}); }
  base::Status Restart() override { return Systemctl({"restart", kUnitName}); }
  bool Installed() const override { return base::FileExists(unitPath_); }

 private:
  // systemd splits ExecStart on blanks; quote a path that holds any.
  static std::string Escape(const std::string& p) {
    // A path such as /usr/bin/corvd is written as it stands, while /opt/my app/corvd gets
    // surrounding quotes so that it stays one argument.
    if (p.find_first_of(" \t\"\\") == std::string::npos) return p;
    std::string out = "\"";
    for (char c : p) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  base::Status Systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv{systemctl_, "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions opts;
    opts.argv = argv;
    opts.stdoutMode = base::Stdio::Pipe;
    opts.stderrMode = base::Stdio::Pipe;
    auto proc = base::Process::Start(opts);
    if (!proc) return base::WrapFail("autostart: systemctl " + args.front(), proc.error());
    // The output is collected before the wait, since a child blocked on a full pipe would never
    // exit.
    auto out = (*proc)->Communicate();
    auto status = (*proc)->Wait();
    if (!status) return base::WrapFail("autostart: systemctl " + args.front(), status.error());
    if (!status->Success()) {
      std::string why = status->String();
      // Keeps the first line of the error output; without a newline, find gives npos and substr
      // keeps it all.
      if (out && !out->err.empty()) why += ": " + std::string(out->err.substr(0, out->err.find('\n')));
      return base::Fail("autostart: systemctl " + args.front() + ": " + why);
    }
    return {};
  }

  std::string systemctl_;
  // Must stay declared before unitDir_: members are initialised in declaration order, and the
  // constructor builds this path from the parameter that unitDir_ then moves from.
  std::string unitPath_;
  std::string unitDir_;
};

}  // namespace

std::unique_ptr<Installer> New() {
  auto systemctl = base::LookPath("systemctl");
  auto home = base::HomeDir();
  if (!systemctl || !home) return std::make_unique<NoopInstaller>();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset, so a home of /home/u gives /home/u/.config.
  fs::path config = (xdg && *xdg) ? fs::path(xdg) : fs::path(*home) / ".config";
  return std::make_unique<SystemdInstaller>(*systemctl, (config / "systemd" / "user").string());
}

}  // namespace corvd::autostart
