#include "sandbox/session_paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "sandbox/client_commands.hpp"
#include "sandbox/host_sockets.hpp"

namespace corvd::sandbox {

namespace {

bool Under(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  return path == root || path.starts_with(root.ends_with('/') ? root : root + "/");
}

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

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string Normal(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

const std::vector<std::string>& ClientFileNames() {
  static const std::vector<std::string> names = {
      ".mcp.json",        ".claude.json",     ".claude/settings.json", ".claude/settings.local.json",
      ".cursor/mcp.json", ".vscode/mcp.json", ".gemini/settings.json", ".codex/config.toml",
  };
  return names;
}

std::vector<std::string> AgentStateFolders(const std::string& home) {
  if (home.empty()) return {};
  return {home + "/.claude", home + "/.codex", home + "/.gemini"};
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
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> GitFolders(const std::string& gitRoot) {
  if (gitRoot.empty()) return {};
  const std::string dotGit = gitRoot + "/.git";
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {dotGit};
  // A linked work tree: ".git" names its folder, whose "commondir" names the shared one.
  auto text = base::ReadFile(dotGit);
  if (!text || text->size() > 4096 || !text->starts_with("gitdir: ")) return {dotGit};
  std::string dir(base::TrimSpace(text->substr(8)));
  if (!dir.starts_with("/")) dir = gitRoot + "/" + dir;
  std::vector<std::string> out = {Normal(dir)};
  if (auto common = base::ReadFile(dir + "/commondir"); common && common->size() < 4096) {
    std::string c(base::TrimSpace(*common));
    if (!c.empty()) out.push_back(Normal(c.starts_with("/") ? c : dir + "/" + c));
  }
  return out;
}

std::vector<std::string> ProtectedFiles(const std::string& home, const std::vector<std::string>& projectFolders,
                                        const std::string& gitRoot) {
  std::vector<std::string> out = ClientFiles(home, projectFolders);
  for (const auto& dir : projectFolders)
    if (!dir.empty()) out.push_back(dir + "/corvd.yaml");
  // core.fsmonitor, core.hooksPath, aliases and filters run on the user's next git command.
  for (const auto& g : GitFolders(gitRoot)) out.push_back(g + "/config");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> ProtectedFolders(const std::string& home, const std::vector<std::string>& projectFolders,
                                          const std::string& gitRoot) {
  std::vector<std::string> out;
  // A project's client folders hold the hook scripts its settings name, and extensions.
  for (const auto& dir : projectFolders)
    if (!dir.empty())
      for (const char* f : {"/.corvd", "/.quillmere", "/.claude/hooks", "/.gemini/extensions"}) out.push_back(dir + f);
  for (const auto& g : GitFolders(gitRoot)) out.push_back(g + "/hooks");
  if (!home.empty())
    for (const char* f :
         {"/.claude/hooks", "/.claude/plugins", "/.gemini/extensions", "/.cursor", "/.codeium", "/.continue"})
      out.push_back(home + f);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> PrivateCaches(const std::string& home) {
  if (home.empty()) return {};
  // npx runs packages from it (~/.cache, uv's included, is the session's own as a whole).
  return {home + "/.npm/_npx"};
}

std::vector<std::string> HomeStartupFiles(const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const char* f :
       {".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc", ".zprofile", ".zshenv",
        ".zlogin", ".zlogout", ".xprofile", ".xsessionrc", ".xinitrc", ".xsession", ".pam_environment", ".gitconfig"})
    out.push_back(home + "/" + f);
  return out;
}

std::vector<std::string> HomeStartupFolders(const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const char* f : {".config/git", ".config/autostart", ".config/systemd", ".config/environment.d", ".ssh",
                        ".local/bin", ".local/share/applications"})
    out.push_back(home + "/" + f);
  return out;
}

std::vector<std::string> ClientInstructionFiles(const std::string& home) {
  if (home.empty()) return {};
  return {home + "/.claude/CLAUDE.md", home + "/.gemini/GEMINI.md", home + "/.codex/AGENTS.md",
          home + "/.codex/AGENTS.override.md"};
}

std::vector<std::string> ClientInstructionFolders(const std::string& home) {
  if (home.empty()) return {};
  // Skills and output styles are instructions the client loads by itself, as its commands are.
  return {home + "/.claude/commands",      home + "/.claude/agents",   home + "/.claude/skills",
          home + "/.claude/output-styles", home + "/.gemini/commands", home + "/.gemini/skills",
          home + "/.codex/prompts",        home + "/.codex/skills"};
}

namespace {

bool UnderAny(const std::string& path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return Under(path, r); });
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A file a client names or knows, below a writable folder: kept read-only when it exists or
// could be made where its folder is (a folder that does not exist belongs to no installed client).
bool Watchable(const std::string& f, const std::vector<std::string>& writable) {
  if (!UnderAny(f, writable)) return false;
  struct stat st {};
  return ::lstat(f.c_str(), &st) == 0 || ::lstat(base::Dir(f).c_str(), &st) == 0;
}

}  // namespace

Confinement SessionConfinement(const SessionPaths& p) {
  Confinement c;
  for (const auto& w : {p.projectRoot, p.gitRoot})
    if (!w.empty()) c.writable.push_back(w);
  for (auto& f : AgentStateFolders(p.home)) c.writable.push_back(std::move(f));
  for (const auto& w : p.extraWritable) c.writable.push_back(w);
  for (const auto& k : p.keptCaches) c.writable.push_back(k);
  // The data folder is hidden whole; nothing in it is brought back read-only.
  auto outsideData = [&](std::vector<std::string> v) {
    std::erase_if(v, [&](const auto& f) { return Under(f, p.dataDir); });
    return v;
  };
  const std::vector<std::string> projects = {p.projectRoot, p.gitRoot};
  std::vector<std::string> files = ProtectedFiles(p.home, projects, p.gitRoot);
  std::vector<std::string> folders = ProtectedFolders(p.home, projects, p.gitRoot);
  // Every git repository below a writable folder: its configuration and hooks run outside.
  std::vector<std::string> walked;
  for (const auto& w : c.writable)
    if (!Under(w, p.dataDir)) walked.push_back(w);
  const auto repositories = FindGitRepositories(walked);
  const auto git = ProtectGitRepositories(repositories);
  c.repositoryRoots = walked;
  for (const auto& r : repositories) {
    c.repositories.push_back(r.gitDir);
    if (r.commonDir != r.gitDir) c.repositories.push_back(r.commonDir);
    // A work tree's ".git" file names its git folder: rewritten, it would name one of the agent's.
    struct stat st {};
    if (const std::string dotGit = r.workTree + "/.git";
        !r.workTree.empty() && UnderAny(dotGit, c.writable) && ::lstat(dotGit.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.push_back(dotGit);
  }
  // The git folders below the writable folders, each with its common folder, as they really lie.
  std::vector<std::string> shadowed;
  if (!p.gitShadowFolder.empty()) {
    std::vector<std::string> realWritable;
    for (const auto& w : c.writable)
      if (auto r = RealPath(w); !r.empty()) realWritable.push_back(r);
    std::vector<std::string> dirs;
    for (const auto& r : repositories)
      for (const auto& d : {r.gitDir, r.commonDir})
        if (auto real = RealPath(d); !real.empty() && UnderAny(real, realWritable) && !Under(real, p.dataDir))
          dirs.push_back(real);
    c.gitShadows = MakeGitShadows(dirs, p.gitShadowFolder);
    for (const auto& sh : c.gitShadows) shadowed.push_back(sh.gitDir);
  }
  for (const auto& f : git.files)
    if (UnderAny(f, c.writable) && !UnderAny(f, shadowed)) files.push_back(f);
  for (const auto& f : git.folders) {
    if (!UnderAny(f, c.writable) || UnderAny(f, shadowed)) continue;
    // A hooks folder that holds a writable folder (core.hooksPath = .) cannot go read-only as a
    // whole: its hooks do, one by one.
    if (std::any_of(c.writable.begin(), c.writable.end(), [&](const auto& w) { return Under(w, f); })) {
      for (const auto& hook : GitHookNames()) files.push_back(std::string(f).append("/").append(hook));
      continue;
    }
    folders.push_back(f);
  }
  // A home folder the agent may write keeps what runs at the next login, shell, git or ssh.
  const bool homeWritable = !p.home.empty() && UnderAny(p.home, c.writable);
  if (homeWritable) {
    for (auto& f : HomeStartupFiles(p.home)) files.push_back(std::move(f));
    for (auto& f : HomeStartupFolders(p.home)) folders.push_back(std::move(f));
  }
  for (auto& f : ClientInstructionFiles(p.home)) files.push_back(std::move(f));
  for (auto& f : ClientInstructionFolders(p.home)) folders.push_back(std::move(f));
  // The known clients' own files, and what the client files name as commands to run.
  std::vector<std::string> clientFiles = ClientFiles(p.home, projects);
  for (const auto& f : p.clientConfigFiles) clientFiles.push_back(f);
  for (const auto& dir : projects)
    if (!dir.empty())
      for (const auto& name : p.clientProjectNames) clientFiles.push_back(std::string(dir).append("/").append(name));
  for (const auto& f : clientFiles)
    if (Watchable(f, c.writable)) files.push_back(f);
  for (const auto& f : CommandFilesNamedIn(clientFiles, p.home, p.projectRoot))
    if (UnderAny(f, c.writable) &&
        std::none_of(c.writable.begin(), c.writable.end(), [&](const auto& w) { return Under(w, f); }))
      files.push_back(f);
  // What the shadows show read-only is theirs (the git root's config and hooks among it).
  std::erase_if(files, [&](const auto& f) { return UnderAny(f, shadowed); });
  std::erase_if(folders, [&](const auto& f) { return UnderAny(f, shadowed); });
  SortUnique(files);
  SortUnique(folders);
  c.readOnlyFiles = outsideData(std::move(files));
  c.readOnlyFolders = outsideData(std::move(folders));
  // ~/.cache and ~/.npm are the session's own: layered over the user's, each in a layer folder
  // of its own below the session's.
  bool npmLayered = false;
  for (const char* name : {".cache", ".npm"}) {
    const std::string folder = p.home + "/" + name;
    struct stat st {};
    if (p.home.empty() || Under(folder, p.dataDir) || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    Confinement::Cache cache;
    cache.folder = folder;
    if (!p.cacheLayer.empty()) cache.layer = p.cacheLayer + "/" + (name + 1);
    if (std::string(name) == ".cache") cache.kept = p.keptCaches;
    npmLayered = npmLayered || std::string(name) == ".npm";
    c.caches.push_back(std::move(cache));
  }
  c.privateFolders = outsideData(PrivateCaches(p.home));
  // npx runs what it fetched from ~/.npm/_npx later: without the layer it gets a folder of its own.
  if (npmLayered) std::erase(c.privateFolders, p.home + "/.npm/_npx");
  // The folders on the way to the read-only files stay where they are, so the files stay where
  // the clients and git look for them: a mount cannot be renamed or removed. A writable folder
  // is a mount already.
  std::vector<std::string> roots = c.writable;
  roots.insert(roots.end(), {p.home, p.projectRoot, p.gitRoot});
  auto pin = [&](const std::string& folder) {
    if (std::find(roots.begin(), roots.end(), folder) == roots.end() &&
        std::find(c.pinnedFolders.begin(), c.pinnedFolders.end(), folder) == c.pinnedFolders.end())
      c.pinnedFolders.push_back(folder);
  };
  auto pinWayTo = [&](const std::string& f) {
    std::string folder = base::Dir(f);
    pin(folder);
    // Below a writable folder every folder on the way is pinned: renaming one would move the
    // protected file away and let the agent put its own in its place.
    for (std::string up = base::Dir(folder);
         up != folder && UnderAny(up, c.writable) && std::find(roots.begin(), roots.end(), up) == roots.end();
         folder = up, up = base::Dir(up))
      pin(up);
  };
  for (const auto* list : {&c.readOnlyFiles, &c.readOnlyFolders, &c.privateFolders})
    for (const auto& f : *list) pinWayTo(f);
  // A shadowed git folder is a mount itself; the way to it is pinned, what lies in it is the
  // shadow's.
  for (const auto& d : shadowed) pinWayTo(d);
  std::erase_if(c.pinnedFolders, [&](const auto& f) {
    return std::any_of(shadowed.begin(), shadowed.end(), [&](const auto& d) { return f != d && Under(f, d); });
  });
  std::sort(c.pinnedFolders.begin(), c.pinnedFolders.end());
  // A home folder a writable folder holds stays read-only but for the projects below it and the
  // agents' state folders: a list of start-up files cannot know every program's.
  if (!p.home.empty() && std::any_of(c.writable.begin(), c.writable.end(),
                                     [&](const auto& w) { return Under(p.home, w) && !Under(w, p.dataDir); })) {
    c.readOnlyHome = p.home;
    for (const auto& w : c.writable)
      if (w != p.home && Under(w, p.home)) c.writableInHome.push_back(w);
    SortUnique(c.writableInHome);
  }
  c.dataDir = p.dataDir;
  // The daemon is reached over TCP only, where each request is placed by its peer process: its
  // socket stays out of sight, wherever it lives (below the data folder and /tmp it is anyway).
  if (!p.socket.empty()) {
    const std::string folder = base::Dir(p.socket);
    if (!Under(folder, p.dataDir) && !Under(folder, "/tmp")) c.hidden.push_back(folder);
  }
  // No socket of a process outside: the usual folders go whole, the sockets elsewhere one by one
  // (the private /tmp holds none of the host's but for the folders bound into it).
  for (const auto& f : SocketFolders(p.runtimeDir))
    if (!Under(f, "/tmp") && !Under(f, p.dataDir) && std::find(c.hidden.begin(), c.hidden.end(), f) == c.hidden.end())
      c.hidden.push_back(f);
  auto allowed = [&](const std::string& s) {
    return std::find(p.allowedSockets.begin(), p.allowedSockets.end(), s) != p.allowedSockets.end();
  };
  for (const auto& s : p.hostSockets) {
    if (allowed(s) || Under(s, p.dataDir)) continue;
    if (Under(s, "/tmp") &&
        std::none_of(c.writable.begin(), c.writable.end(), [&](const auto& w) { return Under(s, w); }))
      continue;
    if (std::any_of(c.hidden.begin(), c.hidden.end(), [&](const auto& h) { return Under(s, h); })) continue;
    c.hiddenSockets.push_back(s);
  }
  c.allowedSockets = p.allowedSockets;
  if (!p.workspace.empty()) c.dataDirKept.push_back(p.workspace);
  for (const auto& r : {p.program, p.agent})
    if (!r.empty()) c.reachable.push_back(r);
  return c;
}

}  // namespace corvd::sandbox
