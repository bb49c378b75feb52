#pragma once
// How every client or project file this package touches is read, replaced and backed up, so
// the rule about symbolic links lives in one place.
//
// A file inside a project folder may come from a cloned repository, and a repository can carry
// planted links (".mcp.json.bak -> ../../.ssh/authorized_keys", ".vscode -> ~/.aws"). Such a
// file, its ".bak" copy and the folders between it and the project folder are used only when
// none of them is a link (and the file is a regular file); otherwise the file is left alone and
// the error names the link.
//
// A client's own file in the user's folders that is a link (a dotfiles set-up) is written
// through: its target is replaced by a file written beside the target, the target's mode is
// kept and the link stays.
//
// A ".bak" copy is written as a temporary file renamed over its name: a link planted at that
// name is replaced, never written through, and the copy is never torn.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvd::configwriter {

struct ConfigFile {
  std::string path;
  std::string projectRoot;  // set: path lies inside this project folder
  bool InProject() const { return !projectRoot.empty(); }
};

// A project file: localPath ('/'-separated) inside the project folder root.
ConfigFile ProjectConfigFile(const std::string& root, const std::string& localPath);
// A path as the callers that pass bare paths mean it: a project file when it ends in a
// client's project path (".mcp.json", ".cursor/mcp.json", ".vscode/mcp.json") and is not one
// of the clients' own files; else a client's own file.
ConfigFile ClassifyConfigFile(const std::string& path);

// The file's bytes; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadConfigFile(const ConfigFile& f);
// The bytes of the file's ".bak" copy (never read through a link); nullopt when none.
base::Result<std::optional<std::string>> ReadConfigBackup(const ConfigFile& f);
// Replaces the file with bytes, creating missing folders with mode 0700. An existing file (a
// link's target) keeps its mode, and its owner where the process may set it; a new file gets
// newFileMode when it is set, else the mode its client's own program would give it: 0666 less
// the umask (0644 under umask 022). Errors read "configwriter: create temp file: …",
// "configwriter: write temp file: …", "configwriter: close temp file: …" or
// "configwriter: rename to <path>: …". With unchangedFrom, the file must still hold those bytes
// (nullopt: must not exist) right before it is replaced, else nothing is written and the error
// (kind Busy) reads "configwriter: <path> changed since it was read": a save made since it was
// read is never overwritten.
base::Status WriteConfigFile(const ConfigFile& f, std::string_view bytes, mode_t newFileMode = 0,
                             const std::optional<std::string>* unchangedFrom = nullptr);
// Replaces the ".bak" copy beside the file with bytes (mode 0600); errors read
// "configwriter: write backup: …".
base::Status WriteConfigBackup(const ConfigFile& f, std::string_view bytes);
// Deletes the ".bak" copy; a missing one is no error.
void RemoveConfigBackup(const ConfigFile& f);
// Deletes the file (a link in a project is refused); a missing file is no error. unchangedFrom
// as for WriteConfigFile.
base::Status RemoveConfigFile(const ConfigFile& f, const std::optional<std::string>* unchangedFrom = nullptr);
// The file's mode (its target's, for a client's own file that is a link); 0 when missing.
mode_t ConfigFileMode(const ConfigFile& f);

// The folders in which the file's replacement and its ".bak" copy are written (a client's own
// file that is a link is replaced beside its target), without duplicates.
std::vector<std::string> WriteFolders(const ConfigFile& f);
// The folders WriteConfigFile would make for the file, outermost first (none when its folder
// exists).
std::vector<std::string> MissingFolders(const ConfigFile& f);

}  // namespace corvd::configwriter
