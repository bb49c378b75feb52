// The AI clients' own files: where they read their MCP servers and settings (in the home folder,
// the project and wherever the system knows a client keeps one), the client folders that hold
// hooks and extensions outside the state folders, and every file a settings file names as a
// command (client_commands.hpp). Read-only inside, existing or not, so the agent cannot rewire
// itself, or the next unsandboxed start of a client, around the gateway.
#include <dirent.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "sandbox/client_commands.hpp"
#include "sandbox/session_rules.hpp"

namespace corvd::sandbox {

namespace {

// Every settings*.json already in a .claude folder: the client reads more than its two names.
void ClaudeSettingsPresent(const std::string& folder, std::vector<std::string>& out) {
  DIR* d = ::opendir((folder + "/.claude").c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.starts_with("settings") && name.ends_with(".json"))
      out.push_back(std::string(folder).append("/.claude/").append(name));
  }
  ::closedir(d);
}

// A file a client names or knows, below a writable folder: kept read-only when it exists or
// could be made where its folder is (a folder that does not exist belongs to no installed client).
bool Watchable(const std::string& f, const std::vector<std::string>& writable) {
  if (!UnderAny(f, writable)) return false;
  struct stat st {};
  return ::lstat(f.c_str(), &st) == 0 || ::lstat(base::Dir(f).c_str(), &st) == 0;
}

}  // namespace

const std::vector<std::string>& ClientFileNames() {
  static const std::vector<std::string> names = {
      ".mcp.json",        ".claude.json",     ".claude/settings.json", ".claude/settings.local.json",
      ".cursor/mcp.json", ".vscode/mcp.json", ".gemini/settings.json", ".codex/config.toml",
  };
  return names;
}

std::vector<std::string> ClientFiles(const std::string& home, const std::vector<std::string>& projectFolders) {
  std::vector<std::string> folders;
  if (!home.empty()) folders.push_back(home);
  for (const auto& f : projectFolders)
    if (!f.empty()) folders.push_back(f);
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    for (const auto& name : ClientFileNames()) out.push_back(std::string(folder).append("/").append(name));
    ClaudeSettingsPresent(folder, out);
  }
  SortUnique(out);
  return out;
}

void ClientFilesRule(RuleState& s) {
  const SessionPaths& p = s.p;
  // The known clients' own files, and what the client files name as commands to run.
  std::vector<std::string> clientFiles = ClientFiles(p.home, s.projects);
  s.files.insert(s.files.end(), clientFiles.begin(), clientFiles.end());
  for (const auto& f : p.clientConfigFiles) clientFiles.push_back(f);
  for (const auto& dir : s.projects)
    for (const auto& name : p.clientProjectNames) clientFiles.push_back(std::string(dir).append("/").append(name));
  for (const auto& f : clientFiles)
    if (Watchable(f, s.c.writable)) s.files.push_back(f);
  for (const auto& f : CommandFilesNamedIn(clientFiles, p.home, p.projectRoot))
    if (UnderAny(f, s.c.writable) &&
        std::none_of(s.c.writable.begin(), s.c.writable.end(), [&](const auto& w) { return base::PathUnder(w, f); }))
      s.files.push_back(f);
  // What any known client runs from a project it opens: its hooks and server lists, as the
  // clients' own descriptions name them.
  for (const auto& dir : s.projects) {
    if (!UnderAny(dir, s.c.writable)) continue;
    for (const auto& name : p.clientCommandNames) {
      if (name.empty() || name.starts_with("/") || name.find("..") != std::string::npos) continue;
      std::string path = std::string(dir).append("/").append(name);
      if (path.ends_with('/')) {
        path.pop_back();
        s.folders.push_back(std::move(path));
      } else {
        s.files.push_back(std::move(path));
      }
    }
  }
  // Clients that keep hooks and extensions in home folders of their own.
  if (!p.home.empty() && p.homeLayer.empty())
    for (const char* f : {"/.cursor", "/.codeium", "/.continue"}) s.folders.push_back(p.home + f);
}

}  // namespace corvd::sandbox
