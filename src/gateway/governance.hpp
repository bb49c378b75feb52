#pragma once
// The request and reply shapes of the native tools' governance: the tools server asks for a
// tool's mode before a call and reports the call after it; the dashboard edits each ruleset's
// command and path allow-lists. Members are named after their JSON keys.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvd::gateway {

// The server id the native tools count under, and the ruleset used when none is named.
inline constexpr std::string_view kNativeToolsServerID = "corvd-tools";
inline constexpr std::string_view kPersonalRulesetID = "corvd-personal";

// The ruleset of an exec session's profile, whose native-tool modes and filters govern it.
constexpr std::string_view ProfileRulesetID(std::string_view profile) {
  if (profile == "team") return "corvd-team";
  if (profile == "enterprise-compliance") return "corvd-enterprise-compliance";
  return kPersonalRulesetID;
}

struct ToolsGovernanceCheckRequest {
  std::string tool_name;
  std::string arguments;  // the call's arguments as JSON text
  std::string ruleset_id;
  std::string exec_session_id;
};
BOOST_DESCRIBE_STRUCT(ToolsGovernanceCheckRequest, (), (tool_name, arguments, ruleset_id, exec_session_id))

struct ToolsGovernanceCheckResponse {
  std::string mode;
  std::optional<std::string> decision;         // only with "approval"
  std::optional<std::string> approval_method;  // only with a person's decision
};
BOOST_DESCRIBE_STRUCT(ToolsGovernanceCheckResponse, (), (mode, decision, approval_method))

struct ToolsGovernanceAuditRequest {
  std::string tool_name;
  std::string arguments;
  std::string decision;
  std::string access_mode;
  std::string exec_session_id;
  std::string llm_tool_use_id;
  std::string args_hash;
};
BOOST_DESCRIBE_STRUCT(ToolsGovernanceAuditRequest, (),
                      (tool_name, arguments, decision, access_mode, exec_session_id, llm_tool_use_id, args_hash))

struct NativeCommandRequest {
  std::string command;
};
BOOST_DESCRIBE_STRUCT(NativeCommandRequest, (), (command))

struct NativePathRequest {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(NativePathRequest, (), (path))

struct AddedPathFilter {
  std::string id;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(AddedPathFilter, (), (id, path))

struct PathExecutable {
  std::string name;
  std::string path;
  bool dangerous = false;
};
BOOST_DESCRIBE_STRUCT(PathExecutable, (), (name, path, dangerous))

// The refusal of an interpreter as a command filter.
inline constexpr std::string_view kInterpreterRefusal =
    "interpreter commands cannot be whitelisted — they allow arbitrary code execution";

// True for the names of shells and language runtimes (compared case-sensitively), also with
// a version suffix ("python3.11", "node18", "python-3.12"): allowing one allows any code.
bool IsInterpreterName(std::string_view name);

// The base name stored for a command line: the last element of its first word read as a
// path; nullopt when the line has no word.
std::optional<std::string> CommandBaseName(std::string_view commandLine);

// True when the command line starts an interpreter: its first word's base name is one, or it
// is "env" (with options and NAME=value assignments) followed by one.
bool StartsInterpreter(std::string_view commandLine);

// The executables on a PATH text (folders split at ':'), sorted by name; the first folder
// that holds an executable of a name wins. Symbolic links count by their own entry.
std::vector<PathExecutable> ListPathExecutables(std::string_view pathEnv);

// An absolute, lexically cleaned path: relative paths are taken against cwd.
std::string AbsoluteCleanPath(std::string_view path, std::string_view cwd);

}  // namespace corvd::gateway
