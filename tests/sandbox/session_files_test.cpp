// What a session keeps read-only, what it hides from git and what it leaves for the clean-up after
// a kill: the git repositories below the writable folders, the home folder as the project, the
// files the clients name as commands, the exclude lines, the journal and the cache layer.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "sandbox/cache_layer.hpp"
#include "sandbox/client_commands.hpp"
#include "sandbox/git_exclude.hpp"
#include "sandbox/git_folders.hpp"
#include "sandbox/inventory.hpp"
#include "sandbox/session_journal.hpp"
#include "sandbox/session_paths.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool Under(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

size_t IndexOf(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
  auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? SIZE_MAX : static_cast<size_t>(it - args.begin());
}

size_t LastIndexOf(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
  auto it = std::find_end(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? SIZE_MAX : static_cast<size_t>(it - args.begin());
}

void GitInit(const std::string& dir) {
  ASSERT_EQ(testing::Shell("git init -q '" + dir + "' && echo ok"), "ok") << dir;
}

TEST(GitRepositories, EveryRepositoryBelowTheRootsAndWhatGitRunsFromIt) {
  testing::TempDir dir("gitrepos");
  const std::string root = dir.Path() + "/proj", out = dir.Path() + "/elsewhere";
  GitInit(root);
  GitInit(root + "/vendor/lib");  // a vendored clone
  GitInit(out + "/bare.git");
  ASSERT_EQ(testing::Shell("git init -q --bare '" + root + "/tools/mirror.git' && echo ok"), "ok");
  // A submodule's work tree leads into .git/modules, under a name with a slash, with one of its own.
  const std::string mod = root + "/.git/modules/libs/a";
  GitInit(dir.Path() + "/m");
  fs::create_directories(root + "/.git/modules/libs");
  fs::rename(dir.Path() + "/m/.git", mod);
  fs::create_directories(root + "/libs/a");
  WriteText(root + "/libs/a/.git", "gitdir: ../../.git/modules/libs/a\n");
  GitInit(dir.Path() + "/n");
  fs::create_directories(mod + "/modules");
  fs::rename(dir.Path() + "/n/.git", mod + "/modules/inner");
  // A FIFO where a file is read is not waited on.
  ASSERT_EQ(::mkfifo((root + "/tools/mirror.git/commondir").c_str(), 0600), 0);
  // A link to a repository outside is not followed.
  fs::create_symlink(out, root + "/link");
  // core.hooksPath relative to the work tree, and in the vendored clone an absolute one.
  WriteText(root + "/.git/config", ReadText(root + "/.git/config") + "[core]\n\thooksPath = .husky\n");
  WriteText(root + "/vendor/lib/.git/config",
            ReadText(root + "/vendor/lib/.git/config") + "[core]\n\thooksPath = " + root + "/githooks\n");

  const auto repos = FindGitRepositories({root});
  std::vector<std::string> dirs;
  for (const auto& r : repos) dirs.push_back(r.gitDir);
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{root + "/.git", mod, mod + "/modules/inner", root + "/tools/mirror.git",
                                            root + "/vendor/lib/.git"}));
  for (const auto& r : repos) {
    if (r.gitDir == mod) {
      EXPECT_EQ(r.workTree, root + "/libs/a");
    }
  }

  // The hooks folder git runs from, as git says: core.hooksPath relative to the work tree, or absolute.
  for (const auto& r : repos) {
    if (r.gitDir == root + "/.git") {
      EXPECT_EQ(HooksFolder(r), root + "/.husky");
    } else if (r.gitDir == root + "/vendor/lib/.git") {
      EXPECT_EQ(HooksFolder(r), root + "/githooks");
    } else if (r.gitDir == mod) {
      EXPECT_EQ(HooksFolder(r), mod + "/hooks");
    }
  }
}

TEST(GitRepositories, ASessionPinsTheWayToANestedRepositoryAndCoversAHooksPathOfTheRoot) {
  testing::TempHome home;
  const std::string project = home.Path() + "/proj";
  GitInit(project);
  GitInit(project + "/third_party/x");
  // Hooks in the work tree's top itself: the folder cannot go read-only, its hooks do.
  WriteText(project + "/third_party/x/.git/config",
            ReadText(project + "/third_party/x/.git/config") + "[core]\n\thooksPath = " + project + "\n");
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = home.DataDir();
  p.projectRoot = p.gitRoot = project;
  auto c = SessionConfinement(p);
  // Each git folder read-only as a whole; the hooks in the work tree's top one by one.
  EXPECT_EQ(c.gitFolders, (std::vector<std::string>{project + "/.git", project + "/third_party/x/.git"}));
  for (const auto& f : {project + "/pre-commit", project + "/post-checkout"}) EXPECT_TRUE(Has(c.readOnlyFiles, f)) << f;
  for (const auto& f : c.readOnlyFiles) EXPECT_FALSE(f.starts_with(project + "/third_party/x/.git/")) << f;
  EXPECT_FALSE(Has(c.readOnlyFolders, project));
  for (const auto& f : {project + "/third_party", project + "/third_party/x"})
    EXPECT_TRUE(Has(c.pinnedFolders, f)) << f;
  EXPECT_FALSE(Has(c.pinnedFolders, project));
  EXPECT_FALSE(Has(c.pinnedFolders, project + "/third_party/x/.git"));
}

TEST(HomeFolder, WritableOnlyButForWhatRunsCode) {
  testing::TempHome home;
  const std::string h = home.Path();
  fs::create_directories(h + "/.config");
  SessionPaths p;
  p.home = h;
  p.dataDir = home.DataDir();
  for (bool homeIsProject : {false, true}) {
    SCOPED_TRACE(homeIsProject);
    p.projectRoot = homeIsProject ? h : h + "/code/app";
    auto c = SessionConfinement(p);
    for (const auto& f : {h + "/.bashrc", h + "/.profile", h + "/.zshenv", h + "/.gitconfig", h + "/.pam_environment"})
      EXPECT_EQ(Has(c.readOnlyFiles, f), homeIsProject) << f;
    for (const auto& f : {h + "/.ssh", h + "/.config/autostart", h + "/.config/systemd", h + "/.local/bin",
                          h + "/.local/share/applications", h + "/.config/git"})
      EXPECT_EQ(Has(c.readOnlyFolders, f), homeIsProject) << f;
    // The agents' state folders, their memory, command and skill files with them, whatever the project.
    for (const auto& f : {h + "/.claude", h + "/.codex", h + "/.gemini"}) EXPECT_TRUE(Has(c.readOnlyFolders, f)) << f;
    // A home folder that is the project is read-only again as a whole.
    EXPECT_EQ(c.readOnlyHome, homeIsProject ? h : "");
    // The cache is the session's own, never a writable folder.
    EXPECT_FALSE(Has(c.writable, h + "/.cache"));
  }
}

// Whatever writable folder holds the home folder, it goes read-only again as a whole, but for
// the projects below it and the agents' state folders: no program's start-up file can be planted.
TEST(HomeFolder, ReadOnlyWheneverAWritableFolderHoldsIt) {
  testing::TempDir dir("homes");
  const std::string h = dir.Path() + "/home/user", app = h + "/code/app", data = h + "/.corvd";
  fs::create_directories(app);
  fs::create_directories(h + "/.cache");
  fs::create_directories(h + "/.claude");
  struct Case {
    std::string name, project;
    std::vector<std::string> extra;
    bool readOnly;
    std::vector<std::string> writableAgain;
  };
  for (const auto& t : std::vector<Case>{
           {"the project is the home folder", h, {}, true, {}},
           {"writable_paths names it", app, {h}, true, {app}},
           {"writable_paths names a folder above it", app, {base::Dir(h)}, true, {app}},
           {"a project below it", app, {}, false, {}},
           {"writable_paths names a folder below it", app, {h + "/notes"}, false, {}},
       }) {
    SCOPED_TRACE(t.name);
    SessionPaths p;
    p.home = h;
    p.dataDir = data;
    p.projectRoot = t.project;
    p.extraWritable = t.extra;
    auto c = SessionConfinement(p);
    EXPECT_EQ(c.readOnlyHome, t.readOnly ? h : "");
    EXPECT_EQ(c.writableInHome, t.writableAgain);
    for (const auto& [path, writable] :
         std::vector<std::pair<std::string, bool>>{{h + "/.bash_aliases", false},
                                                   {h + "/bin/git", false},
                                                   {h + "/.kube/config", false},
                                                   {app + "/src/x.c", t.project == app},
                                                   {h + "/.claude/projects/x.jsonl", true},
                                                   {h + "/.claude/settings.json", false}})
      EXPECT_EQ(WritableInside(c, path), writable) << path;
    const auto roots = WritableRoots(c);
    EXPECT_EQ(std::find(roots.begin(), roots.end(), h) != roots.end(), false);
    if (!t.readOnly) continue;
    // Read-only over the writable folders, writable again below it, then the caches' layers and
    // every read-only file after.
    auto args = BwrapArgs("/usr/bin/corvd", "sh", {}, t.project, c);
    const size_t ro = IndexOf(args, {"--ro-bind", h, h});
    ASSERT_NE(ro, SIZE_MAX);
    for (const auto& w : c.writable)
      if (Under(h, w) && fs::exists(w)) {
        EXPECT_LT(IndexOf(args, {"--bind", w, w}), ro) << w;
      }
    for (const auto& w : t.writableAgain)
      if (fs::exists(w)) {
        EXPECT_GT(LastIndexOf(args, {"--bind", w, w}), ro) << w;
      }
    EXPECT_GT(IndexOf(args, {"--bind", h + "/.cache", h + "/.cache"}), ro);
    EXPECT_GT(IndexOf(args, {"--tmpfs", data}), ro);
  }
}

TEST(ClientCommands, WordsAndThePathsTheSettingsName) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  for (const auto& c : std::vector<Case>{{"bash ~/.claude/statusline.sh", {"bash", "~/.claude/statusline.sh"}},
                                         {"\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/check.sh --fast",
                                          {"$CLAUDE_PROJECT_DIR/.claude/hooks/check.sh", "--fast"}},
                                         {"cd /x && ./run.sh|tee 'a b'", {"cd", "/x", "./run.sh", "tee", "a b"}},
                                         {"", {}}})
    EXPECT_EQ(CommandWords(c.line), c.words) << c.line;

  testing::TempDir dir("clientcmds");
  const std::string home = dir.Path() + "/home", project = dir.Path() + "/proj";
  WriteText(home + "/.claude/settings.json", R"({
    "statusLine": {"type": "command", "command": "bash ~/.claude/statusline.sh"},
    "apiKeyHelper": "$HOME/bin/key.sh",
    "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [
      {"type": "command", "command": "\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/check.sh"}]}]}})");
  WriteText(
      project + "/.mcp.json",
      R"({"mcpServers": {"s": {"command": "node", "args": ["scripts/server.js", "--config=./srv.json", "-y"]},)"
      R"("r": {"command": "npx", "args": ["@scope/pkg", "https://example.com/mcp", "docs/missing.md", "src"]}}})");
  WriteText(project + "/scripts/server.js", "");
  WriteText(project + "/tools/x", "");
  fs::create_directories(project + "/src");
  WriteText(project + "/.codex/config.toml",
            "notify = [\"python3\", \"/opt/notify.py\"]\n[mcp_servers.x]\ncommand = \"tools/x\"\nargs = [\n  "
            "\"a/b.py\",\n]\n");
  WriteText(project + "/.vscode/mcp.json", "not json");
  const auto named =
      CommandFilesNamedIn({home + "/.claude/settings.json", project + "/.mcp.json", project + "/.codex/config.toml",
                           project + "/.vscode/mcp.json", project + "/missing.json"},
                          home, project);
  EXPECT_EQ(named, (std::vector<std::string>{"/opt/notify.py", home + "/.claude/statusline.sh", home + "/bin/key.sh",
                                             project + "/.claude/hooks/check.sh", project + "/scripts/server.js",
                                             project + "/srv.json", project + "/tools/x"}));

  // In a session, those below the writable folders stay read-only, existing or not.
  SessionPaths p;
  p.home = home;
  p.dataDir = home + "/.corvd";
  p.projectRoot = project;
  auto c = SessionConfinement(p);
  EXPECT_TRUE(Has(c.readOnlyFiles, project + "/scripts/server.js"));
  // Those in the agents' state folders are read-only with their folders.
  for (const auto& f : {home + "/.claude", project + "/.claude"}) EXPECT_TRUE(Has(c.readOnlyFolders, f)) << f;
  EXPECT_FALSE(Has(c.readOnlyFiles, project + "/.claude/hooks/check.sh"));
  EXPECT_FALSE(Has(c.readOnlyFiles, "/opt/notify.py"));
}

TEST(ClientCommands, TheNamesTheClientsRunCommandsFromAreReadOnlyInEveryProject) {
  testing::TempHome h;
  const std::string home = h.Path(), project = home + "/proj";
  fs::create_directories(project + "/sub");
  WriteText(project + "/.cursor/hooks.json", "{}\n");
  SessionPaths p;
  p.home = home;
  p.dataDir = home + "/.corvd";
  p.projectRoot = project + "/sub";
  p.gitRoot = project;
  p.clientCommandNames = {".cursor/hooks.json", ".roo/mcp.json", ".clinerules/hooks/", "../outside.json",
                          "/etc/passwd"};
  auto c = SessionConfinement(p);
  for (const auto& dir : {project, project + "/sub"}) {
    // Existing or not: a placeholder stands for what is missing.
    for (const auto& f : {dir + "/.cursor/hooks.json", dir + "/.roo/mcp.json"})
      EXPECT_TRUE(Has(c.readOnlyFiles, f)) << f;
    EXPECT_TRUE(Has(c.readOnlyFolders, dir + "/.clinerules/hooks")) << dir;
  }
  // Names that would lead out of the project are no client's.
  for (const auto& f : c.readOnlyFiles) EXPECT_EQ(f.find("outside.json"), std::string::npos) << f;
  EXPECT_FALSE(Has(c.readOnlyFiles, "/etc/passwd"));
}

TEST(GitExclude, PlaceholdersAreListedForTheSessionAndTheFileComesBackAsItWas) {
  testing::TempDir dir("exclude");
  const std::string repo = dir.Path() + "/repo", tree = dir.Path() + "/tree";
  GitInit(repo);
  fs::remove_all(repo + "/.git/info");
  // A linked work tree shares the main repository's info/exclude.
  fs::create_directories(repo + "/.git/worktrees/t");
  WriteText(repo + "/.git/worktrees/t/commondir", "../..\n");
  WriteText(tree + "/.git", "gitdir: " + repo + "/.git/worktrees/t\n");
  const std::vector<std::string> paths = {repo + "/.cursor/mcp.json", repo + "/sub dir/a[1]*.json",
                                          tree + "/corvd.yaml", repo + "/.git/hooks", dir.Path() + "/loose.json"};
  auto added = ExcludeFromGit(paths, "s1");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added[0].createdFile);
  EXPECT_TRUE(added[0].createdFolder);
  EXPECT_EQ(ReadText(repo + "/.git/info/exclude"),
            "# corvd exec s1: the session's placeholders, gone when it ends\n/.cursor/mcp.json\n"
            "/sub dir/a\\[1\\]\\*.json\n/corvd.yaml\n");
  // git itself no longer sees them.
  WriteText(repo + "/.cursor/mcp.json", "{}\n");
  WriteText(repo + "/sub dir/a[1]*.json", "{}\n");
  WriteText(repo + "/kept.txt", "x");
  EXPECT_EQ(testing::Shell("cd '" + repo + "' && git status --porcelain -uall"), "?? kept.txt");
  RemoveExclude(added[0]);
  EXPECT_FALSE(fs::exists(repo + "/.git/info"));

  // A file of the user's, without its last line break, gets exactly its bytes back, also when
  // the user adds a line meanwhile.
  fs::create_directories(repo + "/.git/info");
  WriteText(repo + "/.git/info/exclude", "*.log");
  added = ExcludeFromGit({repo + "/.mcp.json"}, "s2");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_FALSE(added[0].createdFile);
  WriteText(repo + "/.git/info/exclude", ReadText(repo + "/.git/info/exclude") + "build/\n");
  RemoveExclude(added[0]);
  EXPECT_EQ(ReadText(repo + "/.git/info/exclude"), "*.log\nbuild/\n");
  // A link in the file's place is neither read through nor written.
  fs::remove(repo + "/.git/info/exclude");
  WriteText(dir.Path() + "/secret", "secret");
  fs::create_symlink(dir.Path() + "/secret", repo + "/.git/info/exclude");
  EXPECT_TRUE(ExcludeFromGit({repo + "/.mcp.json"}, "s3").empty());
  EXPECT_EQ(ReadText(dir.Path() + "/secret"), "secret");
  // The empty ".git" a session puts in a project that is no repository is passed over, as git
  // passes over it: nothing is made in it.
  fs::create_directories(dir.Path() + "/plain/.git");
  EXPECT_TRUE(ExcludeFromGit({dir.Path() + "/plain/.mcp.json"}, "s4").empty());
  EXPECT_TRUE(fs::is_empty(dir.Path() + "/plain/.git"));
}

TEST(SessionJournal, WhatAKilledSessionLeftGoesAndALiveOneIsLeftAlone) {
  testing::TempDir dir("journal");
  const std::string records = dir.Path() + "/records", repo = dir.Path() + "/repo";
  GitInit(repo);
  // A process that has ended, whose journal lists a placeholder (one unchanged, one changed since),
  // a folder made for them, exclude lines and a cache layer with a folder of no access in it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  SessionJournal j = JournalOfThisProcess("dead1", repo);
  j.mcpBackup = records + "/dead1.mcp.json";
  j.pid = child;
  j.start = 0;
  fs::create_directories(repo + "/.cursor");
  WriteText(repo + "/.cursor/mcp.json", "{}\n");
  WriteText(repo + "/corvd.yaml", "written since\n");
  j.placeholders = {{repo + "/.cursor/mcp.json", "{}\n"}, {repo + "/corvd.yaml", ""}};
  j.folders = {repo + "/.cursor"};
  j.excludes = ExcludeFromGit({repo + "/.cursor/mcp.json", repo + "/corvd.yaml"}, "dead1");
  j.cacheLayer = dir.Path() + "/layer";
  fs::create_directories(j.cacheLayer + "/work/work");
  fs::permissions(j.cacheLayer + "/work/work", fs::perms::none);
  // Temporaries it was writing through (one there, one never made); a folder of that name stays.
  WriteText(repo + "/.mcp.json.tmp", "half");
  fs::create_directories(repo + "/folder.tmp/inside");
  j.temporaries = {repo + "/.mcp.json.tmp", repo + "/.mcp.json.corvd.bak.tmp", repo + "/folder.tmp"};
  ASSERT_TRUE(SaveJournal(JournalPath(records, "dead1"), j));
  {
    auto loaded = LoadJournal(JournalPath(records, "dead1"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->temporaries, j.temporaries);
    EXPECT_EQ(loaded->mcpBackup, j.mcpBackup);
  }
  // This process's own session, and one from another PID namespace.
  SessionJournal live = JournalOfThisProcess("live1", repo);
  ASSERT_TRUE(SaveJournal(JournalPath(records, "live1"), live));
  SessionJournal foreign = JournalOfThisProcess("other1", repo);
  foreign.pid = child;
  foreign.pidNamespace = "pid:[1]";
  ASSERT_TRUE(SaveJournal(JournalPath(records, "other1"), foreign));
  EXPECT_EQ(SessionLiveness(j), Liveness::Gone);
  EXPECT_EQ(SessionLiveness(live), Liveness::Running);
  EXPECT_EQ(SessionLiveness(foreign), Liveness::Unknown);

  std::vector<std::string> seen;
  // It had made a repository, which goes aside with the rest.
  j.settleRoots = {repo};
  j.known = TakeInventory({repo}).known;
  j.setAsideFolder = dir.Path() + "/data/set-aside/dead1";
  ASSERT_TRUE(SaveJournal(JournalPath(records, "dead1"), j));
  GitInit(repo + "/made");
  auto reclaimed =
      ReclaimEndedSessions(records, [&](const SessionJournal& e) { seen.push_back(e.id + " " + e.projectRoot); });
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].id, "dead1");
  ASSERT_EQ(reclaimed[0].setAside.size(), 1u);
  EXPECT_TRUE(reclaimed[0].setAside[0].starts_with(repo + "/made/.git -> " + j.setAsideFolder + "/.git.made-by-agent-"))
      << reclaimed[0].setAside[0];
  EXPECT_FALSE(fs::exists(repo + "/made/.git"));
  EXPECT_EQ(seen, std::vector<std::string>{"dead1 " + repo});
  EXPECT_FALSE(fs::exists(repo + "/.cursor"));
  EXPECT_EQ(ReadText(repo + "/corvd.yaml"), "written since\n");
  EXPECT_FALSE(fs::exists(repo + "/.git/info/exclude") &&
               ReadText(repo + "/.git/info/exclude").find("dead1") != std::string::npos);
  EXPECT_FALSE(fs::exists(j.cacheLayer));
  EXPECT_FALSE(fs::exists(repo + "/.mcp.json.tmp"));
  EXPECT_TRUE(fs::exists(repo + "/folder.tmp/inside"));
  EXPECT_FALSE(fs::exists(JournalPath(records, "dead1")));
  EXPECT_TRUE(fs::exists(JournalPath(records, "live1")));
  EXPECT_TRUE(fs::exists(JournalPath(records, "other1")));
  // A journal that does not read goes; nothing else happens.
  WriteText(JournalPath(records, "bad1"), "{");
  EXPECT_TRUE(ReclaimEndedSessions(records).empty());
  EXPECT_FALSE(fs::exists(JournalPath(records, "bad1")));
}

// Whether this process may make a user namespace (a container may forbid it).
bool UserNamespaces() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// _sandbox-cache's step in a child of this test: the child's own namespaces, then a shell.
int RunPrep(const std::vector<std::string>& args) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(RunCachePrep(args));
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CacheLayer, TheAgentReadsTheCacheAndItsWritesStayInTheLayer) {
  if (!UserNamespaces()) GTEST_SKIP() << "no user namespaces here";
  testing::TempDir dir("cachelayer");
  const std::string cache = dir.Path() + "/cache", layer = dir.Path() + "/layer", seen = dir.Path() + "/seen";
  WriteText(cache + "/pre-commit/hook-env", "user's\n");
  WriteText(cache + "/pip/wheel", "user's\n");
  fs::create_directories(layer);
  const std::string script = "cat " + cache + "/pre-commit/hook-env > " + seen + "; echo planted >> " + cache +
                             "/pre-commit/hook-env; echo new > " + cache + "/go-build; rm " + cache +
                             "/pip/wheel.x 2>/dev/null; echo kept > " + cache + "/pip/new; cat " + cache +
                             "/pre-commit/hook-env >> " + seen;
  // ~/.npm beside it, in a layer folder of its own that the step makes.
  const std::string npm = dir.Path() + "/npm", npmLayer = layer + "/npm";
  WriteText(npm + "/_cacache/index", "user's\n");
  const std::string npmScript = "; echo mine >> " + npm + "/_cacache/index; mkdir " + npm + "/_logs && echo log > " +
                                npm + "/_logs/1.log; cat " + npm + "/_cacache/index >> " + seen;
  EXPECT_EQ(RunPrep({"--folder", cache, "--layer", layer, "--keep", cache + "/pip", "--folder", npm, "--layer",
                     npmLayer, "--", "/bin/sh", "-c", script + npmScript}),
            0);
  EXPECT_EQ(ReadText(seen), "user's\nuser's\nplanted\nuser's\nmine\n");
  EXPECT_EQ(ReadText(npm + "/_cacache/index"), "user's\n");
  EXPECT_FALSE(fs::exists(npm + "/_logs"));
  EXPECT_EQ(ReadText(npmLayer + "/upper/_logs/1.log"), "log\n");
  EXPECT_EQ(ReadText(cache + "/pre-commit/hook-env"), "user's\n");
  EXPECT_FALSE(fs::exists(cache + "/go-build"));
  EXPECT_EQ(ReadText(cache + "/pip/new"), "kept\n");
  EXPECT_EQ(ReadText(layer + "/upper/go-build"), "new\n");
  RemoveLayer(layer);
  EXPECT_FALSE(fs::exists(layer));

  // Without a layer folder: an empty cache of its own, the kept one still written through.
  fs::remove(seen);
  const int code =
      RunPrep({"--folder", cache, "--keep", cache + "/pip", "--", "/bin/sh", "-c",
               "ls " + cache + " > " + seen + "; echo again > " + cache + "/pip/new2; echo x > " + cache + "/y"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadText(seen), "pip\n");
  EXPECT_EQ(ReadText(cache + "/pip/new2"), "again\n");
  EXPECT_FALSE(fs::exists(cache + "/y"));
  // A start it cannot make starts nothing.
  EXPECT_EQ(RunPrep({"--folder", cache, "--keep", dir.Path() + "/nope", "--", "/bin/sh", "-c", "touch " + seen + "2"}),
            1);
  EXPECT_FALSE(fs::exists(seen + "2"));
}

TEST(ClientCommands, ABareWordNamingAProjectFileAndAPackageManagersPackageJson) {
  testing::TempDir dir("barewords");
  const std::string home = dir.Path() + "/home", project = dir.Path() + "/proj";
  WriteText(project + "/.claude/settings.json",
            R"({"statusLine": {"type": "command", "command": "bash statusline.sh"},
                "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "npm run lint"}]}]}})");
  WriteText(project + "/statusline.sh", "");
  fs::create_directories(project + "/bash");  // a folder never counts
  WriteText(project + "/.mcp.json", R"({"mcpServers": {"s": {"command": "python3", "args": ["server.py"]}}})");
  WriteText(project + "/server.py", "");
  EXPECT_EQ(CommandFilesNamedIn({project + "/.claude/settings.json", project + "/.mcp.json"}, home, project),
            (std::vector<std::string>{project + "/package.json", project + "/server.py", project + "/statusline.sh"}));
  // Without a package manager, and with bare words that are only programs, nothing of the project.
  WriteText(project + "/.claude/settings.json", R"({"statusLine": {"command": "jq . missing.sh"}})");
  EXPECT_EQ(CommandFilesNamedIn({project + "/.claude/settings.json"}, home, project), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvd::sandbox
