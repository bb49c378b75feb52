#pragma once
// The command line of `corvd exec`: options come before the program's name and "--" ends them;
// everything from the program's name on belongs to the program, whatever it looks like.
#include <string>
#include <vector>

namespace corvd::cmd {

struct ExecOptions {
  bool shadow = false;
  bool keepClientFiles = false;
  std::vector<std::string> allowedSockets;  // absolute paths
  std::vector<std::string> keptCaches;      // names below ~/.cache, as given (no "..", not absolute)
  std::vector<std::string> argv;            // the program and its arguments
};

struct ExecParse {
  // Usage: no argument at all; NoCommand: options without a program after them.
  enum class Outcome { Run, Help, Usage, NoCommand, Error } outcome = Outcome::Run;
  ExecOptions options;
  std::string error;  // for Error and NoCommand: the message, without the "corvd exec: " prefix
};

ExecParse ParseExecArgs(const std::vector<std::string>& args);

// The one usage text of `corvd exec`, with every option and the current exclusion list.
std::string ExecUsage();

}  // namespace corvd::cmd
