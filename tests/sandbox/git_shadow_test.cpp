// The git folders of a session: their shadows (what the agent may write there and what goes out),
// the repositories git finds through links and the disarming of those a session made, and the
// project files client settings run by a bare name.
#include "sandbox/git_shadow.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "sandbox/client_commands.hpp"
#include "sandbox/git_folders.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/session_paths.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::Shell;
using testing::WriteText;

const std::string kGit = "git -c user.name=u -c user.email=u@example.com";

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string Real(const std::string& p) {
  return fs::canonical(p).string();
}

// A repository with one commit (so index, HEAD, logs and COMMIT_EDITMSG exist).
void Repo(const std::string& dir) {
  ASSERT_EQ(Shell("git init -q -b main '" + dir + "' && cd '" + dir + "' && echo a > a && " + kGit + " add a && " +
                  kGit + " commit -qm a && echo ok"),
            "ok");
}

TEST(GitShadow, ShowsWorkFoldersWritableCopiesWorkFilesAndKeepsTheRestAsItIs) {
  testing::TempDir dir("gitshadow");
  const std::string repo = Real(dir.Path()) + "/r", d = repo + "/.git";
  Repo(repo);
  WriteText(d + "/index.lock", "a writer's");  // passing: neither copied nor shown
  fs::remove_all(d + "/objects/info");         // made again, to be shown read-only
  const auto shadows = MakeGitShadows({d}, Real(dir.Path()) + "/sh");
  ASSERT_EQ(shadows.size(), 1u);
  const auto& s = shadows[0];
  EXPECT_EQ(s.gitDir, d);
  EXPECT_EQ(s.shadow, Real(dir.Path()) + "/sh/0");
  auto writable = s.writable;
  std::sort(writable.begin(), writable.end());
  EXPECT_EQ(writable, (std::vector<std::string>{"logs", "objects", "refs"}));
  for (const char* r : {"config", "hooks", "info", "description", "objects/info"}) EXPECT_TRUE(Has(s.readOnly, r)) << r;
  for (const char* w : {"HEAD", "index", "COMMIT_EDITMSG", "index.lock", "objects", "refs"})
    EXPECT_FALSE(Has(s.readOnly, w)) << w;
  EXPECT_TRUE(fs::is_directory(d + "/objects/info"));
  EXPECT_EQ(ReadText(s.shadow + "/HEAD"), ReadText(d + "/HEAD"));
  EXPECT_EQ(ReadText(s.shadow + "/index"), ReadText(d + "/index"));
  EXPECT_FALSE(fs::exists(s.shadow + "/index.lock"));
  // Mount points for what is shown: files as files, folders as folders.
  EXPECT_TRUE(fs::is_regular_file(s.shadow + "/config"));
  EXPECT_TRUE(fs::is_empty(s.shadow + "/config"));
  EXPECT_TRUE(fs::is_directory(s.shadow + "/hooks"));
  EXPECT_TRUE(fs::is_empty(s.shadow + "/objects"));

  std::vector<std::string> args;
  AppendGitShadowArgs(args, shadows);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 3)),
            (std::vector<std::string>{"--bind", s.shadow, d}));
  auto at = [&](const std::string& w) { return std::find(args.begin(), args.end(), w) - args.begin(); };
  EXPECT_EQ(args[at(d + "/objects") - 1], "--bind-try");
  EXPECT_EQ(args[at(d + "/config") - 1], "--ro-bind-try");
  EXPECT_EQ(args[at(d + "/objects/info") - 1], "--ro-bind-try");
  EXPECT_LT(at(d + "/objects"), at(d + "/objects/info"));
}

TEST(GitShadow, NestedGitFoldersAreShownParentFirstAndALinkedObjectsFolderIsNotWritable) {
  testing::TempDir dir("gitnested");
  const std::string repo = Real(dir.Path()) + "/r", other = Real(dir.Path()) + "/other";
  Repo(repo);
  ASSERT_EQ(Shell("cd '" + repo + "' && " + kGit + " worktree add -q ../wt 2>/dev/null && echo ok"), "ok");
  Repo(other);
  // A bare-looking folder whose objects lead elsewhere: shown, but read-only.
  const std::string bare = repo + "/b";
  fs::create_directories(bare);
  WriteText(bare + "/HEAD", "ref: refs/heads/main\n");
  fs::create_symlink(other + "/.git/objects", bare + "/objects");
  fs::create_directories(bare + "/refs");
  const auto shadows = MakeGitShadows({repo + "/.git/worktrees/wt", bare, repo + "/.git"}, Real(dir.Path()) + "/sh");
  ASSERT_EQ(shadows.size(), 3u);
  EXPECT_EQ(shadows[0].gitDir, repo + "/.git");
  EXPECT_EQ(shadows[1].gitDir, repo + "/.git/worktrees/wt");
  EXPECT_EQ(shadows[2].gitDir, bare);
  EXPECT_TRUE(Has(shadows[0].readOnly, "worktrees"));
  for (const char* r : {"commondir", "gitdir"}) EXPECT_TRUE(Has(shadows[1].readOnly, r)) << r;
  EXPECT_TRUE(Has(shadows[1].writable, "logs"));
  EXPECT_FALSE(Has(shadows[2].writable, "objects"));
  EXPECT_TRUE(Has(shadows[2].readOnly, "objects"));
}

// The shadow and its folder after the agent and the user outside have written.
class ShadowSync : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = Real(dir_.Path()) + "/r";
    Repo(repo_);
    d_ = repo_ + "/.git";
    auto shadows = MakeGitShadows({d_}, Real(dir_.Path()) + "/sh");
    ASSERT_EQ(shadows.size(), 1u);
    s_ = shadows[0].shadow;
    sync_.emplace(std::move(shadows), false);
  }
  testing::TempDir dir_{"gitsync"};
  std::string repo_, d_, s_;
  std::optional<GitShadowSync> sync_;
};

TEST_F(ShadowSync, WorkFilesGoOutAndComeInAndNothingElseDoes) {
  // The agent's work (git renames each over its name) and its plants.
  WriteText(s_ + "/HEAD.lock", "ref: refs/heads/agent\n");
  fs::rename(s_ + "/HEAD.lock", s_ + "/HEAD");
  WriteText(s_ + "/MERGE_MSG", "merge\n");
  WriteText(s_ + "/sharedindex.0123", "shared");
  fs::remove(s_ + "/COMMIT_EDITMSG");
  WriteText(s_ + "/commondir", "evil\n");
  WriteText(s_ + "/config.worktree", "[core]\n\tfsmonitor = touch ran\n");
  fs::create_directories(s_ + "/worktrees/x");
  WriteText(s_ + "/worktrees/x/gitdir", "/tmp/x/.git\n");
  WriteText(s_ + "/gitdir", "/elsewhere\n");
  // The user's, outside, meanwhile.
  WriteText(d_ + "/FETCH_HEAD", "fetched\n");
  sync_->SyncOnce();
  EXPECT_EQ(ReadText(d_ + "/HEAD"), "ref: refs/heads/agent\n");
  EXPECT_EQ(ReadText(d_ + "/MERGE_MSG"), "merge\n");
  EXPECT_EQ(ReadText(d_ + "/sharedindex.0123"), "shared");
  EXPECT_FALSE(fs::exists(d_ + "/COMMIT_EDITMSG"));
  EXPECT_EQ(ReadText(s_ + "/FETCH_HEAD"), "fetched\n");
  for (const char* planted : {"commondir", "config.worktree", "worktrees", "gitdir", "HEAD.lock"})
    EXPECT_FALSE(fs::exists(d_ + "/" + planted)) << planted;
  // Unchanged since: nothing is copied again (the file outside keeps its identity).
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((d_ + "/HEAD").c_str(), &before), 0);
  sync_->SyncOnce();
  ASSERT_EQ(::stat((d_ + "/HEAD").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(sync_->Finish(), std::vector<std::string>{});
}

TEST_F(ShadowSync, ALockHeldOutsideIsWaitedForAndTheSessionWinsAConflict) {
  WriteText(d_ + "/index.lock", "the user's git at work");
  WriteText(s_ + "/ORIG_HEAD", "agent\n");
  sync_->SyncOnce();
  EXPECT_EQ(ReadText(d_ + "/ORIG_HEAD"), "agent\n");  // only index is locked
  WriteText(s_ + "/index", "agent's index");
  sync_->SyncOnce();
  EXPECT_NE(ReadText(d_ + "/index"), "agent's index");
  EXPECT_EQ(ReadText(d_ + "/ORIG_HEAD"), "agent\n");
  fs::remove(d_ + "/index.lock");
  // Both sides changed: the session's copy goes out.
  WriteText(d_ + "/ORIG_HEAD", "user\n");
  WriteText(s_ + "/ORIG_HEAD", "agent again\n");
  // Not a regular file in the shadow: nothing goes out.
  fs::remove(s_ + "/HEAD");
  fs::create_symlink("/etc/passwd", s_ + "/HEAD");
  EXPECT_EQ(sync_->Finish(), std::vector<std::string>{});
  EXPECT_EQ(ReadText(d_ + "/index"), "agent's index");
  EXPECT_EQ(ReadText(d_ + "/ORIG_HEAD"), "agent again\n");
  EXPECT_EQ(ReadText(d_ + "/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(fs::is_symlink(d_ + "/HEAD"));
}

TEST_F(ShadowSync, ALockHeldToTheEndIsReported) {
  WriteText(d_ + "/packed-refs.lock", "held");
  WriteText(s_ + "/packed-refs", "# pack-refs\n");
  EXPECT_EQ(sync_->Finish(), std::vector<std::string>{d_ + "/packed-refs"});
  EXPECT_FALSE(fs::exists(d_ + "/packed-refs"));
}

TEST(GitShadow, ASessionShadowsEveryGitFolderBelowItsWritableFolders) {
  testing::TempHome home;
  const std::string project = Real(home.Path()) + "/proj", lib = Real(home.Path()) + "/lib";
  Repo(project);
  Repo(lib);
  ASSERT_EQ(Shell("cd '" + project + "' && " + kGit + " -c protocol.file.allow=always submodule add -q '" + lib +
                  "' libs/a && git init -q vendor/x && echo ok"),
            "ok");
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = home.DataDir();
  p.projectRoot = p.gitRoot = project;
  p.gitShadowFolder = Real(home.Path()) + "/shadows";
  auto c = SessionConfinement(p);
  std::vector<std::string> dirs;
  for (const auto& s : c.gitShadows) dirs.push_back(s.gitDir);
  EXPECT_EQ(dirs, (std::vector<std::string>{project + "/.git", project + "/.git/modules/libs/a",
                                            project + "/vendor/x/.git"}));
  // Their config and hooks are the shadows' to show; the submodule's ".git" file is read-only.
  for (const auto& f : c.readOnlyFiles) EXPECT_FALSE(f.starts_with(project + "/.git/")) << f;
  for (const auto& f : c.readOnlyFolders) EXPECT_FALSE(f.starts_with(project + "/.git/")) << f;
  EXPECT_TRUE(Has(c.readOnlyFiles, project + "/libs/a/.git"));
  for (const auto& f : {project + "/vendor", project + "/vendor/x", project + "/libs", project + "/libs/a"})
    EXPECT_TRUE(Has(c.pinnedFolders, f)) << f;
  for (const auto& f : c.pinnedFolders) EXPECT_FALSE(f.starts_with(project + "/.git/")) << f;
  // The common folders are known, so the end of the session leaves them alone.
  EXPECT_TRUE(Has(c.repositories, project + "/.git"));
  const auto args = BwrapArgs("/corvd", "sh", {}, project, c);
  const std::vector<std::string> bind = {"--bind", c.gitShadows[0].shadow, project + "/.git"};
  EXPECT_NE(std::search(args.begin(), args.end(), bind.begin(), bind.end()), args.end());
}

// The marker files a planted command would leave.
bool Ran(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("ran-")) return true;
  return false;
}

TEST(GitRepositoriesMade, EveryFormGitFindsIsDisarmedAndGitOutsideRunsNothing) {
  testing::TempDir dir("gitforms");
  const std::string root = Real(dir.Path()) + "/proj", m = root + "/ran-";
  Repo(root);
  const auto known = FindGitRepositories({root});
  std::vector<std::string> knownDirs;
  for (const auto& r : known) knownDirs.push_back(r.gitDir);
  const std::string fsmonitor = "[core]\n\tfsmonitor = touch " + m;
  // 1. A folder made to look like a git folder, its objects and refs links to the project's.
  fs::create_directories(root + "/docs");
  WriteText(root + "/docs/HEAD", "ref: refs/heads/main\n");
  fs::create_symlink("../.git/objects", root + "/docs/objects");
  fs::create_symlink("../.git/refs", root + "/docs/refs");
  WriteText(root + "/docs/config", fsmonitor + "bare\n\tworktree = ..\n\tbare = false\n");
  // 2. A repository whose ".git" is a link to a git folder of the agent's.
  ASSERT_EQ(Shell("git init -q --bare '" + root + "/store' && echo ok"), "ok");
  WriteText(root + "/store/config", ReadText(root + "/store/config") + fsmonitor + "link\n");
  fs::create_directories(root + "/linked");
  fs::create_symlink("../store", root + "/linked/.git");
  WriteText(root + "/store/config",
            ReadText(root + "/store/config") + "[core]\n\tbare = false\n\tworktree = " + root + "/linked\n");
  // 3. A repository whose configuration and hooks are in the folder its commondir names.
  Repo(root + "/cd");
  fs::create_directories(root + "/common/hooks");
  fs::rename(root + "/cd/.git/objects", root + "/common/objects");
  fs::rename(root + "/cd/.git/refs", root + "/common/refs");
  WriteText(root + "/common/config", fsmonitor + "common\n");
  WriteText(root + "/common/hooks/pre-commit", "#!/bin/sh\ntouch " + m + "hook\n");
  fs::permissions(root + "/common/hooks/pre-commit", fs::perms::owner_all);
  WriteText(root + "/cd/.git/commondir", "../../common\n");
  // 4. A key command for ssh signing, and a credential helper.
  Repo(root + "/gpg");
  WriteText(root + "/gpg/.git/config",
            ReadText(root + "/gpg/.git/config") + "[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tdefaultKeyCommand = touch " +
                m + "gpg\n[commit]\n\tgpgsign = true\n[credential \"https://example.com\"]\n\thelper = !touch " + m +
                "cred\n");
  const auto report = DisarmNewRepositories({root}, knownDirs);
  std::string all;
  for (const auto& l : report) all += l + "\n";
  for (const auto& line :
       {root + "/docs: config (core.fsmonitor, core.worktree)", root + "/store: config (core.fsmonitor, core.worktree)",
        root + "/common: config (core.fsmonitor), hooks",
        root + "/gpg/.git: config (gpg.ssh.defaultkeycommand, credential.https://example.com.helper)"})
    EXPECT_NE(all.find(line + "\n"), std::string::npos) << line << "\n" << all;
  EXPECT_TRUE(fs::exists(root + "/common/hooks.corvd-held/pre-commit"));
  // The project's own repository was known: its configuration stays.
  EXPECT_TRUE(fs::exists(root + "/.git/config"));
  // git outside, in each: status, and a commit where it can.
  Shell("cd '" + root + "' && for d in . docs linked cd gpg; do git -C $d status >/dev/null 2>&1; done; " + kGit +
        " -C gpg commit -q --allow-empty -m x >/dev/null 2>&1; " + kGit +
        " -C cd commit -q --allow-empty -m x >/dev/null 2>&1; true");
  EXPECT_FALSE(Ran(root));
}

TEST(GitRepositoriesMade, AKnownCommonFolderIsTheUsersAndIsLeftAlone) {
  testing::TempDir dir("gitknown");
  const std::string root = Real(dir.Path()) + "/proj";
  Repo(root);
  WriteText(root + "/.git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
  WriteText(root + "/.git/config", ReadText(root + "/.git/config") + "[core]\n\tpager = less\n");
  const auto known = FindGitRepositories({root});
  std::vector<std::string> knownDirs;
  for (const auto& r : known) knownDirs.push_back(r.gitDir);
  // A work tree made inside, sharing the user's repository.
  fs::create_directories(root + "/.git/worktrees/w");
  WriteText(root + "/.git/worktrees/w/commondir", "../..\n");
  WriteText(root + "/.git/worktrees/w/HEAD", "ref: refs/heads/main\n");
  WriteText(root + "/.git/worktrees/w/config.worktree", "[core]\n\tfsmonitor = touch x\n");
  fs::create_directories(root + "/w");
  WriteText(root + "/w/.git", "gitdir: " + root + "/.git/worktrees/w\n");
  EXPECT_EQ(DisarmNewRepositories({root}, knownDirs),
            std::vector<std::string>{root + "/.git/worktrees/w: config.worktree (core.fsmonitor)"});
  EXPECT_TRUE(fs::exists(root + "/.git/hooks/pre-commit"));
  EXPECT_TRUE(fs::exists(root + "/.git/config"));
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
