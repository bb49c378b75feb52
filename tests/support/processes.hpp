#pragma once
// Live processes (zombies left out) whose command line contains some text, read from /proc:
// tests use it to see that upstream children are started and ended.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvd::testing {

// parent, when given, keeps only that process's children.
inline std::vector<pid_t> LiveProcessesWith(const std::string& text, std::optional<pid_t> parent = std::nullopt) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' || (parent && ppid != *parent)) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), {});
    if (c.find(text) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// The number of a field of /proc/<pid>/status ("VmSize", "Threads"; kB fields in kB); 0 when it
// cannot be read.
inline std::size_t StatusNumber(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// A process's resident memory in bytes (VmRSS); 0 when it cannot be read.
inline std::size_t ResidentBytes(pid_t pid) {
  return StatusNumber(pid, "VmRSS") * 1024;
}

// The processor time a process has used, in user and system mode together (fields 14 and 15 of
// /proc/<pid>/stat); zero when it cannot be read.
inline std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return {};
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// The number of a process's memory mappings (lines of /proc/<pid>/maps).
inline std::size_t Mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Sends head, then a chunk-size line that never ends (1 MiB blocks, up to 200 MiB) on conn, until
// the server answers or closes; the bytes of the line sent.
template <class Conn>
std::size_t SendEndlessChunkSizeLine(Conn& conn, const std::string& head) {
  if (!conn.Send(head + "5;e=")) return 0;
  const std::string block(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < (std::size_t{200} << 20) && !conn.ClosedByPeer() && conn.Send(block)) {
    sent += block.size();
    if (!conn.ReadUntil("\r\n\r\n", std::chrono::milliseconds(1)).empty()) break;
  }
  conn.ReadUntil("\r\n\r\n", std::chrono::seconds(10));
  return sent;
}

}  // namespace corvd::testing
