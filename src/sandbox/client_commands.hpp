#pragma once
// The files an AI client runs because one of its settings files names them: hook commands, the
// status line, key helpers and MCP server commands with the scripts in their arguments. An
// agent that could rewrite one would run code in the user's next unsandboxed client session,
// so they stay read-only wherever they live.
#include <string>
#include <vector>

namespace corvd::sandbox {

// The paths named as commands in the settings files (JSON, or the TOML of one client), as the
// clients resolve them: "~", $HOME and ${HOME} are the home folder, $CLAUDE_PROJECT_DIR and
// relative paths are taken in the project. A word written as a path ("/", "~/", "$", "./",
// "../") counts whether or not it exists; any other (an argument such as "dist/index.js", or a
// bare word such as the "statusline.sh" of "bash statusline.sh") only when it names a file (a
// bare word is a program's name otherwise, looked up on the client's search path, which this
// does not follow). Folders never count. A command that runs a package manager (npm, pnpm, yarn,
// bun) names the project's package.json, whose scripts it runs; what those scripts run in turn
// (the project's dependencies) is not followed.
std::vector<std::string> CommandFilesNamedIn(const std::vector<std::string>& settingsFiles, const std::string& home,
                                             const std::string& project);

// The words of one command line a client hands to a shell, quotes taken off.
std::vector<std::string> CommandWords(const std::string& line);

}  // namespace corvd::sandbox
