#pragma once
// Runs corvd-shim for one server on a given input to its end, as an AI client would start it
// with a test's HOME: its exit code and standard output.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "daemon.hpp"

namespace corvd::testing {

inline std::pair<int, std::string> RunShim(const std::string& home, const std::string& serverId,
                                           const std::string& input,
                                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  base::ProcessOptions po;
  po.argv = {ShimPath(), "--server", serverId};
  po.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  po.stdinMode = base::Stdio::Pipe;
  po.stdoutMode = base::Stdio::Pipe;
  po.stderrMode = base::Stdio::Null;
  auto p = base::Process::Start(po);
  if (!p) return {-1, p.error().Message()};
  std::thread feed([&] {
    (void)(*p)->WriteStdin(input);
    (*p)->CloseStdin();
  });
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read((*p)->StdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  feed.join();
  auto st = (*p)->WaitFor(limit);
  return {st && *st ? (*st)->code : -1, out};
}

// An AI client's first lines to a server (initialize, initialized), then line.
inline std::string ShimSession(const std::string& line) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n" +
         line + "\n";
}

}  // namespace corvd::testing
