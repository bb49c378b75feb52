#include "base/git_command.hpp"

namespace corvd::base {

std::vector<std::string> GitArgv(const std::vector<std::string>& args, GitHooks hooks) {
  // An empty credential.helper empties the list of helpers; no transport may be used at all.
  std::vector<std::string> argv = {"git",
                                   "-c",
                                   "core.fsmonitor=false",
                                   "-c",
                                   "core.pager=cat",
                                   "-c",
                                   "credential.helper=",
                                   "-c",
                                   "protocol.allow=never"};
  if (hooks == GitHooks::Off) argv.insert(argv.end(), {"-c", "core.hooksPath=/dev/null"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::pair<std::string, std::string>> GitEnv() {
  // An empty GIT_ASKPASS also stands for core.askPass and SSH_ASKPASS.
  return {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}, {"GIT_ASKPASS", ""}};
}

}  // namespace corvd::base
