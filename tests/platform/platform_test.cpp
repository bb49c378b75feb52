#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.hpp"

namespace fs = std::filesystem;
using namespace corvd::platform;

namespace {
// Sets an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path TempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("corvd-platform-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}
}  // namespace

TEST(Platform, DetectWSL2FromKernelRelease) {
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"5.15.90.1-Microsoft-standard-WSL2\n", true},
      {"4.4.0-19041-MICROSOFT\n", true},
      {"5.10.16.3-WSL\n", true},
      {"6.1.0-13-amd64\n", false},
      {"", false},
      {"6.1.0\nmicrosoft on the second line\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(detectWSL2FromReader(in), c.want) << c.text;
  }
}

TEST(Platform, GatewayIPFromResolver) {
  struct Case {
    std::string text;
    bool wsl;
    std::string want;
  };
  std::vector<Case> cases = {
      {"# generated\n# by wsl\n  nameserver   172.22.0.1  \nnameserver 8.8.8.8\n", true, "172.22.0.1"},
      {"nameserver\t10.0.0.1\nnameserver \n", true, "127.0.0.1"},
      {"nameserver\nnameserver 10.1.1.1\n", true, "10.1.1.1"},
      {"nameserver 172.22.0.1\n", false, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(gatewayIPFromReader(in, c.wsl), c.want) << c.text;
  }
}

// Which command a shim entry gets, by what exists where. "npx" on the search path never
// matters: an entry that fetches the shim by name would run whatever the registry serves.
TEST(Platform, ShimConfigChoosesALocalProgramNeverAPackageRunner) {
  auto dir = TempDir("shim");
  const auto progDir = dir / "prog";
  const auto installDir = dir / "install";
  const auto bin = dir / "bin";
  const std::string shim = (progDir / "corvd-shim").string();
  const std::string self = (progDir / "corvd").string();
  const std::string installed = (installDir / "corvd-shim").string();
  const std::vector<std::string> direct{"--server", "srv-1"};
  const std::vector<std::string> viaMain{"shim", "--server", "srv-1"};
  struct Case {
    const char* name;
    bool shimBeside, selfIsCorvd, shimInstalled;
    std::string wantCommand;
    std::vector<std::string> wantArgs;
  };
  const Case cases[] = {
      {"shim beside the program wins", true, true, true, shim, direct},
      {"no shim beside: the running corvd itself", false, true, true, self, viaMain},
      {"a program that is not corvd: the install folder", false, false, true, installed, direct},
      {"nothing anywhere: the path beside the program", false, false, false, shim, direct},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(progDir);
    fs::create_directories(installDir);
    fs::create_directories(bin);
    std::ofstream(bin / "npx") << "#!/bin/sh\n";
    fs::permissions(bin / "npx", fs::perms::owner_all);
    EnvGuard path("PATH", bin.c_str());
    if (c.shimBeside) std::ofstream(shim) << "#!/bin/sh\n";
    if (c.shimInstalled) std::ofstream(installed) << "#!/bin/sh\n";
    const std::string running = c.selfIsCorvd ? self : (progDir / "platform_test").string();
    std::ofstream(running) << "#!/bin/sh\n";
    auto [cmd, args] = shimConfigWithPaths(shim, installDir.string(), "srv-1", running);
    EXPECT_EQ(cmd, c.wantCommand) << c.name;
    EXPECT_EQ(args, c.wantArgs) << c.name;
    EXPECT_NE(cmd, "npx") << c.name;
    EXPECT_TRUE(fs::path(cmd).is_absolute()) << c.name;
  }
  // A relative program path is never written as the command.
  std::ofstream(installed) << "#!/bin/sh\n";
  auto [cmd, args] = shimConfigWithPaths(shim, installDir.string(), "srv-1", "corvd");
  EXPECT_EQ(cmd, installed);
  fs::remove_all(dir);
}

TEST(Platform, ShimBinaryPathIsBesideTheProgram) {
  EnvGuard appimage("APPIMAGE", nullptr);
  auto exe = fs::canonical("/proc/self/exe");
  EXPECT_EQ(ShimBinaryPath(), (exe.parent_path() / "corvd-shim").string());
}

TEST(Platform, FallbackInstallDirUsesHome) {
  EnvGuard home("HOME", "/home/someone");
  EXPECT_EQ(fallbackInstallDir(), "/home/someone/.local/bin");
}
