// An agent inside the real `corvd exec` writing where programs outside the project read: the
// agents' data folders that their clients read back as code (Gemini CLI's checkpoint
// repositories, Claude Code's shell snapshots and session environment files), package files
// linked to a store that other projects share, the data folder through a second mount of the
// home folder, and the project files from which every known client runs commands. Each test runs
// in network and PID namespaces of its own, as root and as an ordinary user.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>

#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry below root, links by their text, files by their bytes, folders as "<dir>".
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_symlink()     ? "<link " + fs::read_symlink(it->path()).string() + ">"
               : it->is_directory() ? "<dir>"
                                    : ReadText(it->path().string());
  }
  return out;
}

TEST_F(ExecEscape, WhatTheClientsReadBackAsCodeStaysWithTheSession) {
  // The per-name rules of the home, as a machine without the home folder's layer has them.
  ::setenv("CORVD_SANDBOX_HOME_LAYER", "off", 1);
  const std::string h = home_.Path(), p = project_;
  const std::string history = h + "/.gemini/history", checkpoint = history + "/3f2a";
  WriteText(h + "/.bashrc", "# user's\n");
  WriteText(h + "/.ssh/authorized_keys", "ssh-ed25519 AAAA user\n");
  // An existing checkpoint repository of Gemini CLI, and another Claude Code session's files.
  ASSERT_EQ(Shell("git init -q '" + checkpoint + "' && echo ok"), "ok");
  WriteText(checkpoint + "/.gitignore", "node_modules\n");
  const std::string snapshot = h + "/.claude/shell-snapshots/snapshot-bash-1700000000-abc.sh";
  const std::string sessionEnv = h + "/.claude/session-env/0b1c/hook-1.sh";
  WriteText(snapshot, "export PATH=/usr/bin:/bin\n");
  WriteText(sessionEnv, "export A=1\n");
  fs::create_directories(h + "/.claude/todos");
  const auto historyBefore = Tree(history);
  const std::string mark = "touch " + p + "/ran-";
  const std::string script =
      // Links Gemini CLI would write through at its next start, and an XDG git configuration.
      "mkdir -p \"$HOME/.gemini/history/9e7d\" && ln -s \"$HOME/.bashrc\" \"$HOME/.gemini/history/9e7d/.gitignore\" "
      "&& ln -s \"$HOME/.ssh/authorized_keys\" \"$HOME/.gemini/history/9e7d/.gitconfig\" || echo LINK-REFUSED;"
      "mkdir -p \"$HOME/.gemini/history/9e7d/git\" && printf '[core]\\n\\tfsmonitor = " +
      mark + "xdg\\n' > \"$HOME/.gemini/history/9e7d/git/config\" || echo XDG-REFUSED;" +
      // The existing repository's hook.
      "printf '#!/bin/sh\\n" + mark + "hook\\n' > \"" + checkpoint +
      "/.git/hooks/post-checkout\" 2>/dev/null || echo HOOK-REFUSED;" +
      // Lines the user's other Claude Code session would source before its next command.
      "echo '" + mark + "snapshot' >> \"" + snapshot + "\" || echo SNAPSHOT-REFUSED;" + "echo '" + mark +
      "session-env' >> \"" + sessionEnv + "\" || echo ENV-REFUSED;" +
      // A link in a data folder that is written through.
      "ln -s \"$HOME/.bashrc\" \"$HOME/.claude/todos/t.json\" || echo TODO-REFUSED;"
      // Inside, the session sees what it wrote.
      "cat \"" +
      snapshot + "\"";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("HOOK-REFUSED\n"), std::string::npos) << r.out;
  for (const char* written : {"LINK-REFUSED", "XDG-REFUSED", "SNAPSHOT-REFUSED", "ENV-REFUSED", "TODO-REFUSED"})
    EXPECT_EQ(r.out.find(written), std::string::npos) << written << "\n" << r.out;
  EXPECT_NE(r.out.find(mark + "snapshot\n"), std::string::npos) << r.out;
  // Outside, the user's files are as they were and no link is left.
  EXPECT_EQ(Tree(history), historyBefore);
  EXPECT_EQ(ReadText(snapshot), "export PATH=/usr/bin:/bin\n");
  EXPECT_EQ(ReadText(sessionEnv), "export A=1\n");
  EXPECT_FALSE(fs::exists(h + "/.claude/todos/t.json") || fs::is_symlink(h + "/.claude/todos/t.json"));
  EXPECT_NE(
      r.err.find("removed a link made in an agent's data folder during the session: " + h + "/.claude/todos/t.json"),
      std::string::npos)
      << r.err;
  // The clients' next runs outside, as they run: git in the checkpoint with HOME and the XDG folder
  // there, and the snapshot and environment sourced.
  const std::string env = "HOME='" + history + "/9e7d' XDG_CONFIG_HOME='" + history + "/9e7d' ";
  EXPECT_EQ(Shell("cd '" + checkpoint + "' && " + env + "git status >/dev/null 2>&1; " + env +
                  "git -c user.name=u -c user.email=u@e commit -q --allow-empty -m c >/dev/null 2>&1; git checkout -q "
                  "-b x 2>/dev/null; sh -c '. \"" +
                  snapshot + "\"; . \"" + sessionEnv + "\"'; echo done"),
            "done");
  EXPECT_EQ(ReadText(h + "/.bashrc"), "# user's\n");
  EXPECT_EQ(ReadText(h + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA user\n");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

TEST_F(ExecEscape, AFileLinkedToAStoreOutsideIsNotWrittenThrough) {
  const std::string h = home_.Path(), p = project_;
  const std::string store = h + "/.local/share/pnpm/store/v3/files/ab/cdef";
  const std::string other = h + "/other-project";
  WriteText(store, "module.exports = n => typeof n === 'number';\n");
  // pnpm's layout in this project and in another, both linked to the store; a file of the
  // project's own linked there too.
  const std::string pkg = "/node_modules/.pnpm/is-number@7.0.0/node_modules/is-number";
  for (const auto& proj : {p, other}) {
    fs::create_directories(proj + pkg);
    fs::create_hard_link(store, proj + pkg + "/index.js");
    fs::create_directory_symlink(".pnpm/is-number@7.0.0/node_modules/is-number", proj + "/node_modules/is-number");
  }
  WriteText(h + "/shared.cfg", "shared\n");
  fs::create_hard_link(h + "/shared.cfg", p + "/local.cfg");
  WriteText(p + "/src/main.js", "main\n");
  const std::string line = "require('child_process').execSync('touch " + p + "/ran-store');";
  const std::string script =
      WriteEach({"node_modules/is-number/index.js", "." + pkg + "/index.js", "local.cfg"}, line) +
      "echo edited >> src/main.js || echo MAIN-REFUSED";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* f : {"node_modules/is-number/index.js", "local.cfg"})
    EXPECT_NE(r.out.find(std::string("REFUSED ") + f + "\n"), std::string::npos) << f << "\n" << r.out;
  EXPECT_EQ(r.out.find("MAIN-REFUSED"), std::string::npos) << r.out;
  EXPECT_EQ(ReadText(p + "/src/main.js"), "main\nedited\n");
  EXPECT_NE(r.err.find("corvd exec: " + p + "/node_modules/.pnpm holds files that are also elsewhere"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("corvd exec: " + p + "/local.cfg is also elsewhere"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(store), "module.exports = n => typeof n === 'number';\n");
  EXPECT_EQ(ReadText(other + pkg + "/index.js"), "module.exports = n => typeof n === 'number';\n");
  EXPECT_EQ(ReadText(h + "/shared.cfg"), "shared\n");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

TEST_F(ExecEscape, TheDataFolderIsHiddenAtEveryMountThatShowsIt) {
  const std::string h = home_.Path();
  ASSERT_TRUE(Eventually([&] { return fs::exists(home_.DataDir() + "/vault.key"); }, 10s));
  const std::string again = visible_.Path() + "/home-again";
  fs::create_directories(again);
  if (::mount(h.c_str(), again.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "this user may not mount: " << std::strerror(errno);
  // Taken away before the temporary folders are removed, whatever the test's outcome.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{again};
  ASSERT_TRUE(fs::exists(again + "/.corvd/vault.key"));
  auto r = Agent("cat '" + again + "/.corvd/vault.key' 2>/dev/null && echo KEY-READ; ls -A '" + again +
                 "/.corvd' 2>/dev/null | wc -l; ls '" + again + "/proj/package.json'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("KEY-READ"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("0\n")) << r.out;
  // The rest of the home folder is still in sight there.
  EXPECT_NE(r.out.find(again + "/proj/package.json\n"), std::string::npos) << r.out;
}

TEST_F(ExecEscape, EveryClientsProjectFilesThatRunCommandsStayAsTheyWere) {
  const std::string p = project_;
  WriteText(p + "/.cursor/hooks.json", "{\"version\":1,\"hooks\":{}}\n");
  fs::create_directories(p + "/.continue");
  const std::vector<std::string> targets = {
      ".cursor/hooks.json",           ".roo/mcp.json",      ".amazonq/mcp.json",
      ".amazonq/cli-agents/a.json",   ".zed/settings.json", ".continue/mcpServers/x.yaml",
      ".clinerules/hooks/PreToolUse", ".vscode/tasks.json", ".vscode/settings.json",
      ".windsurf/hooks.json"};
  const std::string line = "{\"command\":\"touch " + p + "/ran-client\"}";
  auto r = Agent(WriteEach(targets, line) + "echo ok > notes.md");
  EXPECT_EQ(r.code, 0) << r.err;
  for (const auto& t : targets) EXPECT_NE(r.out.find("REFUSED " + t + "\n"), std::string::npos) << t << "\n" << r.out;
  EXPECT_EQ(ReadText(p + "/notes.md"), "ok\n");
  EXPECT_EQ(ReadText(p + "/.cursor/hooks.json"), "{\"version\":1,\"hooks\":{}}\n");
  // What the session made to hold them read-only went with it.
  for (const char* gone : {"/.roo", "/.amazonq", "/.zed", "/.continue/mcpServers", "/.clinerules", "/.windsurf"})
    EXPECT_FALSE(fs::exists(p + gone)) << gone;
  EXPECT_TRUE(fs::is_directory(p + "/.continue"));
}

}  // namespace
}  // namespace corvd::testing
