#pragma once
// The bash tool's runner: `bash -c <command>` in the server's working folder and environment,
// standard input empty, standard output and error into one buffer in the order written.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace corvd::mcptools {

inline constexpr std::size_t kMaxShellOutput = 10u << 20;

struct ShellOptions {
  // Output kept; past it the rest is read and dropped, and a note says so.
  std::size_t maxOutput = kMaxShellOutput;
  // After bash has ended, how long a program it left running may keep the output open.
  std::chrono::milliseconds drainAfterExit{2000};
};

// The collected output; the exit status and a failure to start are not reported. Ending ctx
// kills the whole process group of the command.
std::string RunShell(const base::Context& ctx, std::string_view command, const ShellOptions& options = {});

}  // namespace corvd::mcptools
