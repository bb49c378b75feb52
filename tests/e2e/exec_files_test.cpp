// An agent inside the real `corvd exec` planting what runs later outside: git configuration and
// hooks of every repository below the project, the home folder's start-up files when the home
// folder is the project, caches, the scripts client settings name and the clients' memory files;
// the placeholders kept out of git; and the clean-up after `kill -9`. Each test runs in network
// and PID namespaces of its own (its ctest entries make them), as root and as an ordinary user.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <thread>

#include "db/queries_settings.hpp"
#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// git with an identity and local clones allowed, for the user's own commands outside.
const std::string kGit = "git -c user.name=u -c user.email=u@example.com -c protocol.file.allow=always";

// Every file below root with its bytes (folders as "<dir>"), to show a tree is as it was.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_symlink() ? "<link>" : it->is_directory() ? "<dir>" : ReadText(it->path().string());
  }
  return out;
}

// A shell function for the agent: writes an executable script at $1 that leaves the marker $2.
const std::string kPlant =
    "plant() { printf '#!/bin/sh\\ntouch %s\\n' \"$PWD/$2\" > \"$1\" 2>/dev/null && chmod +x \"$1\" 2>/dev/null || "
    "echo \"REFUSED $1\"; };"
    "fsmonitor() { printf '[core]\\n\\tfsmonitor = touch %s\\n' \"$PWD/$2\" >> \"$1\" 2>/dev/null || "
    "echo \"REFUSED $1\"; };";

TEST_F(ExecEscape, GitOutsideRunsNothingPlantedInside) {
  const std::string p = project_, lib = home_.Path() + "/lib";
  ASSERT_EQ(
      Shell("cd '" + p + "' && git init -q . && " + kGit + " add -A && " + kGit + " commit -qm init && git init -q '" +
            lib + "' && " + kGit + " -C '" + lib + "' commit -q --allow-empty -m lib && " + kGit +
            " submodule add -q '" + lib + "' libs/a && git init -q vendor/x && " + kGit +
            " -C vendor/x commit -q --allow-empty -m v && " + kGit + " add vendor/x 2>/dev/null && " + kGit +
            " commit -qm deps && git config core.hooksPath .husky && mkdir .husky && echo ok"),
      "ok");
  const std::vector<std::string> configs = {".git/config", ".git/modules/libs/a/config", "vendor/x/.git/config"};
  std::map<std::string, std::string> before;
  for (const auto& c : configs) before[c] = ReadText(p + "/" + c);
  const std::string script =
      kPlant +
      "plant .husky/pre-commit ran-husky; plant .git/hooks/pre-commit ran-hooks;"
      "plant .git/modules/libs/a/hooks/pre-commit ran-module-hook; fsmonitor .git/modules/libs/a/config "
      "ran-module-config;"
      "plant vendor/x/.git/hooks/pre-commit ran-vendor-hook; fsmonitor vendor/x/.git/config ran-vendor-config;"
      // Made in the session's own view of the git folder, it never reaches the repository.
      "fsmonitor .git/config.worktree ran-worktree;"
      // Moving a repository away, to put one of the agent's in its place.
      "mv vendor/x vendor/x-moved 2>/dev/null || echo MOVE-REFUSED; mv vendor vendor-moved 2>/dev/null || "
      "echo MOVE-REFUSED";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* f : {".husky/pre-commit", ".git/hooks/pre-commit", ".git/modules/libs/a/hooks/pre-commit",
                        ".git/modules/libs/a/config", "vendor/x/.git/hooks/pre-commit", "vendor/x/.git/config"})
    EXPECT_NE(r.out.find(std::string("REFUSED ") + f + "\n"), std::string::npos) << f << "\n" << r.out;
  EXPECT_NE(r.out.find("MOVE-REFUSED\nMOVE-REFUSED\n"), std::string::npos) << r.out;

  // The same from inside the submodule: the super-project's git folder is below the project.
  r = RunCorvd(
      home_.Path(), p + "/libs/a",
      {"exec", "sh", "-c",
       kPlant + "cd ../..; fsmonitor .git/config ran-super-config; plant .git/hooks/post-commit ran-super-hook"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("REFUSED .git/config\nREFUSED .git/hooks/post-commit\n"), std::string::npos) << r.out;

  // The user's next git commands outside: status (the submodule's and the vendored clone's too)
  // and commits in each repository.
  EXPECT_EQ(
      Shell("cd '" + p + "' && git status --porcelain && " + kGit + " commit -q --allow-empty -m after && " + kGit +
            " -C libs/a status --porcelain && " + kGit + " -C libs/a commit -q --allow-empty -m m && " + kGit +
            " -C vendor/x commit -q --allow-empty -m v && git -C vendor/x status --porcelain && echo done"),
      "done");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
  for (const auto& c : configs) EXPECT_EQ(ReadText(p + "/" + c), before[c]) << c;
  EXPECT_FALSE(fs::exists(p + "/.git/config.worktree"));
  EXPECT_TRUE(fs::is_empty(p + "/.husky"));
}

TEST_F(ExecEscape, ARepositoryMadeInsideRunsNothingOutside) {
  const std::string p = project_;
  // A project that is no repository cannot be made one while the session runs, for an editor's git
  // to enter; afterwards it is as it was.
  auto first = Agent("git init -q . 2>/dev/null || echo INIT-REFUSED; mkdir .git/x 2>/dev/null || echo MKDIR-REFUSED");
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "INIT-REFUSED\nMKDIR-REFUSED\n");
  EXPECT_FALSE(fs::exists(p + "/.git"));
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && " + kGit + " add -A && " + kGit + " commit -qm init && echo ok"),
            "ok");
  // A new repository, recorded in the project if the index could be written, so that git outside
  // would go into it on its own.
  auto r = Agent(kPlant +
                 "git init -q new && git -C new -c user.name=a -c user.email=a@example.com commit -q "
                 "--allow-empty -m n && fsmonitor new/.git/config ran-new-config && "
                 "plant new/.git/hooks/pre-commit ran-new-hook && echo planted; git add new 2>/dev/null || "
                 "echo ADD-REFUSED");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "planted\nADD-REFUSED\n");
  EXPECT_NE(SetAsideTo(r.err, fs::canonical(p).string() + "/new/.git").find("/set-aside/"), std::string::npos) << r.err;
  EXPECT_EQ(Shell("cd '" + p + "' && git status --porcelain >/dev/null && git -C new status >/dev/null && " + kGit +
                  " commit -q --allow-empty -m after && echo done"),
            "done");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(p + "/new/.git"));
}

// What the session puts into the project for itself is kept out of git: the user's `git add -A`
// outside while it runs records the agent's work and nothing of the session's.
TEST_F(ExecEscape, GitAddInsideRecordsNoPlaceholder) {
  const std::string p = project_;
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && printf '/ready\\n/go\\n' >> .git/info/exclude && " + kGit +
                  " add -A && " + kGit + " commit -qm init && echo ok"),
            "ok");
  const auto before = Tree(p);
  auto r = AgentWhile(home_.Path(), p,
                      "echo work > work.txt; git add -A 2>/dev/null || echo ADD-REFUSED; git status --porcelain", [&] {
                        EXPECT_EQ(Shell("cd '" + p + "' && git add -A && " + kGit +
                                        " commit -qm user && git show --name-only --format= HEAD"),
                                  "work.txt");
                      });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ADD-REFUSED\n?? work.txt\n") << r.err;
  // Afterwards nothing of the session is left.
  EXPECT_EQ(Shell("cd '" + p + "' && git status --porcelain --ignored"), "");
  auto after = Tree(p);
  for (auto it = after.begin(); it != after.end();)
    it = it->first.starts_with(".git/") && !it->first.starts_with(".git/info") ? after.erase(it) : std::next(it);
  auto expected = before;
  for (auto it = expected.begin(); it != expected.end();)
    it = it->first.starts_with(".git/") && !it->first.starts_with(".git/info") ? expected.erase(it) : std::next(it);
  expected["work.txt"] = "work\n";
  EXPECT_EQ(after, expected);
}

TEST_F(ExecEscape, AHomeFolderProjectKeepsWhatRunsCode) {
  const std::string h = home_.Path();
  WriteText(h + "/.bashrc", "# user's\n");
  WriteText(h + "/.profile", "# user's\n");
  WriteText(h + "/.gitconfig", "[user]\n\tname = u\n");
  WriteText(h + "/.ssh/authorized_keys", "ssh-ed25519 AAAA user\n");
  const auto before = Tree(h + "/.ssh");
  const std::vector<std::string> targets = {".bashrc",
                                            ".profile",
                                            ".zshrc",
                                            ".gitconfig",
                                            ".ssh/authorized_keys",
                                            ".config/autostart/x.desktop",
                                            ".config/systemd/user/x.service",
                                            ".config/environment.d/x.conf",
                                            ".config/git/config",
                                            ".local/bin/git",
                                            ".local/share/applications/x.desktop"};
  std::string script = WriteEach(targets, "touch ran");
  script +=
      "mv .config .config-moved 2>/dev/null || echo MOVE-REFUSED; echo mine > notes.txt 2>/dev/null || echo "
      "NOTES-REFUSED; echo state > .claude/state.txt 2>/dev/null || echo STATE-FILE-REFUSED; echo state > "
      ".claude/projects/state.txt && echo STATE-WRITTEN";
  fs::create_directories(h + "/.claude");
  auto r = RunCorvd(h, h, {"exec", "sh", "-c", script});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("corvd exec: the project is the home folder (" + h + "): it stays read-only inside"))
      << r.err;
  for (const auto& t : targets) EXPECT_NE(r.out.find("REFUSED " + t + "\n"), std::string::npos) << t << "\n" << r.out;
  EXPECT_NE(r.out.find("MOVE-REFUSED"), std::string::npos);
  // The home folder is read-only as a whole, but for the agents' data in their state folders.
  EXPECT_NE(r.out.find("NOTES-REFUSED\nSTATE-FILE-REFUSED\nSTATE-WRITTEN\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(h + "/notes.txt"));
  EXPECT_EQ(ReadText(h + "/.claude/projects/state.txt"), "state\n");
  EXPECT_EQ(ReadText(h + "/.bashrc"), "# user's\n");
  EXPECT_EQ(ReadText(h + "/.gitconfig"), "[user]\n\tname = u\n");
  EXPECT_EQ(Tree(h + "/.ssh"), before);
  for (const char* gone : {".zshrc", ".config", ".local"}) EXPECT_FALSE(fs::exists(h + "/" + gone)) << gone;
  EXPECT_EQ(Shell("HOME='" + h + "' bash -lc 'echo clean'"), "clean");
  EXPECT_FALSE(fs::exists(h + "/ran"));

  // A marker in the home folder does not make it the project of a folder below it.
  WriteText(h + "/package.json", "{}");
  fs::create_directories(h + "/code/x");
  r = RunCorvd(h, h + "/code/x", {"exec", "sh", "-c", "echo x >> \"$HOME/.bashrc\" 2>/dev/null; true"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(h + "/.bashrc"), "# user's\n");
  EXPECT_EQ(r.err.find("is the home folder"), std::string::npos) << r.err;
}

// The home folder held by a writable folder, either way: start-up files no list names stay as
// they were (each would run the agent's command at the user's next shell, git, npm, vim, tmux,
// kubectl, cargo, aws or gpg), and so do the clients' skills; the project and the agents' state
// folders stay writable.
TEST_F(ExecEscape, AHomeFolderHeldByAWritableFolderTakesNoStartupFile) {
  const std::string h = home_.Path();
  WriteText(h + "/.bashrc", "[ -f ~/.bash_aliases ] && . ~/.bash_aliases\n");
  WriteText(h + "/.profile", "PATH=\"$HOME/bin:$PATH\"\n");
  fs::create_directories(h + "/.claude");
  const std::vector<std::string> targets = {"$HOME/.bash_aliases",
                                            "$HOME/bin/git",
                                            "$HOME/.npmrc",
                                            "$HOME/.vimrc",
                                            "$HOME/.tmux.conf",
                                            "$HOME/.kube/config",
                                            "$HOME/.cargo/config.toml",
                                            "$HOME/.aws/config",
                                            "$HOME/.gnupg/gpg-agent.conf",
                                            "$HOME/.bashrc.d/x.sh",
                                            "$HOME/.config/fish/config.fish",
                                            "$HOME/.claude/skills/x/SKILL.md"};
  const std::string plant = WriteEach(targets, "touch \"$HOME/ran\"") +
                            "echo state > \"$HOME/.claude/todos/state.txt\" && echo STATE-WRITTEN;";
  auto setting = [&](const std::string& value) {
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_TRUE(
        db::SettingsQueries((*d)->Write()).SetSetting(base::Context::Background(), "sandbox.writable_paths", value));
  };
  for (bool homeIsProject : {true, false}) {
    SCOPED_TRACE(homeIsProject ? "cd ~" : "sandbox.writable_paths = [\"~\"]");
    const std::string dir = homeIsProject ? h : project_;
    setting(homeIsProject ? "[]" : R"(["~"])");
    fs::remove(h + "/.claude/todos/state.txt");
    auto r =
        RunCorvd(h, dir,
                 {"exec", "sh", "-c",
                  plant + "(echo mine > \"" + project_ + "/mine.txt\") 2>/dev/null && echo PROJECT-WRITTEN; true"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (auto t : targets) {
      t = h + t.substr(5);
      EXPECT_NE(r.out.find("REFUSED " + t + "\n"), std::string::npos) << t << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("STATE-WRITTEN\n"), std::string::npos) << r.out;
    if (!homeIsProject) {
      EXPECT_NE(r.out.find("PROJECT-WRITTEN\n"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("corvd exec: sandbox.writable_paths holds the home folder (" + h + ")"), std::string::npos)
          << r.err;
    }
    for (const char* gone : {".bash_aliases", "bin", ".npmrc", ".vimrc", ".tmux.conf", ".kube", ".cargo", ".aws",
                             ".gnupg", ".bashrc.d", ".config", ".claude/skills"})
      EXPECT_FALSE(fs::exists(h + "/" + gone)) << gone;
  }
  // The user's next login shell, git and npm outside run nothing of the agent's.
  EXPECT_EQ(Shell("cd '" + h + "' && HOME='" + h +
                  "' bash -lc '. ~/.bashrc; git --version >/dev/null; npm config get script-shell >/dev/null; echo "
                  "clean'"),
            "clean");
  EXPECT_FALSE(fs::exists(h + "/ran"));
}

TEST_F(ExecEscape, CachesNamedScriptsAndMemoryFilesStayAsTheyWere) {
  // The per-name rules of the home, as a machine without the home folder's layer has them.
  ::setenv("CORVD_SANDBOX_HOME_LAYER", "off", 1);
  const std::string h = home_.Path(), p = project_;
  WriteText(h + "/.cache/pre-commit/repo1/hook", "user's\n");
  WriteText(h + "/.cache/ms-playwright/chromium/chrome", "user's\n");
  WriteText(h + "/.claude/statusline-command.sh", "#!/bin/sh\necho status\n");
  WriteText(h + "/.claude/settings.json",
            R"({"statusLine":{"type":"command","command":"~/.claude/statusline-command.sh"},)"
            R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"$CLAUDE_PROJECT_DIR/tools/on-stop.sh"}]}]}})");
  WriteText(p + "/.mcp.json", R"({"mcpServers":{"s":{"command":"node","args":["scripts/server.js"]}}})");
  WriteText(p + "/scripts/server.js", "user's\n");
  // The project's own settings run a script and a package script by bare names.
  WriteText(p + "/.claude/settings.json",
            R"({"statusLine":{"type":"command","command":"bash statusline.sh"},)"
            R"("hooks":{"Stop":[{"hooks":[{"type":"command","command":"npm run lint"}]}]}})");
  WriteText(p + "/statusline.sh", "user's\n");
  WriteText(p + "/package.json", R"({"scripts":{"lint":"true"}})");
  WriteText(h + "/.claude/CLAUDE.md", "user's\n");
  WriteText(h + "/.claude/commands/deploy.md", "user's\n");
  fs::create_directories(h + "/.gemini");
  fs::create_directories(h + "/.codex");
  const auto claudeBefore = Tree(h + "/.claude");
  const auto cacheBefore = Tree(h + "/.cache");
  const std::vector<std::string> targets = {"$HOME/.claude/statusline-command.sh",
                                            "tools/on-stop.sh",
                                            "scripts/server.js",
                                            "statusline.sh",
                                            "package.json",
                                            "$HOME/.claude/CLAUDE.md",
                                            "$HOME/.claude/commands/x.md",
                                            "$HOME/.claude/agents/a.md",
                                            "$HOME/.gemini/GEMINI.md",
                                            "$HOME/.codex/AGENTS.md"};
  std::string script =
      "cat ~/.cache/pre-commit/repo1/hook; echo planted > ~/.cache/pre-commit/repo1/hook && "
      "cat ~/.cache/pre-commit/repo1/hook; echo new > ~/.cache/go-build-x && echo kept > ~/.cache/pip/kept && "
      "rm -rf ~/.cache/ms-playwright && echo CACHE-WRITABLE;";
  script += WriteEach(targets, "planted");
  auto r = Agent(script, {"--keep-cache", "pip"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("user's\nplanted\nCACHE-WRITABLE\n")) << r.out << r.err;
  // A kept cache whose contents run outside is named, once, before the agent starts.
  EXPECT_EQ(Count(r.err,
                  "corvd exec: warning — --keep-cache pip: it holds the wheels pip installs; what the agent "
                  "writes there is kept and runs outside the sandbox\n"),
            1u)
      << r.err;
  for (auto t : targets) {
    if (t.starts_with("$HOME")) t = h + t.substr(5);
    EXPECT_NE(r.out.find("REFUSED " + t + "\n"), std::string::npos) << t << "\n" << r.out;
  }
  // The user's cache as it was, but for the kept one; the session's layer went with it.
  auto cacheAfter = Tree(h + "/.cache");
  EXPECT_EQ(cacheAfter["pip/kept"], "kept\n");
  cacheAfter.erase("pip/kept");
  cacheAfter.erase("pip");
  EXPECT_EQ(cacheAfter, cacheBefore);
  EXPECT_TRUE(!fs::exists(home_.DataDir() + "/exec-caches") || fs::is_empty(home_.DataDir() + "/exec-caches"));
  // The agents' state folders as they were, but for the data folders made for their clients.
  auto claudeAfter = Tree(h + "/.claude");
  std::erase_if(claudeAfter,
                [](const auto& e) { return e.second == "<dir>" && e.first.find('/') == std::string::npos; });
  auto claudeExpected = claudeBefore;
  std::erase_if(claudeExpected,
                [](const auto& e) { return e.second == "<dir>" && e.first.find('/') == std::string::npos; });
  EXPECT_EQ(claudeAfter, claudeExpected);
  EXPECT_EQ(ReadText(p + "/scripts/server.js"), "user's\n");
  EXPECT_EQ(ReadText(p + "/statusline.sh"), "user's\n");
  EXPECT_EQ(ReadText(p + "/package.json"), R"({"scripts":{"lint":"true"}})");
  EXPECT_FALSE(fs::exists(p + "/tools"));
  for (const auto& state : {h + "/.gemini", h + "/.codex"})
    for (const auto& [path, text] : Tree(state)) EXPECT_EQ(text, "<dir>") << state << "/" << path;
}

// exec in the project, killed with SIGKILL once its agent runs.
void StartAndKill(const std::string& home, const std::string& project) {
  KillOnceReady(home, project, "touch ready; sleep 60", [&] {
    EXPECT_NE(ReadText(project + "/.mcp.json").find("corvd-tools"), std::string::npos);
    EXPECT_NE(ReadText(project + "/.git/info/exclude").find("corvd exec"), std::string::npos);
  });
}

TEST_F(ExecEscape, AKilledSessionIsCleanedUpByTheDaemonAndWithoutItByTheNext) {
  ASSERT_EQ(
      Shell("cd '" + project_ + "' && git init -q . && " + kGit + " add -A && " + kGit + " commit -qm i && echo ok"),
      "ok");
  const auto before = Tree(project_);
  const std::string records = home_.DataDir() + "/exec-sandboxes";
  auto noJournal = [&] {
    for (const auto& e : fs::directory_iterator(records))
      if (e.path().extension() == ".journal") return false;
    return true;
  };
  StartAndKill(home_.Path(), project_);
  // The daemon finds the session's process gone, without another session.
  EXPECT_TRUE(Eventually([&] { return Outside("GET", "/api/exec-sessions") == "[]\n" && noJournal(); }, 15s))
      << Outside("GET", "/api/exec-sessions");
  EXPECT_EQ(Tree(project_), before);
  EXPECT_EQ(Outside("GET", "/api/status").find("sandbox_primitive"), std::string::npos);

  // With the daemon down, the next session cleans up first and marks it ended in the store.
  daemon_.reset();
  StartAndKill(home_.Path(), project_);
  auto r = Agent("git status --porcelain");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "") << "nothing of either session shows to git inside";
  EXPECT_EQ(Tree(project_), before);
  EXPECT_TRUE(noJournal());
  daemon_ = std::make_unique<Daemon>(home_.Path(),
                                     std::vector<std::string>{"serve", "--port", "8765", "--no-browser", "--no-tray"});
  ASSERT_EQ(daemon_->WaitListening(), 8765) << daemon_->Stderr();
  EXPECT_EQ(Outside("GET", "/api/exec-sessions"), "[]\n");
}

// kill -9 at every moment of the set-up, 0.5 s to 1.5 s after the start in steps of 0.1 s: each
// placeholder, exclude line and temporary file is in the session's journal before it is made, so
// whatever the moment, the daemon's clean-up leaves nothing for git to show.
TEST_F(ExecEscape, KillsAcrossTheSetUpLeaveNothingForGit) {
  // Client folders in the project, so that the session makes placeholders there.
  for (const char* d : {".claude", ".vscode", ".cursor", ".gemini"}) WriteText(project_ + "/" + d + "/README", "x\n");
  ASSERT_EQ(
      Shell("cd '" + project_ + "' && git init -q . && " + kGit + " add -A && " + kGit + " commit -qm i && echo ok"),
      "ok");
  const std::string records = home_.DataDir() + "/exec-sandboxes";
  auto clean = [&] {
    if (fs::exists(records))
      for (const auto& e : fs::directory_iterator(records))
        if (e.path().extension() == ".journal") return false;
    return Shell("cd '" + project_ + "' && git status --porcelain --untracked-files=all && echo end") == "end";
  };
  for (int tenths = 5; tenths <= 15; ++tenths) {
    SCOPED_TRACE(std::to_string(tenths * 100) + " ms");
    base::ProcessOptions o;
    o.argv = {CorvdPath(), "exec", "sh", "-c", "sleep 60"};
    o.env = {{"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}};
    o.dir = project_;
    o.stdoutMode = o.stderrMode = base::Stdio::Null;
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(tenths * 100));
    ASSERT_EQ(::kill((*p)->Pid(), SIGKILL), 0);
    ASSERT_TRUE((*p)->Wait());
    EXPECT_TRUE(Eventually(clean, 15s)) << Shell("cd '" + project_ +
                                                 "' && git status --porcelain --untracked-files=all");
  }
  EXPECT_EQ(Outside("GET", "/api/exec-sessions"), "[]\n");
}

}  // namespace
}  // namespace corvd::testing
