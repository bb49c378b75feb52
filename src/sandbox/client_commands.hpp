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
// relative paths are taken in the project. Only words that hold a "/" are paths (bare program
// names are looked up by the client on its search path, which this does not follow); a word
// written as a path ("/", "~/", "$", "./", "../") counts whether or not it exists, any other
// (an argument such as "dist/index.js") only when it names a file. Folders never count.
std::vector<std::string> CommandFilesNamedIn(const std::vector<std::string>& settingsFiles, const std::string& home,
                                             const std::string& project);

// The words of one command line a client hands to a shell, quotes taken off.
std::vector<std::string> CommandWords(const std::string& line);

}  // namespace corvd::sandbox
