#pragma once
// Facts about the machine that the daemon and the writers of client configurations ask:
// WSL2 detection, the address clients use to reach the gateway, and the shim's launch command.
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace corvd::platform {

// The operating system's name as the system reports it.
inline constexpr const char* kPlatformName = "linux";

bool DetectWSL2();
std::string GatewayIP();
std::string InstallDir();
std::string ShimBinaryPath();
// (command, arguments) that launch the shim for one server: corvd-shim beside the running
// program, else the running corvd itself as `corvd shim`, else corvd-shim in the install folder,
// else the path beside the program although nothing is there. Never a command that fetches code.
std::pair<std::string, std::vector<std::string>> ShimConfig(const std::string& serverID);
// The running program's absolute path, links resolved; "" when unknown.
std::string RunningProgramPath();

// The same procedures with their inputs passed in.
bool detectWSL2FromReader(std::istream& in);
std::string gatewayIPFromReader(std::istream& in, bool isWSL2);
std::string fallbackInstallDir();
std::pair<std::string, std::vector<std::string>> shimConfigWithPath(const std::string& shimPath,
                                                                    const std::string& serverID);
std::pair<std::string, std::vector<std::string>> shimConfigWithPaths(const std::string& shimPath,
                                                                     const std::string& installDir,
                                                                     const std::string& serverID,
                                                                     const std::string& selfPath);

}  // namespace corvd::platform
