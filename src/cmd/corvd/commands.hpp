#pragma once
// The command words of `corvd` and their handlers. A handler returns the process exit status.
#include <functional>
#include <string>
#include <vector>

namespace corvd::cmd {

using Args = std::vector<std::string>;
using Handler = std::function<int(const Args&)>;

struct Command {
  std::string word;
  Handler run;
  // Status when the handler returns normally is its own result; _sandbox-init always ends with 1.
};

// The table, in the order the help lists it.
const std::vector<Command>& CommandTable();
const Command* FindCommand(const std::string& word);

int runMCPCmd(const Args& args);
int runShimCmd(const Args& args);
int runToolsServeCmd(const Args& args);
int runSandboxInit(const Args& args);
int runServiceInstall();
int runServiceUninstall();

}  // namespace corvd::cmd
