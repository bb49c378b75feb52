/*
 * Works out where the shim is, how to launch it, and which address reaches the gateway. ShimConfig
 * gathers the candidate paths from the environment, the running program and the install folder,
 * then shimConfigWithPaths picks the first that exists. GatewayIP reads the resolver file only
 * under WSL2 and otherwise answers loopback. The functions that read system files pass the open
 * stream to a parser, so the parsing works on any stream.
 */
#include "platform/platform.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::platform {
namespace {

constexpr const char* kOsRelease = "/proc/sys/kernel/osrelease";
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kFallbackIP = "127.0.0.1";
constexpr const char* kShimName = "corvd-shim";
constexpr const char* kMainName = "corvd";
constexpr const char* kPreferredInstallDir = "/usr/local/bin";

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool Exists(const std::string& p) {
  std::error_code ec;
  // Looks at the entry itself without following links, so a link counts even when its target is
  // gone. A failed lookup counts as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

bool detectWSL2FromReader(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return false;
  if (line.size() > std::size_t{64} * 1024) line.resize(std::size_t{64} * 1024);
  // Lower-cased first, so "Microsoft" and "WSL2" both match below.
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
  return line.find("microsoft") != std::string::npos || line.find("wsl") != std::string::npos;
}

bool DetectWSL2() {
  std::ifstream in(kOsRelease);
  if (!in) return false;
  return detectWSL2FromReader(in);
}

std::string gatewayIPFromReader(std::istream& in, bool isWSL2) {
  if (!isWSL2) return kFallbackIP;
  const std::string prefix = "nameserver ";
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.size() > prefix.size() && line.compare(0, prefix.size(), prefix) == 0) {
      std::string addr = Trim(line.substr(prefix.size()));
      if (!addr.empty()) return addr;
    }
  }
  return kFallbackIP;
}

std::string GatewayIP() {
  if (!DetectWSL2()) return kFallbackIP;
  std::ifstream in(kResolvConf);
  if (!in) return kFallbackIP;
  return gatewayIPFromReader(in, true);
}

std::string fallbackInstallDir() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) h = UserHomeFromPasswd();
  // With no home at all, the folder is placed under the temporary one.
  if (h.empty()) return (fs::path(TempDir()) / ".local" / "bin").string();
  return (fs::path(h) / ".local" / "bin").string();
}

std::string InstallDir() {
  std::string probe(kPreferredInstallDir);
  probe += "/.corvd-writable-XXXXXX";
  // Creating a real file shows whether the folder can be written to. mkstemp replaces the X's in
  // place, so probe must be a writable buffer and then holds the name to unlink.
  int fd = ::mkstemp(probe.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return kPreferredInstallDir;
  }
  return fallbackInstallDir();
}

std::string ShimBinaryPath() {
  // An AppImage runs from a temporary mount, so a path beside the program would be gone after it
  // exits. PATH and then the install folder are used instead.
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    std::string found = LookPath(kShimName);
    if (!found.empty()) return found;
    return (fs::path(InstallDir()) / kShimName).string();
  }
  std::string exe = ExecutableFile();
  if (exe.empty()) return (fs::path(InstallDir()) / kShimName).string();
  std::error_code ec;
  // Links are resolved so that the shim is sought beside the real program: /usr/bin/corvd linked
  // to /opt/corvd/corvd gives /opt/corvd/corvd-shim. If that fails, the unresolved folder serves.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return (fs::path(exe).parent_path() / kShimName).string();
  return (resolved.parent_path() / kShimName).string();
}

std::string RunningProgramPath() {
  std::string exe = ExecutableFile();
  if (exe.empty()) return "";
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe : resolved.string();
}

// Never a package runner: a command that fetches the shim by name would run whatever the
// registry serves under that name in every protected client.
std::pair<std::string, std::vector<std::string>> shimConfigWithPaths(const std::string& shimPath,
                                                                     const std::string& installDir,
                                                                     const std::string& serverID,
                                                                     const std::string& selfPath) {
  if (Exists(shimPath)) return {shimPath, {"--server", serverID}};
  // The main program runs the shim as `corvd shim`; only an absolute path to it is written.
  if (fs::path(selfPath).is_absolute() && fs::path(selfPath).filename() == kMainName && Exists(selfPath))
    return {selfPath, {"shim", "--server", serverID}};
  std::string alt = (fs::path(installDir) / kShimName).string();
  // When both paths are equal, the first check has already found nothing there.
  if (alt != shimPath && Exists(alt)) return {alt, {"--server", serverID}};
  return {shimPath, {"--server", serverID}};
}

std::pair<std::string, std::vector<std::string>> shimConfigWithPath(const std::string& shimPath,
                                                                    const std::string& serverID) {
  return shimConfigWithPaths(shimPath, InstallDir(), serverID, RunningProgramPath());
}

std::pair<std::string, std::vector<std::string>> ShimConfig(const std::string& serverID) {
  // The arguments are evaluated before any choice is made, so each call probes the install folder
  // even when the first candidate exists.
  return shimConfigWithPaths(ShimBinaryPath(), InstallDir(), serverID, RunningProgramPath());
}

}  // namespace corvd::platform
