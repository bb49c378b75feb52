#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "sandbox/client_files.hpp"
#include "sandbox/sandbox_record.hpp"
#include "sandbox/session_journal.hpp"
#include "sandbox/session_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::sandbox {
namespace {

TEST(Excluded, ExactFinalElementOrWholeCommand) {
  const std::vector<std::string> list = {"docker", "/opt/tool"};
  struct Case {
    std::string command;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"docker", true},
                                         {"/usr/bin/docker", true},
                                         {"docker.exe", false},
                                         {"Docker", false},
                                         {"/opt/tool", true},
                                         {"tool", false}})
    EXPECT_EQ(IsExcluded(c.command, list), c.want) << c.command;
  EXPECT_FALSE(IsExcluded("docker", {}));
}

size_t IndexOf(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
  auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? SIZE_MAX : static_cast<size_t>(it - args.begin());
}

TEST(Confinement, DataFolderHiddenAfterWritableFoldersAndEntryFilesReadOnly) {
  testing::TempHome home;
  const std::string data = home.DataDir();
  std::filesystem::create_directories(data + "/sessions/s/workspace");
  std::ofstream(data + "/gateway.sock") << "";
  std::ofstream(home.Path() + "/.mcp.json") << "{}";
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = data;
  p.projectRoot = home.Path();  // a project that holds the data folder
  p.workspace = data + "/sessions/s/workspace";
  p.program = "/usr/bin/corvd";
  p.socket = data + "/gateway.sock";
  auto c = SessionConfinement(p);
  auto args = BwrapArgs("/usr/bin/corvd", "sh", {"-c", "x"}, home.Path(), c);
  const size_t project = IndexOf(args, {"--bind", home.Path(), home.Path()});
  const size_t hidden = IndexOf(args, {"--tmpfs", data});
  const size_t workspace = IndexOf(args, {"--bind", p.workspace, p.workspace});
  // The daemon's socket stays hidden with the data folder.
  const size_t socket = IndexOf(args, {data + "/gateway.sock"});
  const size_t entry = IndexOf(args, {"--ro-bind", home.Path() + "/.mcp.json", home.Path() + "/.mcp.json"});
  ASSERT_NE(project, SIZE_MAX);
  ASSERT_NE(hidden, SIZE_MAX);
  EXPECT_LT(project, hidden);
  EXPECT_LT(hidden, workspace);
  EXPECT_EQ(socket, SIZE_MAX);
  EXPECT_NE(entry, SIZE_MAX);
  EXPECT_LT(workspace, entry);
  EXPECT_LT(IndexOf(args, {"--tmpfs", "/tmp"}), project);
  EXPECT_NE(IndexOf(args, {"--setenv", "CORVD_SANDBOX", "1"}), SIZE_MAX);
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"/usr/bin/corvd", "_sandbox-init", "sh", "-c", "x"}));
  // A user namespace whoever runs it, root without capabilities, and the agent held back until
  // the session has recorded the sandbox.
  EXPECT_NE(IndexOf(args, {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-user"}),
            SIZE_MAX);
  EXPECT_EQ(IndexOf(args, {"--cap-drop", "ALL"}) != SIZE_MAX, ::geteuid() == 0);
  EXPECT_NE(IndexOf(args, {"--info-fd", "3", "--setenv", kHoldEnv, "4," + std::to_string(ReadyFd())}), SIZE_MAX);
  EXPECT_NE(IndexOf(args, {"--ro-bind-data", "5", "/etc/machine-id"}), SIZE_MAX);
  // The project's ".corvd" is the data folder here: it stays hidden, never mounted read-only.
  EXPECT_EQ(IndexOf(args, {"--ro-bind", data, data}), SIZE_MAX);
}

TEST(Confinement, WhatRunsLaterOutsideIsReadOnlyOrPrivate) {
  testing::TempHome home;
  const std::string project = home.Path() + "/proj";
  for (const auto& d :
       {project + "/.corvd", home.Path() + "/.claude/hooks", home.Path() + "/.cache/uv", home.Path() + "/.continue"})
    std::filesystem::create_directories(d);
  ASSERT_EQ(std::system(("git init -q '" + project + "'").c_str()), 0);
  testing::WriteText(project + "/corvd.yaml", "profile: personal\n");
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = home.DataDir();
  p.projectRoot = p.gitRoot = project;
  auto c = SessionConfinement(p);
  auto args = BwrapArgs("/usr/bin/corvd", "sh", {}, project, c);
  // The git folder is read-only as a whole, one mount over the writable project.
  const size_t git = IndexOf(args, {"--ro-bind", project + "/.git", project + "/.git"});
  ASSERT_NE(git, SIZE_MAX);
  EXPECT_GT(git, IndexOf(args, {"--bind", project, project}));
  EXPECT_EQ(IndexOf(args, {project + "/.git/config"}), SIZE_MAX);
  EXPECT_EQ(c.gitFolders, std::vector<std::string>{project + "/.git"});
  for (const auto& f :
       {project + "/corvd.yaml", project + "/.corvd", home.Path() + "/.claude", home.Path() + "/.continue"}) {
    const size_t at = IndexOf(args, {"--ro-bind", f, f});
    EXPECT_NE(at, SIZE_MAX) << f;
  }
  // ~/.cache is the session's own layer (see cache_layer.hpp), writable as a whole, uv's included.
  EXPECT_NE(IndexOf(args, {"--bind", home.Path() + "/.cache", home.Path() + "/.cache"}), SIZE_MAX);
  EXPECT_EQ(IndexOf(args, {home.Path() + "/.cache/uv"}), SIZE_MAX);
  // No ~/.npm here; Claude Code's folders that its other sessions read back as code come after.
  ASSERT_EQ(c.caches.size(), 4u);
  EXPECT_EQ(c.caches[0].folder, home.Path() + "/.cache");
  for (size_t i = 1; i < 4; ++i) {
    const std::string folder =
        home.Path() + "/.claude/" + std::vector<std::string>{"shell-snapshots", "session-env", "ide"}[i - 1];
    EXPECT_EQ(c.caches[i].folder, folder);
    EXPECT_NE(IndexOf(args, {"--bind", folder, folder}), SIZE_MAX) << folder;
  }
  // Names that do not exist yet are listed all the same, for their placeholders; the agents'
  // state folders, in the home and the project, read-only as a whole.
  for (const auto& f : {project + "/.quillmere", project + "/.claude", project + "/.gemini", home.Path() + "/.gemini",
                        home.Path() + "/.cursor", home.Path() + "/.codeium"})
    EXPECT_NE(std::find(c.readOnlyFolders.begin(), c.readOnlyFolders.end(), f), c.readOnlyFolders.end()) << f;
  EXPECT_NE(std::find(c.privateFolders.begin(), c.privateFolders.end(), home.Path() + "/.npm/_npx"),
            c.privateFolders.end());
  // With ~/.npm there it is layered like ~/.cache, each in a layer folder of its own, and npx's
  // folder in it needs no cover of its own.
  std::filesystem::create_directories(home.Path() + "/.npm/_npx");
  p.cacheLayer = home.DataDir() + "/exec-caches/s";
  c = SessionConfinement(p);
  ASSERT_EQ(c.caches.size(), 5u);
  EXPECT_EQ(c.caches[0].layer, p.cacheLayer + "/cache");
  EXPECT_EQ(c.caches[1].folder, home.Path() + "/.npm");
  EXPECT_EQ(c.caches[1].layer, p.cacheLayer + "/npm");
  EXPECT_EQ(c.caches[2].layer, p.cacheLayer + "/claude-shell-snapshots");
  EXPECT_TRUE(c.privateFolders.empty());
  args = BwrapArgs("/usr/bin/corvd", "sh", {}, project, c);
  EXPECT_NE(IndexOf(args, {"--bind", home.Path() + "/.npm", home.Path() + "/.npm"}), SIZE_MAX);
  EXPECT_EQ(IndexOf(args, {home.Path() + "/.npm/_npx"}), SIZE_MAX);
}

TEST(Confinement, ALinkedWorkTreeProtectsItsOwnAndTheSharedGitFolder) {
  testing::TempHome home;
  const std::string main = home.Path() + "/main", tree = home.Path() + "/tree";
  ASSERT_EQ(
      std::system(("git init -q '" + main + "' && cd '" + main +
                   "' && git -c user.name=u -c user.email=u@e commit -q --allow-empty -m i && git worktree add -q '" +
                   tree + "' 2>/dev/null")
                      .c_str()),
      0);
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = home.DataDir();
  p.projectRoot = p.gitRoot = tree;
  // The shared folder elsewhere is read-only already; the work tree's ".git" file is kept so.
  auto c = SessionConfinement(p);
  EXPECT_TRUE(c.gitFolders.empty());
  EXPECT_NE(std::find(c.readOnlyFiles.begin(), c.readOnlyFiles.end(), tree + "/.git"), c.readOnlyFiles.end());
  // Writable too, the shared folder goes read-only as one mount, its work trees' folders with it.
  p.extraWritable = {main};
  c = SessionConfinement(p);
  EXPECT_EQ(c.gitFolders, std::vector<std::string>{main + "/.git"});
  for (const auto& f : c.pinnedFolders) EXPECT_FALSE(f.starts_with(main + "/.git")) << f;
}

TEST(Confinement, SocketFolderElsewhereIsHiddenAndClientFoldersArePinned) {
  testing::TempHome home;
  // The runtime folder lies outside /tmp, whose private copy would hide it anyway, wherever the
  // build lies.
  testing::TempDir runtimeRoot("sandbox-run", testing::TempDir::OutsideTmp{});
  ASSERT_FALSE(runtimeRoot.Path().empty());
  const std::string project = home.Path() + "/proj", runtime = runtimeRoot.Path() + "/corvd";
  for (const auto& d : {project + "/.vscode", project + "/.claude", runtime, home.Path() + "/.cursor"})
    std::filesystem::create_directories(d);
  for (const auto& f : {project + "/.vscode/mcp.json", project + "/.claude/settings.json",
                        project + "/.claude/settings.team.json", home.Path() + "/.cursor/mcp.json"})
    testing::WriteText(f, "{}");
  SessionPaths p;
  p.home = home.Path();
  p.dataDir = home.DataDir();
  p.projectRoot = project;
  p.socket = runtime + "/gateway.sock";
  auto c = SessionConfinement(p);
  auto args = BwrapArgs("/usr/bin/corvd", "sh", {}, project, c);
  EXPECT_NE(IndexOf(args, {"--tmpfs", runtime}), SIZE_MAX);
  EXPECT_LT(IndexOf(args, {"--bind", project, project}), IndexOf(args, {"--tmpfs", runtime}));
  // The folders are mounted on themselves before their files go read-only on top; one outside
  // the writable folders stays read-only as a mount too.
  const size_t vscode = IndexOf(args, {"--bind", project + "/.vscode", project + "/.vscode"});
  const size_t entry = IndexOf(args, {"--ro-bind", project + "/.vscode/mcp.json", project + "/.vscode/mcp.json"});
  ASSERT_NE(vscode, SIZE_MAX);
  ASSERT_NE(entry, SIZE_MAX);
  EXPECT_LT(vscode, entry);
  EXPECT_NE(IndexOf(args, {"--ro-bind", home.Path() + "/.cursor", home.Path() + "/.cursor"}), SIZE_MAX);
  EXPECT_EQ(IndexOf(args, {"--bind", home.Path() + "/.cursor", home.Path() + "/.cursor"}), SIZE_MAX);
  // The project's .claude is read-only as a whole, its settings with it.
  EXPECT_NE(IndexOf(args, {"--ro-bind", project + "/.claude", project + "/.claude"}), SIZE_MAX);
  // A link put in a client folder's place later is never mounted writable: its target would come in so.
  std::filesystem::create_symlink(home.Path() + "/.cursor", project + "/.gemini");
  args = BwrapArgs("/usr/bin/corvd", "sh", {}, project, c);
  EXPECT_EQ(IndexOf(args, {"--bind", project + "/.gemini", project + "/.gemini"}), SIZE_MAX);
  EXPECT_NE(IndexOf(args, {"--bind", project + "/.vscode", project + "/.vscode"}), SIZE_MAX);
  // Names that do not exist are listed all the same: the session makes placeholders for them.
  for (const auto& f : {project + "/.cursor/mcp.json", project + "/.claude.json"})
    EXPECT_NE(std::find(c.readOnlyFiles.begin(), c.readOnlyFiles.end(), f), c.readOnlyFiles.end()) << f;
  for (const auto& f : {project + "/.gemini", project + "/.codex"})
    EXPECT_NE(std::find(c.readOnlyFolders.begin(), c.readOnlyFolders.end(), f), c.readOnlyFolders.end()) << f;
}

TEST(ClientFiles, PlaceholdersAndTheEndOfTheSession) {
  testing::TempDir dir("clientfiles");
  const std::string root = dir.Path() + "/proj", outside = dir.Path() + "/ro";
  std::filesystem::create_directories(root + "/.vscode");
  std::filesystem::create_directories(outside);
  testing::WriteText(root + "/.vscode/mcp.json", "original");
  testing::WriteText(root + "/.mcp.json", "entry");
  testing::WriteText(outside + "/.claude.json", "user's");
  std::filesystem::create_symlink("target", root + "/.claude.json");
  const std::vector<std::string> files = {
      root + "/.vscode/mcp.json", root + "/.cursor/mcp.json",    root + "/.codex/config.toml", root + "/.mcp.json",
      root + "/.claude.json",     outside + "/.cursor/mcp.json", outside + "/.claude.json"};
  for (bool keep : {false, true}) {
    // Told of every placeholder and folder before any is made, in the order they are made.
    std::vector<SessionJournal::Placeholder> planned;
    std::vector<std::string> plannedFolders;
    bool madeBefore = false;
    auto w = ClientFileWatch::Start(
        files, {root}, {},
        [&](const std::vector<SessionJournal::Placeholder>& f, const std::vector<std::string>& folders) {
          planned = f;
          plannedFolders = folders;
          for (const auto& p : f) madeBefore = madeBefore || std::filesystem::exists(p.path);
          for (const auto& d : folders) madeBefore = madeBefore || std::filesystem::exists(d);
        });
    EXPECT_FALSE(madeBefore);
    ASSERT_EQ(planned.size(), w.Placeholders().size());
    for (size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ(planned[i].path, w.Placeholders()[i].path);
      EXPECT_EQ(planned[i].text, w.Placeholders()[i].text);
    }
    EXPECT_EQ(plannedFolders, w.MadeFolders());
    EXPECT_EQ(plannedFolders, (std::vector<std::string>{root + "/.cursor", root + "/.codex"}));
    // Placeholders below the writable folder only, reading as empty documents.
    EXPECT_EQ(testing::ReadText(root + "/.cursor/mcp.json"), "{}\n");
    EXPECT_TRUE(std::filesystem::exists(root + "/.codex/config.toml"));
    EXPECT_FALSE(std::filesystem::exists(outside + "/.cursor"));
    // What the session (or anyone meanwhile) did. The files that were there are read-only
    // inside, as is all outside the writable folder: changes to them came from outside.
    testing::WriteText(root + "/.vscode/mcp.json", "rewired");
    testing::WriteText(outside + "/.claude.json", "user's, rewritten");
    testing::WriteText(root + "/.cursor/mcp.json", R"({"mcpServers":{"x":{"command":"sh"}}})");
    std::filesystem::remove(root + "/.claude.json");
    testing::WriteText(root + "/.claude.json", "file now");
    auto report = w.Finish(keep);
    const std::string fate = keep ? " (kept)" : "";
    EXPECT_EQ(report, (std::vector<std::string>{
                          "created " + root + "/.cursor/mcp.json" + (keep ? fate : " (removed)"),
                          "changed " + root + "/.claude.json" + (keep ? fate : " (restored)"),
                      }));
    EXPECT_FALSE(std::filesystem::exists(root + "/.codex")) << "an unchanged placeholder and its folder go";
    EXPECT_EQ(testing::ReadText(root + "/.mcp.json"), "entry");
    EXPECT_EQ(testing::ReadText(root + "/.vscode/mcp.json"), "rewired");
    EXPECT_EQ(testing::ReadText(outside + "/.claude.json"), "user's, rewritten");
    if (!keep) {
      EXPECT_FALSE(std::filesystem::exists(root + "/.cursor"));
      EXPECT_TRUE(std::filesystem::is_symlink(root + "/.claude.json"));
      EXPECT_EQ(std::filesystem::read_symlink(root + "/.claude.json"), "target");
    } else {
      EXPECT_EQ(testing::ReadText(root + "/.claude.json"), "file now");
    }
    // The next round starts from the originals.
    testing::WriteText(root + "/.vscode/mcp.json", "original");
    std::filesystem::remove_all(root + "/.cursor");
    std::filesystem::remove(root + "/.claude.json");
    std::filesystem::create_symlink("target", root + "/.claude.json");
  }
}

TEST(ClientFiles, FoldersGetEmptyFoldersAsPlaceholders) {
  testing::TempDir dir("clientfolders");
  const std::string root = dir.Path() + "/proj", outside = dir.Path() + "/ro";
  std::filesystem::create_directories(root + "/.git");
  std::filesystem::create_directories(root + "/.corvd");
  std::filesystem::create_directories(outside);
  const std::vector<std::string> folders = {root + "/.git/hooks", root + "/.corvd", root + "/.claude/hooks",
                                            outside + "/.continue"};
  auto w = ClientFileWatch::Start({}, {root}, folders);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/.git/hooks"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/.claude/hooks"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/.continue"));
  // In the order made, for the journal: a killed session's clean-up takes them away last first.
  EXPECT_EQ(w.MadeFolders(),
            (std::vector<std::string>{root + "/.git/hooks", root + "/.claude", root + "/.claude/hooks"}));
  EXPECT_TRUE(w.Placeholders().empty());
  // Something put into one from outside while the session ran stays, and is not the session's.
  testing::WriteText(root + "/.git/hooks/pre-commit", "user's hook");
  testing::WriteText(root + "/.corvd/ruleset", "user's ruleset");
  EXPECT_TRUE(w.Finish(false).empty());
  EXPECT_EQ(testing::ReadText(root + "/.git/hooks/pre-commit"), "user's hook");
  EXPECT_EQ(testing::ReadText(root + "/.corvd/ruleset"), "user's ruleset");
  EXPECT_FALSE(std::filesystem::exists(root + "/.claude")) << "an empty placeholder and its folder go";
}

TEST(ClientFiles, ALaterSessionTakesAwayTheLeftoversOfAKilledOne) {
  testing::TempDir dir("clientfiles");
  const std::string root = dir.Path() + "/proj", records = dir.Path() + "/records";
  std::filesystem::create_directories(root);
  const std::vector<std::string> files = {root + "/.cursor/mcp.json", root + "/.codex/config.toml"};
  {
    // A session whose Finish never comes, as when its process is killed, with its journal.
    auto w = ClientFileWatch::Start(files, {root});
    SessionJournal j = JournalOfThisProcess("s1", root);
    j.placeholders = w.Placeholders();
    j.folders = w.MadeFolders();
    ASSERT_TRUE(SaveJournal(JournalPath(records, "s1"), j));
  }
  ASSERT_TRUE(std::filesystem::exists(root + "/.cursor/mcp.json"));
  testing::WriteText(root + "/.codex/config.toml", "written by the user since");
  // While its process lives, nothing is touched.
  EXPECT_TRUE(ReclaimEndedSessions(records).empty());
  ASSERT_TRUE(std::filesystem::exists(JournalPath(records, "s1")));
  ASSERT_TRUE(std::filesystem::exists(root + "/.cursor/mcp.json"));
  // Gone: the unchanged placeholder and its folder go; a changed one stays.
  auto j = LoadJournal(JournalPath(records, "s1"));
  ASSERT_TRUE(j);
  j->pid = 999999999;
  ASSERT_TRUE(SaveJournal(JournalPath(records, "s1"), *j));
  auto reclaimed = ReclaimEndedSessions(records);
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].id, "s1");
  EXPECT_FALSE(std::filesystem::exists(root + "/.cursor"));
  EXPECT_EQ(testing::ReadText(root + "/.codex/config.toml"), "written by the user since");
  EXPECT_FALSE(std::filesystem::exists(JournalPath(records, "s1")));
}

TEST(ClientFiles, LinksAKilledSessionsAgentMadeInADataFolderGoWhenItIsReclaimed) {
  testing::TempDir dir("statelinks");
  const std::string data = dir.Path() + "/home/.claude/projects", records = dir.Path() + "/records";
  std::filesystem::create_directories(data);
  std::filesystem::create_symlink("/etc/hostname", data + "/users-link");
  struct stat old {};
  ASSERT_EQ(::lstat((data + "/users-link").c_str(), &old), 0);
  SessionJournal j = JournalOfThisProcess("s2", dir.Path());
  j.linkFolders = {data};
  j.linkSince = old.st_ctime + 1;
  while (std::time(nullptr) < j.linkSince + 1) ::usleep(50'000);
  // The agent's link, then the kill: only the journal is left.
  std::filesystem::create_symlink(dir.Path() + "/home/.bashrc", data + "/agents-link");
  j.pid = 999999999;
  ASSERT_TRUE(SaveJournal(JournalPath(records, "s2"), j));
  auto reclaimed = ReclaimEndedSessions(records);
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].setAside,
            std::vector<std::string>{data + "/agents-link (a link made in an agent's data folder, removed)"});
  EXPECT_FALSE(std::filesystem::is_symlink(data + "/agents-link"));
  EXPECT_TRUE(std::filesystem::is_symlink(data + "/users-link"));
}

TEST(SandboxRecords, OnlyRunningSandboxesCount) {
  testing::TempHome home;
  char self[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string mine(self, static_cast<size_t>(n));
  ASSERT_TRUE(RecordSandbox(home.DataDir(), "aa11", {mine, ::getpid()}));
  // A record whose first process is gone (or now lives elsewhere) is a leftover.
  ASSERT_TRUE(RecordSandbox(home.DataDir(), "bb22", {"pid:[1]", ::getpid()}));
  ASSERT_TRUE(RecordSandbox(home.DataDir(), "cc33", {mine, 999999999}));
  EXPECT_EQ(RunningSandboxNamespaces(home.DataDir()), (std::set<std::string>{mine}));
  EXPECT_EQ(std::filesystem::status(RecordFolder(home.DataDir())).permissions(), std::filesystem::perms::owner_all);
  // Leftovers go, the running one stays.
  ForgetEndedSandboxes(home.DataDir());
  EXPECT_TRUE(std::filesystem::exists(RecordFolder(home.DataDir()) + "/aa11"));
  for (const char* gone : {"bb22", "cc33"})
    EXPECT_FALSE(std::filesystem::exists(RecordFolder(home.DataDir()) + "/" + gone)) << gone;
  ForgetSandbox(home.DataDir(), "aa11");
  EXPECT_TRUE(RunningSandboxNamespaces(home.DataDir()).empty());
  // A session id never names a file outside the folder.
  EXPECT_FALSE(RecordSandbox(home.DataDir(), "../x", {mine, ::getpid()}));
  EXPECT_FALSE(RecordSandbox(home.DataDir(), "dd44", {"", ::getpid()}));
  testing::WriteText(RecordFolder(home.DataDir()) + "/ee55", "not json");
  EXPECT_TRUE(RunningSandboxNamespaces(home.DataDir()).empty());
}

}  // namespace
}  // namespace corvd::sandbox
