#pragma once
// `corvd exec`: an AI agent run as an exec session inside the sandbox, with the LLM proxy,
// the tools-server entry in the project's .mcp.json, the trusted server stack and, with
// --shadow, a shadow workspace. The helpers below are the command's own steps.
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

int runExecCmd(const std::vector<std::string>& args);

std::vector<std::string> DefaultExcludedCommands();
std::vector<std::string> getExcludedCommands();
// The setting sandbox.writable_paths (a JSON array of texts); empty when unset or invalid.
std::vector<std::string> getSandboxWritablePaths();
base::Result<std::unique_ptr<db::DB>> openExecSettingsDB();
void writeSandboxActivePrimitive(const std::string& value);
void clearSandboxActivePrimitive();
base::Status registerExecSession(const std::string& id, const std::string& profile, const std::string& projectRoot);
void deregisterExecSession(const std::string& id);
std::string generateExecSessionID();
// The ruleset whose native-tool filters a profile hands to the tools server.
std::string ProfileRulesetID(const std::string& profile);

base::Status writeMcpToolsConfig(const std::string& projectRoot, const std::string& profile,
                                 const std::string& projectRootArg, const std::string& gitRoot,
                                 const std::vector<std::string>& filterArgs);
void removeMcpToolsConfig(const std::string& projectRoot);

}  // namespace corvd::cmd
