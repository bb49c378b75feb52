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

TEST(Platform, ShimConfigPrefersProgramFolderThenInstallFolder) {
  auto dir = TempDir("shim");
  auto progDir = dir / "prog";
  auto installDir = dir / "install";
  fs::create_directories(progDir);
  fs::create_directories(installDir);
  std::string shim = (progDir / "corvd-shim").string();
  EnvGuard path("PATH", "/nonexistent");

  auto [cmd, args] = shimConfigWithPaths(shim, installDir.string(), "srv-1");
  EXPECT_EQ(cmd, shim);  // nothing anywhere and no npx: the program-folder path anyway
  EXPECT_EQ(args, (std::vector<std::string>{"--server", "srv-1"}));

  std::ofstream(installDir / "corvd-shim") << "#!/bin/sh\n";
  std::tie(cmd, args) = shimConfigWithPaths(shim, installDir.string(), "srv-1");
  EXPECT_EQ(cmd, (installDir / "corvd-shim").string());

  std::ofstream(progDir / "corvd-shim") << "#!/bin/sh\n";
  std::tie(cmd, args) = shimConfigWithPaths(shim, installDir.string(), "srv-1");
  EXPECT_EQ(cmd, shim);
  fs::remove_all(dir);
}

TEST(Platform, ShimConfigFallsBackToNpx) {
  auto dir = TempDir("npx");
  auto bin = dir / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "npx") << "#!/bin/sh\n";
  fs::permissions(bin / "npx", fs::perms::owner_all);
  EnvGuard path("PATH", bin.c_str());
  auto [cmd, args] = shimConfigWithPaths((dir / "none" / "corvd-shim").string(), (dir / "none2").string(), "s");
  EXPECT_EQ(cmd, "npx");
  EXPECT_EQ(args, (std::vector<std::string>{"corvd-shim", "--server", "s"}));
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
