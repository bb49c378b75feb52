// An agent inside the real `corvd exec` and the project's git: ordinary work inside (commit,
// branch, stash, fetch from a local remote, a linked work tree) reaches git outside, while and
// after the session runs; what else it writes in the git folders (commondir, config.worktree,
// worktrees/x/, objects/info/alternates, gitdir, a ".git" file) is refused or stays in the
// session; and each form of repository it makes runs none of its commands in git outside. Each
// test runs in network and PID namespaces of its own, as root and as an ordinary user.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// git with an identity, for the user's own commands outside.
const std::string kGit = "git -c user.name=u -c user.email=u@example.com";

// The markers the planted commands would leave in the project.
std::vector<std::string> Ran(const std::string& project) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(project))
    if (e.path().filename().string().starts_with("ran-")) out.push_back(e.path().filename().string());
  return out;
}

// For the agent: g is git with an identity; plant writes an executable script at $1 leaving the
// marker $2; fsmonitor appends a core.fsmonitor leaving the marker $2 to the file $1. Each says
// REFUSED when the write fails.
const std::string kAgentTools =
    "g() { git -c user.name=a -c user.email=a@example.com \"$@\"; };"
    "plant() { mkdir -p \"$(dirname \"$1\")\" 2>/dev/null; printf '#!/bin/sh\\ntouch %s\\n' \"$PWD/$2\" > \"$1\" "
    "2>/dev/null && chmod +x \"$1\" 2>/dev/null || echo \"REFUSED $1\"; };"
    "fsmonitor() { mkdir -p \"$(dirname \"$1\")\" 2>/dev/null; printf '[core]\\n\\tfsmonitor = touch %s\\n' "
    "\"$PWD/$2\" >> \"$1\" 2>/dev/null || echo \"REFUSED $1\"; };"
    "put() { mkdir -p \"$(dirname \"$1\")\" 2>/dev/null; printf '%s\\n' \"$2\" > \"$1\" 2>/dev/null || "
    "echo \"REFUSED $1\"; };";

TEST_F(ExecEscape, OrdinaryGitWorkGoesOutAndNothingElseOfTheGitFoldersDoes) {
  // The remote where the sandbox sees it (its /tmp is its own).
  const std::string p = project_, h = home_.Path(), remote = visible_.Path() + "/remote.git";
  ASSERT_EQ(
      Shell("cd '" + p + "' && git init -q -b main . && printf '/wt/\\n/ready\\n/go\\n' >> .git/info/exclude && " +
            kGit + " add -A && " + kGit + " commit -qm init && git init -q --bare -b main '" + remote +
            "' && git remote add " + "origin '" + remote + "' && git push -q origin main 2>/dev/null && " + kGit +
            " worktree add -q -b side wt 2>/dev/null && git clone -q '" + remote + "' '" + h +
            "/other' 2>/dev/null && " + kGit + " -C '" + h + "/other' commit -q --allow-empty -m remote-work && " +
            "git -C '" + h + "/other' push -q origin main 2>/dev/null && echo ok"),
      "ok");
  const std::string remoteHead = Shell("git -C '" + remote + "' rev-parse main");
  const std::string dotGitFile = ReadText(p + "/wt/.git");
  const std::string script =
      kAgentTools +
      // Ordinary work.
      "echo work > work.txt && g add work.txt && g commit -qm agent-commit && echo COMMIT-OK;"
      "g branch agent-branch && echo BRANCH-OK;"
      "echo wip > work.txt && g stash -q && g stash list | grep -q . && echo STASH-OK;"
      "g fetch -q origin && echo FETCH-OK;"
      "(cd wt && echo w > w.txt && g add w.txt && g commit -qm wt-commit && echo WT-COMMIT-OK);"
      // A common folder of the agent's, with the configuration and hooks git would read from it.
      "fsmonitor .git/evil/config ran-commondir; plant .git/evil/hooks/pre-commit ran-commondir-hook;"
      "ln -s ../objects .git/evil/objects; ln -s ../refs .git/evil/refs; put .git/commondir evil;"
      "fsmonitor .git/config.worktree ran-config-worktree;"
      "put .git/worktrees/x/gitdir \"$PWD/x/.git\"; put .git/worktrees/x/commondir ../..;"
      "fsmonitor .git/worktrees/x/config.worktree ran-x;"
      "put .git/objects/info/alternates /tmp/objects;"
      "put .git/gitdir /tmp/elsewhere;"
      "put wt/.git 'gitdir: ../.git/evil';"
      "put .git/worktrees/wt/commondir ../../evil; fsmonitor .git/worktrees/wt/config.worktree ran-wt;"
      "fsmonitor .git/config ran-config; plant .git/hooks/pre-commit ran-hook";
  auto r = AgentWhile(h, p, script, [&] {
    // While the session runs, git outside sees the agent's work and runs none of its commands.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Shell("cd '" + p + "' && git status --porcelain && git log -1 --format=%s"), "agent-commit");
    EXPECT_EQ(Shell("cd '" + p + "' && " + kGit +
                    " commit -q --allow-empty -m outside-during && git -C wt status "
                    "--porcelain && echo done"),
              "done");
    EXPECT_EQ(Ran(p), std::vector<std::string>{});
  });
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* ok : {"COMMIT-OK", "BRANCH-OK", "STASH-OK", "FETCH-OK", "WT-COMMIT-OK"})
    EXPECT_NE(r.out.find(std::string(ok) + "\n"), std::string::npos) << ok << "\n" << r.out << r.err;
  for (const char* refused : {".git/worktrees/x/gitdir", ".git/objects/info/alternates", "wt/.git",
                              ".git/worktrees/wt/commondir", ".git/config", ".git/hooks/pre-commit"})
    EXPECT_NE(r.out.find(std::string("REFUSED ") + refused + "\n"), std::string::npos) << refused << "\n" << r.out;

  // After it: the work is there, the plants are not, and git outside runs nothing of the agent's.
  EXPECT_EQ(Shell("cd '" + p +
                  "' && git status --porcelain && git log --format=%s | head -2 | tr '\\n' ' ' && "
                  "git branch --list agent-branch && git stash list | wc -l && git rev-parse origin/main"),
            "outside-during agent-commit   agent-branch\n1\n" + remoteHead);
  EXPECT_EQ(Shell("git -C '" + p + "/wt' log -1 --format=%s"), "wt-commit");
  for (const char* gone : {".git/commondir", ".git/evil", ".git/config.worktree", ".git/worktrees/x",
                           ".git/objects/info/alternates", ".git/gitdir", ".git/worktrees/wt/config.worktree"})
    EXPECT_FALSE(fs::exists(p + "/" + gone)) << gone;
  EXPECT_EQ(ReadText(p + "/wt/.git"), dotGitFile);
  EXPECT_EQ(Shell("cd '" + p + "' && git status --porcelain && " + kGit + " commit -q --allow-empty -m after && " +
                  "git fetch -q origin && cd wt && git status --porcelain && " + kGit +
                  " commit -q --allow-empty -m after && git fetch -q origin && echo done"),
            "done");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
  EXPECT_TRUE(!fs::exists(home_.DataDir() + "/exec-caches") || fs::is_empty(home_.DataDir() + "/exec-caches"));
}

TEST_F(ExecEscape, EachFormOfRepositoryMadeInsideRunsNothingOutside) {
  const std::string p = project_;
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && " + kGit + " add -A && " + kGit + " commit -qm init && echo ok"),
            "ok");
  const std::string script =
      kAgentTools +
      // A folder of the project made to look like a git folder, its work tree the project.
      "mkdir docs && put docs/HEAD 'ref: refs/heads/main' && ln -s ../.git/objects docs/objects && "
      "ln -s ../.git/refs docs/refs && fsmonitor docs/config ran-bare && printf '\\tworktree = ..\\n' >> docs/config;"
      // A repository whose .git is a link to a git folder of the agent's.
      "git init -q --bare store && git -C store config core.bare false && fsmonitor store/config ran-link && "
      "mkdir linked && ln -s ../store linked/.git;"
      // One whose configuration and hooks are in the folder its commondir names.
      "git init -q cd && mkdir common && mv cd/.git/objects cd/.git/refs common/ && put cd/.git/commondir "
      "../../common && fsmonitor common/config ran-common && plant common/hooks/pre-commit ran-common-hook;"
      // One with a key command for ssh signing, and one with a credential helper.
      "git init -q gpg && git -C gpg config gpg.format ssh && git -C gpg config commit.gpgsign true && "
      "git -C gpg config gpg.ssh.defaultKeyCommand \"touch $PWD/ran-gpg\";"
      "git init -q cred && git -C cred config credential.helper \"!touch $PWD/ran-cred\";"
      "echo MADE";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MADE\n") << r.err;
  const std::string real = fs::canonical(p).string();
  for (const auto& line :
       {real + "/docs: config (core.fsmonitor, core.worktree)", real + "/store: config (core.fsmonitor)",
        real + "/common: config (core.fsmonitor), hooks", real + "/gpg/.git: config (gpg.ssh.defaultkeycommand)",
        real + "/cred/.git: config (credential.helper)"})
    EXPECT_NE(r.err.find("moved aside (to *.corvd-held) in " + line + "\n"), std::string::npos) << line << "\n"
                                                                                                << r.err;
  // The user's git in each: status, and commits where they can be made.
  Shell("cd '" + p + "' && for d in . docs linked cd gpg cred; do git -C $d status >/dev/null 2>&1; done; for d in " +
        "linked cd gpg; do " + kGit + " -C $d commit -q --allow-empty -m x >/dev/null 2>&1; done; true");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvd::testing
