#pragma once
// `corvd exec`: an AI agent run as an exec session inside the sandbox, with the LLM proxy,
// the tools-server entry in the project's .mcp.json, the trusted server stack and, with
// --shadow, a shadow workspace. The helpers below are the command's own steps.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/db.hpp"
#include "sandbox/session_journal.hpp"

namespace corvd::cmd {

int runExecCmd(const std::vector<std::string>& args);

std::vector<std::string> DefaultExcludedCommands();
std::vector<std::string> getExcludedCommands();
// The setting sandbox.writable_paths (a JSON array of texts); empty when unset or invalid.
std::vector<std::string> getSandboxWritablePaths();
base::Result<std::shared_ptr<db::DB>> openExecSettingsDB();
// The project folders on record (earlier sessions', the recorded project paths); empty when the
// store cannot be read.
std::vector<std::string> RecordedProjectRoots();
void writeSandboxActivePrimitive(const std::string& value);
void clearSandboxActivePrimitive();
base::Status registerExecSession(const std::string& id, const std::string& profile, const std::string& projectRoot);
void deregisterExecSession(const std::string& id);
std::string generateExecSessionID();
// The ruleset whose native-tool filters a profile hands to the tools server.
std::string ProfileRulesetID(const std::string& profile);

// backup: where the project's .mcp.json as it was is kept (the data folder, out of the agent's
// reach); "" when the project has none.
base::Status writeMcpToolsConfig(const std::string& projectRoot, const std::string& profile,
                                 const std::string& projectRootArg, const std::string& gitRoot,
                                 const std::vector<std::string>& filterArgs, const std::string& backup = {});
// The temporary file the entry is written through, at a name fixed in advance so that a
// session's journal can list it before it is made.
std::vector<std::string> McpConfigTemporaries(const std::string& projectRoot);
// Puts the project's .mcp.json back from the backup, or takes the entry out when there is none;
// createdBySession: the project had no .mcp.json, and one that holds nothing but the empty server
// list afterwards is removed.
void removeMcpToolsConfig(const std::string& projectRoot, bool createdBySession = false,
                          const std::string& backup = {});
// Marks the session's row in the store as ended, whether or not the daemon runs.
void endStoredExecSession(const std::string& id);

// What killed exec sessions left (sandbox/session_journal.hpp) is taken away, their tools-server
// entries in their projects' .mcp.json included, and what their agents made that programs
// outside would obey is set aside; forget(id) ends each one's registration. Returns their ids,
// each with what was set aside.
std::vector<sandbox::ReclaimedSession> ReclaimKilledSessions(const std::string& dataDir,
                                                             const std::function<void(const std::string& id)>& forget);

}  // namespace corvd::cmd
