#include "sandbox/session_paths.hpp"

#include "base/files.hpp"

namespace corvd::sandbox {

std::vector<std::string> AgentStateFolders(const std::string& home) {
  if (home.empty()) return {};
  return {home + "/.claude", home + "/.codex", home + "/.gemini", home + "/.cache"};
}

std::vector<std::string> ProtectedFiles(const std::string& home, const std::vector<std::string>& projectFolders) {
  std::vector<std::string> out;
  if (!home.empty())
    for (const char* f : {"/.claude.json", "/.claude/settings.json", "/.claude/settings.local.json",
                          "/.codex/config.toml", "/.gemini/settings.json"})
      out.push_back(home + f);
  for (const auto& dir : projectFolders) {
    if (dir.empty()) continue;
    for (const char* f :
         {"/.mcp.json", "/.claude/settings.json", "/.claude/settings.local.json", "/.gemini/settings.json",
          "/.codex/config.toml", "/.cursor/mcp.json", "/.vscode/mcp.json", "/.corvd", "/corvd.yaml"})
      out.push_back(dir + f);
  }
  return out;
}

Confinement SessionConfinement(const SessionPaths& p) {
  Confinement c;
  for (const auto& w : {p.projectRoot, p.gitRoot})
    if (!w.empty()) c.writable.push_back(w);
  for (auto& f : AgentStateFolders(p.home)) c.writable.push_back(std::move(f));
  for (const auto& w : p.extraWritable) c.writable.push_back(w);
  c.readOnlyFiles = ProtectedFiles(p.home, {p.projectRoot, p.gitRoot});
  c.dataDir = p.dataDir;
  // The shim inside reaches the daemon through its socket, even below the data folder or /tmp.
  if (!p.socket.empty()) c.dataDirKept.push_back(p.socket);
  if (!p.workspace.empty()) c.dataDirKept.push_back(p.workspace);
  for (const auto& r : {p.program, p.agent})
    if (!r.empty()) c.reachable.push_back(r);
  c.tty = p.tty;
  return c;
}

}  // namespace corvd::sandbox
