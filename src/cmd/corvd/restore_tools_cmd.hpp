#pragma once
#include <string>
#include <vector>

namespace corvd::cmd {

// True when standard input is a character device (a terminal).
bool isTerminal();
int runRestoreToolsCmd(const std::vector<std::string>& args);
int runSessionCmd(const std::vector<std::string>& args);

}  // namespace corvd::cmd
