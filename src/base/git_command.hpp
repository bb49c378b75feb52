#pragma once
// git as corvd runs it itself, outside any sandbox: a repository's configuration must not make it
// run a program (an fsmonitor, a hook, a pager, a credential helper, a transport). The settings
// given on the command line come before every configuration file git reads; the user's own
// configuration is read as ever for everything else.
#include <string>
#include <vector>

namespace corvd::base {

enum class GitHooks { Off, AsConfigured };

// {"git", "-c", "core.fsmonitor=false", ..., args...}. GitHooks::AsConfigured leaves
// core.hooksPath alone, for a command that runs no hook and is asked where the hooks are.
std::vector<std::string> GitArgv(const std::vector<std::string>& args, GitHooks hooks = GitHooks::Off);

// The environment to add to such a git: no prompt, no optional locks, no pager.
std::vector<std::pair<std::string, std::string>> GitEnv();

}  // namespace corvd::base
