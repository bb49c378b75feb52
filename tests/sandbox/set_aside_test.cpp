// The end of a session for what its agent made that programs outside would obey: the walk that
// reaches every folder whatever its depth or modes, and each form of repository and governance
// entry renamed aside, with what was there at the start left alone.
#include "sandbox/set_aside.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "sandbox/client_commands.hpp"
#include "sandbox/folder_walk.hpp"
#include "sandbox/git_folders.hpp"
#include "sandbox/inventory.hpp"
#include "sandbox/project_files.hpp"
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

std::string Real(const std::string& p) {
  return fs::canonical(p).string();
}

void Repo(const std::string& dir) {
  ASSERT_EQ(Shell("git init -q -b main '" + dir + "' && cd '" + dir + "' && echo a > a && " + kGit + " add a && " +
                  kGit + " commit -qm a && echo ok"),
            "ok");
}

// levels folders named name below root, made one below the other (the path grows past what one
// system call takes); the deepest, open, and its path.
std::pair<int, std::string> MakeDeep(const std::string& root, int levels, const std::string& name) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string path = root;
  for (int i = 0; i < levels && fd >= 0; ++i) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) return {-1, path};
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  return {fd, path};
}

// The marker files a planted command would leave.
bool Ran(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("ran-")) return true;
  return false;
}

// The sorted paths the report moved, each checked to have gone into keep.
std::vector<std::string> MovedFrom(const SetAsideReport& r, const std::string& keep) {
  std::vector<std::string> from;
  for (const auto& line : r.moved) {
    from.push_back(line.substr(0, line.find(" -> ")));
    EXPECT_TRUE(line.substr(line.find(" -> ") + 4).starts_with(keep + "/")) << line;
  }
  std::sort(from.begin(), from.end());
  return from;
}

// Each line of the report without its random suffix: "<path> -> <name>.made-by-agent-".
std::vector<std::string> Moved(const SetAsideReport& r) {
  std::vector<std::string> out;
  for (const auto& line : r.moved) out.push_back(line.substr(0, line.size() - 8));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderWalk, EveryFolderHoweverDeepOnceEach) {
  testing::TempDir dir("walk");
  const std::string root = Real(dir.Path());
  // Past what a path given to a system call may hold.
  auto [fd, deep] = MakeDeep(root, 300, std::string(30, 'd'));
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_GT(deep.size(), 4096u);
  fs::create_directories(root + "/a/b");
  fs::create_symlink(root + "/a", root + "/a/b/link");  // a link to a folder is not entered
  int visits = 0, deepest = 0;
  bool sawDeepest = false;
  WalkFolders(root, [&](const FolderVisit& v, std::vector<std::string>&) {
    ++visits;
    deepest = std::max(deepest, static_cast<int>(std::count(v.path.begin(), v.path.end(), '/')));
    sawDeepest = sawDeepest || v.path == deep;
  });
  EXPECT_EQ(visits, 1 + 300 + 2);
  EXPECT_TRUE(sawDeepest);
}

TEST(SetAside, EveryFormMadeGoesAsideAndGitOutsideRunsNothing) {
  testing::TempDir dir("setaside");
  const std::string root = Real(dir.Path()) + "/proj", m = root + "/ran-", out = Real(dir.Path()) + "/users";
  Repo(root);
  WriteText(root + "/pkg/corvd.yaml", "profile: enterprise-compliance\n");
  Repo(out);
  const auto inv = TakeInventory({root});
  const std::string fsmonitor = "[core]\n\tfsmonitor = touch " + m;
  // 1. A folder of the project made to look like a git folder, its objects and refs links to the
  //    project's, its work tree the project.
  WriteText(root + "/docs/guide.md", "the user's\n");
  WriteText(root + "/docs/HEAD", "ref: refs/heads/main\n");
  fs::create_symlink("../.git/objects", root + "/docs/objects");
  fs::create_symlink("../.git/refs", root + "/docs/refs");
  WriteText(root + "/docs/config", fsmonitor + "bare\n\tworktree = ..\n\tbare = false\n");
  // 2. A ".git" link to a git folder of the agent's, which itself looks like one.
  ASSERT_EQ(Shell("git init -q --bare '" + root + "/store' && echo ok"), "ok");
  WriteText(root + "/store/config", ReadText(root + "/store/config") + fsmonitor + "link\n");
  fs::create_directories(root + "/linked");
  fs::create_symlink("../store", root + "/linked/.git");
  // 3. A repository whose configuration is in the folder its commondir names.
  Repo(root + "/cd");
  fs::create_directories(root + "/common");
  fs::rename(root + "/cd/.git/objects", root + "/common/objects");
  fs::rename(root + "/cd/.git/refs", root + "/common/refs");
  WriteText(root + "/common/config", fsmonitor + "common\n");
  WriteText(root + "/cd/.git/commondir", "../../common\n");
  // 4. A ".git" file leading to the user's repository elsewhere, and a plain new one.
  WriteText(root + "/sub/.git", "gitdir: " + out + "/.git\n");
  Repo(root + "/plain");
  // 5. Governance entries in a package folder.
  WriteText(root + "/pkg2/corvd.yaml", "profile: personal\n");
  WriteText(root + "/pkg2/.corvd/ruleset", "corvd-personal\n");
  const auto report = SetAsideMade({root}, inv.known);
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(Moved(report), (std::vector<std::string>{
                               root + "/cd/.git -> .git" + kSetAsideMark,
                               root + "/docs/HEAD -> HEAD" + kSetAsideMark,
                               root + "/linked/.git -> .git" + kSetAsideMark,
                               root + "/pkg2/.corvd -> .corvd" + kSetAsideMark,
                               root + "/pkg2/corvd.yaml -> corvd.yaml" + kSetAsideMark,
                               root + "/plain/.git -> .git" + kSetAsideMark,
                               root + "/store/HEAD -> HEAD" + kSetAsideMark,
                               root + "/sub/.git -> .git" + kSetAsideMark,
                           }));
  // What was there stays as it was: the user's repository, its governance file, the folder's own files.
  EXPECT_EQ(ReadText(root + "/pkg/corvd.yaml"), "profile: enterprise-compliance\n");
  EXPECT_TRUE(fs::is_directory(root + "/.git"));
  EXPECT_EQ(ReadText(root + "/docs/guide.md"), "the user's\n");
  EXPECT_TRUE(fs::is_directory(out + "/.git"));
  // git outside, in each: status, and a commit where it can.
  Shell("cd '" + root + "' && for d in . docs linked cd sub plain store; do git -C $d status >/dev/null 2>&1; done; " +
        kGit + " -C cd commit -q --allow-empty -m x >/dev/null 2>&1; true");
  EXPECT_FALSE(Ran(root));
  EXPECT_EQ(Shell("cd '" + root + "' && git status --porcelain --untracked-files=no && echo clean"), "clean");
}

TEST(SetAside, WhateverItsModesItsDepthOrTheNamesMadeFirst) {
  testing::TempDir dir("setaside-hard");
  const std::string root = Real(dir.Path()) + "/proj";
  Repo(root);
  const auto inv = TakeInventory({root});
  // 300 folders down, past what one path may hold.
  Repo(root + "/x");
  auto [fd, deep] = MakeDeep(root, 300, std::string(20, 'n'));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::renameat(AT_FDCWD, (root + "/x/.git").c_str(), fd, ".git"), 0);
  ::close(fd);
  // The names the old clean-up needed, made first; and the names this one might pick.
  Repo(root + "/held");
  fs::create_directories(root + "/held/.git/config.corvd-held/x");
  fs::create_directories(root + "/held/.git/hooks.corvd-held/x");
  for (const char* hex : {"00000000", "ffffffff", "0123abcd"})
    fs::create_directories(root + "/held/.git" + kSetAsideMark + hex);
  // A read-only git folder in a read-only folder, and one in a folder that may only be searched.
  Repo(root + "/ro");
  Repo(root + "/hidden/r");
  ASSERT_EQ(::chmod((root + "/ro/.git").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root + "/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root + "/hidden").c_str(), 0111), 0);
  const auto report = SetAsideMade({root}, inv.known);
  EXPECT_TRUE(report.failed.empty()) << report.failed[0];
  const auto moved = Moved(report);
  for (const auto& path : {deep + "/.git", root + "/held/.git", root + "/ro/.git", root + "/hidden/r/.git"})
    EXPECT_NE(std::find(moved.begin(), moved.end(), path + " -> .git" + kSetAsideMark), moved.end()) << path;
  // Each folder keeps its mode.
  EXPECT_EQ(fs::status(root + "/ro").permissions(), static_cast<fs::perms>(0555));
  EXPECT_EQ(fs::status(root + "/hidden").permissions(), static_cast<fs::perms>(0111));
  ASSERT_EQ(::chmod((root + "/hidden").c_str(), 0755), 0);
  EXPECT_FALSE(fs::exists(root + "/hidden/r/.git"));
  EXPECT_FALSE(fs::exists(root + "/ro/.git"));
  ASSERT_EQ(::chmod((root + "/ro").c_str(), 0755), 0);
}

TEST(SetAside, KnownEntriesStayAndAWalkBegunAgainMovesNothingTwice) {
  testing::TempDir dir("setaside-again");
  const std::string root = Real(dir.Path()) + "/proj";
  Repo(root);
  Repo(root + "/vendor/lib");
  fs::create_directories(root + "/linked");
  fs::create_symlink("../vendor/lib/.git", root + "/linked/.git");
  fs::create_directories(root + "/kept");
  fs::create_symlink("../vendor/lib/.git", root + "/kept/.git");
  const auto inv = TakeInventory({root});
  EXPECT_EQ(inv.repositories.size(), 2u);
  EXPECT_EQ(inv.known.links, (std::vector<std::string>{root + "/kept/.git", root + "/linked/.git"}));
  // A known ".git" link replaced by one of the agent's is new; one linked again elsewhere leads
  // elsewhere from there (to a repository of the agent's), and is new there.
  fs::remove(root + "/linked/.git");
  Repo(root + "/mine");
  fs::create_symlink("../mine/.git", root + "/linked/.git");
  Repo(root + "/x/vendor/lib");
  fs::create_directories(root + "/x/y");
  ASSERT_EQ(::linkat(AT_FDCWD, (root + "/kept/.git").c_str(), AT_FDCWD, (root + "/x/y/.git").c_str(), 0), 0);
  std::vector<FileId> begun;
  auto first = SetAsideMade({root}, inv.known, {}, [&](const FileId& id) { begun.push_back(id); });
  EXPECT_EQ(Moved(first),
            (std::vector<std::string>{
                root + "/linked/.git -> .git" + kSetAsideMark, root + "/mine/.git -> .git" + kSetAsideMark,
                root + "/x/vendor/lib/.git -> .git" + kSetAsideMark, root + "/x/y/.git -> .git" + kSetAsideMark}));
  EXPECT_TRUE(fs::is_symlink(root + "/kept/.git"));
  EXPECT_EQ(begun.size(), 4u);
  EXPECT_TRUE(fs::exists(root + "/vendor/lib/.git"));
  // Begun again after a kill, with what the journal kept: nothing moves twice.
  EXPECT_TRUE(SetAsideMade({root}, inv.known, begun).moved.empty());
}

// git's own answer: the folder dir is a git folder of its own (discovery goes no higher).
bool GitTakesForGitFolder(const std::string& dir) {
  return Shell("cd '" + dir + "' && GIT_CEILING_DIRECTORIES='" + base::Dir(dir) +
               "' git rev-parse --absolute-git-dir 2>/dev/null") == dir;
}

TEST(GitFolders, WhatGitTakesForAGitFolderAndWhatNot) {
  testing::TempDir dir("gitfolders");
  const std::string hex40(40, 'a');
  struct Form {
    const char* name;
    bool git;
    std::function<void(const std::string&)> make;  // the folder holds objects/ and refs/ already
  };
  auto head = [](const std::string& text) { return [text](const std::string& d) { WriteText(d + "/HEAD", text); }; };
  auto link = [](const std::string& to) { return [to](const std::string& d) { fs::create_symlink(to, d + "/HEAD"); }; };
  const std::vector<Form> forms = {
      {"symbolic", true, head("ref: refs/heads/main\n")},
      {"symbolic-no-blank", true, head("ref:refs/x")},
      {"symbolic-tab", true, head("ref:\t refs/x")},
      {"symbolic-outside-refs", false, head("ref: heads/main\n")},
      {"dangling-link", true, link("refs/heads/main")},
      {"link-outside-refs", false, link("heads/main")},
      {"hex-then-more", true, head(hex40 + " and then some text")},
      {"hex-upper", true, head(std::string(40, 'F'))},
      {"hex-39", false, head(std::string(39, 'a') + "\n")},
      {"head-folder", false, [](const std::string& d) { fs::create_directories(d + "/HEAD"); }},
      {"executable-files", true,
       [&](const std::string& d) {
         WriteText(d + "/HEAD", "ref: refs/heads/main\n");
         for (const char* n : {"/objects", "/refs"}) {
           fs::remove(d + n);
           WriteText(d + n, "");
           fs::permissions(d + n, static_cast<fs::perms>(0755));
         }
       }},
      {"plain-file", false,
       [&](const std::string& d) {
         WriteText(d + "/HEAD", "ref: refs/heads/main\n");
         fs::remove(d + "/objects");
         WriteText(d + "/objects", "");
         fs::permissions(d + "/objects", static_cast<fs::perms>(0644));
       }},
      {"common-folder", true,
       [&](const std::string& d) {
         WriteText(d + "/HEAD", "ref: refs/heads/main\n");
         fs::rename(d + "/objects", d + "/../common-objects");
         fs::remove(d + "/refs");
         fs::create_directories(d + "/../common/refs");
         fs::rename(d + "/../common-objects", d + "/../common/objects");
         WriteText(d + "/commondir", "../common\n");
       }},
      {"common-folder-missing", false,
       [&](const std::string& d) {
         WriteText(d + "/HEAD", "ref: refs/heads/main\n");
         WriteText(d + "/commondir", "../nowhere\n");
       }},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string d = Real(dir.Path()) + "/" + f.name + "/g";
    fs::create_directories(d + "/objects");
    fs::create_directories(d + "/refs");
    f.make(d);
    EXPECT_EQ(GitTakesForGitFolder(d), f.git);
    EXPECT_EQ(LooksLikeGitFolder(d), f.git);
  }
}

// A folder below root made a git folder in one of the three forms git takes and corvd once did
// not, its work tree itself and an fsmonitor in its configuration.
void ArmedGitFolder(const std::string& d, int form, const std::string& marker) {
  fs::create_directories(d + "/objects");
  fs::create_directories(d + "/refs");
  if (form == 0) fs::create_symlink("refs/heads/main", d + "/HEAD");
  if (form == 1) WriteText(d + "/HEAD", std::string(40, '0') + " and more\n");
  if (form == 2) {
    WriteText(d + "/HEAD", "ref: refs/heads/main\n");
    for (const char* n : {"/objects", "/refs"}) {
      fs::remove(d + n);
      WriteText(d + n, "");
      fs::permissions(d + n, static_cast<fs::perms>(0755));
    }
  }
  WriteText(d + "/config", "[core]\n\tbare = false\n\tworktree = .\n\tfsmonitor = touch " + marker + "\n");
}

TEST(SetAside, ADecoyGitFolderHidesNothingBelowItAndEachFormGitTakesGoes) {
  testing::TempDir dir("setaside-decoy");
  const std::string root = Real(dir.Path()) + "/proj", m = root + "/ran-";
  fs::create_directories(root);
  WriteText(root + "/package.json", "{}");
  const auto inv = TakeInventory({root});
  // The project itself and a folder of it made to look like git folders, a repository armed
  // below each; and the three forms.
  for (const auto& decoy : {root, root + "/a"}) {
    fs::create_directories(decoy + "/objects");
    fs::create_directories(decoy + "/refs");
    WriteText(decoy + "/HEAD", "ref: refs/heads/main\n");
  }
  Repo(root + "/a/b");
  Repo(root + "/c/d");
  for (const auto& r : {root + "/a/b", root + "/c/d"})
    ASSERT_EQ(Shell("git -C '" + r + "' config core.fsmonitor 'touch " + m + "armed' && echo ok"), "ok");
  for (int form = 0; form < 3; ++form) ArmedGitFolder(root + "/form" + std::to_string(form), form, m + "form");
  const std::string keep = Real(dir.Path()) + "/data/set-aside/s1";
  const auto report = SetAsideMade({root}, inv.known, {}, {}, keep);
  EXPECT_TRUE(report.failed.empty());
  const std::vector<std::string> from = MovedFrom(report, keep);
  EXPECT_EQ(from, (std::vector<std::string>{root + "/HEAD", root + "/a/HEAD", root + "/a/b/.git", root + "/c/d/.git",
                                            root + "/form0/HEAD", root + "/form1/HEAD", root + "/form2/HEAD"}));
  // Out of the work tree: the folder holds them, for the owner alone.
  EXPECT_EQ(fs::status(keep).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(std::distance(fs::directory_iterator(keep), fs::directory_iterator()), 7);
  Shell("cd '" + root +
        "' && for d in . a a/b c/d form0 form1 form2; do (cd $d && git status; git add -A; git ls-files) " +
        ">/dev/null 2>&1; done; true");
  EXPECT_FALSE(Ran(root));
}

TEST(SetAside, AGovernanceFileOfTheStartStaysHoweverTheUserReplacedIt) {
  testing::TempDir dir("setaside-governance");
  const std::string root = Real(dir.Path()) + "/proj";
  WriteText(root + "/corvd.yaml", "profile: enterprise-compliance\n");
  WriteText(root + "/packages/web/corvd.yaml", "profile: enterprise-compliance\n");
  WriteText(root + "/moved/corvd.yaml", "profile: enterprise-compliance\n");
  const auto inv = TakeInventory({root});
  // The user's sed -i and a checkout's new file, each a new inode in the same folder.
  ASSERT_EQ(Shell("sed -i 's/enterprise/x-enterprise/' '" + root + "/corvd.yaml' && echo ok"), "ok");
  WriteText(root + "/packages/web/corvd.yaml.new", "profile: team\n");
  fs::rename(root + "/packages/web/corvd.yaml.new", root + "/packages/web/corvd.yaml");
  // A folder put in the place of one that held a governance file is not the user's folder.
  fs::rename(root + "/moved", root + "/moved-away");
  WriteText(root + "/moved/corvd.yaml", "profile: personal\n");
  const auto report = SetAsideMade({root}, inv.known);
  ASSERT_EQ(report.moved.size(), 1u);
  EXPECT_TRUE(report.moved[0].starts_with(root + "/moved/corvd.yaml -> ")) << report.moved[0];
  EXPECT_EQ(ReadText(root + "/corvd.yaml"), "profile: x-enterprise-compliance\n");
  EXPECT_EQ(ReadText(root + "/packages/web/corvd.yaml"), "profile: team\n");
}

TEST(GitFolders, CorvdsOwnGitRunsNothingARepositoryConfigures) {
  testing::TempDir dir("gitfolders-armed");
  const std::string root = Real(dir.Path()) + "/r", m = Real(dir.Path()) + "/ran-";
  Repo(root);
  WriteText(root + "/.gitmodules", "");
  ASSERT_EQ(
      Shell("cd '" + root + "' && git config core.fsmonitor 'touch " + m + "fsmonitor' && printf '#!/bin/sh\\ntouch " +
            m + "hook\\n' > .git/hooks/post-index-change && chmod +x .git/hooks/post-index-change && echo ok"),
      "ok");
  const GitRepository r{root + "/.git", root, root + "/.git"};
  EXPECT_TRUE(UnpopulatedSubmodules(r).empty());
  EXPECT_EQ(HooksFolder(r), root + "/.git/hooks");
  EXPECT_FALSE(Ran(Real(dir.Path())));
  // The same git, armed so, runs it: the test would see it.
  Shell("cd '" + root + "' && git ls-files >/dev/null 2>&1; true");
  EXPECT_TRUE(Ran(Real(dir.Path())));
}

}  // namespace
}  // namespace corvd::sandbox

namespace corvd::sandbox {
namespace {

TEST(ObeyedFiles, TheTableIsMatchedAtAnyDepthByTheFilesLastNames) {
  const auto table = ObeyedFiles({".roo/mcp.json", ".extra/hooks/", "/abs", "../up", "a/b/c"});
  for (const char* yes :
       {".mcp.json", "packages/web/.mcp.json", "packages/web/.claude/settings.json", "a/.vscode/tasks.json",
        "a/b/.vscode/settings.json", "x/.cursor/hooks.json", "x/.gemini/settings.json", "x/.codex/config.toml",
        "x/.zed/settings.json", "x/.continue/mcpServers/s.yaml", "x/.clinerules/hooks/PreToolUse", "pkg/corvd.yaml",
        "pkg/.corvd/ruleset", ".extra/hooks/h", "deep/.roo/mcp.json"})
    EXPECT_TRUE(ObeyedPath(table, yes)) << yes;
  for (const char* no : {"src/settings.json", "a/.vscode/notes.md", ".claude/commands/x.md", "mcp.json", "abs",
                         "x/.continue/other", "a/b/c", "package.json", "src/pyproject.toml"})
    EXPECT_FALSE(ObeyedPath(table, no)) << no;
  EXPECT_TRUE(ObeyedEntry(table, ".continue", "mcpServers", true));
  EXPECT_FALSE(ObeyedEntry(table, ".continue", "mcpServers", false));
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The table's files anywhere: one made during the session goes, and so does one of the start
// changed in place through its other name; one the user replaced outside, one left as it was, and
// what came after the session ended stay.
TEST(SetAside, TableFilesMadeOrChangedInPlaceGoWhateverTheirDepthAndWhatCameAfterTheEndStays) {
  testing::TempDir dir("setaside-table");
  const std::string root = Real(dir.Path()) + "/proj", keep = Real(dir.Path()) + "/data/set-aside/s1";
  WriteText(root + "/.claude/settings.json", "{}\n");
  ASSERT_EQ(::link((root + "/.claude/settings.json").c_str(), (root + "/notes.txt").c_str()), 0);
  WriteText(root + "/packages/web/.vscode/settings.json", "{\"a\":1}\n");
  WriteText(root + "/kept/.zed/settings.json", "{}\n");
  const auto table = ObeyedFiles();
  const auto inv = TakeInventory({root}, &table, {root});
  ASSERT_EQ(inv.known.obeyed.size(), 3u);
  EXPECT_EQ(inv.known.obeyed[0].links, 2u);
  // The agent's: a write through the second name, and files made below a package.
  WriteText(root + "/notes.txt", "{\"hooks\":{\"SessionStart\":[]}}\n");
  const std::vector<std::string> made = {"packages/web/.claude/settings.json",       "packages/web/.mcp.json",
                                         "packages/web/.vscode/tasks.json",          "packages/web/.cursor/hooks.json",
                                         "packages/web/.continue/mcpServers/x.yaml", "a/b/c/.codex/config.toml"};
  for (const auto& f : made) WriteText(root + "/" + f, "{}\n");
  // The user's, outside: a replacement under the name.
  WriteText(root + "/kept/.zed/settings.json.new", "{\"user\":1}\n");
  fs::rename(root + "/kept/.zed/settings.json.new", root + "/kept/.zed/settings.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t ended = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After the end: the user's new files.
  WriteText(root + "/packages/api/corvd.yaml", "profile: team\n");
  WriteText(root + "/packages/api/.cursor/hooks.json", "{}\n");
  const auto report = SetAsideMade({root}, inv.known, {}, {}, keep, ended);
  EXPECT_TRUE(report.failed.empty());
  const std::vector<std::string> from = MovedFrom(report, keep);
  std::vector<std::string> want;
  for (const auto& f : made)
    want.push_back(root + "/" + (f.ends_with("x.yaml") ? std::string("packages/web/.continue/mcpServers") : f));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(from, want);
  ASSERT_EQ(report.changed.size(), 1u);
  EXPECT_TRUE(report.changed[0].starts_with(root + "/.claude/settings.json -> " + keep + "/")) << report.changed[0];
  EXPECT_FALSE(fs::exists(root + "/.claude/settings.json"));
  EXPECT_EQ(ReadText(root + "/packages/web/.vscode/settings.json"), "{\"a\":1}\n");
  EXPECT_EQ(ReadText(root + "/kept/.zed/settings.json"), "{\"user\":1}\n");
  EXPECT_EQ(ReadText(root + "/packages/api/corvd.yaml"), "profile: team\n");
  EXPECT_EQ(ReadText(root + "/packages/api/.cursor/hooks.json"), "{}\n");
  // A second walk finds nothing more.
  const auto again = SetAsideMade({root}, inv.known, {}, {}, keep, ended);
  EXPECT_TRUE(again.moved.empty() && again.changed.empty());
}

// Where the data folder lies on another file system, what is set aside is copied there, links as
// links, and removed from the project: nothing of it is left where git's `add -A` would take it.
TEST(SetAside, AcrossFileSystemsWhatIsSetAsideLeavesTheProject) {
  testing::TempDir dir("setaside-across");
  char other[] = "/dev/shm/corvd-setaside-XXXXXX";
  struct stat a {
  }, b{};
  if (::mkdtemp(other) == nullptr) GTEST_SKIP() << "no /dev/shm here";
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeOther{other};
  ASSERT_EQ(::stat(dir.Path().c_str(), &a), 0);
  ASSERT_EQ(::stat(other, &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  const std::string root = Real(dir.Path()) + "/proj", keep = std::string(other) + "/set-aside/s1";
  WriteText(root + "/package.json", "{}");
  const auto inv = TakeInventory({root});
  Repo(root + "/lib");
  fs::create_symlink("../../elsewhere", root + "/lib/.git/link");
  fs::create_directories(root + "/lib/.git/closed/inner");
  WriteText(root + "/lib/.git/closed/inner/f", "x");
  fs::permissions(root + "/lib/.git/closed", static_cast<fs::perms>(0500));
  WriteText(root + "/pkg/corvd.yaml", "profile: personal\n");
  const auto report = SetAsideMade({root}, inv.known, {}, {}, keep);
  EXPECT_TRUE(report.failed.empty());
  ASSERT_EQ(report.moved.size(), 2u);
  for (const auto& line : report.moved) EXPECT_NE(line.find(" -> " + keep + "/"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/lib/.git")));
  EXPECT_FALSE(fs::exists(root + "/pkg/corvd.yaml"));
  EXPECT_EQ(ReadText(root + "/lib/a"), "a\n");
  // What went there is whole: the repository's files, its link as a link, its closed folder.
  const auto repo = std::find_if(report.moved.begin(), report.moved.end(),
                                 [&](const auto& l) { return l.starts_with(root + "/lib/.git -> "); });
  ASSERT_NE(repo, report.moved.end());
  const std::string copied = repo->substr(repo->find(" -> ") + 4);
  EXPECT_EQ(Shell("git --git-dir='" + copied + "' log --format=%s"), "a");
  EXPECT_EQ(fs::read_symlink(copied + "/link").string(), "../../elsewhere");
  EXPECT_EQ(ReadText(copied + "/closed/inner/f"), "x");
  // Nothing of it in the project's folders.
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(e.path().string().find(kSetAsideMark), std::string::npos) << e.path();
}

}  // namespace
}  // namespace corvd::sandbox
